// Module interface units: a primary interface and its partitions, their up-to-date checks
// and their two-step compiles (.cppm to .pcm, .pcm to object).
export module Wendrel.Build:Interface;
import std;

export namespace Wendrel {

struct Module;

struct ModulePartition {
    std::vector<Module*> moduleDependencies;
    std::vector<ModulePartition*> partitionDependencies;
    std::vector<std::pair<Module*, std::filesystem::path>> externalModuleDependencies;
    std::atomic<bool> compiled = false;
    bool needsRecompile = false;
    bool checkDone = false;
    std::string name;
    std::filesystem::path path;

    ModulePartition(std::string&& name, std::filesystem::path&& path);
    ModulePartition(const ModulePartition&) = delete;
    ModulePartition& operator=(const ModulePartition&) = delete;

    bool Check(const std::filesystem::path& pcmDir, std::filesystem::file_time_type newestInput);
    void Compile(std::string_view baseCommand, const std::filesystem::path& pcmDir,
                 const std::filesystem::path& objDir, std::atomic<bool>& failed, std::string& error);
};

struct Module {
    std::atomic<bool> compiled = false;
    bool needsRecompile = false;
    bool checkDone = false;
    std::vector<std::unique_ptr<ModulePartition>> partitions;
    std::string name;
    std::filesystem::path path;
    // What the primary interface unit itself imports, as for a partition.
    std::vector<Module*> moduleDependencies;
    std::vector<ModulePartition*> partitionDependencies;
    std::vector<std::pair<Module*, std::filesystem::path>> externalModuleDependencies;

    Module(std::string&& name, std::filesystem::path&& path);
    Module(const Module&) = delete;
    Module& operator=(const Module&) = delete;

    bool Check(const std::filesystem::path& pcmDir, std::filesystem::file_time_type newestInput);
    void Compile(std::string_view baseCommand, const std::filesystem::path& pcmDir,
                 const std::filesystem::path& objDir, std::atomic<bool>& failed, std::string& error);
};

} // namespace Wendrel
