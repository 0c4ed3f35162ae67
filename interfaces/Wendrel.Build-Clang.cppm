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

    // A test built from tests/<name>/main.cpp (and the interfaces given), relative to path.
    TestBuilder AddTest(std::string_view name);
    TestBuilder AddTest(std::string_view name, std::span<const std::filesystem::path> interfaceSources);
    // A test built from the sources given, relative to path, as GetInterfacesAndImplementations takes them.
    TestBuilder AddTest(std::string_view name, std::vector<std::filesystem::path> interfaceSources,
                        std::vector<std::filesystem::path> implementationSources);
    // A test that runs the executable of the test named driver (declared before it) with its
    // own arguments; the driver is built once for all of them.
    TestBuilder AddTestRun(std::string_view name, std::string_view driver);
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
// `modulesReady` holds, under the same keys, what a consumer's units need of a dependency
// before it is done: its compile flags, once its module files are current (or its error).
struct BuildFutures : std::unordered_map<std::filesystem::path, std::shared_future<BuildResult>> {
    std::unordered_map<std::filesystem::path, std::shared_future<BuildResult>> modulesReady;
};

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
// The CUDA compiler: WENDREL_NVCC, else nvcc on PATH, else the default CUDA installation's.
const std::string& NvccCommand();
// The object is named as the build names it unless one is given.
std::string CSourceCommand(const Configuration& configuration, const CompileCommandParts& parts,
                           const std::filesystem::path& source, std::optional<std::filesystem::path> object = {});
std::string CudaSourceCommand(const Configuration& configuration, const std::filesystem::path& source,
                              std::optional<std::filesystem::path> object = {});
// The configurations reachable through dependencies, depth first in list order, each once;
// the configuration itself is not part of the list.
std::vector<const Configuration*> ReachableDependencies(const Configuration& configuration);

// The first failure of a build wins: whoever switches failed from false to true writes the
// error text. Returns whether this call did.
bool FailBuild(std::atomic<bool>& failed, std::string& error, std::string text);
// A path as the build records it: absolute and lexically normal.
std::string AbsolutePath(const std::filesystem::path& path);

// A relative source, file or asset entry of a configuration, in the configuration's folder
// (the current folder when its path is empty); absolute entries stay as they are.
std::filesystem::path InConfigurationFolder(const Configuration& configuration, const std::filesystem::path& entry);
// The file of a C or CUDA source entry (extension ".c" or ".cu"): in the configuration's
// folder, with the extension added unless the entry has it already.
std::filesystem::path ForeignSourceFile(const Configuration& configuration, const std::filesystem::path& entry,
                                        std::string_view extension);
// What the compiler needs before a source with this extension so that it reads it as a
// module interface unit, or as C++: "-x c++-module " for an interface not named .cppm.
std::string SourceLanguageFlag(std::string_view extension, bool interfaceUnit);
// The configuration as messages name it: its name, else its output name, else its folder.
std::string ConfigurationLabel(const Configuration& configuration);
// "<kind> '<entry as listed>' of <configuration>: no such file: <absolute file>".
std::string MissingSourceMessage(const Configuration& configuration, std::string_view kind,
                                 const std::filesystem::path& entry, const std::filesystem::path& file);
// That message for the first listed C or CUDA source that does not exist; empty when all do.
std::string MissingForeignSource(const Configuration& configuration);

// ---- Build record: what each output was made from ----

// A file as stat sees it: modification time in nanoseconds, size and inode. Two stamps of
// one path differ when the file was written, replaced or removed in between. Unknown()
// matches no file, so an input recorded with it makes its output rebuild next time.
struct FileStamp {
    std::int64_t mtime = 0;
    std::uint64_t size = 0;
    std::uint64_t inode = 0;
    bool exists = false;

    static FileStamp Unknown();
    bool operator==(const FileStamp&) const = default;
};

FileStamp StampOf(const std::filesystem::path& file);
// The coarse clock that stamps file modifications: a file written after this moment has an
// mtime at or after it.
std::int64_t FileClockNow();

struct RecordedInput {
    std::string path;
    FileStamp stamp;
};

struct RecordEntry {
    std::uint64_t commandHash = 0;
    FileStamp output;
    std::vector<RecordedInput> inputs;
};

// The build record of one variant folder: for each output, the hash of the command that
// made it, the output's stamp and the stamps its inputs had when the command started. The
// file is read once, when the record is opened; each entry is appended as soon as its output
// is made, in one write with a checksum, so a build killed at any moment or a torn file loses
// entries, never keeps a wrong one, and a missing entry means a rebuild. Thread-safe.
class BuildRecord {
public:
    explicit BuildRecord(std::filesystem::path file);
    ~BuildRecord();
    BuildRecord(const BuildRecord&) = delete;
    BuildRecord& operator=(const BuildRecord&) = delete;

    std::optional<RecordEntry> Find(const std::string& output) const;
    // Whether the output has an entry with this command hash and the output and every input
    // still have their recorded stamps, as stampOf tells them; stampOf is given the record's
    // own copy of each path, which lives as long as the record.
    bool IsUnchanged(const std::string& output, std::uint64_t commandHash,
                     const std::function<FileStamp(const std::string&)>& stampOf) const;
    void Record(const std::string& output, const RecordEntry& entry);
    void Forget(const std::string& output);
    std::vector<std::string> Outputs() const;
    // Rewrites the file with the live entries alone when it holds many dead ones.
    void Compact();

private:
    struct StoredInput {
        std::uint32_t id;
        const std::string* path;
        FileStamp stamp;
    };
    struct StoredEntry {
        std::uint64_t commandHash = 0;
        FileStamp output;
        std::vector<StoredInput> inputs;
    };

    std::uint32_t Intern(std::string_view path);
    std::string Encode(std::uint32_t output, const StoredEntry* entry);
    void Load();
    void Append(const std::string& bytes);
    void Rewrite();

    std::filesystem::path file;
    mutable std::mutex mutex;
    // Paths are kept once; entries point at them (a deque never moves its elements).
    std::deque<std::string> paths;
    std::unordered_map<std::string_view, std::uint32_t> pathIds;
    // The number each path has in the file, when the file names it.
    std::vector<std::uint32_t> fileIds;
    std::uint32_t nextFileId = 0;
    std::unordered_map<std::string, std::shared_ptr<const StoredEntry>> entries;
    std::size_t deadRecords = 0;
    int descriptor = -1;
    bool writable = true;
    bool mustRewrite = false;
};

// The stamps one build looks at, each taken once, with the coarse file-clock time at which it
// was taken (a file modified in that same tick may change again without a new stamp).
class StatCache {
public:
    struct Seen {
        FileStamp stamp;
        std::int64_t takenAt = 0;
    };
    Seen Get(const std::string& path);
    // The same for a path string that outlives the cache and is the only string holding its
    // path (the build record keeps each path once): found by its address.
    Seen GetKept(const std::string& path);
    // Takes the stamp again, after the build wrote the file.
    FileStamp Refresh(const std::string& path);

private:
    std::mutex mutex;
    std::unordered_map<std::string, Seen> seen;
    // Elements of `seen` keep their place in the map, so these stay valid and see refreshes.
    std::unordered_map<const std::string*, const Seen*> kept;
};

// The prerequisites named by a make-style dependency file ("out: in1 in2 \" with "\ " for a
// blank and "$$" for a dollar), in order; the targets are left out.
std::vector<std::string> ParseDepfile(std::string_view text);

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

// One piece of work of a build: a command, or an action run in process, that makes one
// output. `sources` are inputs people edit, `generated` inputs that builds make (their stamps
// are recorded as they are); the dependency file, when there is one, names further sources.
// A step waits for the steps of its plan listed in `after`. `task` labels its progress step;
// a step whose `partOf` names another step of the plan counts as part of that one's task (the
// object compile of an interface unit, after its precompile). Urgent steps (precompiles,
// which other units wait for) go first.
struct BuildStep {
    static constexpr std::size_t kNone = std::size_t(-1);
    // What the step is called when it throws ("Module::Compile", "Implementation::Compile", a
    // label); `command` is also the step's identity in the record when `action` does the work.
    std::string name;
    std::string command;
    std::function<std::string()> action;
    std::string output;
    std::string depfile;
    std::vector<std::string> sources;
    std::vector<std::string> generated;
    std::vector<std::size_t> after;
    std::string task;
    std::size_t partOf = kNone;
    bool urgent = false;
    // Where the command writes the output when it is not the output itself: the new file
    // replaces the output only when their contents differ, so a step rebuilt with the same
    // result leaves the output's stamp alone and the steps that read it need not run again.
    std::string writtenAs;
    // A further file the command writes (the module file an object is compiled from); its
    // stamp is recorded with the step, so losing it runs the step again.
    std::string sideOutput;
    // The hash of `command`, when the planner worked it out already; 0 otherwise.
    std::uint64_t commandHash = 0;
    // Makes the command when it is needed, for steps whose long command is kept in parts
    // (a big module graph gives every unit a long list of module files); `command` is then
    // empty and `commandHash` set.
    std::function<std::string()> makeCommand;
};

// The step's command, made now when it is kept in parts.
std::string CommandText(const BuildStep& step);

// What the steps of one build share while they run.
struct StepContext {
    BuildRecord& record;
    StatCache& stats;
    std::atomic<bool>& failed;
    std::string& error;
    // A lock every command inherits, so that a command left running by a killed build keeps
    // the folder locked until it ends; -1 for none.
    int inheritedLock = -1;
};

// Which steps must run: a step whose record entry is missing, whose command changed, whose
// output or any recorded input differs from its stamp, or which waits for a step that must run.
std::vector<bool> StepsToRun(const std::vector<BuildStep>& steps, StepContext& context);
// How many progress steps running the chosen steps shows (steps that are part of another's
// task, and steps without a label, show none of their own).
int ProgressStepsOf(const std::vector<BuildStep>& steps, const std::vector<bool>& chosen);
// Runs the chosen steps, each when the steps it waits for are done, several at once, and
// records each output. Stops starting steps at the first failure, which is the build's error.
// Returns how many steps ran. The caller announces the progress steps it will show
// (Progress::Expect of ProgressStepsOf); those that never start are taken back at the end.
// modulesReady, when given, is called once, as soon as every urgent step (precompile) has
// finished, been found unchanged or been given up, so other builds may read the module files.
std::size_t RunSteps(const std::vector<BuildStep>& steps, const std::vector<bool>& chosen, StepContext& context,
                     const std::function<void()>& modulesReady = {});
// Runs one step now and records it; returns the error text, empty on success.
std::string RunStep(const BuildStep& step, StepContext& context);
// A copy of source to destination as a step: copied when the destination is missing or
// either file differs from what the record says. A source that a build makes (a dependency's
// output) is a generated input.
BuildStep CopyStep(const std::filesystem::path& source, const std::filesystem::path& destination,
                   bool generatedSource = false);

// The steps that compile a configuration's C and CUDA sources, and its module interface and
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

// The object files of a configuration as they are written into the link command.
std::string ObjectList(const Configuration& configuration);
std::string ObjectList(const Configuration& configuration, const UnitFileNames& names);
// The link flags as written into the link command, with the runtime flags of the target.
std::string LinkFlagText(const Configuration& configuration, const std::unordered_set<std::string>& linkFlags);
// The command that links or archives the configuration's output.
std::string LinkCommand(const Configuration& configuration, std::string_view compileCommand,
                        std::string_view objects, std::string_view linkFlagText);
// The link as a step: its inputs are the objects and the outputs of the dependencies.
BuildStep LinkStep(const Configuration& configuration, const UnitFileNames& names, std::string_view compileCommand,
                   const std::unordered_set<std::string>& linkFlags);

// What a build copies into a bin directory, as (source, destination) pairs: the
// configuration's files (folders file by file), what the dependencies of an executable
// staged in their bin directories, and the shared libraries an executable needs beside it.
using FileCopies = std::vector<std::pair<std::filesystem::path, std::filesystem::path>>;
FileCopies ConfigurationFileCopies(const Configuration& configuration, const std::filesystem::path& binDir);
FileCopies DependencyOutputCopies(const Configuration& configuration, const std::filesystem::path& binDir);
FileCopies SharedLibraryCopies(const Configuration& configuration, const std::filesystem::path& binDir);

// The message for a dependency pointer, at any depth, that names a configuration which was
// moved from or destroyed; empty when every dependency is a live configuration.
std::string FindMovedDependency(const Configuration& configuration);
// "dependency cycle: ..." or "import cycle: ..." naming the whole chain; empty when there is none.
std::string FindDependencyCycle(const Configuration& configuration);
std::string FindImportCycle(const Configuration& configuration);

// Planned steps, shared by whoever needs them after the build (the compile database).
using StepPlan = std::shared_ptr<const std::vector<BuildStep>>;
// The steps of a configuration's latest build in this process that compile its units and
// sources; nothing when it has not been built.
std::optional<std::vector<StepPlan>> BuiltCompileCommands(const Configuration& configuration);
void RememberCompileCommands(const Configuration& configuration, std::vector<StepPlan> plans);

// Writes compile_commands.json for the configuration, everything it depends on and its
// tests; the file is rewritten only when its content changes. Throws when it cannot write.
void WriteCompileDatabase(const Configuration& top, const std::filesystem::path& file);

// What a source file declares as a unit of a named module.
enum class ModuleUnitKind : std::uint8_t {
    None,                    // no module declaration
    Primary,                 // export module M;
    Partition,               // export module M:P;
    Implementation,          // module M;
    ImplementationPartition, // module M:P;
};

// One import of a named module (import M;) or of a partition of the unit's own module
// (import :P;, name without the colon). Header units are not module imports.
struct ScannedImport {
    std::string name;
    bool partition = false;
    bool exported = false;
    bool operator==(const ScannedImport&) const = default;
};

// The module declaration and the imports of a source, in text order.
struct SourceScan {
    ModuleUnitKind kind = ModuleUnitKind::None;
    std::string moduleName;
    std::string partitionName;
    bool globalModuleFragment = false; // the unit begins with "module;"
    std::vector<ScannedImport> imports;
    bool operator==(const SourceScan&) const = default;
};

// Reads a source's module declaration and imports. Comments, string and character
// literals (raw ones too), line splices and preprocessor directive lines are skipped;
// blanks and line breaks between the tokens of a declaration do not matter; imports
// inside #if blocks count. Names are made of letters, digits, '_', '.' and '-'.
SourceScan ScanModuleSource(std::string_view text);

// The scan of a source file, or nothing when it cannot be read. A scan is remembered with
// the file's absolute path and stamp and reused while the stamp stays the same: from the
// scan cache of the project being loaded on this thread (ScanCacheScope), else from one
// kept for the rest of the process.
std::optional<SourceScan> ScanModuleSourceFile(const std::filesystem::path& file);

// While alive, ScanModuleSourceFile on this thread uses the scan cache stored in file
// (ignored when it is torn, foreign or of another format). Save writes it back, in one
// piece, when a scan was added or replaced; several processes may do so, the last wins.
class ScanCacheScope {
public:
    explicit ScanCacheScope(const std::filesystem::path& file);
    ~ScanCacheScope();
    ScanCacheScope(const ScanCacheScope&) = delete;
    ScanCacheScope& operator=(const ScanCacheScope&) = delete;
    // A cache that cannot be written costs only a rescan on the next run.
    void Save();

    struct Store; // the remembered scans, defined beside ScanModuleSourceFile

private:
    std::unique_ptr<Store> store;
    Store* previous;
};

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
bool ArgumentUsed(std::string_view argument);
// Starts a new run's account of read arguments.
void ForgetUsedArguments();

// Applies WENDREL_BUILD_MARCH/MTUNE and --lib, --shared, --debug, --target=, --march=, --mtune=.
ArgQuery ApplyStandardArgs(Configuration& configuration, std::span<const std::string_view> args);

// The whole command-line tool; returns the exit status.
int Run(int argc, char** argv);

// ---- Pieces of the command line that are useful on their own ----
// The candidates nearest to name (letters compared without case, a swap of two neighbours
// counting as one edit), when any is near enough to be a likely misspelling.
std::vector<std::string> NearestNames(std::string_view name, std::span<const std::string> candidates);
// Empty when the targets of the configuration and its dependencies are ones the compiler
// knows; else a sentence naming the first that is not and why.
std::string UnusableTargetMessage(const Configuration& configuration);
// For a build error that is the compiler's "module 'X' not found": a line (starting with a
// line feed) naming the nearest modules of the project and its dependencies; else empty.
std::string UnknownModuleHint(const Configuration& configuration, std::string_view error);
// For a project argument nothing read: " (did you mean '--shared'?)" and the like, or empty.
std::string SpellingHint(std::string_view argument);
// Writes the folder `name` with a project file, a module, main.cpp and one test; returns
// what to do next. Throws when the folder exists with files in it or the name gives no module.
std::string CreateNewProject(std::string_view name);
// Removes the variant folders under build/ and bin/ of the configuration, its dependencies
// and its tests: all of them, the named ones, or (selectedOnly) those of the variant the
// project arguments chose. Returns the line to print.
std::string CleanVariants(const Configuration& configuration, std::span<const std::string> variants, bool selectedOnly);

// Packages a WebAssembly configuration for the browser.
void EnableWasiBrowserRuntime(Configuration& configuration);

// The output file of a configuration inside its bin directory.
std::filesystem::path OutputPath(const Configuration& configuration);
// Starts what a successful build of an executable produced (-r, run), with the program's
// arguments; returns the program's own exit status (128+N when a signal N ended it).
int LaunchOutput(const Configuration& configuration, std::span<const std::string_view> programArgs = {});

} // namespace Wendrel
