// Implementation units: sources that belong to or import modules but export nothing.
export module Wendrel.Build:Implementation;
import std;
import :Interface;

export namespace Wendrel {

struct Implementation {
    std::vector<Module*> moduleDependencies;
    std::vector<ModulePartition*> partitionDependencies;
    std::vector<std::pair<Module*, std::filesystem::path>> externalModuleDependencies;
    // The source without its extension, and the extension its file has.
    std::filesystem::path path;
    std::string extension = ".cpp";
    // As for a module unit: imports that discovery left to the compiler.
    std::vector<std::string> unresolvedImports;
    // The unit defines main: the code of an executable that tests and other executables
    // take leaves it out.
    bool definesMain = false;

    explicit Implementation(std::filesystem::path&& path);
};

} // namespace Wendrel
