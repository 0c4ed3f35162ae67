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

    bool Check(const std::filesystem::path& objDir, const std::filesystem::path& pcmDir,
               std::filesystem::file_time_type newestInput) const;
    void Compile(std::string_view baseCommand, const std::filesystem::path& objDir,
                 std::atomic<bool>& failed, std::string& error) const;
};

} // namespace Wendrel
