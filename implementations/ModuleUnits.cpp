// Module interface units: whether a module or partition must be rebuilt, and its two-step
// compile (.cppm to .pcm, .pcm to object). Importers wait only for the .pcm, announced
// through the unit's compiled flag on every path, also when the build has failed.
module Wendrel.Build:ModuleUnits_impl;
import std;
import :Interface;
import :Platform;

namespace Wendrel {

namespace fs = std::filesystem;

namespace {

fs::path PcmOf(const fs::path& pcmDir, const fs::path& path)
{
    return fs::path((pcmDir / path.filename()).generic_string() + ".pcm");
}

fs::path SourceOf(const fs::path& path)
{
    return fs::path(path.generic_string() + ".cppm");
}

// The unit's .pcm exists and is strictly newer than both its source and newestInput.
// A missing source counts as changed: the compiler then says what is wrong.
bool PcmIsCurrent(const fs::path& pcmDir, const fs::path& path, fs::file_time_type newestInput)
{
    std::error_code error;
    auto pcmTime = fs::last_write_time(PcmOf(pcmDir, path), error);
    if (error) return false;
    auto sourceTime = fs::last_write_time(SourceOf(path), error);
    if (error) return false;
    return pcmTime > newestInput && pcmTime > sourceTime;
}

bool ExternalPcmIsNewer(const std::vector<std::pair<Module*, fs::path>>& externals, fs::file_time_type ownTime)
{
    for (const auto& [module, pcm] : externals) {
        std::error_code error;
        auto time = fs::last_write_time(pcm, error);
        if (!error && time >= ownTime) return true;
    }
    return false;
}

void Announce(std::atomic<bool>& compiled)
{
    compiled.exchange(true);
    compiled.notify_all();
}

// Announces the flag when it goes out of scope, so an exception or an early return never
// leaves an importer waiting.
struct AnnounceOnExit {
    std::atomic<bool>& compiled;
    ~AnnounceOnExit() { Announce(compiled); }
};

void WaitFor(const std::atomic<bool>& compiled)
{
    while (!compiled.load()) compiled.wait(false);
}

bool Fail(std::atomic<bool>& failed, std::string& error, std::string text)
{
    bool expected = false;
    if (!failed.compare_exchange_strong(expected, true)) return false;
    error = std::move(text);
    return true;
}

// Precompiles one unit, announces its .pcm, then compiles its object. A command that
// prints anything fails the build; its output file is removed, so the next build tries
// again instead of taking a file that came with a warning for current.
void CompileUnit(std::string_view baseCommand, const fs::path& path, const fs::path& pcmDir, const fs::path& objDir,
                 std::atomic<bool>& compiled, std::atomic<bool>& failed, std::string& error)
{
    AnnounceOnExit announce{compiled};
    if (failed.load()) return;
    std::string pcm = (pcmDir / path.filename()).string() + ".pcm";
    std::string printed = RunCommand(std::format("{} {} --precompile -o {}", baseCommand,
                                                 ShellQuote(path.string() + ".cppm"), ShellQuote(pcm)));
    if (!printed.empty()) {
        std::error_code ignored;
        fs::remove(pcm, ignored);
        Fail(failed, error, std::move(printed));
        return;
    }
    Announce(compiled);
    std::string object = (objDir / path.filename()).string() + ".o";
    printed = RunCommand(std::format("{} -Wno-unused-command-line-argument {} -c -o {}", baseCommand,
                                     ShellQuote(pcm), ShellQuote(object)));
    if (!printed.empty()) {
        std::error_code ignored;
        fs::remove(object, ignored);
        Fail(failed, error, std::move(printed));
    }
}

} // namespace

ModulePartition::ModulePartition(std::string&& name, fs::path&& path) : name(std::move(name)), path(std::move(path)) {}

Module::Module(std::string&& name, fs::path&& path) : name(std::move(name)), path(std::move(path)) {}

bool ModulePartition::Check(const fs::path& pcmDir, fs::file_time_type newestInput)
{
    if (checkDone) return needsRecompile;
    checkDone = true;
    needsRecompile = true;
    if (!PcmIsCurrent(pcmDir, path, newestInput)) return true;
    for (ModulePartition* dependency : partitionDependencies)
        if (dependency->Check(pcmDir, newestInput)) return true;
    for (Module* dependency : moduleDependencies)
        if (dependency->Check(pcmDir, newestInput)) return true;
    std::error_code error;
    auto ownTime = fs::last_write_time(PcmOf(pcmDir, path), error);
    if (error || ExternalPcmIsNewer(externalModuleDependencies, ownTime)) return true;
    needsRecompile = false;
    Announce(compiled);
    return false;
}

bool Module::Check(const fs::path& pcmDir, fs::file_time_type newestInput)
{
    if (checkDone) return needsRecompile;
    checkDone = true;
    bool stale = !PcmIsCurrent(pcmDir, path, newestInput);
    for (const std::unique_ptr<ModulePartition>& partition : partitions)
        if (partition->Check(pcmDir, newestInput)) stale = true;
    needsRecompile = stale;
    if (!stale) Announce(compiled);
    return stale;
}

void ModulePartition::Compile(std::string_view baseCommand, const fs::path& pcmDir, const fs::path& objDir,
                              std::atomic<bool>& failed, std::string& error)
{
    AnnounceOnExit announce{compiled};
    for (ModulePartition* dependency : partitionDependencies) WaitFor(dependency->compiled);
    for (Module* dependency : moduleDependencies) WaitFor(dependency->compiled);
    CompileUnit(baseCommand, path, pcmDir, objDir, compiled, failed, error);
}

void Module::Compile(std::string_view baseCommand, const fs::path& pcmDir, const fs::path& objDir,
                     std::atomic<bool>& failed, std::string& error)
{
    AnnounceOnExit announce{compiled};
    std::vector<std::thread> threads;
    struct JoinAll {
        std::vector<std::thread>& threads;
        ~JoinAll()
        {
            for (std::thread& thread : threads) thread.join();
        }
    } join{threads};
    for (const std::unique_ptr<ModulePartition>& owned : partitions) {
        ModulePartition* partition = owned.get();
        if (!partition->needsRecompile) continue;
        auto body = [partition, baseCommand, pcmDir, objDir, &failed, &error] {
            try {
                partition->Compile(baseCommand, pcmDir, objDir, failed, error);
            } catch (const std::exception& exception) {
                Fail(failed, error, std::format("ModulePartition::Compile threw: {}", exception.what()));
            }
        };
        try {
            threads.emplace_back(std::move(body));
        } catch (const std::exception& exception) {
            Fail(failed, error, std::format("ModulePartition::Compile threw: {}", exception.what()));
            Announce(partition->compiled);
        }
    }
    for (std::thread& thread : threads) thread.join();
    threads.clear();
    CompileUnit(baseCommand, path, pcmDir, objDir, compiled, failed, error);
}

} // namespace Wendrel
