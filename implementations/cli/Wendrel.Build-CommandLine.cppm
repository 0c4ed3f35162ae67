// Pieces of the command line: hints, `new`, `clean` and launching what was built.
module Wendrel.Build:CommandLine;
import std;
import :Platform;
import :Clang;

namespace Wendrel {

// The configuration, its dependencies and its tests with theirs, each once.
std::vector<const Configuration*> AllConfigurations(const Configuration& root);
// The candidates nearest to name (letters compared without case, a swap of two neighbours
// counting as one edit), when any is near enough to be a likely misspelling.
std::vector<std::string> NearestNames(std::string_view name, std::span<const std::string> candidates);
// Empty when the targets of the configuration and its dependencies are ones the compiler
// knows and, when something is to be built (needsLibraries), whose C library it finds; else
// a sentence naming the first that is not and why.
std::string UnusableTargetMessage(const Configuration& configuration, bool needsLibraries = true);
// For a build error that is the compiler's "module 'X' not found": a line (starting with a
// line feed) naming the nearest modules of the project and its dependencies; else empty.
std::string UnknownModuleHint(const Configuration& configuration, std::string_view error);
// For a project argument nothing read: " (did you mean '--shared'?)" and the like, or empty.
// The nearest names come from the tool's own options and the names the project asked for.
std::string SpellingHint(std::string_view argument, std::span<const std::string> projectNames = {});
// Writes the folder `name` with a project file, a module, main.cpp and one test; returns
// what to do next. Throws when the folder exists with files in it or the name gives no module.
std::string CreateNewProject(std::string_view name);
// Removes the variant folders under build/ and bin/ of the configuration, its dependencies
// and its tests: all of them, the named ones, or (selectedOnly) those of the variant the
// project arguments chose. Returns the line to print.
std::string CleanVariants(const Configuration& configuration, std::span<const std::string> variants, bool selectedOnly);

// `update [name...]`: fetches the configurations' git sources (all, or the named ones) anew,
// moving their commits in the lock file. Returns the lines that say what changed; throws
// when a name matches no git source of the project.
std::string UpdateGitSources(const Configuration& configuration, std::span<const std::string> names);

// `list`: the configurations with their outputs, and the tests; `list tests` prints only
// the test names, one a line (for shell completion).
std::string ListConfigurations(const Configuration& configuration, std::span<const std::string> words);
// `install`: copies what a successful build of configuration made below DESTDIR + prefix:
// an executable with what it needs, or a library with its module interface sources and
// descriptions for project files (Wendrel::InstalledLibrary) and CMake. Returns the line to
// print; throws on failure.
std::string InstallOutputs(const Configuration& configuration, const std::filesystem::path& prefix,
                           const std::filesystem::path& destdir);

// A path as the command line shows it to the user: from the folder the tool was started in
// (RememberStartFolder, before the run moves to a project found further up) when it lies
// below it, else in full.
void RememberStartFolder();
std::string ShownPath(const std::filesystem::path& path);

// `watch`: runs the program again with arguments (the command line without `watch`) each
// time a file its last run read is saved (a source, a header, the project file), ending a
// run still in progress first; ends only by a signal (128+N), or with 2 when a run refused
// an argument. Each run notes in a file what it read (NoteWatchedInputs below).
int WatchRuns(const std::filesystem::path& projectFile, std::vector<std::string> arguments, bool quiet);
// In a run that watch started: notes the files this run's steps read (their folders are
// watched), and, once more, every time it is called. Does nothing in any other run.
void NoteWatchedInputs(const std::filesystem::path& projectFile);
// Called at the start of a run: takes the note's file from the environment, so the tools
// this run starts do not inherit it.
void TakeWatchNoteFile();

// Starts what a successful build of an executable produced (-r, run), with the program's
// arguments: directly, through the runner runnerSpec or WENDREL_BUILD_RUNNER_<target> names,
// or through the target's own (a WebAssembly runtime, qemu). Returns the program's own exit
// status (128+N when a signal N ended it).
int LaunchOutput(const Configuration& configuration, std::span<const std::string_view> programArgs = {},
                 const std::optional<std::string>& runnerSpec = std::nullopt);

} // namespace Wendrel
