// Running commands through /bin/sh with their output captured.
module;
#include <cerrno>
#include <csignal>
#include <cstdlib>
#include <fcntl.h>
#include <poll.h>
#include <sched.h>
#include <spawn.h>
#include <sys/inotify.h>
#include <sys/prctl.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>
module Wendrel.Build;
import std;
import :Toolkit;

extern "C" char** environ;

namespace Wendrel {

namespace {

// Bounds the build processes of this process, so hundreds of ready units do not start
// hundreds of compilers. A slot is held only while a process runs, never while waiting
// for anything else, so waiting for one cannot deadlock. Precompiles of module
// interfaces go first: their .pcm files are what other units wait for.
class ProcessSlots {
public:
    void Acquire(bool urgent)
    {
        std::unique_lock lock(mutex);
        if (urgent) {
            ++urgentWaiting;
            freed.wait(lock, [&] { return running < BuildProcessLimit(); });
            --urgentWaiting;
        } else {
            freed.wait(lock, [&] { return running < BuildProcessLimit() && urgentWaiting == 0; });
        }
        ++running;
        peak = std::max(peak, running);
    }
    void Release()
    {
        {
            std::lock_guard lock(mutex);
            --running;
        }
        freed.notify_all();
    }
    int Peak()
    {
        std::lock_guard lock(mutex);
        return peak;
    }

private:
    std::mutex mutex;
    std::condition_variable freed;
    int running = 0;
    int urgentWaiting = 0;
    int peak = 0;
};

ProcessSlots& Slots()
{
    static ProcessSlots slots;
    return slots;
}

struct SlotGuard {
    explicit SlotGuard(bool urgent) { Slots().Acquire(urgent); }
    ~SlotGuard() { Slots().Release(); }
    SlotGuard(const SlotGuard&) = delete;
    SlotGuard& operator=(const SlotGuard&) = delete;
};

bool IsPrecompile(std::string_view command)
{
    return command.find(" --precompile ") != std::string_view::npos;
}

class Descriptor {
public:
    explicit Descriptor(int fd = -1) : fd(fd) {}
    ~Descriptor() { Close(); }
    Descriptor(const Descriptor&) = delete;
    Descriptor& operator=(const Descriptor&) = delete;
    Descriptor(Descriptor&& other) noexcept : fd(std::exchange(other.fd, -1)) {}
    Descriptor& operator=(Descriptor&& other) noexcept
    {
        if (this != &other) {
            Close();
            fd = std::exchange(other.fd, -1);
        }
        return *this;
    }
    int Get() const { return fd; }
    void Close()
    {
        if (fd >= 0) ::close(fd);
        fd = -1;
    }

private:
    int fd;
};

// A command line longer than one argument may be (the kernel caps each at 128 KiB; a link
// of a thousand objects passes it) goes to the shell as a script file instead, removed when
// the command is done.
class ScriptFile {
public:
    explicit ScriptFile(std::string_view command)
    {
        std::string pattern = (std::filesystem::temp_directory_path() / "wendrel-build-command-XXXXXX").string();
        Descriptor file(::mkostemp(pattern.data(), O_CLOEXEC));
        if (file.Get() < 0) throw std::runtime_error(std::format("cannot write a command file: {}", std::strerror(errno)));
        path = pattern;
        for (std::string_view rest = command; !rest.empty();) {
            ssize_t written = ::write(file.Get(), rest.data(), rest.size());
            if (written < 0 && errno == EINTR) continue;
            if (written <= 0) throw std::runtime_error(std::format("cannot write {}: {}", path, std::strerror(errno)));
            rest.remove_prefix(static_cast<std::size_t>(written));
        }
    }
    ~ScriptFile()
    {
        if (!path.empty()) ::unlink(path.c_str());
    }
    ScriptFile(ScriptFile&& other) noexcept : path(std::exchange(other.path, {})) {}
    ScriptFile(const ScriptFile&) = delete;
    ScriptFile& operator=(const ScriptFile&) = delete;
    const std::string& Path() const { return path; }

private:
    std::string path;
};

constexpr std::size_t kLongestArgument = 64 * 1024;

// A started /bin/sh -c <command> whose standard output and standard error both go to
// one pipe; the read end stays with the parent.
struct Child {
    pid_t pid = -1;
    Descriptor output;
    std::optional<ScriptFile> script;
};

// Who starts a command, which decides how it starts.
enum class CommandKind {
    // A build step, a probe: its process group is noted in the build folder locks held.
    Build,
    // A command with a time limit (a test): it is the subreaper of what it starts, so a
    // process that leaves its session and outlives its parent stays below it, and ending
    // it on its time-out ends everything it started.
    Limited,
};

// Runs in the started child, on a stack of its own, sharing the parent's memory until the
// exec: only system calls, no allocation, nothing the parent would see.
struct ChildStart {
    int output = -1;
    char** argv = nullptr;
    char** envp = nullptr;
};

int StartLimitedChild(void* argument)
{
    const ChildStart& start = *static_cast<const ChildStart*>(argument);
    ::setpgid(0, 0);
    ::prctl(PR_SET_CHILD_SUBREAPER, 1, 0, 0, 0);
    // The parent's handlers must not run in its memory: each caught signal gets its default,
    // and so do the signals a command must be able to end by.
    struct sigaction byDefault {};
    byDefault.sa_handler = SIG_DFL;
    for (int signal = 1; signal < NSIG; ++signal) {
        struct sigaction current {};
        if (signal == SIGKILL || signal == SIGSTOP || ::sigaction(signal, nullptr, &current) != 0) continue;
        bool ignored = (current.sa_flags & SA_SIGINFO) == 0 && current.sa_handler == SIG_IGN;
        if (!ignored || signal == SIGPIPE || signal == SIGINT || signal == SIGTERM) ::sigaction(signal, &byDefault, nullptr);
    }
    sigset_t none;
    sigemptyset(&none);
    ::sigprocmask(SIG_SETMASK, &none, nullptr);
    ::dup2(start.output, 1);
    ::dup2(start.output, 2);
    ::close_range(3, ~0U, 0);
    ::execve("/bin/sh", start.argv, start.envp);
    ::_exit(127);
}

// Starts a limited command: clone with a stack of its own, the parent waiting until the
// child has run exec (as posix_spawn does, which cannot make the child a subreaper).
// Returns 0 or the error.
int CloneLimitedChild(pid_t& pid, int output, char** argv)
{
    constexpr std::size_t kStackSize = 64 * 1024;
    auto stack = std::make_unique<char[]>(kStackSize);
    ChildStart start{output, argv, environ};
    sigset_t all;
    sigset_t previous;
    sigfillset(&all);
    ::pthread_sigmask(SIG_SETMASK, &all, &previous);
    pid = ::clone(StartLimitedChild, stack.get() + kStackSize, CLONE_VM | CLONE_VFORK | SIGCHLD, &start);
    int error = pid < 0 ? errno : 0;
    ::pthread_sigmask(SIG_SETMASK, &previous, nullptr);
    return error;
}

// Starts a build command with posix_spawn.
int SpawnBuildChild(pid_t& pid, int output, char** argv)
{
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, output, 1);
    posix_spawn_file_actions_adddup2(&actions, output, 2);
    // Descriptors that someone opened without close-on-exec (a library's fopen, a stream)
    // must not reach the child: a stray copy of another command's pipe would hold up the
    // end of that command's output.
    posix_spawn_file_actions_addclosefrom_np(&actions, 3);

    posix_spawnattr_t attributes;
    posix_spawnattr_init(&attributes);
    sigset_t defaults;
    sigemptyset(&defaults);
    sigaddset(&defaults, SIGPIPE);
    sigaddset(&defaults, SIGINT);
    sigaddset(&defaults, SIGTERM);
    posix_spawnattr_setsigdefault(&attributes, &defaults);
    sigset_t none;
    sigemptyset(&none);
    posix_spawnattr_setsigmask(&attributes, &none);
    posix_spawnattr_setflags(&attributes, POSIX_SPAWN_SETSIGDEF | POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETPGROUP);
    posix_spawnattr_setpgroup(&attributes, 0);
    int status = ::posix_spawn(&pid, "/bin/sh", &actions, &attributes, argv, environ);
    posix_spawn_file_actions_destroy(&actions);
    posix_spawnattr_destroy(&attributes);
    return status;
}

// Every command runs in a process group of its own, so that ending the group ends
// everything it started that stayed in it.
Child Spawn(std::string_view command, CommandKind kind)
{
    int ends[2];
    if (::pipe2(ends, O_CLOEXEC) != 0)
        throw std::runtime_error(std::format("cannot create a pipe: {}", std::strerror(errno)));
    Descriptor readEnd(ends[0]);
    Descriptor writeEnd(ends[1]);

    Child child;
    std::string text(command);
    char shell[] = "/bin/sh";
    char dashC[] = "-c";
    char* argv[] = {shell, dashC, text.data(), nullptr};
    if (command.size() > kLongestArgument) {
        child.script.emplace(command);
        text = child.script->Path();
        argv[1] = text.data();
        argv[2] = nullptr;
    }
    int status = 0;
    {
        // Registered under the registry's lock: once an interrupt has ended the running
        // commands, none starts.
        std::unique_lock registry = LockCommandGroups();
        status = kind == CommandKind::Limited ? CloneLimitedChild(child.pid, writeEnd.Get(), argv)
                                              : SpawnBuildChild(child.pid, writeEnd.Get(), argv);
        if (status == 0) AddCommandGroup(child.pid);
    }
    if (status != 0)
        throw std::runtime_error(std::format("cannot start /bin/sh: {}", std::strerror(status)));
    if (kind == CommandKind::Build) NoteCommandGroup(child.pid);
    child.output = std::move(readEnd);
    return child;
}

void ReadAll(int fd, std::string& text)
{
    char buffer[65536];
    for (;;) {
        ssize_t n = ::read(fd, buffer, sizeof buffer);
        if (n > 0) {
            text.append(buffer, static_cast<std::size_t>(n));
        } else if (n < 0 && errno == EINTR) {
            continue;
        } else {
            return;
        }
    }
}

// Keeps the first and the last `keep` bytes of a text that may be longer than memory
// allows, and counts the bytes between them that were dropped.
class BoundedText {
public:
    explicit BoundedText(std::size_t keep) : keep(keep) {}

    void Append(std::string_view data)
    {
        if (head.size() < keep) {
            std::size_t taken = std::min(keep - head.size(), data.size());
            head.append(data.substr(0, taken));
            data.remove_prefix(taken);
        }
        if (data.empty()) return;
        tail.append(data);
        // Trimmed in batches, so each byte is moved a bounded number of times.
        if (tail.size() > 2 * keep) Trim();
    }

    std::string Take()
    {
        Trim();
        if (dropped == 0) return std::move(head) + tail;
        return std::format("{}\n[… {} bytes cut …]\n{}", head, dropped, tail);
    }

private:
    void Trim()
    {
        if (tail.size() <= keep) return;
        std::size_t surplus = tail.size() - keep;
        tail.erase(0, surplus);
        dropped += surplus;
    }

    std::size_t keep;
    std::string head;
    std::string tail;
    std::uint64_t dropped = 0;
};

int WaitForExit(pid_t pid);

// Waits for the command's shell without reaping it, ends what is left of its process group
// (its id cannot be reused while the shell is not reaped), takes it out of the registry and
// reaps it.
int EndCommand(pid_t pid)
{
    siginfo_t info{};
    while (::waitid(P_PID, static_cast<id_t>(pid), &info, WEXITED | WNOWAIT) < 0 && errno == EINTR) {
    }
    {
        std::unique_lock registry = LockCommandGroups(false);
        ::kill(-pid, SIGKILL);
        RemoveCommandGroup(pid);
    }
    int status = WaitForExit(pid);
    std::unique_lock registry = LockCommandGroups(false);
    RemoveOwnChild(pid);
    return status;
}

int WaitForExit(pid_t pid)
{
    int status = 0;
    while (::waitpid(pid, &status, 0) < 0) {
        if (errno != EINTR) return -1;
    }
    return status;
}

// The exit status as the shell reports it: a signal N counts as 128+N.
std::int32_t ExitCodeOf(int status)
{
    if (WIFEXITED(status)) return WEXITSTATUS(status);
    if (WIFSIGNALED(status)) return 128 + WTERMSIG(status);
    return -1;
}

// Runs a command to its end without a time limit.
CommandResult RunToEnd(std::string_view command)
{
    SlotGuard slot(IsPrecompile(command));
    Child child = Spawn(command, CommandKind::Build);
    CommandResult result;
    ReadAll(child.output.Get(), result.output);
    result.exitCode = ExitCodeOf(EndCommand(child.pid));
    return result;
}

// Whether the command's shell is still running (not yet ended, or ended and not reaped).
bool StillRunning(pid_t pid)
{
    siginfo_t info{};
    return ::waitid(P_PID, static_cast<id_t>(pid), &info, WEXITED | WNOHANG | WNOWAIT) == 0 && info.si_pid == 0;
}

// A watch for the moment a command closes a file it wrote: inotify on the file's folder.
class CloseWatch {
public:
    explicit CloseWatch(const std::string& file)
        : name(std::filesystem::path(file).filename().string()), fd(::inotify_init1(IN_CLOEXEC | IN_NONBLOCK))
    {
        if (fd.Get() < 0) return;
        std::string folder = std::filesystem::path(file).parent_path().string();
        if (::inotify_add_watch(fd.Get(), folder.empty() ? "." : folder.c_str(), IN_CLOSE_WRITE) < 0) fd = Descriptor();
    }
    // False where the file system gives no such news: the command then runs to its end.
    bool Works() const { return fd.Get() >= 0; }
    int Get() const { return fd.Get(); }
    // Reads what the kernel has queued; true when the file was closed after a write.
    bool Closed()
    {
        alignas(inotify_event) char buffer[4096];
        bool closed = false;
        for (;;) {
            ssize_t got = ::read(fd.Get(), buffer, sizeof buffer);
            if (got <= 0) return closed;
            for (char* at = buffer; at < buffer + got;) {
                const auto* event = reinterpret_cast<const inotify_event*>(at);
                if (event->len > 0 && name == event->name) closed = true;
                at += sizeof(inotify_event) + event->len;
            }
        }
    }

private:
    std::string name;
    Descriptor fd;
};

// Runs a command to its end; calls ready() once, when it closes `early` after writing it
// while it still runs and has printed nothing. A compiler killed while writing closes the
// file too, but then it has ended (or prints why); a complete file whose compile fails
// later is the builder's to disown.
CommandResult RunToEndWatching(std::string_view command, const std::string& early, const std::function<void()>& ready)
{
    CloseWatch watch(early);
    if (!watch.Works()) return RunToEnd(command);
    SlotGuard slot(false);
    Child child = Spawn(command, CommandKind::Build);
    CommandResult result;
    bool announced = false;
    char buffer[65536];
    for (;;) {
        pollfd entries[2] = {{child.output.Get(), POLLIN, 0}, {watch.Get(), POLLIN, 0}};
        int count = announced ? 1 : 2;
        if (::poll(entries, static_cast<nfds_t>(count), -1) < 0) {
            if (errno == EINTR) continue;
            break;
        }
        // Output first: what the command printed before it closed the file is in the pipe by
        // the time the close is reported, and keeps its importers waiting.
        bool outputEnded = false;
        if ((entries[0].revents & (POLLIN | POLLHUP | POLLERR)) != 0) {
            ssize_t got = ::read(child.output.Get(), buffer, sizeof buffer);
            if (got > 0) result.output.append(buffer, static_cast<std::size_t>(got));
            else if (got == 0 || errno != EINTR) outputEnded = true;
        }
        if (!announced && (entries[1].revents & POLLIN) != 0 && watch.Closed() && result.output.empty() &&
            StillRunning(child.pid)) {
            announced = true;
            ready();
        }
        if (outputEnded) break;
    }
    result.exitCode = ExitCodeOf(EndCommand(child.pid));
    return result;
}

// Reads a command's output into text while waiting, without reaping it, until pid has ended
// or the deadline passes; returns false on time-out. Reading and waiting are one loop, so a
// command that prints more than the pipe holds never blocks and no thread is needed.
bool ReadWhileWaiting(pid_t pid, int output, std::chrono::steady_clock::time_point deadline, BoundedText& text)
{
    using namespace std::chrono;
    Descriptor pidfd(static_cast<int>(::syscall(SYS_pidfd_open, pid, 0)));
    bool outputOpen = true;
    char buffer[65536];
    for (;;) {
        siginfo_t info{};
        if (::waitid(P_PID, static_cast<id_t>(pid), &info, WEXITED | WNOHANG | WNOWAIT) == 0 && info.si_pid == pid)
            return true;
        auto left = duration_cast<milliseconds>(deadline - steady_clock::now()).count();
        if (left <= 0) return false;
        // Without a pid descriptor the end is noticed by looking again every few milliseconds.
        int slice = static_cast<int>(std::min<long long>(left, pidfd.Get() >= 0 ? 1000 : 10));
        pollfd entries[2] = {{outputOpen ? output : -1, POLLIN, 0}, {pidfd.Get(), POLLIN, 0}};
        if (::poll(entries, 2, slice) < 0 && errno != EINTR) return false;
        if (!outputOpen || (entries[0].revents & (POLLIN | POLLHUP | POLLERR)) == 0) continue;
        ssize_t got = ::read(output, buffer, sizeof buffer);
        if (got > 0) text.Append(std::string_view(buffer, static_cast<std::size_t>(got)));
        else if (got == 0 || errno != EINTR) outputOpen = false;
    }
}

// Reads what is left in the pipe once the command has ended, for up to grace: a process that
// left the command's process group (setsid) and so survived its end may hold a copy of the
// pipe open for as long as it runs, and must not hold up the caller.
void ReadRest(int output, std::chrono::milliseconds grace, BoundedText& text)
{
    using namespace std::chrono;
    auto deadline = steady_clock::now() + grace;
    char buffer[65536];
    for (;;) {
        auto left = duration_cast<milliseconds>(deadline - steady_clock::now()).count();
        if (left <= 0) return;
        pollfd entry{output, POLLIN, 0};
        int ready = ::poll(&entry, 1, static_cast<int>(left));
        if (ready < 0 && errno == EINTR) continue;
        if (ready <= 0) return;
        ssize_t got = ::read(output, buffer, sizeof buffer);
        if (got > 0) text.Append(std::string_view(buffer, static_cast<std::size_t>(got)));
        else if (got == 0 || errno != EINTR) return;
    }
}

} // namespace

namespace {
std::atomic<int> g_processLimit = 0; // set by the command line's --jobs
} // namespace

void SetBuildProcessLimit(int jobs)
{
    g_processLimit.store(std::max(jobs, 0));
}

int BuildProcessLimit()
{
    if (int jobs = g_processLimit.load(); jobs > 0) return jobs;
    static const int limit = [] {
        if (int jobs = BuildJobsSetting(); jobs > 0) return jobs;
        return AvailableProcessors();
    }();
    return limit;
}

int AvailableProcessors()
{
    // The set is sized for many processors, since a fixed cpu_set_t holds only 1024.
    for (int processors = 1024; processors <= (1 << 16); processors *= 4) {
        std::size_t size = CPU_ALLOC_SIZE(processors);
        cpu_set_t* set = CPU_ALLOC(processors);
        if (set == nullptr) break;
        CPU_ZERO_S(size, set);
        int status = ::sched_getaffinity(0, size, set);
        int count = status == 0 ? CPU_COUNT_S(size, set) : 0;
        CPU_FREE(set);
        if (status == 0) return std::max(count, 1);
        if (errno != EINVAL) break;
    }
    return std::max(1, static_cast<int>(std::thread::hardware_concurrency()));
}

bool DiagnosticColours()
{
    if (const char* off = std::getenv("NO_COLOR"); off != nullptr && *off != '\0') return false;
    if (const char* on = std::getenv("CLICOLOR_FORCE"); on != nullptr && *on != '\0' && std::string_view(on) != "0")
        return true;
    return ::isatty(1) != 0;
}

std::string WithDiagnosticColours(std::string_view command)
{
    std::string text(command);
    if (!DiagnosticColours()) return text;
    auto after = [&](const std::string& compiler) {
        return text.size() > compiler.size() && text.starts_with(compiler) && text[compiler.size()] == ' ';
    };
    try {
        if (const std::string& cxx = CompilerCommand(); after(cxx)) text.insert(cxx.size(), " -fcolor-diagnostics");
        else if (const std::string& cc = CCompilerCommand(); after(cc)) text.insert(cc.size(), " -fcolor-diagnostics");
    } catch (const std::exception&) {
        // No compiler to colour: the command runs as it is and reports that itself.
    }
    return text;
}

int PeakBuildProcesses()
{
    return Slots().Peak();
}

std::string RunCommand(std::string_view command)
{
    return RunBuildCommand(command).output;
}

CommandResult RunBuildCommand(std::string_view command)
{
    Progress::EchoCommand(command);
    // Colour is added to what runs, not to the command the record keeps: switching between a
    // terminal and a pipe must not make every output look changed.
    return RunToEnd(WithDiagnosticColours(command));
}

CommandResult RunBuildCommand(std::string_view command, const std::string& early, const std::function<void()>& ready)
{
    Progress::EchoCommand(command);
    return RunToEndWatching(WithDiagnosticColours(command), early, ready);
}

CommandResult RunCommandChecked(std::string_view command)
{
    return RunToEnd(command);
}

namespace {

// Runs a limited command, keeping `keep` bytes of its output at each end.
CommandResult RunWithTimeLimit(std::string_view command, std::chrono::seconds timeout, std::size_t keep)
{
    Child child = Spawn(command, CommandKind::Limited);
    BoundedText text(keep);

    CommandResult result;
    // A limit beyond what the clock can add is a very long wait, not an overflow.
    constexpr std::chrono::seconds kLongestWait(0xFFFFFFFEll / 1000);
    auto deadline = std::chrono::steady_clock::now() + std::clamp(timeout, std::chrono::seconds(0), kLongestWait);
    bool ended = ReadWhileWaiting(child.pid, child.output.Get(), deadline, text);
    // The leader is not reaped yet, so its process group id cannot be reused. On time-out
    // everything below it ends, whatever group or session it is in; after a normal end,
    // what is left of its group.
    std::vector<int> killed;
    if (!ended) killed = EndProcessTree(child.pid);
    int status = EndCommand(child.pid);
    ReapEnded(killed);
    // Once the group is gone the pipe holds at most what it already wrote; only a process
    // that left the group can keep it open.
    ReadRest(child.output.Get(), std::chrono::seconds(1), text);
    std::string output = text.Take();

    if (!ended) {
        result.timedOut = true;
        result.exitCode = 124;
    } else {
        result.exitCode = ExitCodeOf(status);
        int signal = WIFSIGNALED(status) ? WTERMSIG(status)
                   : (result.exitCode > 128 && result.exitCode <= 128 + 64) ? result.exitCode - 128 : 0;
        if (signal != 0) {
            result.crashed = true;
            result.crashCode = static_cast<std::uint32_t>(signal);
        }
    }
    result.output = std::move(output);
    return result;
}

} // namespace

CommandResult RunCommandWithTimeout(std::string_view command, std::chrono::seconds timeout)
{
    return RunWithTimeLimit(command, timeout, std::numeric_limits<std::size_t>::max() / 4);
}

CommandResult RunTestCommand(std::string_view command, std::chrono::seconds timeout)
{
    return RunWithTimeLimit(command, timeout, kKeptTestOutput);
}

} // namespace Wendrel
