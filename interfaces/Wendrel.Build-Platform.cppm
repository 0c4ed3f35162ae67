// Platform services: running commands, locating the installation, the cache and the
// toolchain, the standard library module, and loading project files.
export module Wendrel.Build:Platform;
import std;

export namespace Wendrel {

struct Configuration;

// What a command reported. exitCode is 124 after a time-out; a command killed by signal N
// has crashed set, crashCode N and exitCode 128+N.
struct CommandResult {
    std::int32_t exitCode = 0;
    std::string output;
    bool crashed = false;
    bool timedOut = false;
    std::uint32_t crashCode = 0;
};

// Runs a command line through /bin/sh with standard output and standard error captured
// together. RunCommand echoes the command in verbose mode and returns only the text;
// RunCommandChecked also returns the exit status. Both throw when no process can be started.
std::string RunCommand(std::string_view command);
CommandResult RunCommandChecked(std::string_view command);
// Runs a build step's command (a compile, a link) like RunCommand, echoed in verbose mode,
// and reports its exit status with the text: the step succeeded only when the status is 0
// and it printed nothing. keepDescriptor, when not -1, stays open in the command's processes.
CommandResult RunBuildCommand(std::string_view command, int keepDescriptor = -1);
// Runs a command in a process group of its own and kills the whole group when the time
// limit passes or when the command ends, so nothing it started is left running.
CommandResult RunCommandWithTimeout(std::string_view command, std::chrono::seconds timeout);

// The installation's home: WENDREL_BUILD_HOME, else the first <dir>/share/wendrel-build
// holding Wendrel.Build.cppm, walking up from the front end's directory.
std::filesystem::path GetWendrelBuildHome();
// $XDG_CACHE_HOME/wendrel.build, else $HOME/.cache/wendrel.build. Not created.
std::filesystem::path GetCacheDir();
// The compiler and standard-library flags that begin every compile and link command.
std::string GetBaseCommand(const Configuration& configuration);
// Brings the std module of the configuration's target and tuning up to date at pcm.
// Returns an empty text on success, else the reason. With a progress label, a precompile
// that runs is shown as a progress step of that label.
std::string BuildStdPcm(const Configuration& configuration, std::filesystem::path pcm,
                        std::string_view progressLabel = {});
// Brings std.compat up to date at pcm, beside the std.pcm it imports (built first).
std::string BuildStdCompatPcm(const Configuration& configuration, std::filesystem::path pcm,
                              std::string_view progressLabel = {});
// Whether a unit of the configuration imports std.compat.
bool ImportsStdCompat(const Configuration& configuration);
// Where libc++'s std.cppm is for a target (LIBCXX_DIR, else the compiler's module manifest),
// looked up once per target and process; returns an empty text on success, else the reason.
std::string FindLibcxxStdSource(const std::string& target, std::filesystem::path& source);
// The command that precompiles libc++'s std module for a configuration.
std::string LibcxxStdPrecompileCommand(const Configuration& configuration, const std::filesystem::path& source,
                                       const std::filesystem::path& pcm);
// The host's target triple, from the resolved compiler; empty when it cannot be run.
std::string HostTarget();

// The system's own module interface units, in the order in which they are precompiled
// for project files (each finds the ones before it). Each is <name>.cppm in the home and
// <name>.pcm in the module cache.
inline constexpr std::array<std::string_view, 10> kWendrelBuildModules = {
    "Wendrel.Build-Shader", "Wendrel.Build-Platform", "Wendrel.Build-Interface",
    "Wendrel.Build-Implementation", "Wendrel.Build-External", "Wendrel.Build-Clang",
    "Wendrel.Build-Test", "Wendrel.Build-Progress", "Wendrel.Build-Asset", "Wendrel.Build",
};

// Compiles a project file into build/<stem>.so beside it, loads it and returns what its
// WendrelBuildProject function returns. The module files it compiles against live in
// GetCacheDir()/<HostTarget()>-native; a unit is precompiled again when its source is not
// older than its .pcm or when a unit it imports (or std) was precompiled after it.
Configuration LoadProject(const std::filesystem::path& projectFile,
                          std::span<const std::string_view> args);

// ---- Toolkit shared by the subsystems ----

// Kinds of target triple that change commands, suffixes and runners.
inline bool IsMingwTarget(std::string_view target) { return target == "x86_64-w64-mingw32"; }
inline bool IsMsvcTarget(std::string_view target) { return target == "x86_64-pc-windows-msvc"; }
inline bool IsWindowsTarget(std::string_view target) { return IsMingwTarget(target) || IsMsvcTarget(target); }
inline bool IsWasmTarget(std::string_view target) { return target.starts_with("wasm32"); }

// ---- WebAssembly toolchain ----

// The triple given to the compiler for target: the WASI preview 1 system spelled "wasi",
// which clang 22 reports as deprecated (a printed warning fails a compile), is passed as
// "wasip1"; every other triple is passed unchanged.
std::string CompilerTarget(std::string_view target);
// Flags shared by every WebAssembly C++ compile, the std module's included: a precompiled
// module is usable only by compiles with the same language options and target features.
inline constexpr std::string_view kWasmCompileFlags =
    " -fno-exceptions -msimd128 -fno-c++-static-destructors -mllvm -wasm-enable-sjlj -D_WASI_EMULATED_SIGNAL "
    "-Wno-unused-command-line-argument";
// The sysroot that compiles and links for configuration use: its own sysroot when set; else,
// for a WASI preview 1 target, the system's WASI sysroot (WasiSysroot); else none.
std::string ToolchainSysroot(const Configuration& configuration);
// The system's WASI sysroot for configuration: a folder beside its std module whose
// include/wasm32-wasip1 and lib/wasm32-wasip1 lead to Debian's WASI headers and libraries
// (/usr/include/wasm32-wasi, /usr/lib/wasm32-wasi; WENDREL_WASI_ROOT replaces /usr).
std::filesystem::path WasiSysroot(const Configuration& configuration);
// The object that every WebAssembly executable links: weak definitions of the
// stack-protector symbols that the compiler's builtins refer to and older WASI C libraries lack.
std::filesystem::path WasiSupportObject(const Configuration& configuration);
// Brings the WASI sysroot links and the support object of configuration up to date (callers
// hold the lock of the std module folder). Returns an empty text on success, else the reason.
std::string PrepareWasiToolchain(const Configuration& configuration);

// The resolved C++ compiler (WENDREL_CXX, else clang++ 19+, else the newest clang++-NN on
// PATH), the matching C compiler (WENDREL_CC, else clang/clang-NN) and llvm-ar beside the
// C++ compiler (WENDREL_AR overrides). Resolved once per process; throws when none is found.
const std::string& CompilerCommand();
const std::string& CCompilerCommand();
const std::string& ArchiverCommand();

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

// Wraps text in double quotes so that /bin/sh takes it as one word, with a backslash
// before each ", \, $ and backquote inside.
std::string ShellQuote(std::string_view text);
// The text as one /bin/sh word, unchanged when it consists only of characters the shell
// gives no meaning to (letters, digits and _./=:,+@%^-), else quoted with ShellQuote. Every
// value that goes into a command line as one argument passes through it.
std::string ShellWord(std::string_view text);
// MurmurHash64A with the system's seed, used to name variant and cache folders.
std::uint64_t StringHash(std::string_view text);

// Full path of the running executable, and of the shared library holding this code.
std::filesystem::path ExecutablePath();
std::filesystem::path LibraryPath();

// The whole content of a regular file; empty when it is missing, unreadable or not a
// regular file (a pipe or a device is never waited on).
std::string ReadFileText(const std::filesystem::path& file);
// The text without the line breaks that end it: a command's one-line answer.
std::string TrimLineEnds(std::string text);
// Writes a file under a temporary name beside it and renames it into place, so a reader
// never sees a partial file. Throws std::filesystem::filesystem_error on failure.
void WriteFileAtomically(const std::filesystem::path& destination, std::string_view content);
// Copies a file the same way.
void CopyFileAtomically(const std::filesystem::path& source, const std::filesystem::path& destination);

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
