// Module discovery: reads interface and implementation sources, recognises module and
// import declarations with regular expressions once comments are gone, and appends the
// module graph to the configuration.
module Wendrel.Build:Discovery_impl;
import std;
import :Interface;
import :Implementation;
import :Clang;

namespace Wendrel {

namespace fs = std::filesystem;

namespace {

const std::regex kLineComment(R"(//[^\n]*)");
const std::regex kBlockComment(R"(/\*.*?\*/)");
const std::regex kPrimaryDeclaration(R"(export module ([a-zA-Z0-9_\.\-]+);)");
const std::regex kPartitionDeclaration(R"(export module ([a-zA-Z_0-9\.\-]+):([a-zA-Z_0-9\.\-]+);)");
const std::regex kPartitionImport(R"(import :([a-zA-Z_\-0-9\.]+);)");
const std::regex kModuleImport(R"(import ([a-zA-Z_0-9\.\-]+);)");
const std::regex kPlainUnitModuleImport(R"(import ([a-zA-Z_\-0-9\.]+);)");
const std::regex kUnitDeclaration(R"(module ([a-zA-Z0-9_\.\-]+)(:[a-zA-Z0-9_\.\-]+)?\s*;)");

// The file's text with line comments and then one-line block comments removed; a file
// that cannot be opened reads as empty text.
std::string ReadStripped(const fs::path& file)
{
    std::ifstream in(file, std::ios::binary);
    std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    text = std::regex_replace(text, kLineComment, "");
    return std::regex_replace(text, kBlockComment, "");
}

fs::path SourcePath(const Configuration& configuration, const fs::path& entry, std::string_view extension)
{
    fs::path base = fs::absolute(configuration.path / entry).lexically_normal();
    return fs::path(base.string() + std::string(extension));
}

fs::path WithoutExtension(const fs::path& file)
{
    return fs::path(file).replace_extension();
}

template <class Visit>
void EachMatch(const std::string& text, const std::regex& pattern, Visit visit)
{
    for (std::sregex_iterator it(text.begin(), text.end(), pattern), end; it != end; ++it) visit(*it);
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
void ResolveImport(const Configuration& configuration, std::string_view name, std::vector<Module*>& moduleDependencies,
                   std::vector<std::pair<Module*, fs::path>>& externalModuleDependencies)
{
    if (Module* own = FindModule(configuration, name)) {
        moduleDependencies.push_back(own);
        return;
    }
    for (const Configuration* dependency : ReachableDependencies(configuration)) {
        if (Module* found = FindModule(*dependency, name)) {
            fs::path pcm = dependency->PcmDir() / (found->path.filename().string() + ".pcm");
            externalModuleDependencies.emplace_back(found, std::move(pcm));
            return;
        }
    }
}

struct PendingInterface {
    fs::path file;
    std::string text;
    ModulePartition* partition = nullptr;
    Module* module = nullptr;
};

void AddPartitionImports(const Module& module, const std::string& text, const fs::path& file,
                         std::string_view moduleName, std::vector<ModulePartition*>& partitionDependencies)
{
    EachMatch(text, kPartitionImport, [&](const std::smatch& match) {
        ModulePartition* imported = FindPartition(module, match[1].str());
        if (imported == nullptr)
            throw std::runtime_error(std::format("imported partition {}:{} not found, referenced in {}", moduleName,
                                                 match[1].str(), file.string()));
        partitionDependencies.push_back(imported);
    });
}

void AddImplementation(Configuration& configuration, const fs::path& entry)
{
    fs::path file = SourcePath(configuration, entry, ".cpp");
    std::string text = ReadStripped(file);
    Implementation& unit = configuration.implementations.emplace_back(WithoutExtension(file));
    std::smatch declaration;
    if (!std::regex_search(text, declaration, kUnitDeclaration)) {
        EachMatch(text, kPlainUnitModuleImport, [&](const std::smatch& match) {
            ResolveImport(configuration, match[1].str(), unit.moduleDependencies, unit.externalModuleDependencies);
        });
        return;
    }
    std::string moduleName = declaration[1].str();
    Module* module = FindModule(configuration, moduleName);
    if (module == nullptr)
        throw std::runtime_error(
            std::format("Module {} not found not found, referenced in {}", moduleName, file.string()));
    if (!declaration[2].matched) unit.moduleDependencies.push_back(module);
    AddPartitionImports(*module, text, file, moduleName, unit.partitionDependencies);
    EachMatch(text, kModuleImport, [&](const std::smatch& match) {
        ResolveImport(configuration, match[1].str(), unit.moduleDependencies, unit.externalModuleDependencies);
    });
}

} // namespace

void Configuration::GetInterfacesAndImplementations(std::span<const fs::path> interfaceSources,
                                                    std::span<const fs::path> implementationSources)
{
    std::vector<PendingInterface> pending;
    for (const fs::path& entry : interfaceSources) {
        fs::path file = SourcePath(*this, entry, ".cppm");
        std::string text = ReadStripped(file);
        pending.push_back({std::move(file), std::move(text)});
    }

    std::vector<std::pair<Module*, std::string>> primaries;
    std::erase_if(pending, [&](const PendingInterface& entry) {
        std::smatch match;
        if (!std::regex_search(entry.text, match, kPrimaryDeclaration)) return false;
        interfaces.push_back(std::make_unique<Module>(match[1].str(), WithoutExtension(entry.file)));
        primaries.emplace_back(interfaces.back().get(), entry.text);
        return true;
    });

    for (PendingInterface& entry : pending) {
        std::smatch match;
        if (!std::regex_search(entry.text, match, kPartitionDeclaration))
            throw std::runtime_error(std::format("No module declaration found in {}", entry.file.string()));
        Module* module = FindModule(*this, match[1].str());
        if (module == nullptr)
            throw std::runtime_error(
                std::format("Module {} not found, referenced in {}", match[1].str(), entry.file.string()));
        auto& partition = module->partitions.emplace_back(
            std::make_unique<ModulePartition>(match[2].str(), WithoutExtension(entry.file)));
        entry.partition = partition.get();
        entry.module = module;
    }

    for (PendingInterface& entry : pending) {
        AddPartitionImports(*entry.module, entry.text, entry.file, entry.module->name,
                            entry.partition->partitionDependencies);
        EachMatch(entry.text, kModuleImport, [&](const std::smatch& match) {
            ResolveImport(*this, match[1].str(), entry.partition->moduleDependencies,
                          entry.partition->externalModuleDependencies);
        });
    }

    for (auto& [module, text] : primaries) {
        fs::path file = module->path.string() + ".cppm";
        AddPartitionImports(*module, text, file, module->name, module->partitionDependencies);
        EachMatch(text, kModuleImport, [&](const std::smatch& match) {
            if (match[1].str() != module->name)
                ResolveImport(*this, match[1].str(), module->moduleDependencies, module->externalModuleDependencies);
        });
    }

    for (const fs::path& entry : implementationSources) AddImplementation(*this, entry);
}

} // namespace Wendrel
