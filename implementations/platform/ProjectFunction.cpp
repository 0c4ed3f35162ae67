// Calling a project's WendrelBuildProject. It runs on a thread of its own, which the tool
// leaves behind when it is interrupted, so a project function that loops cannot keep the
// tool from ending. A project function that calls exit() or crashes is reported by the
// name of its project file, with status 1.
module;
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <unistd.h>
module Wendrel.Build;
import std;
import :Record;
import :Graph;
import :Session;
import :Scanning;
import :Toolkit;

namespace Wendrel {

namespace fs = std::filesystem;

namespace {

// The project file whose function runs on this thread; what the crash handler names.
thread_local const char* t_projectFile = nullptr;
// How many project functions run now, and the file of the last one started, for an exit()
// called from a thread of the project's own.
std::atomic<int> g_running = 0;
std::atomic<const char*> g_lastProjectFile = nullptr;

constexpr int kCrashSignals[] = {SIGSEGV, SIGBUS, SIGFPE, SIGILL, SIGABRT};
struct sigaction g_previousActions[NSIG];

const char* CrashName(int signal)
{
    switch (signal) {
    case SIGSEGV: return "SIGSEGV (invalid memory access)";
    case SIGBUS: return "SIGBUS (invalid memory access)";
    case SIGFPE: return "SIGFPE (arithmetic error)";
    case SIGILL: return "SIGILL (illegal instruction)";
    case SIGABRT: return "SIGABRT (aborted)";
    default: return "a signal";
    }
}

void WriteError(const char* text)
{
    (void)::write(2, text, std::strlen(text));
}

// Only async-signal-safe calls: the message is written piece by piece.
void OnCrash(int signal, siginfo_t*, void*)
{
    if (const char* project = t_projectFile) {
        WriteError(project);
        WriteError(": WendrelBuildProject crashed with ");
        WriteError(CrashName(signal));
        WriteError("\n");
        ::_exit(1);
    }
    // Not in a project function: the signal does what it did before.
    ::sigaction(signal, &g_previousActions[signal], nullptr);
    ::raise(signal);
}

void OnExit(int status, void*)
{
    if (g_running.load() == 0) return;
    const char* project = t_projectFile != nullptr ? t_projectFile : g_lastProjectFile.load();
    std::fflush(stdout);
    std::string message = std::format("{}: WendrelBuildProject called exit({}) instead of returning its configuration; "
                                      "nothing was built\n",
                                      project != nullptr ? project : "the project file", status);
    WriteError(message.c_str());
    ::_exit(1);
}

void InstallHandlers()
{
    static std::once_flag once;
    std::call_once(once, [] {
        ::on_exit(OnExit, nullptr);
        struct sigaction action{};
        action.sa_sigaction = OnCrash;
        action.sa_flags = SA_SIGINFO | SA_ONSTACK;
        sigemptyset(&action.sa_mask);
        for (int signal : kCrashSignals) ::sigaction(signal, &action, &g_previousActions[signal]);
    });
}

// While alive, this thread runs the project function of one project file: a crash names
// it, and a stack overflow is reported too (on a stack of its own for the handler).
class ProjectThreadMark {
public:
    explicit ProjectThreadMark(const char* project) : previous(t_projectFile), signalStack(64 * 1024)
    {
        t_projectFile = project;
        stack_t alternate{};
        alternate.ss_sp = signalStack.data();
        alternate.ss_size = signalStack.size();
        ::sigaltstack(&alternate, &previousStack);
    }
    ~ProjectThreadMark()
    {
        ::sigaltstack(&previousStack, nullptr);
        t_projectFile = previous;
    }
    ProjectThreadMark(const ProjectThreadMark&) = delete;
    ProjectThreadMark& operator=(const ProjectThreadMark&) = delete;

private:
    const char* previous;
    std::vector<char> signalStack;
    stack_t previousStack{};
};

} // namespace

Configuration CallProjectFunction(Configuration (*function)(std::span<const std::string_view>),
                                  std::span<const std::string_view> args, const fs::path& project)
{
    InstallHandlers();
    // Kept until the process ends: a thread left behind may still name it.
    const char* name = (new std::string(project.string()))->c_str();
    // What the thread hands back; shared, so that a thread left behind outlives this call.
    struct Outcome {
        std::mutex mutex;
        std::condition_variable done;
        bool finished = false;
        std::optional<Configuration> configuration;
        std::exception_ptr failure;
    };
    auto outcome = std::make_shared<Outcome>();
    Session* session = Session::Current();
    BuildRecord* scans = ScanRecordScope::Active();
    g_lastProjectFile.store(name);
    g_running.fetch_add(1);
    // Its thread takes the place of the idle runner's: the tool's threads stay within budget.
    if (session != nullptr) session->RestRunner();
    std::thread thread([outcome, function, args, name, session, scans] {
        SessionAdoption adopted(session);
        std::optional<ScanRecordScope> scanning;
        if (scans != nullptr) scanning.emplace(*scans);
        ProjectThreadMark mark(name);
        std::optional<Configuration> configuration;
        std::exception_ptr failure;
        try {
            configuration.emplace(function(args));
        } catch (...) {
            failure = std::current_exception();
        }
        std::lock_guard lock(outcome->mutex);
        outcome->configuration = std::move(configuration);
        outcome->failure = failure;
        outcome->finished = true;
        outcome->done.notify_all();
    });
    {
        std::unique_lock lock(outcome->mutex);
        while (!outcome->done.wait_for(lock, std::chrono::milliseconds(10), [&] { return outcome->finished; })) {
            // The function may never return: the tool ends without it.
            if (InterruptSignal() != 0) ExitInterrupted();
        }
    }
    thread.join();
    g_running.fetch_sub(1);
    if (outcome->failure) std::rethrow_exception(outcome->failure);
    return std::move(*outcome->configuration);
}

} // namespace Wendrel
