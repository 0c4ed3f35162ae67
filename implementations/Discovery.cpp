// Module discovery: takes the module declarations and imports of interface and
// implementation sources from their scans and appends the module graph to the
// configuration, resolving every import to the unit that supplies it.
module Wendrel.Build:Discovery_impl;
import std;
import :Interface;
import :Implementation;
import :Clang;

namespace Wendrel {

namespace fs = std::filesystem;

namespace {

// The scan of a source; a file that cannot be read declares and imports nothing.
SourceScan ScanOf(const fs::path& file) { return ScanModuleSourceFile(file).value_or(SourceScan{}); }

fs::path SourcePath(const Configuration& configuration, const fs::path& entry, std::string_view extension)
{
    fs::path base = fs::absolute(configuration.path / entry).lexically_normal();
    return fs::path(base.string() + std::string(extension));
}

fs::path WithoutExtension(const fs::path& file)
{
    return fs::path(file).replace_extension();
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

struct PendingInterface {
    fs::path file;
    SourceScan scan;
    Module* module = nullptr;
    ModulePartition* partition = nullptr; // none for a primary interface
};

// Adds a unit's imports in text order: a partition import names a partition of the unit's
// module, a module import is resolved as above. A unit without a module declaration has
// no partitions to import, so its partition imports are ignored.
template <class Unit>
void AddImports(const Configuration& configuration, const Module* module, const SourceScan& scan,
                const fs::path& file, Unit& unit)
{
    for (const ScannedImport& import : scan.imports) {
        if (!import.partition) {
            ResolveImport(configuration, import.name, unit);
            continue;
        }
        if (module == nullptr) continue;
        ModulePartition* imported = FindPartition(*module, import.name);
        if (imported == nullptr)
            throw std::runtime_error(std::format("imported partition {}:{} not found, referenced in {}", module->name,
                                                 import.name, file.string()));
        unit.partitionDependencies.push_back(imported);
    }
}

// An implementation unit declares module M; or module M:P; (an exported declaration in
// an implementation source counts the same way).
void AddImplementation(Configuration& configuration, const fs::path& entry)
{
    fs::path file = SourcePath(configuration, entry, ".cpp");
    SourceScan scan = ScanOf(file);
    Implementation& unit = configuration.implementations.emplace_back(WithoutExtension(file));
    Module* module = nullptr;
    if (scan.kind != ModuleUnitKind::None) {
        module = FindModule(configuration, scan.moduleName);
        if (module == nullptr)
            throw std::runtime_error(
                std::format("Module {} not found not found, referenced in {}", scan.moduleName, file.string()));
        if (scan.partitionName.empty()) unit.moduleDependencies.push_back(module);
    }
    AddImports(configuration, module, scan, file, unit);
}

} // namespace

void Configuration::GetInterfacesAndImplementations(std::span<const fs::path> interfaceSources,
                                                    std::span<const fs::path> implementationSources)
{
    std::vector<PendingInterface> pending;
    for (const fs::path& entry : interfaceSources) {
        fs::path file = SourcePath(*this, entry, ".cppm");
        SourceScan scan = ScanOf(file);
        pending.push_back({std::move(file), std::move(scan)});
    }

    // Primary interfaces first, so a partition may be listed before its module.
    for (PendingInterface& entry : pending) {
        if (entry.scan.kind != ModuleUnitKind::Primary) continue;
        interfaces.push_back(std::make_unique<Module>(std::string(entry.scan.moduleName), WithoutExtension(entry.file)));
        entry.module = interfaces.back().get();
    }

    for (PendingInterface& entry : pending) {
        if (entry.module != nullptr) continue;
        if (entry.scan.kind != ModuleUnitKind::Partition)
            throw std::runtime_error(std::format("No module declaration found in {}", entry.file.string()));
        Module* module = FindModule(*this, entry.scan.moduleName);
        if (module == nullptr)
            throw std::runtime_error(
                std::format("Module {} not found, referenced in {}", entry.scan.moduleName, entry.file.string()));
        auto& partition = module->partitions.emplace_back(
            std::make_unique<ModulePartition>(std::string(entry.scan.partitionName), WithoutExtension(entry.file)));
        entry.partition = partition.get();
        entry.module = module;
    }

    // Imports once every partition exists, so a unit may import a partition listed after it.
    for (PendingInterface& entry : pending) {
        if (entry.partition != nullptr) {
            AddImports(*this, entry.module, entry.scan, entry.file, *entry.partition);
        } else {
            AddImports(*this, entry.module, entry.scan, entry.file, *entry.module);
            // A primary interface that names its own module does not wait for itself.
            std::erase(entry.module->moduleDependencies, entry.module);
        }
    }

    for (const fs::path& entry : implementationSources) AddImplementation(*this, entry);
}

} // namespace Wendrel
