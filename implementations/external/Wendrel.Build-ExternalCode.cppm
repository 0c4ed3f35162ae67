// External code's own helpers: git checkouts, CMake commands and pkg-config answers.
module Wendrel.Build:ExternalCode;
import std;
import :Platform;
import :External;
import :Steps;

namespace Wendrel {

// Clones source into folder, or brings an existing checkout to the commit the lock file names
// (the origin is asked only when the cache lacks it); empty text on success. A folder is
// replaced only when git says it is no checkout of the source's URL.
std::string FetchGit(const GitSource& source, const std::filesystem::path& folder);
// The same, naming the source `name` in progress and in the lock file; `changed` tells whether
// the checkout was cloned or moved.
std::string FetchGit(const GitSource& source, const std::filesystem::path& folder, std::string_view name,
                     bool* changed);

// ---- The lock file ----

struct LockedSource {
    std::string name;
    std::string url;
    std::string branch;
    std::string pin;    // the commit the project asked for, as written (may be abbreviated)
    std::string commit; // the full commit it resolved to
};
struct LockChange {
    std::string name;
    std::string url;
    std::string before; // empty: the source had no entry
    std::string after;
};
// Reads the lock file that decides the commits of this run (the root project's wendrel.lock);
// an empty path means none: every fetch then resolves its branch afresh. Throws naming the
// line of a malformed file.
void UseLockFile(const std::filesystem::path& file);
bool LockFileInUse();
// From now on the named sources (their lock name, checkout name or URL; all when empty) are
// fetched anew and their entries moved.
void UpdateLockedSources(std::vector<std::string> names);
// The commit the lock holds for source, unless the source is being updated.
std::optional<std::string> LockedCommit(const GitSource& source, std::string_view name);
bool UpdateRequested(const GitSource& source, std::string_view name);
// Records what source resolved to, and writes the lock file when it changed.
void RecordCommit(const GitSource& source, std::string_view name, const std::string& commit);
// What this run recorded: new entries, moved ones and, while updating, unchanged ones.
std::vector<LockChange> LockChanges();
std::vector<std::string> LockedNames();
// The name shown for a source: its checkout name, or "parent/name" once two URLs of this run
// or of the lock file end in the same name.
std::string SourceLabel(const GitSource& source, std::string_view name);
// The cache folder of a checkout: named by sharedKey, which leaves out the pinned commit so
// that moving a pin keeps the folder (and every include path into it); a second source of
// this process that shares the folder with another pin gets the folder of pinnedKey instead.
std::filesystem::path ClaimCheckoutFolder(const std::filesystem::path& base, std::string_view name,
                                          const std::string& sharedKey, const std::string& pinnedKey,
                                          const std::string& pin);
// The checkout's name derived from the url ("C:/repos/fmt.git" gives "fmt").
std::string DeriveName(const GitSource& source);
// Options quoted one by one and joined with blanks.
std::string JoinOptions(std::span<const std::string> options);
// Where an external dependency is checked out for a target: <cache>/external/<name>-<hash>.
// Empty when no name can be derived.
std::filesystem::path ExternalCheckoutFolder(const ExternalDependency& dependency, std::string_view target);
// The CMake configure command of an external dependency. On Linux and other ELF targets it
// builds static, position-independent libraries against libc++, as the program does.
std::string CMakeConfigureCommand(const std::filesystem::path& checkout, const std::filesystem::path& buildFolder,
                                  std::string_view target, std::span<const std::string> options);
// Runs `cmake --build` in the build folder; empty text on success.
std::string BuildCMake(const std::filesystem::path& buildFolder);
// The .a and .so files in the build folder and its folders (not CMake's own), sorted.
std::vector<std::filesystem::path> BuiltLibraries(const std::filesystem::path& buildFolder);
// What a link takes from a built external: -L and run paths of its build folder and libDirs,
// then each of its libs as the file its build made (found in those folders first, then
// anywhere in the build folder), or -l<name> for one it did not make (a system library);
// plain arguments, not shell words.
std::vector<std::string> ExternalLinkArguments(const ExternalDependency& dependency, std::string_view target,
                                               const std::filesystem::path& buildFolder);
// Arguments as a response file of the compiler driver (@file) takes them: one a line, quoted.
std::string LinkResponseFile(std::span<const std::string> arguments);
// The response file the external's build writes for the links that use it.
std::filesystem::path LinkFileOf(const std::filesystem::path& buildFolder);
// The folder whose lock builds of one checkout hold, in this process and in others.
std::filesystem::path CheckoutLockFolder(const std::filesystem::path& checkout);
// The flags an external dependency gives whoever compiles or links against it; known before
// it is built (its include folders and libraries are where its checkout and build put them).
ExternalBuildResult ExternalFlags(const ExternalDependency& dependency, std::string_view target);

// The steps of an external dependency (fetch, and for CMake, configure and build), the file
// its last step writes (what consumers wait for), the file that lists the libraries its build
// left (none without a build), and the flags it gives its consumers.
struct ExternalPlan {
    std::vector<BuildStep> steps;
    std::string done;
    std::string librariesFile;
    // The response file of its link arguments, which its build writes (none without a build).
    std::string linkFile;
    ExternalBuildResult flags;
    std::string error;
};
ExternalPlan PlanExternal(const ExternalDependency& dependency, std::string_view target);
// Fetches a git source into folder as a step of the session's graph (a source the project
// function asks for while it runs); empty text on success.
std::string FetchAsStep(const GitSource& source, const std::filesystem::path& folder, std::string_view name);
// The libraries a planned external build left, as its list names them.
std::vector<std::string> ListedLibraries(const std::string& librariesFile);

// The words of a pkg-config answer, each as one /bin/sh word (a backslash keeps the
// character after it, as pkg-config escapes blanks in paths).
std::vector<std::string> PkgConfigWords(std::string_view text);

} // namespace Wendrel
