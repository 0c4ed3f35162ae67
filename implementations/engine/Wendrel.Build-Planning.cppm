// Planning a configuration's build: compile commands, where each unit writes, the steps
// of its units, sources, shaders and assets, the link, the copies and the compile database.
module Wendrel.Build:Planning;
import std;
import :Platform;
import :Interface;
import :Implementation;
import :Shader;
import :Clang;
import :Record;
import :Graph;
import :Session;
import :Steps;

namespace Wendrel {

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

CompileCommandParts AssembleCompileCommand(const Configuration& configuration,
                                           const std::filesystem::path& stdPcmDir);
// Adds a flag that the configuration's compiles take from elsewhere (its external builds,
// its dependencies): after its own flags, before its dependencies' include folders. The C
// step gets it too.
void AddCompileFlag(CompileCommandParts& parts, std::string_view flag);
// The commands that compile one C source and one CUDA source (paths without extension).
// The CUDA compiler: WENDREL_NVCC, else nvcc on PATH, else the default CUDA installation's.
const std::string& NvccCommand();
// The object is named as the build names it unless one is given.
std::string CSourceCommand(const Configuration& configuration, const CompileCommandParts& parts,
                           const std::filesystem::path& source, std::optional<std::filesystem::path> object = {});
std::string CudaSourceCommand(const Configuration& configuration, const std::filesystem::path& source,
                              std::optional<std::filesystem::path> object = {});

// ---- Build steps ----

// Where the units of a configuration write: interface units <pcm dir>/<stem>.pcm and
// <build dir>/<stem>.o, implementation units <stem>_impl.o, C and CUDA sources
// <stem>_source.o. The stem is the source's file name; units of one configuration whose
// outputs would share a name get "-<hash of the source path>" after it. Paths are absolute.
struct UnitFileNames {
    struct Files {
        std::string stem;
        std::string object;
        std::string pcm; // interface units only
    };
    std::unordered_map<const void*, Files> units;

    const std::string& Object(const void* unit) const { return units.at(unit).object; }
    const std::string& Pcm(const void* unit) const { return units.at(unit).pcm; }
};
UnitFileNames NameUnitFiles(const Configuration& configuration);


// implementation units, with the complete compile command.
std::vector<BuildStep> ForeignSourceSteps(const Configuration& configuration, const CompileCommandParts& parts,
                                          const UnitFileNames& names);
std::vector<BuildStep> UnitSteps(const Configuration& configuration, std::string_view compileCommand,
                                 const UnitFileNames& names);
// The steps that compile the configuration's shaders into binDir, searching includeDirs for
// quoted includes; the files a shader includes are recorded as its inputs, through a
// dependency file in buildDir. Two shaders that would write one SPIR-V file fail the build
// through failed and error, naming both, and nothing is planned.
std::vector<BuildStep> ShaderSteps(const Configuration& configuration, std::span<const std::filesystem::path> includeDirs,
                                   const std::filesystem::path& binDir, const std::filesystem::path& buildDir,
                                   std::atomic<bool>& failed, std::string& error);

// The steps of the configuration's commands (FileCommand), in the order they are listed.
std::vector<BuildStep> FileCommandSteps(const Configuration& configuration);

// The objects a configuration links from the executables it depends on (TakenUnits), absolute.
std::vector<std::string> TakenObjects(const Configuration& configuration);
// The object files of a configuration as they are written into the link command.
std::string ObjectList(const Configuration& configuration);
std::string ObjectList(const Configuration& configuration, const UnitFileNames& names);
// The link flags as written into the link command, with the runtime flags of the target.
std::string LinkFlagText(const Configuration& configuration, const std::vector<std::string>& linkFlags);
// The command that links or archives the configuration's output.
std::string LinkCommand(const Configuration& configuration, std::string_view compileCommand,
                        std::string_view objects, std::string_view linkFlagText);
// The link as a step: its inputs are the objects and the outputs of the dependencies.
BuildStep LinkStep(const Configuration& configuration, const UnitFileNames& names, std::string_view compileCommand,
                   const std::vector<std::string>& linkFlags);

// What a build copies into a bin directory, as (source, destination) pairs: the
// configuration's files (folders file by file), what the dependencies of an executable
// staged in their bin directories, and the shared libraries an executable needs beside it.
using FileCopies = std::vector<std::pair<std::filesystem::path, std::filesystem::path>>;
FileCopies ConfigurationFileCopies(const Configuration& configuration, const std::filesystem::path& binDir);
FileCopies SharedLibraryCopies(const Configuration& configuration, const std::filesystem::path& binDir);



// The steps that stage a configuration's files in its bin folder, one copy per destination:
// of two sources for one destination the first listed wins, and the build says which it left
// out. Copies show as one progress line.
std::vector<BuildStep> StagingSteps(const Configuration& configuration, const std::filesystem::path& binDir);
// The copy of the C++ runtime beside an executable for the MSVC target (its outcome is not
// examined: the runtime may be installed elsewhere).
BuildStep MsvcRuntimeCopy(const std::filesystem::path& binDir);

// What planning a configuration gave: the step that makes its output, all its steps, the
// files it staged in its bin folder (for the executables that use it), the flags for its
// consumers, or why it could not be planned.
struct PlannedBuild {
    const Configuration* configuration = nullptr;
    StepId link = kNoStep;
    std::vector<StepId> steps;
    // The steps of its commands (FileCommand) and of its dependencies' commands.
    std::vector<StepId> generators;
    // What its link and its consumers' links read of the external builds it and its
    // dependencies use: their response files, and the files that list their libraries.
    std::vector<std::string> externalLinkFiles;
    std::vector<std::string> externalLibrariesFiles;
    // Its steps and those of everything it depends on: what building it runs.
    std::vector<StepId> targets;
    std::vector<std::string> staged;
    BuildResult result;
    std::string error;
    // Set when planning threw (a file-system error, a define no option can carry).
    std::exception_ptr failure;
};

// Plans configurations into a session's graph, each once (by its module folder), its
// dependencies first, so that their steps are what its steps wait for.
class Planner {
public:
    explicit Planner(Session& session);
    const PlannedBuild& Plan(Configuration& configuration);
    // The configuration a step was planned for.
    const Configuration* OwnerOf(StepId step) const;
    // The failure of a run as the configuration built reports it: the failed steps' output,
    // and a line for each dependency whose failure kept it from being built.
    std::string Explain(const BuildOutcome& outcome, const Configuration& root) const;

private:
    void PlanInto(Configuration& configuration, PlannedBuild& plan);
    void PlanStdModule(const Configuration& configuration, std::vector<BuildStep>& steps);
    void Add(PlannedBuild& plan, const std::vector<BuildStep>& steps, std::string_view labelSuffix);

    Session& session;
    std::unordered_map<std::string, PlannedBuild> planned;
    std::unordered_map<StepId, const Configuration*> owners;
};

// Builds the configurations (a project's outputs, its tests' programs) with everything they
// depend on in one run of the session's graph. The result is the first one's; its error holds
// every failure of the run, each once, with a line for each configuration that a failed
// dependency kept from being built. A first configuration that cannot be planned throws.
BuildResult BuildTogether(std::span<Configuration* const> configurations);

// Planned steps, shared by whoever needs them after the build (the compile database).
using StepPlan = std::shared_ptr<const std::vector<BuildStep>>;
// The steps of a configuration's latest build in this process that compile its units and
// sources; nothing when it has not been built.
std::optional<std::vector<StepPlan>> BuiltCompileCommands(const Configuration& configuration);
void RememberCompileCommands(const Configuration& configuration, std::vector<StepPlan> plans);

// The command that compiled a project file, kept for the compile database of its folder, so
// that editors find the system's module files for it too.
void RememberProjectFileCommand(const std::filesystem::path& project, std::string command);

// The step that writes compile_commands.json for the configuration, everything it depends on
// and its tests: its identity is the digest of what the file would hold, so it runs when that
// changed or the file did, and rewrites the file only when its content differs.
BuildStep CompileDatabaseStep(const Configuration& top, const std::filesystem::path& file);
// Runs that step in the session open now (or one of its own); throws when it cannot write.
void WriteCompileDatabase(const Configuration& top, const std::filesystem::path& file);

// The asset steps of a build: one conversion per image or mesh, and a copy for every other
// file of an asset folder, all below binDir. An asset file that cannot be converted fails the
// build through failed and error, and the entries after it are not planned.
std::vector<BuildStep> AssetSteps(const Configuration& configuration, const std::filesystem::path& binDir,
                                  std::atomic<bool>& failed, std::string& error);

} // namespace Wendrel
