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

// A module library that `wendrel-build install` put into prefix, for the consumer to use:
// a library configuration whose modules are the installed interface sources, compiled in the
// consumer's variant (its target, tuning, debug setting, sysroot and standard), linking the
// installed library. Once per process and variant. Throws when it is not installed there.
Configuration* InstalledLibrary(const Configuration& consumer, const std::filesystem::path& prefix,
                                std::string_view name);

// Adds what pkg-config says a library installed on the system needs ("zlib", "libpng") to
// the configuration: its compile flags to compileFlags, its link flags to linkFlags. Throws
// naming the package when pkg-config is missing or does not know it.
void UseSystemLibrary(Configuration& configuration, std::string_view package);
} // namespace Wendrel
