// Module discovery: takes the module declarations and imports of interface and
// implementation sources from their scans and appends the module graph to the
// configuration, resolving every import to the unit that supplies it.
module Wendrel.Build;
import std;
import :Model;
import :Scanning;

namespace Wendrel {

namespace fs = std::filesystem;

namespace {

// Extensions that C++ sources carry in real projects; an entry ending in one of them names
// its file as written, any other entry gets the default extension of its kind.
constexpr std::array<std::string_view, 10> kSourceExtensions{".cppm", ".ixx", ".mpp", ".cxx", ".cc",
                                                             ".cpp", ".c++", ".cxxm", ".ccm", ".c++m"};

struct SourceFile {
    fs::path withoutExtension;
    std::string extension;
    fs::path File() const { return fs::path(withoutExtension.string() + extension); }
};

SourceFile Locate(const Configuration& configuration, const fs::path& entry, std::string_view defaultExtension)
{
    fs::path base = fs::absolute(configuration.path / entry).lexically_normal();
    std::string extension = base.extension().string();
    if (std::ranges::contains(kSourceExtensions, extension))
        return {fs::path(base).replace_extension(), std::move(extension)};
    return {std::move(base), std::string(defaultExtension)};
}

// A listed source must exist: the message names the entry as the project file wrote it, and
// a file of that name with another source extension when there is one.
void RequireExisting(const Configuration& configuration, std::string_view kind, const fs::path& entry,
                     const SourceFile& source)
{
    std::error_code error;
    fs::path file = source.File();
    if (fs::is_regular_file(file, error)) return;
    std::string message = MissingSourceMessage(configuration, kind, entry, file);
    for (std::string_view extension : kSourceExtensions) {
        fs::path other = source.withoutExtension.string() + std::string(extension);
        if (extension == source.extension || !fs::is_regular_file(other, error)) continue;
        bool asWritten = std::ranges::contains(kSourceExtensions, entry.extension().string());
        std::string listed = asWritten ? fs::path(entry).replace_extension(extension).string()
                                       : entry.string() + std::string(extension);
        message += std::format(" (there is {}: list it as '{}')", other.string(), listed);
        break;
    }
    throw std::runtime_error(message);
}

Module* FindModule(const Configuration& configuration, std::string_view name)
{
    for (const std::unique_ptr<Module>& module : configuration.interfaces)
        if (module->name == name) return module.get();
    return nullptr;
}

ModulePartition* FindPartition(const Module& module, std::string_view name)
{
    for (const std::unique_ptr<ModulePartition>& partition : module.partitions)
        if (partition->name == name) return partition.get();
    return nullptr;
}

// Looks an imported module up in the configuration, then depth first through its
// dependencies; an import nobody supplies (std, a module outside the project) is left
// to the compiler.
template <class Unit>
void ResolveImport(const Configuration& configuration, std::string_view name, Unit& unit)
{
    if (Module* own = FindModule(configuration, name)) {
        unit.moduleDependencies.push_back(own);
        return;
    }
    for (const Configuration* dependency : ReachableDependencies(configuration)) {
        if (Module* found = FindModule(*dependency, name)) {
            fs::path pcm = dependency->PcmDir() / (found->path.filename().string() + ".pcm");
            unit.externalModuleDependencies.emplace_back(found, std::move(pcm));
            return;
        }
    }
    unit.unresolvedImports.emplace_back(name);
}

// A listed source with its scan, and the record discovery made of it.
struct PendingSource {
    fs::path entry;
    fs::path file;
    SourceFile source;
    SourceScan scan;
    bool listedAsInterface = false;
    Module* module = nullptr;               // the module it belongs to (its own, for a primary)
    ModulePartition* partition = nullptr;   // set for partitions, exported or internal
    Implementation* implementation = nullptr;
    bool repeated = false; // a file listed again: its unit is there already
};

// import M:P; is how no unit may write an import: a partition is internal to its module, and
// its own module's units import it as import :P;.
void RefuseForeignPartitionImports(const PendingSource& pending)
{
    for (const ScannedImport& import : pending.scan.imports) {
        if (import.module.empty()) continue;
        bool own = pending.scan.kind != ModuleUnitKind::None && pending.scan.moduleName == import.module;
        if (own)
            throw std::runtime_error(std::format("{} imports its own module's partition as {}:{}; write import :{};",
                                                 pending.file.string(), import.module, import.name, import.name));
        throw std::runtime_error(std::format(
            "{} imports {}:{}, but the partition {} is internal to the module {}: only units of {} can import it "
            "(import {} instead)",
            pending.file.string(), import.module, import.name, import.name, import.module, import.module,
            import.module));
    }
}

// Adds a unit's imports in text order: a partition import names a partition of the unit's
// module, a module import is resolved as above. A unit without a module declaration has
// no partitions to import, so its partition imports are ignored. A unit of a module that is
// not this configuration's (a test of a library's internals) leaves its partition imports to
// the build, which finds them among the dependencies' units.
template <class Unit>
void AddImports(const Configuration& configuration, const Module* module, const SourceScan& scan,
                const fs::path& file, Unit& unit)
{
    for (const ScannedImport& import : scan.imports) {
        if (!import.partition) {
            ResolveImport(configuration, import.name, unit);
            continue;
        }
        if (scan.kind == ModuleUnitKind::None) continue;
        if (module == nullptr) {
            unit.unresolvedImports.push_back(std::format("{}:{}", scan.moduleName, import.name));
            continue;
        }
        ModulePartition* imported = FindPartition(*module, import.name);
        if (imported == nullptr)
            throw std::runtime_error(std::format("imported partition {}:{} not found, referenced in {}", module->name,
                                                 import.name, file.string()));
        unit.partitionDependencies.push_back(imported);
    }
}

PendingSource Pend(const Configuration& configuration, const fs::path& entry, bool asInterface)
{
    std::string_view kind = asInterface ? "interface" : "implementation";
    SourceFile source = Locate(configuration, entry, asInterface ? ".cppm" : ".cpp");
    MakeIfGenerated(configuration, source.File());
    PendingSource pending{entry, source.File(), source, {}, asInterface};
    // A scan is made of a regular file alone, and a kept one only while the file keeps the
    // stamp it had then, so a source with a scan exists: only one without is looked at again,
    // to be refused when missing. One that exists but cannot be read declares and imports nothing.
    std::optional<SourceScan> scan = ScanModuleSourceFile(pending.file);
    if (!scan) RequireExisting(configuration, kind, entry, source);
    pending.scan = std::move(scan).value_or(SourceScan{});
    RefuseForeignPartitionImports(pending);
    return pending;
}

template <class Unit>
fs::path FileOf(const Unit& unit)
{
    return fs::path(unit.path.string() + unit.extension);
}

// One module, one file: a second file declaring a module or partition that a unit of the
// configuration declares already is refused, naming both (their objects would both be
// linked, one copy's code silently winning). The same file listed again is the unit it
// already is: returns it, so it is not added twice.
template <class Unit>
Unit* SameOrRefuse(const Configuration& configuration, Unit* existing, std::string_view what,
                   const PendingSource& pending)
{
    if (existing == nullptr || FileOf(*existing) == pending.file) return existing;
    throw std::runtime_error(std::format("{} is declared by two files of {}: {} and {}", what,
                                         ConfigurationLabel(configuration), FileOf(*existing).string(),
                                         pending.file.string()));
}

// Every listed source is taken for what its module declaration says, whichever list names
// it: export module M; is a primary interface, export module M:P; and module M:P; are
// partitions (the second internal to M), module M; and a source without a declaration are
// implementation units. An interface without any declaration is refused.
void Classify(Configuration& configuration, std::vector<PendingSource>& pending)
{
    for (PendingSource& each : pending) {
        if (each.scan.kind != ModuleUnitKind::Primary) continue;
        std::string what = std::format("module {}", each.scan.moduleName);
        if (Module* known = SameOrRefuse(configuration, FindModule(configuration, each.scan.moduleName), what, each)) {
            each.module = known;
            each.repeated = true;
            continue;
        }
        configuration.interfaces.push_back(
            std::make_unique<Module>(std::string(each.scan.moduleName), fs::path(each.source.withoutExtension)));
        each.module = configuration.interfaces.back().get();
        each.module->extension = each.source.extension;
    }
    for (PendingSource& each : pending) {
        bool isPartition =
            each.scan.kind == ModuleUnitKind::Partition || each.scan.kind == ModuleUnitKind::ImplementationPartition;
        if (!isPartition) {
            if (each.scan.kind == ModuleUnitKind::None && each.listedAsInterface)
                throw std::runtime_error(std::format("No module declaration found in {}", each.file.string()));
            continue;
        }
        Module* module = FindModule(configuration, each.scan.moduleName);
        if (module == nullptr)
            throw std::runtime_error(
                std::format("Module {} not found, referenced in {}", each.scan.moduleName, each.file.string()));
        std::string what = std::format("partition {}:{}", each.scan.moduleName, each.scan.partitionName);
        if (ModulePartition* known = SameOrRefuse(configuration, FindPartition(*module, each.scan.partitionName), what, each)) {
            each.partition = known;
            each.module = module;
            each.repeated = true;
            continue;
        }
        auto& partition = module->partitions.emplace_back(
            std::make_unique<ModulePartition>(std::string(each.scan.partitionName), fs::path(each.source.withoutExtension)));
        partition->extension = each.source.extension;
        partition->internal = each.scan.kind == ModuleUnitKind::ImplementationPartition;
        each.partition = partition.get();
        each.module = module;
    }
}

// module M; implements a module of this configuration, or of a dependency (a test that sees
// its library's internals): then the unit imports that module's primary interface, which
// the build finds among the dependencies by name.
void AddImplementation(Configuration& configuration, PendingSource& pending)
{
    Implementation& unit = configuration.implementations.emplace_back(fs::path(pending.source.withoutExtension));
    unit.extension = pending.source.extension;
    unit.definesMain = pending.scan.definesMain;
    Module* module = nullptr;
    if (pending.scan.kind == ModuleUnitKind::Implementation) {
        module = FindModule(configuration, pending.scan.moduleName);
        if (module != nullptr) unit.moduleDependencies.push_back(module);
        else ResolveImport(configuration, pending.scan.moduleName, unit);
    }
    AddImports(configuration, module, pending.scan, pending.file, unit);
}

} // namespace

std::string FindModuleWithTwoFiles(const Configuration& configuration)
{
    struct Owner {
        fs::path file;
        const Configuration* configuration;
    };
    std::unordered_map<std::string, Owner> owners;
    std::vector<const Configuration*> all{&configuration};
    std::ranges::copy(ReachableDependencies(configuration), std::back_inserter(all));
    for (const Configuration* each : all)
        for (const std::unique_ptr<Module>& module : each->interfaces) {
            auto [it, first] = owners.try_emplace(module->name, Owner{FileOf(*module), each});
            if (first || it->second.file == FileOf(*module)) continue;
            return std::format("module {} is declared by two files: {} (in {}) and {} (in {})", module->name,
                               it->second.file.string(), ConfigurationLabel(*it->second.configuration),
                               FileOf(*module).string(), ConfigurationLabel(*each));
        }
    return {};
}

fs::path ListedSourceFile(const Configuration& configuration, const fs::path& entry, bool asInterface)
{
    return Locate(configuration, entry, asInterface ? ".cppm" : ".cpp").File();
}

void Configuration::GetInterfacesAndImplementations(std::span<const fs::path> interfaceSources,
                                                    std::span<const fs::path> implementationSources)
{
    std::vector<PendingSource> pending;
    for (const fs::path& entry : interfaceSources) pending.push_back(Pend(*this, entry, true));
    for (const fs::path& entry : implementationSources) pending.push_back(Pend(*this, entry, false));
    Classify(*this, pending);

    // Imports once every partition exists, so a unit may import a partition listed after it.
    for (PendingSource& each : pending) {
        if (each.repeated) continue;
        if (each.partition != nullptr) {
            AddImports(*this, each.module, each.scan, each.file, *each.partition);
        } else if (each.module != nullptr) {
            AddImports(*this, each.module, each.scan, each.file, *each.module);
            // A primary interface that names its own module does not wait for itself.
            std::erase(each.module->moduleDependencies, each.module);
        }
    }
    for (PendingSource& each : pending)
        if (each.module == nullptr && each.partition == nullptr) AddImplementation(*this, each);
}

} // namespace Wendrel
