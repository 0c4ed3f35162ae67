// The steps that compile a configuration's units: where each unit writes, which module files
// it reads (every module it imports, directly or through other modules, also from
// dependency libraries), and its precompile, object and implementation commands.
module Wendrel.Build;
import std;
import :Model;
import :Steps;
import :Planning;
import :Toolkit;
import :Toolchain;
import :Record;
import :Session;

namespace Wendrel {

namespace fs = std::filesystem;

Module::Module(std::string&& name, fs::path&& path) : name(std::move(name)), path(std::move(path)) {}
ModulePartition::ModulePartition(std::string&& name, fs::path&& path) : name(std::move(name)), path(std::move(path)) {}
Implementation::Implementation(fs::path&& path) : path(std::move(path)) {}

namespace {

// How long compiling a source takes before the record knows: a tenth of a second and a
// hundredth for every module file it reads; the builder adds a share of the source's size
// (estimateFromSource), looked at only when the record has no duration.
void EstimateCompile(BuildStep& step, std::size_t imports = 0)
{
    step.estimateMs = static_cast<std::uint32_t>(100 + 10 * std::min<std::size_t>(imports, 10'000));
    step.estimateFromSource = true;
}

struct NameCandidate {
    const void* unit;
    std::string stem;
    std::string source;
    std::vector<std::string> files; // the names it would write in the build and module folders
};

// A unit of the module graph: a primary interface or a partition, with its module file and
// the flag that names that file to an importer.
struct GraphUnit {
    const void* key = nullptr;
    const Configuration* owner = nullptr;
    const Module* module = nullptr;
    const ModulePartition* partition = nullptr;
    std::string pcm;
    std::string flag;
    std::uint64_t flagHash = 0;
    mutable std::uint64_t seenInWalk = 0; // the last walk that took this unit
};

// Modules by name, and partitions by "M:P": a configuration's own first, then those of its
// dependencies, depth first; the first of a name wins, as when discovery resolves an import.
using ModulesByName = std::unordered_map<std::string, const void*>;

// The units a unit imports. Imports that discovery left to the compiler are looked up by
// name among the configurations the build has, so a library the project file named after
// discovery is still waited for and tracked.
template <class Unit, class Visit>
void ForEachImport(const Unit& unit, const ModulesByName& byName, Visit visit)
{
    for (const ModulePartition* partition : unit.partitionDependencies) visit(static_cast<const void*>(partition));
    for (const Module* module : unit.moduleDependencies) visit(static_cast<const void*>(module));
    for (const auto& [module, pcm] : unit.externalModuleDependencies) visit(static_cast<const void*>(module));
    for (const std::string& name : unit.unresolvedImports)
        if (auto it = byName.find(name); it != byName.end()) visit(it->second);
}

// The module units of a configuration and of everything it depends on, and for each the
// units it imports, directly or not, each worked out once.
class ModuleGraph {
public:
    ModuleGraph(const Configuration& root, const UnitFileNames& rootNames) : root(&root)
    {
        Add(root, rootNames);
        for (const Configuration* dependency : ReachableDependencies(root)) Add(*dependency, NameUnitFiles(*dependency));
    }

    // Every unit that `unit` of the root configuration imports, directly or not, each once,
    // in depth-first order.
    template <class Unit>
    std::vector<const GraphUnit*> ImportsOf(const Unit& unit)
    {
        std::vector<const GraphUnit*> found;
        std::uint64_t walk = ++walks;
        ForEachImport(unit, NamesSeenBy(*root), [&](const void* key) {
            if (!units.contains(key)) return;
            for (const GraphUnit* each : WithImports(key)) {
                if (each->seenInWalk == walk) continue;
                each->seenInWalk = walk;
                found.push_back(each);
            }
        });
        return found;
    }

private:
    void Add(const Configuration& configuration, const UnitFileNames& names)
    {
        auto add = [&](const void* key, const Module* module, const ModulePartition* partition) {
            std::string name = partition ? module->name + ":" + partition->name : module->name;
            const std::string& pcm = names.Pcm(key);
            std::string flag = std::format(" -fmodule-file={}={}", name, ShellQuote(pcm));
            std::uint64_t flagHash = StringHash(flag);
            units.emplace(key, GraphUnit{key, &configuration, module, partition, pcm, std::move(flag), flagHash});
        };
        for (const std::unique_ptr<Module>& module : configuration.interfaces) {
            add(module.get(), module.get(), nullptr);
            for (const std::unique_ptr<ModulePartition>& partition : module->partitions)
                add(partition.get(), module.get(), partition.get());
        }
    }

    // The unit itself followed by everything it imports. Import cycles are refused before a
    // build is planned; one met here ends the walk instead of looping.
    const std::vector<const GraphUnit*>& WithImports(const void* key)
    {
        if (auto it = closures.find(key); it != closures.end()) return it->second;
        const GraphUnit& unit = units.at(key);
        closures.emplace(key, std::vector<const GraphUnit*>{&unit});
        const ModulesByName& names = NamesSeenBy(*unit.owner);
        auto eachImport = [&](auto visit) {
            if (unit.partition) ForEachImport(*unit.partition, names, visit);
            else ForEachImport(*unit.module, names, visit);
        };
        // The imports' own lists first, then one walk over them that takes each unit once.
        eachImport([&](const void* next) {
            if (units.contains(next)) WithImports(next);
        });
        std::vector<const GraphUnit*> closure{&unit};
        std::uint64_t walk = ++walks;
        unit.seenInWalk = walk;
        eachImport([&](const void* next) {
            if (!units.contains(next)) return;
            for (const GraphUnit* each : closures.at(next)) {
                if (each->seenInWalk == walk) continue;
                each->seenInWalk = walk;
                closure.push_back(each);
            }
        });
        return closures[key] = std::move(closure);
    }

    // The modules a unit of the configuration can import by name: its own first, then those
    // of its dependencies, depth first.
    const ModulesByName& NamesSeenBy(const Configuration& configuration)
    {
        auto [it, added] = byName.try_emplace(&configuration);
        if (!added) return it->second;
        auto take = [&](const Configuration& each) {
            for (const std::unique_ptr<Module>& module : each.interfaces) {
                it->second.try_emplace(module->name, module.get());
                for (const std::unique_ptr<ModulePartition>& partition : module->partitions)
                    it->second.try_emplace(module->name + ":" + partition->name, partition.get());
            }
        };
        take(configuration);
        for (const Configuration* dependency : ReachableDependencies(configuration)) take(*dependency);
        return it->second;
    }

    const Configuration* root;
    std::unordered_map<const void*, GraphUnit> units;
    std::unordered_map<const Configuration*, ModulesByName> byName;
    std::unordered_map<const void*, std::vector<const GraphUnit*>> closures;
    std::uint64_t walks = 0;
};

// Joins pieces of a command with one allocation.
std::string Joined(std::initializer_list<std::string_view> pieces)
{
    std::size_t size = 0;
    for (std::string_view piece : pieces) size += piece.size();
    std::string text;
    text.reserve(size);
    for (std::string_view piece : pieces) text.append(piece);
    return text;
}

std::string ModuleFileFlagsOf(const std::vector<const GraphUnit*>& imports)
{
    std::string flags;
    for (const GraphUnit* unit : imports) flags += unit->flag;
    return flags;
}

// A unit's command is the configuration's compile command, its module file flags and a tail
// of its own. Its identity in the build record is hashed from the hash of the shared part,
// the hash of each flag and the tail, which is as good as hashing the whole text and does
// not hash the long shared parts again for every unit.
std::uint64_t CommandIdentity(std::uint64_t prefixHash, const std::vector<const GraphUnit*>& imports, std::string_view tail)
{
    std::string identity;
    identity.reserve(8 * (imports.size() + 1) + tail.size());
    auto put = [&](std::uint64_t value) { identity.append(reinterpret_cast<const char*>(&value), sizeof value); };
    put(prefixHash);
    for (const GraphUnit* unit : imports) put(unit->flagHash);
    identity.append(tail);
    return StringHash(identity);
}

struct UnitPlanner {
    const Configuration& configuration;
    std::string_view compileCommand;
    const UnitFileNames& names;
    // Kept alive by the steps, whose commands are made from it when they are needed.
    std::shared_ptr<ModuleGraph> graphOwner = std::make_shared<ModuleGraph>(configuration, names);
    ModuleGraph& graph = *graphOwner;
    std::shared_ptr<const std::string> prefix = std::make_shared<const std::string>(compileCommand);
    std::string stdPcm = AbsolutePath(StdPcmDir(configuration) / "std.pcm");
    // Made beside std.pcm when any unit imports std.compat; the units wait for it too.
    std::optional<std::string> stdCompatPcm = ImportsStdCompat(configuration)
                                                  ? std::optional(AbsolutePath(StdPcmDir(configuration) / "std.compat.pcm"))
                                                  : std::nullopt;
    std::uint64_t prefixHash = StringHash(compileCommand);

    // What a unit's command is made of, shared by every copy of the step.
    struct UnitCommand {
        std::shared_ptr<const std::string> prefix;
        std::shared_ptr<ModuleGraph> graph;
        std::vector<const GraphUnit*> imports;
        std::string tail;
    };

    // The command's identity from the shared prefix, the flags and the tail; the command itself
    // is made from them when it is needed (a no-op build never needs it). The step is copied
    // into the graph and kept for the compile database, so the parts are held once.
    void SetCommand(BuildStep& step, const std::vector<const GraphUnit*>& imports, std::string tail)
    {
        step.commandHash = CommandIdentity(prefixHash, imports, tail);
        auto parts = std::make_shared<const UnitCommand>(prefix, graphOwner, imports, std::move(tail));
        step.makeCommand = [parts] { return Joined({*parts->prefix, ModuleFileFlagsOf(parts->imports), parts->tail}); };
    }
    std::unordered_map<const void*, std::size_t> precompileOf;
    std::vector<BuildStep> steps;

    // The module files a unit reads are generated inputs: it waits for the steps that make
    // them, and only for their module files, not for the rest of their work.
    void AddImports(BuildStep& step, const std::vector<const GraphUnit*>& imports)
    {
        step.generated.reserve(step.generated.size() + imports.size() + 2);
        for (const GraphUnit* unit : imports) step.generated.push_back(unit->pcm);
        step.generated.push_back(stdPcm);
        if (stdCompatPcm) step.generated.push_back(*stdCompatPcm);
    }

    // One compile per interface unit: the object, and the module file importers read
    // (-fmodule-output), which the compiler writes and closes once its front end is done,
    // long before the object. It goes to a name of the step's own and replaces the module
    // file when its bytes differ; the runner tells when it is complete, and importers start
    // then while the compile goes on.
    template <class Unit>
    void AddInterface(const Unit& unit, const void* key)
    {
        const std::string& pcm = names.Pcm(key);
        precompileOf.emplace(key, steps.size());
        BuildStep& step = steps.emplace_back();
        step.name = std::is_same_v<Unit, Module> ? "Module::Compile" : "ModulePartition::Compile";
        step.output = pcm;
        step.writtenAs = pcm + ".new";
        step.sideOutput = names.Object(key);
        step.early = {pcm};
        step.depfile = pcm + ".d";
        step.sources = {AbsolutePath(unit.path.string() + unit.extension)};
        step.task = std::format("Compiling interface {}", unit.path.filename().string());
        step.cacheable = true;
    }

    // Commands and imports are filled in once every interface step exists, so a unit may
    // import one that comes later in the lists.
    template <class Unit>
    void WireInterface(const Unit& unit, const void* key)
    {
        BuildStep& step = steps[precompileOf.at(key)];
        std::vector<const GraphUnit*> imports = graph.ImportsOf(unit);
        SetCommand(step, imports,
                   Joined({" -MD -MF ", ShellQuote(step.depfile), " ", SourceLanguageFlag(unit.extension, true),
                           ShellQuote(unit.path.string() + unit.extension), " -c -o ", ShellQuote(step.sideOutput),
                           " -fmodule-output=", ShellQuote(step.writtenAs)}));
        EstimateCompile(step, imports.size());
        AddImports(step, imports);
    }

    void AddImplementation(const Implementation& unit)
    {
        std::vector<const GraphUnit*> imports = graph.ImportsOf(unit);
        const std::string& object = names.Object(&unit);
        BuildStep& step = steps.emplace_back();
        step.name = "Implementation::Compile";
        SetCommand(step, imports,
                   Joined({" -MD -MF ", ShellQuote(object + ".d"), " ", SourceLanguageFlag(unit.extension, false),
                           ShellQuote(unit.path.string() + unit.extension), " -c -o ",
                           ShellQuote(object)}));
        step.output = object;
        step.depfile = object + ".d";
        step.sources = {AbsolutePath(unit.path.string() + unit.extension)};
        EstimateCompile(step, imports.size());
        step.task = std::format("Compiling {}{}", unit.path.filename().string(), unit.extension);
        step.cacheable = true;
        AddImports(step, imports);
    }
};

} // namespace

UnitFileNames NameUnitFiles(const Configuration& configuration)
{
    std::vector<NameCandidate> candidates;
    auto add = [&](const void* unit, const fs::path& path, std::string_view extension,
                   std::initializer_list<std::string_view> suffixes) {
        NameCandidate candidate{unit, path.filename().string(), path.string() + std::string(extension), {}};
        for (std::string_view suffix : suffixes) candidate.files.push_back(candidate.stem + std::string(suffix));
        candidates.push_back(std::move(candidate));
    };
    for (const std::unique_ptr<Module>& module : configuration.interfaces) {
        add(module.get(), module->path, module->extension, {".o", ".pcm"});
        for (const std::unique_ptr<ModulePartition>& partition : module->partitions)
            add(partition.get(), partition->path, partition->extension, {".o", ".pcm"});
    }
    for (const Implementation& unit : configuration.implementations) add(&unit, unit.path, unit.extension, {"_impl.o"});
    for (const fs::path& source : configuration.cFiles)
        add(&source, ForeignSourceFile(configuration, source, ".c").replace_extension(), ".c", {"_source.o"});
    for (const fs::path& source : configuration.cudaFiles)
        add(&source, ForeignSourceFile(configuration, source, ".cu").replace_extension(), ".cu", {"_source.o"});

    // The copy of the std module lives beside the units' module files.
    std::unordered_map<std::string, int> uses{{"std.pcm", 1}};
    for (const NameCandidate& candidate : candidates)
        for (const std::string& file : candidate.files) ++uses[file];
    std::string buildDir = AbsolutePath(configuration.BuildDir()) + "/";
    std::string pcmDir = AbsolutePath(configuration.PcmDir()) + "/";
    UnitFileNames names;
    for (const NameCandidate& candidate : candidates) {
        bool shared = std::ranges::any_of(candidate.files, [&](const std::string& file) { return uses[file] > 1; });
        std::string stem = candidate.stem;
        if (shared) stem += std::format("-{:08x}", StringHash(AbsolutePath(candidate.source)) & 0xffffffffu);
        std::string objectSuffix = candidate.files.front().substr(candidate.stem.size());
        UnitFileNames::Files files{stem, buildDir + stem + objectSuffix, {}};
        if (candidate.files.size() > 1) files.pcm = pcmDir + stem + ".pcm";
        names.units.emplace(candidate.unit, std::move(files));
    }
    return names;
}

std::vector<BuildStep> UnitSteps(const Configuration& configuration, std::string_view compileCommand,
                                 const UnitFileNames& names)
{
    UnitPlanner planner{configuration, compileCommand, names};
    for (const std::unique_ptr<Module>& module : configuration.interfaces) {
        for (const std::unique_ptr<ModulePartition>& partition : module->partitions)
            planner.AddInterface(*partition, partition.get());
        planner.AddInterface(*module, module.get());
    }
    for (const std::unique_ptr<Module>& module : configuration.interfaces) {
        for (const std::unique_ptr<ModulePartition>& partition : module->partitions)
            planner.WireInterface(*partition, partition.get());
        planner.WireInterface(*module, module.get());
    }
    for (const Implementation& unit : configuration.implementations) planner.AddImplementation(unit);
    return std::move(planner.steps);
}

std::vector<BuildStep> ForeignSourceSteps(const Configuration& configuration, const CompileCommandParts& parts,
                                          const UnitFileNames& names)
{
    std::vector<BuildStep> steps;
    auto add = [&](const fs::path& source, std::string_view extension, std::string command, const std::string& object) {
        BuildStep& step = steps.emplace_back();
        step.command = std::move(command);
        step.output = object;
        step.depfile = object + ".d";
        step.sources = {AbsolutePath(ForeignSourceFile(configuration, source, extension))};
        EstimateCompile(step);
        step.task = std::format("Compiling {}", ForeignSourceFile(configuration, source, extension).filename().string());
        step.name = step.task;
        step.commandHash = StringHash(step.command);
        step.cacheable = true;
    };
    for (const fs::path& source : configuration.cFiles)
        add(source, ".c", CSourceCommand(configuration, parts, source, names.Object(&source)), names.Object(&source));
    for (const fs::path& source : configuration.cudaFiles)
        add(source, ".cu", CudaSourceCommand(configuration, source, names.Object(&source)), names.Object(&source));
    return steps;
}

} // namespace Wendrel
