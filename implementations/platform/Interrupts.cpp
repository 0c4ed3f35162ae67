// Interrupts: SIGINT, SIGTERM and SIGHUP stop the run. A thread of its own receives them,
// refuses new commands and ends every process the tool started, those that left their
// process group or session included: the tool is their subreaper, so each of them is
// below it in /proc. The tool then exits with 128+N.
module;
#include <csignal>
#include <cstdio>
#include <pthread.h>
#include <sys/prctl.h>
#include <unistd.h>
module Wendrel.Build;
import std;
import :Toolkit;

namespace Wendrel {

namespace {

std::mutex g_groupsMutex;
std::set<int> g_groups;   // the process groups of running commands
std::set<int> g_ownChildren; // children reaped by the code that started them
std::atomic<int> g_signal = 0;
std::atomic<bool> g_hurry = false;      // a second signal: no grace any more
std::atomic<bool> g_everythingEnded = false;
std::atomic<bool> g_reported = false;

// Time for compilers to remove their temporary files and for tests to end on SIGTERM.
constexpr std::chrono::milliseconds kGrace{300};
// An interrupted tool that has not ended by then (a project function that loops, a thread
// stuck in a library) is ended at once: the whole tool ends within a second of the signal.
constexpr std::chrono::milliseconds kLongestExit{900};

std::vector<int> LiveProcessesBelowTool()
{
    return LiveDescendants(ProcessSnapshot(), ::getpid());
}

void SignalGroups(int signal)
{
    std::lock_guard lock(g_groupsMutex);
    for (int group : g_groups) ::kill(-group, signal);
}

// Asks every process the tool started to end, then kills what is still there after the
// grace, looking again until nothing is left: a process may start another while it ends.
void EndEverything()
{
    using namespace std::chrono;
    auto start = steady_clock::now();
    SignalGroups(SIGTERM);
    for (int pid : LiveProcessesBelowTool()) ::kill(pid, SIGTERM);
    while (steady_clock::now() - start < kGrace && !g_hurry.load()) {
        if (LiveProcessesBelowTool().empty()) break;
        std::this_thread::sleep_for(milliseconds(10));
    }
    for (int round = 0; round < 200; ++round) {
        std::vector<int> live = LiveProcessesBelowTool();
        if (live.empty()) break;
        for (int pid : live) ::kill(pid, SIGKILL);
        std::this_thread::sleep_for(milliseconds(2));
    }
    SignalGroups(SIGKILL);
    g_everythingEnded.store(true);
}

void Report()
{
    if (g_reported.exchange(true)) return;
    constexpr std::string_view text = "interrupted\n";
    (void)::write(2, text.data(), text.size());
}

void EndAfterSignal()
{
    auto start = std::chrono::steady_clock::now();
    EndEverything();
    if (g_hurry.load()) {
        Report();
        ::_exit(128 + g_signal.load());
    }
    std::this_thread::sleep_until(start + kLongestExit);
    ExitInterrupted();
}

void ReceiveSignals(sigset_t signals)
{
    for (;;) {
        int signal = 0;
        if (::sigwait(&signals, &signal) != 0) continue;
        int expected = 0;
        if (g_signal.compare_exchange_strong(expected, signal)) std::thread(EndAfterSignal).detach();
        else g_hurry.store(true); // a second signal: kill what is left now and end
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
        // Processes that outlive their parent (a daemon, a test's helper in a session of
        // its own) come to the tool instead of init, so they stay below it and can be ended.
        ::prctl(PR_SET_CHILD_SUBREAPER, 1, 0, 0, 0);
        std::thread(ReceiveSignals, signals).detach();
    });
}

int InterruptSignal()
{
    return g_signal.load();
}

int FinishInterrupt()
{
    auto deadline = std::chrono::steady_clock::now() + kLongestExit;
    while (!g_everythingEnded.load() && std::chrono::steady_clock::now() < deadline)
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    if (!g_reported.exchange(true)) {
        Progress::Clear();
        std::fflush(stdout);
        std::println(stderr, "interrupted");
    }
    return 128 + g_signal.load();
}

void ExitInterrupted()
{
    int status = FinishInterrupt();
    std::fflush(stdout);
    std::fflush(stderr);
    ::_exit(status);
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
    g_ownChildren.insert(processGroup);
}

void RemoveCommandGroup(int processGroup)
{
    g_groups.erase(processGroup);
}

void AddOwnChild(int pid)
{
    g_ownChildren.insert(pid);
}

void RemoveOwnChild(int pid)
{
    g_ownChildren.erase(pid);
}

bool IsOwnChild(int pid)
{
    return g_ownChildren.contains(pid);
}

} // namespace Wendrel
