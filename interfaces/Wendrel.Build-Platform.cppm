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

// The resolved C++ compiler (WENDREL_CXX, else clang++ 19+, else the newest clang++-NN on
// PATH), the matching C compiler (WENDREL_CC, else clang/clang-NN) and llvm-ar beside the
// C++ compiler (WENDREL_AR overrides). Resolved once per process; throws when none is found.
const std::string& CompilerCommand();
const std::string& CCompilerCommand();
const std::string& ArchiverCommand();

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
// Writes a file under a temporary name beside it and renames it into place, so a reader
// never sees a partial file. Throws std::filesystem::filesystem_error on failure.
void WriteFileAtomically(const std::filesystem::path& destination, std::string_view content);
// Copies a file the same way.
void CopyFileAtomically(const std::filesystem::path& source, const std::filesystem::path& destination);

} // namespace Wendrel
