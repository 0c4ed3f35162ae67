// The steps that compile a configuration's units: where each unit writes, which module files
// it reads (every module it imports, directly or through other modules, also from
// dependency libraries), and its precompile, object and implementation commands.
module Wendrel.Build:UnitSteps_impl;
import std;
import :Platform;
import :Interface;
import :Implementation;
import :Clang;

namespace Wendrel {

namespace fs = std::filesystem;

// Inside the initializer the parameter hides the member of the same name, so std::move(name) moves
// from the argument; in the constructor body, name would mean the parameter too.
Module::Module(std::string&& name, fs::path&& path) : name(std::move(name)), path(std::move(path)) {}
ModulePartition::ModulePartition(std::string&& name, fs::path&& path) : name(std::move(name)), path(std::move(path)) {}
Implementation::Implementation(fs::path&& path) : path(std::move(path)) {}

namespace {

// Working entry for NameUnitFiles. The unit pointer is the address of the object inside the
// configuration and later becomes the lookup key. The source keeps its extension so that two files
// differing only in extension still hash differently.
struct NameCandidate {
    const void* unit;
    std::string stem;
    std::string source;
    std::vector<std::string> files; // the names it would write in the build and module folders
};


// A unit of the module graph: a primary interface or a partition, with the configuration
// that owns it.
struct GraphUnit {
    // The owner selects the folder and the name table for the module file. The module is set for
    // partitions as well, because their full name needs it; a null partition marks a primary
    // interface.
    const Configuration* owner = nullptr;
    const Module* module = nullptr;
    const ModulePartition* partition = nullptr;

    std::string ModuleName() const { return partition ? module->name + ":" + partition->name : module->name; }
    // Must yield the same address that ForEachImport passes for this unit, since both are used to
    // look up the same maps.
    const void* Key() const { return partition ? static_cast<const void*>(partition) : module; }
};

// Works for anything with the three dependency lists: modules, partitions and implementations.
// Visitors receive bare addresses, so one map can hold both kinds of unit. Only direct imports are
// visited.
template <class Unit, class Visit>
void ForEachImport(const Unit& unit, Visit visit)
{
    for (const ModulePartition* partition : unit.partitionDependencies) visit(static_cast<const void*>(partition));
    for (const Module* module : unit.moduleDependencies) visit(static_cast<const void*>(module));
    // Only the key is passed on; the path stored with it is not used here, because Pcm derives the
    // path from the owner's file names.
    for (const auto& [module, pcm] : unit.externalModuleDependencies) visit(static_cast<const void*>(module));
}

// The module units of a configuration and of everything it depends on, with their file names.
class ModuleGraph {
public:
    explicit ModuleGraph(const Configuration& root)
    {
        Add(root);
        for (const Configuration* dependency : ReachableDependencies(root)) Add(*dependency);
    }

    // Every unit that `unit` imports, directly or not, each once, in depth-first order.
    template <class Unit>
    std::vector<GraphUnit> ImportsOf(const Unit& unit) const
    {
        std::vector<GraphUnit> found;
        std::unordered_set<const void*> seen;
        // The lambda receives itself as an argument because it has no name to recurse by. If A
        // imports B and C, and B imports C, the result for A is B, C: the second arrival at C
        // finds it already seen.
        auto visit = [&](auto& self, const void* key) -> void {
            auto it = units.find(key);
            // A key outside the graph is skipped along with its own imports. Marking a unit as
            // seen before descending into it is what ends the recursion on an import cycle.
            if (it == units.end() || !seen.insert(key).second) return;
            found.push_back(it->second);
            if (it->second.partition) ForEachImport(*it->second.partition, [&](const void* next) { self(self, next); });
            else ForEachImport(*it->second.module, [&](const void* next) { self(self, next); });
        };
        ForEachImport(unit, [&](const void* key) { visit(visit, key); });
        return found;
    }

    fs::path Pcm(const GraphUnit& unit) const { return PcmOf(*unit.owner, names.at(unit.owner), unit.Key()); }

private:
    // File names are worked out per configuration, so a clash is settled only among units of the
    // same owner. The graph stores plain addresses, so the configurations must outlive it and
    // their unit lists must not be reallocated meanwhile.
    void Add(const Configuration& configuration)
    {
        names.emplace(&configuration, NameUnitFiles(configuration));
        for (const std::unique_ptr<Module>& module : configuration.interfaces) {
            units.emplace(module.get(), GraphUnit{&configuration, module.get(), nullptr});
            for (const std::unique_ptr<ModulePartition>& partition : module->partitions)
                units.emplace(partition.get(), GraphUnit{&configuration, module.get(), partition.get()});
        }
    }

    std::unordered_map<const void*, GraphUnit> units;
    std::unordered_map<const Configuration*, UnitFileNames> names;
};

// Each flag starts with a space so the result can be appended straight to a command, and no
// imports gives an empty string. For partition vec of module math the flag begins with
// -fmodule-file=math:vec= followed by the quoted path.
std::string ModuleFileFlagsOf(const ModuleGraph& graph, const std::vector<GraphUnit>& imports)
{
    std::string flags;
    for (const GraphUnit& unit : imports)
        flags += std::format(" -fmodule-file={}={}", unit.ModuleName(), ShellQuote(graph.Pcm(unit).string()));
    return flags;
}

// Collects the steps in three passes: AddInterface for every interface unit, then WireInterface
// for each, then AddImplementation. The configuration, the command text and the names are only
// referred to, so they must outlive the planner.
struct UnitPlanner {
    const Configuration& configuration;
    std::string_view compileCommand;
    const UnitFileNames& names;
    // Built from the member above it. Members are initialized in declaration order, so
    // configuration has to stay declared before graph and stdPcm.
    ModuleGraph graph{configuration};
    std::string stdPcm = AbsolutePath(StdPcmDir(configuration) / "std.pcm");
    // Maps a unit's key to the position of its precompile step. Positions are kept rather than
    // pointers because steps reallocates as it grows.
    std::unordered_map<const void*, std::size_t> precompileOf;
    std::vector<BuildStep> steps;

    // The module files a unit reads are generated inputs; those of this configuration are
    // made by its own precompile steps, which the unit waits for.
    void AddImports(BuildStep& step, const std::vector<GraphUnit>& imports, bool readsStd)
    {
        for (const GraphUnit& unit : imports) {
            step.generated.push_back(AbsolutePath(graph.Pcm(unit)));
            // Units of dependency configurations have no entry here, so their module files are
            // listed as inputs without a step to wait for.
            if (auto it = precompileOf.find(unit.Key()); it != precompileOf.end()) step.after.push_back(it->second);
        }
        if (readsStd) step.generated.push_back(stdPcm);
    }

    // Appends exactly two neighbouring steps, precompile then object. WireInterface finds the
    // second as index + 1, so nothing may be inserted between them.
    template <class Unit>
    void AddInterface(const Unit& unit, const void* key)
    {
        std::vector<GraphUnit> imports = graph.ImportsOf(unit);
        std::string flags = ModuleFileFlagsOf(graph, imports);
        std::string source = AbsolutePath(unit.path.string() + ".cppm");
        std::string pcm = PcmOf(configuration, names, key).string();
        std::string object = ObjectOf(configuration, names, key).string();
        std::string label = std::format("Compiling interface {}", unit.path.filename().string());

        std::string name = std::is_same_v<Unit, Module> ? "Module::Compile" : "ModulePartition::Compile";
        BuildStep& precompile = steps.emplace_back();
        precompile.name = name;
        precompile.command = std::format("{}{} -MD -MF {} {} --precompile -o {}", compileCommand, flags,
                                         ShellQuote(pcm + ".d"), ShellQuote(unit.path.string() + ".cppm"), ShellQuote(pcm));
        precompile.output = AbsolutePath(pcm);
        precompile.depfile = AbsolutePath(pcm + ".d");
        precompile.sources = {source};
        precompile.task = label;
        precompile.urgent = true;
        // Taken before the next emplace_back, which may reallocate the vector and leave the
        // precompile reference dangling; from there on only the index is usable.
        std::size_t precompileIndex = steps.size() - 1;
        precompileOf.emplace(key, precompileIndex);

        BuildStep& compile = steps.emplace_back();
        compile.name = name;
        // The object is made from the .pcm, not from the .cppm, so this step has a generated input
        // and no source or depfile. The warning is turned off because flags shared with the
        // precompile command may have no effect on such an input.
        compile.command = std::format("{}{} -Wno-unused-command-line-argument {} -c -o {}", compileCommand, flags,
                                      ShellQuote(pcm), ShellQuote(object));
        compile.output = AbsolutePath(object);
        compile.generated = {AbsolutePath(pcm)};
        compile.after = {precompileIndex};
        compile.partOf = precompileIndex;
    }

    // Imports are wired once every precompile step exists, so a unit may import one that
    // comes later in the lists.
    template <class Unit>
    void WireInterface(const Unit& unit, const void* key)
    {
        // Throws when AddInterface has not run for this key.
        std::size_t index = precompileOf.at(key);
        std::vector<GraphUnit> imports = graph.ImportsOf(unit);
        AddImports(steps[index], imports, true);
        // The object command carries the same module file flags, so it reads these files too. It
        // needs no further waits: it already follows its precompile step, which waits for the
        // imports made here.
        for (const GraphUnit& imported : imports) steps[index + 1].generated.push_back(AbsolutePath(graph.Pcm(imported)));
    }

    // Needs the element of configuration.implementations itself, not a copy, because names and
    // ObjectOf identify it by address. Runs after all interfaces are added, so its imports can be
    // wired at once.
    void AddImplementation(const Implementation& unit)
    {
        std::vector<GraphUnit> imports = graph.ImportsOf(unit);
        std::string object = ObjectOf(configuration, names, &unit).string();
        BuildStep& step = steps.emplace_back();
        step.name = "Implementation::Compile";
        step.command = std::format("{}{} -MD -MF {} {} -c -o {}", compileCommand, ModuleFileFlagsOf(graph, imports),
                                   ShellQuote(object + ".d"), ShellQuote(unit.path.string() + ".cpp"), ShellQuote(object));
        step.output = AbsolutePath(object);
        step.depfile = AbsolutePath(object + ".d");
        step.sources = {AbsolutePath(unit.path.string() + ".cpp")};
        step.task = std::format("Compiling {}.cpp", unit.path.filename().string());
        AddImports(step, imports, true);
    }
};

} // namespace

// Counts how many units would write each file name, then gives every unit in a clash a suffix.
// With a/util.cppm and b/util.cppm both are renamed, so neither result depends on list order;
// util.cppm and util.cpp do not clash, as the latter writes util_impl.o.
UnitFileNames NameUnitFiles(const Configuration& configuration)
{
    std::vector<NameCandidate> candidates;
    // The suffixes passed here must match those that PcmOf and ObjectOf append, or clashes would
    // be missed.
    auto add = [&](const void* unit, const fs::path& path, std::string_view extension,
                   std::initializer_list<std::string_view> suffixes) {
        NameCandidate candidate{unit, path.filename().string(), path.string() + std::string(extension), {}};
        for (std::string_view suffix : suffixes) candidate.files.push_back(candidate.stem + std::string(suffix));
        candidates.push_back(std::move(candidate));
    };
    for (const std::unique_ptr<Module>& module : configuration.interfaces) {
        add(module.get(), module->path, ".cppm", {".o", ".pcm"});
        for (const std::unique_ptr<ModulePartition>& partition : module->partitions)
            add(partition.get(), partition->path, ".cppm", {".o", ".pcm"});
    }
    for (const Implementation& unit : configuration.implementations) add(&unit, unit.path, ".cpp", {"_impl.o"});
    for (const fs::path& source : configuration.cFiles) add(&source, source, ".c", {"_source.o"});
    // Shares its suffix with the C files: kernel.c and kernel.cu would both write kernel_source.o,
    // so both get a hashed stem.
    for (const fs::path& source : configuration.cudaFiles) add(&source, source, ".cu", {"_source.o"});

    // The copy of the std module lives beside the units' module files.
    std::unordered_map<std::string, int> uses{{"std.pcm", 1}};
    for (const NameCandidate& candidate : candidates)
        for (const std::string& file : candidate.files) ++uses[file];
    UnitFileNames names;
    for (const NameCandidate& candidate : candidates) {
        // One clashing file is enough to change the stem for all files of the unit. An interface
        // named std.cppm is caught too, since std.pcm starts at 1 and its own use makes it 2.
        bool shared = std::ranges::any_of(candidate.files, [&](const std::string& file) { return uses[file] > 1; });
        std::string stem = candidate.stem;
        // Keeps the low 32 bits as eight zero-padded hex digits, so a hash ending in 00000abc
        // turns util into util-00000abc. Hashing the absolute path separates equal file names in
        // different folders.
        if (shared) stem += std::format("-{:08x}", StringHash(AbsolutePath(candidate.source)) & 0xffffffffu);
        names.stems.emplace(candidate.unit, std::move(stem));
    }
    return names;
}

fs::path PcmOf(const Configuration& configuration, const UnitFileNames& names, const void* unit)
{
    return configuration.PcmDir() / (names.Stem(unit) + ".pcm");
}

// The key has no type, so the kind of unit is found by comparing addresses with the
// configuration's lists. For stem util the results are util_impl.o, util_source.o or util.o;
// whatever matches no list is treated as an interface unit.
fs::path ObjectOf(const Configuration& configuration, const UnitFileNames& names, const void* unit)
{
    fs::path buildDir = configuration.BuildDir();
    for (const Implementation& implementation : configuration.implementations)
        if (&implementation == unit) return buildDir / (names.Stem(unit) + "_impl.o");
    for (const fs::path& source : configuration.cFiles)
        if (&source == unit) return buildDir / (names.Stem(unit) + "_source.o");
    for (const fs::path& source : configuration.cudaFiles)
        if (&source == unit) return buildDir / (names.Stem(unit) + "_source.o");
    return buildDir / (names.Stem(unit) + ".o");
}

// Builds a new graph on each call. A key that is no module unit or implementation of this
// configuration, such as a C file, gives an empty string, just like a unit without imports.
std::string ModuleFileFlags(const Configuration& configuration, const void* unit)
{
    ModuleGraph graph(configuration);
    for (const std::unique_ptr<Module>& module : configuration.interfaces) {
        if (module.get() == unit) return ModuleFileFlagsOf(graph, graph.ImportsOf(*module));
        for (const std::unique_ptr<ModulePartition>& partition : module->partitions)
            if (partition.get() == unit) return ModuleFileFlagsOf(graph, graph.ImportsOf(*partition));
    }
    for (const Implementation& implementation : configuration.implementations)
        if (&implementation == unit) return ModuleFileFlagsOf(graph, graph.ImportsOf(implementation));
    return {};
}

// The after and partOf values are positions in the returned vector, so reordering it breaks them.
// With one module, one partition and one implementation, steps 0 and 1 belong to the partition, 2
// and 3 to the module and 4 to the implementation; if the module imports the partition, step 2
// waits for 0.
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
    // The move is needed because a member of a local object is not moved implicitly on return;
    // without it the whole vector would be copied.
    return std::move(planner.steps);
}

// These sources import no modules, so their steps have no generated inputs and wait for no other
// step.
std::vector<BuildStep> ForeignSourceSteps(const Configuration& configuration, const CompileCommandParts& parts,
                                          const UnitFileNames& names)
{
    std::vector<BuildStep> steps;
    auto add = [&](const fs::path& source, std::string_view extension, std::string command, const fs::path& object) {
        BuildStep& step = steps.emplace_back();
        step.command = std::move(command);
        step.output = AbsolutePath(object);
        step.depfile = AbsolutePath(object.string() + ".d");
        step.sources = {AbsolutePath(source.string() + std::string(extension))};
        step.task = std::format("Compiling {}{}", source.filename().string(), extension);
        step.name = step.task;
    };
    // Must iterate by reference: ObjectOf matches the address of the list element, and a copy
    // would not be recognized as a C source.
    for (const fs::path& source : configuration.cFiles) {
        fs::path object = ObjectOf(configuration, names, &source);
        add(source, ".c", CSourceCommand(configuration, parts, source, object), object);
    }
    for (const fs::path& source : configuration.cudaFiles) {
        fs::path object = ObjectOf(configuration, names, &source);
        add(source, ".cu", CudaSourceCommand(configuration, source, object), object);
    }
    return steps;
}

} // namespace Wendrel
