// The project model and the build: what a configuration describes, and building it with
// everything it depends on, in parallel, rebuilding only what changed.
export module Wendrel.Build:Clang;
import std;
import :Shader;
import :Platform;
import :Interface;
import :Implementation;
import :External;

export namespace Wendrel {

struct Test;
struct TestBuilder;
struct MarchTier;

enum class ConfigurationType : std::int32_t { Executable = 0, Library = 1, SharedLibrary = 2 };

struct Define {
    std::string name;
    std::string value;
};

struct Configuration {
    std::filesystem::path path;
    std::string outputName;
    std::string name;
    std::string march = "native";
    std::string mtune = "native";
    std::string target;
    std::string sysroot;
    bool debug = false;
    ConfigurationType type = ConfigurationType::Executable;
    std::vector<std::unique_ptr<Module>> interfaces;
    std::vector<Implementation> implementations;
    std::vector<std::filesystem::path> cFiles;
    std::vector<std::filesystem::path> cudaFiles;
    std::vector<Configuration*> dependencies;
    std::vector<std::filesystem::path> files;
    std::vector<std::filesystem::path> shaderIncludeDirs;
    std::vector<Define> defines;
    std::vector<Shader> shaders;
    std::vector<std::filesystem::path> assets;
    std::vector<ExternalDependency> externalDependencies;
    std::vector<std::string> compileFlags;
    std::vector<std::string> linkFlags;
    std::vector<Test> tests;

    Configuration();
    ~Configuration();
    Configuration(Configuration&&) noexcept;
    Configuration& operator=(Configuration&&) noexcept;
    Configuration(const Configuration&) = delete;
    Configuration& operator=(const Configuration&) = delete;

    // "{name}-{target}-{march}-{mtune}-{hash}": everything that changes generated code
    // lands in its own folder.
    std::string VariantId() const;
    std::filesystem::path BuildDir() const;
    std::filesystem::path BinDir() const;
    // Where the configuration's .pcm files live: beside the outputs for libraries, so that
    // consumers can import them, with the intermediates for executables.
    std::filesystem::path PcmDir() const;

    // Scans sources (given without extension: .cppm interfaces, .cpp implementations) for
    // module declarations and imports, and appends the module graph.
    void GetInterfacesAndImplementations(std::span<const std::filesystem::path> interfaceSources,
                                         std::span<const std::filesystem::path> implementationSources);

    TestBuilder AddTest(std::string_view name);
    TestBuilder AddTest(std::string_view name, std::span<const std::filesystem::path> interfaceSources);
    void AddMarchVariants(std::string_view name, std::span<const std::filesystem::path> interfaceSources,
                          std::span<const MarchTier> tiers);
};

struct BuildResult {
    std::string error;
    bool relinked = false;
    std::unordered_set<std::string> linkFlags;
    std::unordered_set<std::string> compileFlags;
};

// The builds of one run, keyed by PcmDir(), so a configuration is built once per run.
using BuildFutures = std::unordered_map<std::filesystem::path, std::shared_future<BuildResult>>;

BuildResult Build(Configuration& configuration, BuildFutures& futures, std::mutex& futuresMutex);

// The project arguments, read by a project's own switches.
struct ArgQuery {
    std::span<const std::string_view> args;

    bool Has(std::string_view flag) const;
    std::optional<std::string> Get(std::string_view prefix) const;
};

// Applies WENDREL_BUILD_MARCH/MTUNE and --lib, --shared, --debug, --target=, --march=, --mtune=.
ArgQuery ApplyStandardArgs(Configuration& configuration, std::span<const std::string_view> args);

// The whole command-line tool; returns the exit status.
int Run(int argc, char** argv);

// Packages a WebAssembly configuration for the browser.
void EnableWasiBrowserRuntime(Configuration& configuration);

// The output file of a configuration inside its bin directory.
std::filesystem::path OutputPath(const Configuration& configuration);
// Starts what a successful build of an executable produced (the -r option); returns the
// exit status for the command line.
int LaunchOutput(const Configuration& configuration);

} // namespace Wendrel
