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

// A command that makes files the build uses (a code generator, unpacked test data), as one
// step of the build: it runs through /bin/sh in the configuration's folder when an output is
// missing or was changed, or the command or an input changed since it last ran. Relative
// paths are taken in the configuration's folder; keep outputs below it (build/gen/... keeps
// them out of the sources). An output may be listed as a source (it is made before the
// sources are read), included as a header (every compile of the configuration waits for the
// commands), staged with `files`, or read by tests. A command that fails, or does not write
// an output, fails the build; what a successful one prints is shown.
struct FileCommand {
    std::string command;
    std::vector<std::filesystem::path> inputs;
    std::vector<std::filesystem::path> outputs;
    // The progress line; empty: "Generating <file name of the first output>".
    std::string label;
};

struct Configuration {
    std::filesystem::path path;
    // Where build/ and bin/ go when it is not path: the main project's folder, for sources
    // in a folder that is not the project's own (a system folder, a shared checkout).
    std::filesystem::path outputFolder;
    std::string outputName;
    std::string name;
    std::string march = "native";
    std::string mtune = "native";
    std::string target;
    std::string sysroot;
    // The C++ language standard, as -std= takes it: "c++26", "c++23", "gnu++23".
    std::string standard = "c++26";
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
    // Include folders that whoever depends on this configuration gets, relative to path (which
    // they get too), as system folders. When empty: for a library, every folder named
    // "include" below path; for an executable, none.
    std::vector<std::filesystem::path> includeDirs;
    // The unit that defines main(), as it was listed ("src/main"); empty: the unit whose source
    // defines it. Tests of an executable, and executables that depend on it, take its code
    // without that unit.
    std::filesystem::path mainSource;
    // Warnings in the configuration's own code fail its build. Code from elsewhere (git and
    // CMake externals, sub-projects, sources outside the project's folder) builds with its
    // warnings shown and not fatal; false does the same for this configuration's own code.
    bool warningsAreErrors = true;
    std::vector<FileCommand> commands;
    // Further executables and libraries of the project (examples, tools), made with AddOutput
    // and built in the same run.
    std::vector<std::unique_ptr<Configuration>> outputs;
    // Set on the configurations that AddTest makes.
    bool isTest = false;
    // Where the configuration lives: when it moves, the dependencies of its tests on it
    // follow, and a dependency on a configuration moved from or destroyed is refused by the
    // build instead of building what is left of it. Declared after `tests`.
    struct Anchor {
        Configuration* owner = nullptr;
        explicit Anchor(Configuration* owner);
        Anchor(Anchor&& other) noexcept;
        Anchor& operator=(Anchor&& other) noexcept;
        ~Anchor();
    } anchor;

    Configuration();
    ~Configuration();
    Configuration(Configuration&&) noexcept;
    Configuration& operator=(Configuration&&) noexcept;
    Configuration(const Configuration&) = delete;
    Configuration& operator=(const Configuration&) = delete;

    // "{name}-{target}-{march}-{mtune}-{hash}": everything that changes generated code
    // lands in its own folder. In the four values, characters other than letters, digits
    // and . _ + - become _, so the folder is always one folder below build/ and bin/.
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

    // Another executable or library of the project (an example, a tool), built in the same
    // run, in this configuration's folder: it takes this configuration's target, tuning,
    // sysroot, debug setting, standard, defines, compile flags and warning setting as they are
    // when it is added. It lives as long as this configuration; a dependency of it on this
    // configuration follows this one when it moves.
    Configuration& AddOutput(std::string_view name, ConfigurationType type = ConfigurationType::Executable);

    // Tests. A test takes the target, tuning, sysroot, debug setting, standard, defines,
    // compile flags and warning setting of the configuration it is declared on, and the
    // code it tests: a library as a dependency, an executable's units but the one that
    // defines main (sources the test lists itself are taken from there too). Names are
    // checked when declared: parts separated by '/' (folders of the test's outputs and logs),
    // none empty, "." or "..", no control characters; each name once.
    // A test built from tests/<name>/main.cpp (and the interfaces given), relative to path.
    TestBuilder AddTest(std::string_view name);
    TestBuilder AddTest(std::string_view name, std::span<const std::filesystem::path> interfaceSources);
    // A test built from the sources given, relative to path, as GetInterfacesAndImplementations takes them.
    TestBuilder AddTest(std::string_view name, std::vector<std::filesystem::path> interfaceSources,
                        std::vector<std::filesystem::path> implementationSources);
    // A test that runs the executable of the test named driver (declared before it) with its
    // own arguments; the driver is built once for all of them.
    TestBuilder AddTestRun(std::string_view name, std::string_view driver);
    // A test that runs this configuration's executable with args, in the project's folder:
    // it passes when the program exits with the expected status (0 unless ExpectExit says)
    // and, when one is expected, prints the expected output. Nothing is built for it but the
    // program.
    TestBuilder AddCommandTest(std::string_view name, std::vector<std::string> args = {});
    void AddMarchVariants(std::string_view name, std::span<const std::filesystem::path> interfaceSources,
                          std::span<const MarchTier> tiers);
};

// What building a configuration gave: the failure (empty on success: the failed steps'
// output, each under the file it compiled, and what was not built because of them), whether
// its output was made anew, and the flags whoever links or compiles against it must add, in
// their order (a flag given twice stays twice: linker options come in pairs and groups).
struct BuildResult {
    std::string error;
    bool relinked = false;
    std::vector<std::string> linkFlags;
    std::vector<std::string> compileFlags;
};

// Builds the configuration with everything it depends on. In a run of the command line this
// adds to the run's one build graph; called on its own, it is a run of its own.
BuildResult Build(Configuration& configuration);

// The project arguments, read by a project's own switches. Has and Get mark what they find
// as read; Use marks an argument the project handles itself (returns whether it was given).
// After the project function returns, the command line warns about every argument that
// nothing read.
struct ArgQuery {
    std::span<const std::string_view> args;

    bool Has(std::string_view flag) const;
    std::optional<std::string> Get(std::string_view prefix) const;
    bool Use(std::string_view argument) const;
};

// Marks a project argument as read (for a project that looks at `args` itself).
void UseArgument(std::string_view argument);

// Applies WENDREL_BUILD_MARCH/MTUNE and --lib, --shared, --debug, --target=, --march=, --mtune=,
// --sysroot=.
ArgQuery ApplyStandardArgs(Configuration& configuration, std::span<const std::string_view> args);

// The whole command-line tool; returns the exit status.
int Run(int argc, char** argv);
// The whole command-line tool, then the end of the process with its exit status; what the run
// holds in memory is not freed piece by piece.
[[noreturn]] void RunAndExit(int argc, char** argv);

// Packages a WebAssembly configuration for the browser.
void EnableWasiBrowserRuntime(Configuration& configuration);

// The output file of a configuration inside its bin directory.
std::filesystem::path OutputPath(const Configuration& configuration);

} // namespace Wendrel
