// Implementation units: whether a unit's object is out of date, and its compile, which
// waits only for the .pcm files of the interface units it depends on.
module Wendrel.Build:ImplementationUnits_impl;
import std;
import :Interface;
import :Implementation;
import :Platform;

namespace Wendrel {

namespace fs = std::filesystem;

namespace {

std::string ObjectOf(const fs::path& objDir, const fs::path& path)
{
    return (objDir / path.filename()).string() + "_impl.o";
}

void WaitFor(const std::atomic<bool>& compiled)
{
    while (!compiled.load()) compiled.wait(false);
}

} // namespace

Implementation::Implementation(fs::path&& path) : path(std::move(path)) {}

bool Implementation::Check(const fs::path& objDir, const fs::path& pcmDir, fs::file_time_type newestInput) const
{
    std::error_code error;
    auto objectTime = fs::last_write_time(ObjectOf(objDir, path), error);
    if (error) return true;
    auto sourceTime = fs::last_write_time(path.string() + ".cpp", error);
    // A missing source counts as changed: the compiler then says what is wrong.
    if (error || !(objectTime > newestInput && objectTime > sourceTime)) return true;
    for (ModulePartition* dependency : partitionDependencies)
        if (dependency->Check(pcmDir, newestInput)) return true;
    for (Module* dependency : moduleDependencies)
        if (dependency->Check(pcmDir, newestInput)) return true;
    for (const auto& [module, pcm] : externalModuleDependencies) {
        auto pcmTime = fs::last_write_time(pcm, error);
        if (!error && pcmTime >= objectTime) return true;
    }
    return false;
}

void Implementation::Compile(std::string_view baseCommand, const fs::path& objDir, std::atomic<bool>& failed,
                             std::string& error) const
{
    for (ModulePartition* dependency : partitionDependencies) WaitFor(dependency->compiled);
    for (Module* dependency : moduleDependencies) WaitFor(dependency->compiled);
    if (failed.load()) return;
    std::string object = ObjectOf(objDir, path);
    std::string printed =
        RunCommand(std::format("{} {} -c -o {}", baseCommand, ShellQuote(path.string() + ".cpp"), ShellQuote(object)));
    if (printed.empty()) return;
    // An object that came with a warning is not kept, so the next build does not take it
    // for current.
    std::error_code ignored;
    fs::remove(object, ignored);
    bool expected = false;
    if (failed.compare_exchange_strong(expected, true)) error = std::move(printed);
}

} // namespace Wendrel
