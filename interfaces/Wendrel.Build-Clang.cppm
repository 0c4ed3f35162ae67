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
    // Each define reaches the compiler as one -D option, byte for byte; a line break or a
    // NUL byte, which no -D option can carry, makes the build fail with a message.
    std::vector<Define> defines;
    std::vector<Shader> shaders;
    std::vector<std::filesystem::path> assets;
    std::vector<ExternalDependency> externalDependencies;
    // Written into the commands as they are: an entry may hold several options, and any
    // quoting inside it is the project's own (ShellQuote).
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

// ---- Pieces of the build that are useful on their own ----

// The compile command of a configuration as far as it is known before its dependencies
// are built, and the pieces of it that the C step reuses.
struct CompileCommandParts {
    std::string command;
    std::string dependencyIncludeFlags;
    std::string defineFlags;
    std::string extraCompileFlags;
    std::string cFlags;
};

// The std module's folder in the cache for the configuration's target and tuning.
std::filesystem::path StdPcmDir(const Configuration& configuration);
CompileCommandParts AssembleCompileCommand(const Configuration& configuration,
                                           const std::filesystem::path& stdPcmDir);
// The commands that compile one C source and one CUDA source (paths without extension).
std::string CSourceCommand(const Configuration& configuration, const CompileCommandParts& parts,
                           const std::filesystem::path& source);
std::string CudaSourceCommand(const Configuration& configuration, const std::filesystem::path& source);
// The configurations reachable through dependencies, depth first in list order, each once;
// the configuration itself is not part of the list.
std::vector<const Configuration*> ReachableDependencies(const Configuration& configuration);

// The object files of a configuration as they are written into the link command.
std::string ObjectList(const Configuration& configuration);
// The link flags as written into the link command, with the runtime flags of the target.
std::string LinkFlagText(const Configuration& configuration, const std::unordered_set<std::string>& linkFlags);
// True when the output is missing or older than a dependency's output or one of the objects.
bool OutputIsStale(const Configuration& configuration);
// The command that links or archives the configuration's output.
std::string LinkCommand(const Configuration& configuration, std::string_view compileCommand,
                        std::string_view objects, std::string_view linkFlagText);

// Copies the configuration's files into binDir; failures go through failed and error.
void CopyConfigurationFiles(const Configuration& configuration, const std::filesystem::path& binDir,
                            std::atomic<bool>& failed, std::string& error);
// Copies what the dependencies of an executable staged in their bin directories.
void StageDependencyOutputs(const Configuration& configuration, const std::filesystem::path& binDir);
// Copies the shared libraries an executable needs at run time beside it.
void CopySharedLibraries(const Configuration& configuration, const std::filesystem::path& binDir);
// Copies a file, or a folder's tree, where the destination is missing or older.
void CopyIfNewer(const std::filesystem::path& source, const std::filesystem::path& destination);

// "dependency cycle: ..." or "import cycle: ..." naming the whole chain; empty when there is none.
std::string FindDependencyCycle(const Configuration& configuration);
std::string FindImportCycle(const Configuration& configuration);

// The complete compile command of the configuration's latest build in this process,
// dependency and external flags included; nothing when it has not been built.
std::optional<std::string> BuiltCompileCommand(const Configuration& configuration);

// Writes compile_commands.json for the configuration and everything it depends on;
// the file is rewritten only when its content changes.
void WriteCompileDatabase(const Configuration& top, const std::filesystem::path& file);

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
