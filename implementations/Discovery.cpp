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

struct PendingInterface {
    fs::path file;
    SourceFile source;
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
    SourceFile source = Locate(configuration, entry, ".cpp");
    fs::path file = source.File();
    RequireExisting(configuration, "implementation", entry, source);
    SourceScan scan = ScanOf(file);
    Implementation& unit = configuration.implementations.emplace_back(std::move(source.withoutExtension));
    unit.extension = source.extension;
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
        SourceFile source = Locate(*this, entry, ".cppm");
        fs::path file = source.File();
        RequireExisting(*this, "interface", entry, source);
        SourceScan scan = ScanOf(file);
        pending.push_back({std::move(file), std::move(source), std::move(scan)});
    }

    // Primary interfaces first, so a partition may be listed before its module.
    for (PendingInterface& entry : pending) {
        if (entry.scan.kind != ModuleUnitKind::Primary) continue;
        interfaces.push_back(
            std::make_unique<Module>(std::string(entry.scan.moduleName), fs::path(entry.source.withoutExtension)));
        entry.module = interfaces.back().get();
        entry.module->extension = entry.source.extension;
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
            std::make_unique<ModulePartition>(std::string(entry.scan.partitionName), fs::path(entry.source.withoutExtension)));
        partition->extension = entry.source.extension;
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
