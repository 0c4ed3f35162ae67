// External dependencies: git sources in the cache, libraries built with CMake, and other
// projects of this build system used as libraries.
export module Wendrel.Build:External;
import std;
import :Platform;

export namespace Wendrel {

struct GitSource {
    std::string url;
    std::string branch;
    std::string commit;
};

enum class ExternalBuildSystem : std::int32_t { None = 0, CMake = 1 };

struct ExternalDependency {
    std::string name;
    GitSource source;
    ExternalBuildSystem buildSystem = ExternalBuildSystem::None;
    std::vector<std::string> options;
    std::vector<std::filesystem::path> includeDirs;
    std::vector<std::filesystem::path> libDirs;
    std::vector<std::string> libs;
};

struct ExternalBuildResult {
    std::string error;
    std::vector<std::string> compileFlags;
    std::vector<std::string> linkFlags;
    std::filesystem::file_time_type newestLibraryTime = std::filesystem::file_time_type::min();
    // The .a and .so files directly in the build folder. The build takes them as inputs of
    // the consumer's compiles and link, so a rebuilt library recompiles and relinks it.
    std::vector<std::filesystem::path> libraryFiles;
};

struct GitProjectSpec {
    GitSource source;
    std::filesystem::path project;
    std::vector<std::string> args;
};

struct LocalProjectSpec {
    std::filesystem::path project;
    std::vector<std::string> args;
};

// The folder of an up-to-date checkout of source in the cache. Throws on failure.
std::filesystem::path GitFetch(const GitSource& source);
// Fetches and, when asked, builds an external library; failures are in the result's error.
ExternalBuildResult BuildExternal(const ExternalDependency& dependency, std::string_view target,
                                  std::atomic<bool>& cancelled);
// Loads another project of this build system, from git or from a local folder, once per process.
Configuration* GitProject(const GitProjectSpec& spec);
Configuration* LocalProject(const LocalProjectSpec& spec);

// Clones source into folder, or brings an existing checkout up to date; empty text on success.
std::string FetchGit(const GitSource& source, const std::filesystem::path& folder);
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

// Adds what pkg-config says a library installed on the system needs ("zlib", "libpng") to
// the configuration: its compile flags to compileFlags, its link flags to linkFlags. Throws
// naming the package when pkg-config is missing or does not know it.
void UseSystemLibrary(Configuration& configuration, std::string_view package);
// The words of a pkg-config answer, each as one /bin/sh word (a backslash keeps the
// character after it, as pkg-config escapes blanks in paths).
std::vector<std::string> PkgConfigWords(std::string_view text);

} // namespace Wendrel
