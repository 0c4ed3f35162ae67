// The platform's own services for the build: running a step's command, job slots, locks,
// interrupts, toolchain probes and small text helpers.
module Wendrel.Build:Toolkit;
import std;
import :Platform;

namespace Wendrel {

// Runs a build step's command (a compile, a link) like RunCommand, echoed in verbose mode,
// and reports its exit status with the text: the step succeeded only when the status is 0
// and it printed nothing. Its process group is noted in every build folder lock this
// process holds, so a build after a killed one waits for the commands it left.
CommandResult RunBuildCommand(std::string_view command);
// The same, and calls ready() as soon as the command has written and closed the file early
// (a compile's module file) while it still runs and has printed nothing; on a file system
// that cannot tell, only its end is seen.
CommandResult RunBuildCommand(std::string_view command, const std::string& early, const std::function<void()>& ready);

// Runs a test's command like RunCommandWithTimeout, but keeps only the first and the last
// kKeptTestOutput bytes of what it prints, with a line that says how much was cut between
// them ("[… N bytes cut …]"): a test that prints without end fills neither memory nor its log.
inline constexpr std::size_t kKeptTestOutput = 1024 * 1024;
CommandResult RunTestCommand(std::string_view command, std::chrono::seconds timeout);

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
// serialise. The lock file is opened without following a symbolic link and must be a
// regular file, else the constructor throws naming it; where it cannot be created (a
// read-only folder, a missing one), no lock is held.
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
// <folder>/.lock for its lifetime, opened like CacheLock's and never inherited by commands.
// When another process holds it, says once on standard error "waiting for another
// wendrel-build in <folder> (process <pid>)" and waits; in quiet mode it throws "another
// wendrel-build (process <pid>) is building in <folder>" instead. The holder writes its
// process id and start time into the lock file and, while it holds it, the process group
// and leader's start time of every build command this process starts (NoteCommandGroup);
// the next holder first waits for those groups that are still alive, the commands a killed
// build left running (a daemon that left its group is not waited for). An interrupt ends
// the waits. The same folder built twice at once within one process is an error rather
// than a deadlock.
class BuildFolderLock {
public:
    explicit BuildFolderLock(const std::filesystem::path& folder);
    ~BuildFolderLock();
    BuildFolderLock(const BuildFolderLock&) = delete;
    BuildFolderLock& operator=(const BuildFolderLock&) = delete;

private:
    std::string key;
    int descriptor = -1;
};
// Notes a started build command's process group (its leader's id) in every build folder
// lock this process holds. The process layer calls it for every build command.
void NoteCommandGroup(int processGroup);

// Interrupts. After HandleInterrupts (called once, before any other thread starts), SIGINT,
// SIGTERM and SIGHUP make the run stop: no new command starts, every process the tool
// started is ended (SIGTERM, then SIGKILL after a short grace), those that left their
// process group or session too, and InterruptSignal() tells the signal. The tool is their
// subreaper (PR_SET_CHILD_SUBREAPER), so orphans stay below it. A second signal skips the
// grace; a tool that has not ended within a second of the signal is ended at once.
void HandleInterrupts();
int InterruptSignal();
// After an interrupt: waits until everything the tool started has been ended, says
// "interrupted" once on standard error and returns 128+N.
int FinishInterrupt();
// The same, then ends the process at once (from a thread that cannot return to Run).
[[noreturn]] void ExitInterrupted();
// The registry of the children this process started. Starting a child and adding it
// happen under its lock, which refuses (throws "interrupted") once the run has been
// interrupted unless told not to; the other functions are called with the lock held.
// A command leads a process group of its own, ended as a whole; every child is reaped by
// the code that started it, and only children that are not in the registry are reaped by
// ReapEnded.
std::unique_lock<std::mutex> LockCommandGroups(bool refuseWhenInterrupted = true);
void AddCommandGroup(int processGroup);
void RemoveCommandGroup(int processGroup);
void AddOwnChild(int pid);
void RemoveOwnChild(int pid);
bool IsOwnChild(int pid);

// One process as /proc/<pid>/stat tells it.
struct ProcessInfo {
    int pid = 0;
    int parent = 0;
    int group = 0;
    char state = '?';
    std::uint64_t startTime = 0; // clock ticks after boot; with the pid, names one process
};
// Every process now running, from /proc.
std::vector<ProcessInfo> ProcessSnapshot();
// The processes below root in the snapshot (children, their children, ...), without those
// that have ended and wait to be reaped.
std::vector<int> LiveDescendants(const std::vector<ProcessInfo>& processes, int root);
// The start time of a process, 0 when there is none with that id.
std::uint64_t ProcessStartTime(int pid);
// Whether the process that started at startTime with this id has ended (reaped, waiting to
// be, or the id taken by another).
bool ProcessEnded(int pid, std::uint64_t startTime);
// A process group by its id and its leader's start time (ids are reused).
struct ProcessGroup {
    int id = 0;
    std::uint64_t leaderStartTime = 0;
};
// Those of the groups that still have a running member (not only ended ones that wait to
// be reaped) and are the groups whose leaders started then.
std::vector<ProcessGroup> LiveProcessGroups(const std::vector<ProcessGroup>& groups);
// Kills root's process group and every process below root, looking again until none is
// left; root is stopped meanwhile, so as a subreaper it keeps the orphans of the killed
// ones below it. Returns the ids of the killed descendants, for ReapEnded.
std::vector<int> EndProcessTree(int root);
// Reaps those of the processes that came to this process as orphans once they have ended
// (waiting a short while for them), never a child that someone else reaps.
void ReapEnded(std::span<const int> pids);

// Calls a loaded project function with the project arguments on a thread of its own and
// returns its configuration; what it throws is thrown here. When the run is interrupted
// meanwhile, the tool ends (ExitInterrupted) without waiting for it. A project function
// that calls exit() or crashes ends the tool with status 1 and a message naming project.
Configuration CallProjectFunction(Configuration (*function)(std::span<const std::string_view>),
                                  std::span<const std::string_view> args, const std::filesystem::path& project);

// A value (a name, a target, a -march) as part of a file name: letters, digits and . _ + -
// stay, anything else (a '/', a blank, a control character) becomes '_', so no value names
// a folder elsewhere. replaced is set when a character was replaced.
std::string PlainFileNamePart(std::string_view text, bool& replaced);

// The text without the line breaks that end it: a command's one-line answer.
std::string TrimLineEnds(std::string text);

// How many build processes (compiles, links, probes) may run at once in this process:
// WENDREL_BUILD_JOBS, else the processors this process may run on.
int BuildProcessLimit();
// The processors this process may run on (its CPU affinity: `taskset`, a container's CPU set), at
// least 1: the default number of jobs.
int AvailableProcessors();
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

namespace Wendrel::Progress {

// Called while a build waits for running steps, about once a second. On a pipe, where no
// status line shows what runs, a step that has run for a while without a line being printed
// gets one ("still running after 4s: Building std PCM (...)"), so a log never stays silent
// for long; elsewhere it does nothing.
void Heartbeat();

} // namespace Wendrel::Progress
