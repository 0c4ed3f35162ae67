// Module units: a primary interface and its partitions (exported or internal), with what
// each imports. Discovery fills these records; the build plans each unit's compile from them.
export module Wendrel.Build:Interface;
import std;

export namespace Wendrel {

struct Module;

struct ModulePartition {
    std::vector<Module*> moduleDependencies;
    std::vector<ModulePartition*> partitionDependencies;
    std::vector<std::pair<Module*, std::filesystem::path>> externalModuleDependencies;
    std::string name;
    // The unit's source without its extension, and the extension its file has.
    std::filesystem::path path;
    std::string extension = ".cppm";
    // Modules it imports that discovery found neither in its configuration nor in a
    // dependency (std, or a library the project file named only later); the build looks them
    // up again among the configurations it has then.
    std::vector<std::string> unresolvedImports;
    // An internal partition (module M:P;, without export): importable by the units of its
    // module only, and never part of what a library installs.
    bool internal = false;

    ModulePartition(std::string&& name, std::filesystem::path&& path);
    ModulePartition(const ModulePartition&) = delete;
    ModulePartition& operator=(const ModulePartition&) = delete;
};

struct Module {
    std::vector<std::unique_ptr<ModulePartition>> partitions;
    std::string name;
    std::filesystem::path path;
    std::string extension = ".cppm";
    // What the primary interface unit itself imports, as for a partition.
    std::vector<Module*> moduleDependencies;
    std::vector<ModulePartition*> partitionDependencies;
    std::vector<std::pair<Module*, std::filesystem::path>> externalModuleDependencies;
    std::vector<std::string> unresolvedImports;

    Module(std::string&& name, std::filesystem::path&& path);
    Module(const Module&) = delete;
    Module& operator=(const Module&) = delete;
};

} // namespace Wendrel
