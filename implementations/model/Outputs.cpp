// What a project builds besides its configuration: further executables and libraries
// (examples, tools) and their tests, and which units of an executable make up its code.
module Wendrel.Build;
import std;
import :Model;
import :Scanning;

namespace Wendrel {

namespace fs = std::filesystem;

namespace {

// Depth first, each configuration ahead of its outputs: a root with outputs A and B, where A has
// output C, gives root, A, C, B. The pointers do not own anything.
void CollectOutputs(Configuration& configuration, std::vector<Configuration*>& all)
{
    all.push_back(&configuration);
    for (const std::unique_ptr<Configuration>& output : configuration.outputs) CollectOutputs(*output, all);
}

template <class Unit>
std::string FileOf(const Unit& unit)
{
    // Files are compared as text further down, so both sides have to be spelled by this one
    // function or by AbsolutePath.
    return AbsolutePath(unit.path.string() + unit.extension);
}

// The mainSource entry as a file without extension, to compare with a unit's path.
bool IsNamedMain(const Configuration& configuration, const fs::path& unitPath, std::string_view extension)
{
    if (configuration.mainSource.empty()) return false;
    // Only the mainSource side is made absolute and normalized here, so unitPath has to arrive in
    // that form. For a unit /p/src/app with extension .cpp in the folder /p, both "src/app" and
    // "src/app.cpp" match.
    fs::path named = fs::absolute(InConfigurationFolder(configuration, configuration.mainSource)).lexically_normal();
    return named == unitPath || named == fs::path(unitPath.string() + std::string(extension));
}

} // namespace

Configuration& Configuration::AddOutput(std::string_view name, ConfigurationType type)
{
    if (name.empty()) throw std::runtime_error(std::format("an output of {} needs a name", ConfigurationLabel(*this)));
    // Compares with this configuration and its direct outputs only, not with outputs nested
    // deeper.
    if (name == this->name || std::ranges::any_of(outputs, [&](const auto& output) { return output->name == name; }))
        throw std::runtime_error(std::format("output name '{}' of {} is taken already", name, ConfigurationLabel(*this)));
    auto output = std::make_unique<Configuration>();
    // Settings are taken over once, at this call: assigning the parent another standard or target
    // later does not reach the output. Its sources, tests and mainSource are not taken over.
    output->path = path;
    output->outputFolder = outputFolder;
    output->name = name;
    output->outputName = name;
    output->type = type;
    output->target = target;
    output->march = march;
    output->mtune = mtune;
    output->sysroot = sysroot;
    output->debug = debug;
    output->standard = standard;
    output->defines = defines;
    output->compileFlags = compileFlags;
    output->warningsAreErrors = warningsAreErrors;
    outputs.push_back(std::move(output));
    // The reference outlives later AddOutput calls, because growing the list moves the owning
    // pointers and not the configurations.
    return *outputs.back();
}

std::vector<Configuration*> ProjectOutputs(Configuration& root)
{
    std::vector<Configuration*> all;
    CollectOutputs(root, all);
    return all;
}

std::vector<const Configuration*> ProjectOutputs(const Configuration& root)
{
    std::vector<const Configuration*> all;
    // The cast selects the non-const overload, which only gathers pointers; without it this
    // function would call itself without end.
    for (Configuration* each : ProjectOutputs(const_cast<Configuration&>(root))) all.push_back(each);
    return all;
}

std::vector<const Test*> ProjectTests(const Configuration& root)
{
    std::vector<const Test*> all;
    for (Test* each : ProjectTests(const_cast<Configuration&>(root))) all.push_back(each);
    return all;
}

std::vector<Test*> ProjectTests(Configuration& root)
{
    std::vector<Test*> tests;
    std::set<std::string> names;
    for (Configuration* each : ProjectOutputs(root))
        for (Test& test : each->tests) {
            // Names are unique across the whole project, not per configuration: a test "unit" on
            // the root and another on an output throws, naming the output as the second place.
            if (!names.insert(test.config.name).second)
                throw std::runtime_error(std::format("test name '{}' is declared twice (a second time on {})",
                                                     test.config.name, ConfigurationLabel(*each)));
            tests.push_back(&test);
        }
    return tests;
}

std::vector<Configuration*> ProjectExecutables(Configuration& root)
{
    std::vector<Configuration*> executables;
    for (Configuration* each : ProjectOutputs(root))
        if (each->type == ConfigurationType::Executable) executables.push_back(each);
    return executables;
}

// Partitions follow their module, and a C or CUDA entry without its extension gets it, so "lib/a"
// is listed as the absolute path of lib/a.c.
std::vector<std::string> UnitSourceFiles(const Configuration& configuration)
{
    std::vector<std::string> files;
    for (const std::unique_ptr<Module>& module : configuration.interfaces) {
        files.push_back(FileOf(*module));
        for (const std::unique_ptr<ModulePartition>& partition : module->partitions) files.push_back(FileOf(*partition));
    }
    for (const Implementation& unit : configuration.implementations) files.push_back(FileOf(unit));
    for (const fs::path& source : configuration.cFiles) files.push_back(AbsolutePath(ForeignSourceFile(configuration, source, ".c")));
    for (const fs::path& source : configuration.cudaFiles)
        files.push_back(AbsolutePath(ForeignSourceFile(configuration, source, ".cu")));
    return files;
}

bool DefinesMain(const Configuration& configuration, const Implementation& unit)
{
    return unit.definesMain || IsNamedMain(configuration, unit.path, unit.extension);
}

bool DefinesMain(const Configuration& configuration, const fs::path& foreignSource)
{
    fs::path file = fs::absolute(foreignSource).lexically_normal();
    // Asked first because it needs no look into the file. For /p/main.c it compares with /p/main
    // and ".c".
    if (IsNamedMain(configuration, fs::path(file).replace_extension(), file.extension().string())) return true;
    std::optional<SourceScan> scan = ScanModuleSourceFile(file);
    // A source that could not be scanned counts as one without main.
    return scan && scan->definesMain;
}

// The result mixes addresses of modules, partitions, implementations and path entries, so they
// serve as identities to compare, not to dereference. They hold only while the executable's lists
// stay unchanged.
std::vector<const void*> TakenUnits(const Configuration& consumer, const Configuration& executable)
{
    std::vector<std::string> ownFiles = UnitSourceFiles(consumer);
    std::set<std::string> ownModules;
    for (const std::unique_ptr<Module>& module : consumer.interfaces) ownModules.insert(module->name);
    auto own = [&](const std::string& file) { return std::ranges::contains(ownFiles, file); };
    // module M; and module M:P; units of a module the consumer defines itself.
    auto implementsOwn = [&](const std::string& file) {
        std::optional<SourceScan> scan = ScanModuleSourceFile(file);
        return scan && scan->kind != ModuleUnitKind::None && ownModules.contains(scan->moduleName);
    };
    std::vector<const void*> taken;
    for (const std::unique_ptr<Module>& module : executable.interfaces) {
        // A module name the consumer defines rules out the executable's module of that name with
        // all its partitions, even when the files differ; otherwise one program would hold two
        // modules of the same name.
        if (ownModules.contains(module->name)) continue;
        if (!own(FileOf(*module))) taken.push_back(module.get());
        for (const std::unique_ptr<ModulePartition>& partition : module->partitions)
            if (!own(FileOf(*partition))) taken.push_back(partition.get());
    }
    // The scan comes last, so it runs only for units that the cheaper checks have not ruled out
    // already.
    for (const Implementation& unit : executable.implementations)
        if (!DefinesMain(executable, unit) && !own(FileOf(unit)) && !implementsOwn(FileOf(unit))) taken.push_back(&unit);
    auto takeForeign = [&](const std::vector<fs::path>& sources, std::string_view extension) {
        for (const fs::path& source : sources) {
            std::string file = AbsolutePath(ForeignSourceFile(executable, source, extension));
            // The address is that of the element in the executable's own list, which is why the
            // list and the loop variable are references; a copy would leave it dangling.
            if (!own(file) && !DefinesMain(executable, fs::path(file))) taken.push_back(&source);
        }
    };
    takeForeign(executable.cFiles, ".c");
    takeForeign(executable.cudaFiles, ".cu");
    return taken;
}

} // namespace Wendrel
