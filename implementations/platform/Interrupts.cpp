// Interrupts: SIGINT, SIGTERM and SIGHUP stop the run. A thread of its own receives them,
// refuses new commands and ends the process group of every running command and test, so
// nothing the tool started outlives it; the tool then exits with 128+N.
module;
#include <csignal>
#include <pthread.h>
#include <unistd.h>
module Wendrel.Build;
import std;
import :Toolkit;

namespace Wendrel {

namespace {

std::mutex g_groupsMutex;
std::set<int> g_groups;
std::atomic<int> g_signal = 0;

constexpr std::chrono::milliseconds kGrace{300};

// Asks every running group to end, then kills what is still there after a short grace, so
// that compilers can remove their temporary files and tests that ignore SIGTERM still end.
void EndRunningGroups()
{
    {
        std::lock_guard lock(g_groupsMutex);
        for (int group : g_groups) ::kill(-group, SIGTERM);
    }
    auto deadline = std::chrono::steady_clock::now() + kGrace;
    while (std::chrono::steady_clock::now() < deadline) {
        {
            std::lock_guard lock(g_groupsMutex);
            if (g_groups.empty()) return;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    std::lock_guard lock(g_groupsMutex);
    for (int group : g_groups) ::kill(-group, SIGKILL);
}

void ReceiveSignals(sigset_t signals)
{
    for (;;) {
        int signal = 0;
        if (::sigwait(&signals, &signal) != 0) continue;
        // A second signal while the first is handled ends the process at once.
        if (g_signal.exchange(signal) != 0) ::_exit(128 + signal);
        EndRunningGroups();
    }
}

} // namespace

void HandleInterrupts()
{
    static std::once_flag once;
    std::call_once(once, [] {
        sigset_t signals;
        sigemptyset(&signals);
        sigaddset(&signals, SIGINT);
        sigaddset(&signals, SIGTERM);
        sigaddset(&signals, SIGHUP);
        // Blocked here, and so in every thread started after this one; only the receiving
        // thread takes them. Commands start with an empty mask.
        ::pthread_sigmask(SIG_BLOCK, &signals, nullptr);
        std::thread(ReceiveSignals, signals).detach();
    });
}

int InterruptSignal()
{
    return g_signal.load();
}

std::unique_lock<std::mutex> LockCommandGroups(bool refuseWhenInterrupted)
{
    std::unique_lock lock(g_groupsMutex);
    if (refuseWhenInterrupted && g_signal.load() != 0) throw std::runtime_error("interrupted");
    return lock;
}

void AddCommandGroup(int processGroup)
{
    g_groups.insert(processGroup);
}

void RemoveCommandGroup(int processGroup)
{
    g_groups.erase(processGroup);
}

} // namespace Wendrel
