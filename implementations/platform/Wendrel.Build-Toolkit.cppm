// The platform's own services for the build: running a step's command, job slots, locks,
// interrupts, toolchain probes and small text helpers.
module Wendrel.Build:Toolkit;
import std;
import :Platform;

namespace Wendrel {

// Runs a build step's command (a compile, a link) like RunCommand, echoed in verbose mode,
// and reports its exit status with the text: the step succeeded only when the status is 0
// and it printed nothing. keepDescriptor, when not -1, stays open in the command's processes.
CommandResult RunBuildCommand(std::string_view command, int keepDescriptor = -1);

// Flags every link for target adds after -fuse-ld=lld: the C++ runtime is linked statically
// on ELF targets, because Debian pairs the libc++ 22 headers with the libc++ 19 shared
// runtime, which lacks functions the headers call (string hashing, floating-point
// from_chars); the static libc++ is the one the headers belong to.
std::string LinkRuntimeFlags(std::string_view target);

// Runs a probe of the toolchain (a version, the target triple, the module manifest) whose
// answer depends only on the tool it starts, the first word of command. A successful
// answer is kept in the cache, keyed by the command and the tool file's identity (path,
// size, time), so later runs ask no compiler until the tool changes.
CommandResult RunToolProbe(std::string_view command);

// The MinGW-w64 prefix used for Windows cross targets: WENDREL_MINGW_DIR or the Debian path.
std::filesystem::path MingwPrefix();

// Holds an exclusive flock on <directory>/.lock for its lifetime; threads and processes
// serialise. When the lock file cannot be opened, no lock is held.
class CacheLock {
public:
    explicit CacheLock(const std::filesystem::path& directory);
    ~CacheLock();
    CacheLock(const CacheLock&) = delete;
    CacheLock& operator=(const CacheLock&) = delete;
    bool Held() const { return descriptor >= 0; }

private:
    int descriptor = -1;
};

// One build at a time per build folder, across processes: holds an exclusive flock on
// <folder>/.lock for its lifetime. When another process holds it, says once on standard error
// "waiting for another wendrel-build in <folder>" and waits (in quiet mode it throws that
// message instead); an interrupt ends the wait. The same folder built twice at once within
// one process is an error rather than a deadlock.
class BuildFolderLock {
public:
    explicit BuildFolderLock(const std::filesystem::path& folder);
    ~BuildFolderLock();
    BuildFolderLock(const BuildFolderLock&) = delete;
    BuildFolderLock& operator=(const BuildFolderLock&) = delete;
    int Descriptor() const { return descriptor; }

private:
    std::string key;
    int descriptor = -1;
};

// Interrupts. After HandleInterrupts (called once, before any other thread starts), SIGINT,
// SIGTERM and SIGHUP make the run stop: no new command starts, the process group of every
// running command and test is ended (SIGTERM, then SIGKILL after a short grace), and
// InterruptSignal() tells the signal, so the tool can exit with 128+N. A second signal ends the
// process at once.
void HandleInterrupts();
int InterruptSignal();
// The registry of the process groups of running commands. Starting a command and adding its
// group happen under its lock, which refuses (throws "interrupted") once the run has been
// interrupted unless told not to.
std::unique_lock<std::mutex> LockCommandGroups(bool refuseWhenInterrupted = true);
void AddCommandGroup(int processGroup);
void RemoveCommandGroup(int processGroup);

// The text without the line breaks that end it: a command's one-line answer.
std::string TrimLineEnds(std::string text);

// How many build processes (compiles, links, probes) may run at once in this process:
// WENDREL_BUILD_JOBS, else the number of hardware threads.
int BuildProcessLimit();
// Bounds the build processes of this process, over WENDREL_BUILD_JOBS (the command line's
// --jobs); 0 returns to the default.
void SetBuildProcessLimit(int jobs);
// Whether compiler diagnostics are coloured: never with NO_COLOR set, always with
// CLICOLOR_FORCE set (and not 0), else when standard output is a terminal.
bool DiagnosticColours();
// The command with clang's -fcolor-diagnostics after the compiler when diagnostics are
// coloured and the command starts with the C++ or C compiler; otherwise unchanged.
std::string WithDiagnosticColours(std::string_view command);
// The value of WENDREL_BUILD_JOBS, 0 when it is unset or empty. Throws std::runtime_error
// naming the variable and the value when it is not a positive whole number.
int BuildJobsSetting();
// The highest number of build processes that ran at the same time in this process.
int PeakBuildProcesses();

} // namespace Wendrel
