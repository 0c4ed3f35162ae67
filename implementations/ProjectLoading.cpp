// Loading a project file: the system's own modules are precompiled into the cache, the
// project file is compiled into build/<stem>.so against them and the running library, and
// its WendrelBuildProject function is called.
module;
#include <dlfcn.h>
#include <unistd.h>
module Wendrel.Build:ProjectLoading_impl;
import std;
import :Platform;
import :Clang;
import :Progress;

namespace Wendrel {

namespace fs = std::filesystem;

namespace {

using ProjectFunction = Configuration (*)(std::span<const std::string_view>);

std::optional<fs::file_time_type> WriteTime(const fs::path& path)
{
    std::error_code error;
    fs::file_time_type time = fs::last_write_time(path, error);
    if (error) return std::nullopt;
    return time;
}

std::string TrimEnd(std::string text)
{
    while (!text.empty() && std::isspace(static_cast<unsigned char>(text.back()))) text.pop_back();
    return text;
}

// The module files a unit imports, as cache stems: "std", "Wendrel.Build", or
// "<owner>-<partition>" for "import :<partition>;".
std::vector<std::string> ImportedStems(const fs::path& source, std::string_view owner)
{
    std::vector<std::string> stems;
    for (const ScannedImport& import : ScanModuleSource(ReadFileText(source)).imports)
        stems.push_back(import.partition ? std::format("{}-{}", owner, import.name) : import.name);
    return stems;
}

// A temporary name beside a file, unique to this process and call.
fs::path TemporaryFor(const fs::path& file)
{
    static std::atomic<unsigned> counter = 0;
    return fs::path(std::format("{}.tmp.{}.{}", file.string(), ::getpid(), counter++));
}

void RemoveQuietly(const fs::path& path)
{
    std::error_code ignored;
    fs::remove(path, ignored);
}

void MoveIntoPlace(const fs::path& temporary, const fs::path& destination, std::string_view what)
{
    std::error_code error;
    fs::rename(temporary, destination, error);
    if (!error) return;
    RemoveQuietly(temporary);
    throw std::runtime_error(std::format("cannot move the new {} into place at {}: {}", what,
                                         destination.string(), error.message()));
}

// Brings the system's module files in the cache up to date. A unit is precompiled again
// when its .pcm is missing, when its source is not strictly older than its .pcm, or when
// a module file it imports is newer than its .pcm or was precompiled in this call: a
// prebuilt module is not checked against the modules it was built with, so an importer
// left alone would hand stale declarations to project files. After a complete update the
// stamps of every source and module file are recorded beside them; while they all stay
// the same, nothing is checked again and no source is read.
class ModuleCache {
public:
    ModuleCache(fs::path home, fs::path directory, std::string baseCommand, std::string target)
        : home(std::move(home)), directory(std::move(directory)), baseCommand(std::move(baseCommand)),
          target(std::move(target)) {}

    // A run that finds every stamp as the last complete update left it reads no source.
    void Update()
    {
        CacheLock lock(directory);
        fs::path recordFile = directory / "Wendrel.Build.stamps";
        std::int64_t startedAt = FileClockNow();
        if (std::optional<StampRecord> before = Stamps(startedAt); before && ReadFileText(recordFile) == before->text)
            return;
        for (std::string_view name : kWendrelBuildModules) UpdateUnit(std::string(name));
        std::optional<StampRecord> after = Stamps(startedAt);
        if (!after || !after->settled) return;
        try {
            WriteFileAtomically(recordFile, after->text);
        } catch (const std::exception&) {
            // Without the record the next run only checks every unit again.
        }
    }

private:
    fs::path home;
    fs::path directory;
    std::string baseCommand;
    std::string target;
    std::set<std::string> precompiled;

    fs::path PcmOf(std::string_view stem) const { return directory / (std::string(stem) + ".pcm"); }

    struct StampRecord {
        std::string text;
        // No source was modified in or after the clock tick in which the update began, when
        // it could have changed again, unseen, without a new stamp.
        bool settled = true;
    };

    // The stamps of the home's sources and of std.pcm and the units' module files, as one
    // text; nothing when one of them is missing.
    std::optional<StampRecord> Stamps(std::int64_t startedAt) const
    {
        StampRecord record;
        record.text = std::format("wendrel-build module stamps 1\n{}:{}\n", home.string().size(), home.string());
        auto add = [&](const fs::path& file, bool source) {
            FileStamp stamp = StampOf(file);
            if (!stamp.exists) return false;
            if (source && stamp.mtime >= startedAt) record.settled = false;
            record.text += std::format("{} {} {} {}\n", file.filename().string(), stamp.mtime, stamp.size, stamp.inode);
            return true;
        };
        if (!add(PcmOf("std"), false)) return std::nullopt;
        for (std::string_view name : kWendrelBuildModules)
            if (!add(home / (std::string(name) + ".cppm"), true) || !add(PcmOf(name), false)) return std::nullopt;
        return record;
    }

    bool IsCurrent(const std::string& name, const fs::path& source) const
    {
        std::optional<fs::file_time_type> pcmTime = WriteTime(PcmOf(name));
        if (!pcmTime || !(fs::last_write_time(source) < *pcmTime)) return false;
        std::string owner = name.substr(0, name.find('-'));
        for (const std::string& stem : ImportedStems(source, owner)) {
            if (precompiled.contains(stem)) return false;
            std::optional<fs::file_time_type> importTime = WriteTime(PcmOf(stem));
            if (importTime && *importTime > *pcmTime) return false;
        }
        return true;
    }

    void UpdateUnit(const std::string& name)
    {
        fs::path source = home / (name + ".cppm");
        std::error_code error;
        if (!fs::exists(source, error))
            throw std::runtime_error(
                std::format("module source {} not found in {} (set WENDREL_BUILD_HOME)", name, home.string()));
        if (IsCurrent(name, source)) return;
        Precompile(name, source);
        precompiled.insert(name);
    }

    // Writes the module file under a temporary name and renames it into place, so an
    // interrupted precompile never leaves a partial file that looks current.
    void Precompile(const std::string& name, const fs::path& source) const
    {
        fs::path pcm = PcmOf(name);
        fs::path temporary = TemporaryFor(pcm);
        std::string command = std::format(
            "{} --target={} -march=native -mtune=native -std=c++26 -O3 -D WENDREL_BUILD_DLL_IMPORT "
            "-Wno-reserved-identifier -Wno-reserved-module-identifier -fprebuilt-module-path={} --precompile {} -o {}",
            baseCommand, ShellWord(target), ShellQuote(directory.string()), ShellQuote(source.string()),
            ShellQuote(temporary.string()));
        Progress::EchoCommand(command);
        CommandResult result = RunCommandChecked(command);
        if (result.exitCode != 0) {
            RemoveQuietly(temporary);
            throw std::runtime_error(
                std::format("Failed to precompile {} (exit {}): {}", name, result.exitCode, TrimEnd(result.output)));
        }
        MoveIntoPlace(temporary, pcm, "module file");
    }
};

// The project library is current when it is not older than the project file and not
// older than the running library, so a new installation recompiles it.
bool IsProjectLibraryCurrent(const fs::path& library, const fs::path& project, const fs::path& systemLibrary)
{
    std::optional<fs::file_time_type> libraryTime = WriteTime(library);
    if (!libraryTime) return false;
    if (*libraryTime < fs::last_write_time(project)) return false;
    std::optional<fs::file_time_type> systemTime = WriteTime(systemLibrary);
    return !systemTime || !(*libraryTime < *systemTime);
}

void CompileProject(const std::string& baseCommand, const std::string& target, const fs::path& moduleCache,
                    const fs::path& project, const fs::path& library, const fs::path& systemLibrary)
{
    fs::path temporary = TemporaryFor(library);
    std::string libraryDir = systemLibrary.parent_path().string();
    std::string command = std::format(
        "{} --target={} -march=native -mtune=native -std=c++26 -shared -fPIC -O3 -Wno-return-type-c-linkage "
        "-fuse-ld=lld{} -D WENDREL_BUILD_DLL_IMPORT -fprebuilt-module-path={} {} -o {} -L{} -lwendrel-build "
        "-Wl,-rpath,{}",
        baseCommand, ShellWord(target), LinkRuntimeFlags(target), ShellQuote(moduleCache.string()), ShellQuote(project.string()),
        ShellQuote(temporary.string()), ShellQuote(libraryDir), ShellQuote(libraryDir));
    std::string output = RunCommand(command);
    if (!output.empty()) {
        RemoveQuietly(temporary);
        throw std::runtime_error(std::format("Failed to compile project {}: {}", project.string(), TrimEnd(output)));
    }
    MoveIntoPlace(temporary, library, "project library");
}

std::string LastLoaderError()
{
    const char* text = ::dlerror();
    return text != nullptr ? std::string(text) : std::string("unknown error");
}

ProjectFunction LoadProjectFunction(const fs::path& library)
{
    void* handle = ::dlopen(library.c_str(), RTLD_NOW);
    if (handle == nullptr)
        throw std::runtime_error(std::format("Failed to load project {}: {}", library.string(), LastLoaderError()));
    ::dlerror();
    void* symbol = ::dlsym(handle, "WendrelBuildProject");
    if (symbol == nullptr)
        throw std::runtime_error(
            std::format("WendrelBuildProject not found in {}: error {}", library.string(), LastLoaderError()));
    return reinterpret_cast<ProjectFunction>(symbol);
}

} // namespace

Configuration LoadProject(const fs::path& projectFile, std::span<const std::string_view> args)
{
    fs::path project = fs::canonical(projectFile);
    fs::path buildDir = project.parent_path() / "build";
    fs::create_directories(buildDir);
    fs::path library = buildDir / (project.stem().string() + ".so");
    fs::path systemLibrary = LibraryPath();
    fs::path home = GetWendrelBuildHome();

    Configuration local;
    local.target = HostTarget();
    if (local.target.empty())
        throw std::runtime_error(
            std::format("cannot determine the host target: `{} -print-target-triple` failed", CompilerCommand()));
    local.march = "native";
    local.mtune = "native";
    std::string baseCommand = GetBaseCommand(local);

    fs::path moduleCache = GetCacheDir() / std::format("{}-native", local.target);
    fs::create_directories(moduleCache);
    if (std::string problem = BuildStdPcm(local, moduleCache / "std.pcm"); !problem.empty())
        throw std::runtime_error(std::format("Failed to build std.pcm: {}", TrimEnd(problem)));

    ModuleCache(home, moduleCache, baseCommand, local.target).Update();

    if (!IsProjectLibraryCurrent(library, project, systemLibrary))
        CompileProject(baseCommand, local.target, moduleCache, project, library, systemLibrary);
    // The project's discovery reuses the scans of sources that did not change since the
    // last run, so a run with nothing to do opens none of them.
    ScanCacheScope scans(buildDir / "scan-cache");
    Configuration configuration = LoadProjectFunction(library)(args);
    scans.Save();
    return configuration;
}

} // namespace Wendrel
