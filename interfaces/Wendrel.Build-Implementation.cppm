// Implementation units: sources that belong to or import modules but export nothing.
export module Wendrel.Build:Implementation;
import std;
import :Interface;

export namespace Wendrel {

struct Implementation {
    std::vector<Module*> moduleDependencies;
    std::vector<ModulePartition*> partitionDependencies;
    std::vector<std::pair<Module*, std::filesystem::path>> externalModuleDependencies;
    std::filesystem::path path;

    explicit Implementation(std::filesystem::path&& path);
};

} // namespace Wendrel
