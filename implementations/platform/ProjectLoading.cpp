// Loading a project file: the system's own modules are precompiled into the cache, the
// project file is compiled into build/<stem>.so against them and the running library, and
// its WendrelBuildProject function is called.
module;
#include <dlfcn.h>
#include <unistd.h>
module Wendrel.Build;
import std;
import :Record;
import :Scanning;
import :Toolkit;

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
// when its .pcm is missing, when its source is not strictly older than its .pcm, when its
// .pcm is not the one the last complete update recorded or was made from other content than
// its source's, or when a module file it imports is newer than its .pcm or was precompiled
// in this call: a prebuilt module is not checked against the modules it was built with, so
// an importer left alone would hand stale declarations to project files. After a complete
// update the stamps of every source and module file, and the sources' content hashes, are
// recorded beside them; while the stamps stay the same, nothing is checked again and no
// source is read.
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
        std::string recorded = ReadFileText(recordFile);
        previous = RecordedLines(recorded);
        if (std::optional<StampRecord> before = Stamps(startedAt); before && recorded == before->text) return;
        for (std::string_view name : kWendrelBuildModules) UpdateUnit(std::string(name));
        std::optional<StampRecord> after = Stamps(startedAt);
        if (!after) return;
        // A source modified in the update's own clock tick could change again unseen: such
        // a record never matches, so the next update checks every unit again, and it still
        // tells what each module file was made from.
        if (!after->settled) after->text.insert(0, "unsettled\n");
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
    // The last complete update's record, by file name: stamps, and "hash:<source>" lines
    // with the content hash of the source each module file was made from.
    std::map<std::string, std::string> previous;
    mutable std::map<std::string, std::string> hashed;

    fs::path PcmOf(std::string_view stem) const { return directory / (std::string(stem) + ".pcm"); }

    struct StampRecord {
        std::string text;
        // No source was modified in or after the clock tick in which the update began, when
        // it could have changed again, unseen, without a new stamp.
        bool settled = true;
    };

    static std::string StampText(const FileStamp& stamp)
    {
        return std::format("{} {} {}", stamp.mtime, stamp.size, stamp.inode);
    }
    // Read at most once per update, so the record keeps the content that was compiled.
    std::string ContentHash(const fs::path& source) const
    {
        auto [known, added] = hashed.try_emplace(source.filename().string());
        if (added) known->second = std::format("{:016x}", StringHash(ReadFileText(source)));
        return known->second;
    }

    static std::map<std::string, std::string> RecordedLines(std::string_view text)
    {
        std::map<std::string, std::string> lines;
        for (auto line : std::views::split(text, '\n')) {
            std::string_view each(line.begin(), line.end());
            if (std::size_t blank = each.find(' '); blank != std::string_view::npos)
                lines.emplace(each.substr(0, blank), each.substr(blank + 1));
        }
        return lines;
    }

    // A source's content hash: the recorded one while the source's stamp is the recorded
    // one, so a run with nothing changed reads no source.
    std::string SourceHash(const fs::path& source, const FileStamp& stamp) const
    {
        std::string name = source.filename().string();
        if (auto known = hashed.find(name); known != hashed.end()) return known->second;
        auto recordedStamp = previous.find(name);
        auto recordedHash = previous.find("hash:" + name);
        if (recordedStamp != previous.end() && recordedHash != previous.end() && recordedStamp->second == StampText(stamp))
            return recordedHash->second;
        return ContentHash(source);
    }

    // The stamps of the home's sources and of std.pcm and the units' module files, and the
    // sources' content hashes, as one text; nothing when one of them is missing.
    std::optional<StampRecord> Stamps(std::int64_t startedAt) const
    {
        StampRecord record;
        record.text = std::format("wendrel-build module stamps 2\n{}:{}\n", home.string().size(), home.string());
        std::string hashes;
        auto add = [&](const fs::path& file, bool source) {
            FileStamp stamp = StampOf(file);
            if (!stamp.exists) return false;
            if (source && stamp.mtime >= startedAt) record.settled = false;
            std::string name = file.filename().string();
            record.text += std::format("{} {}\n", name, StampText(stamp));
            if (source) hashes += std::format("hash:{} {}\n", name, SourceHash(file, stamp));
            return true;
        };
        if (!add(PcmOf("std"), false)) return std::nullopt;
        for (std::string_view name : kWendrelBuildModules)
            if (!add(home / (std::string(name) + ".cppm"), true) || !add(PcmOf(name), false)) return std::nullopt;
        record.text += hashes;
        return record;
    }

    // Whether the module file is the one the last complete update recorded, made from a
    // source of the content this one has. One cache serves every installation of a target,
    // and another installation's sources may be older than module files made from different
    // ones: times alone would take those module files for current.
    // A module file is put in place by a rename, so a replaced one has another inode; its
    // time alone may change without its content (a copy, an archive).
    bool MadeFromThisSource(const fs::path& pcm, const fs::path& source) const
    {
        auto recordedPcm = previous.find(pcm.filename().string());
        auto recordedHash = previous.find("hash:" + source.filename().string());
        if (recordedPcm == previous.end() || recordedHash == previous.end()) return false;
        FileStamp stamp = StampOf(pcm);
        std::string_view recorded = recordedPcm->second;
        return recorded.substr(recorded.find(' ') + 1) == std::format("{} {}", stamp.size, stamp.inode) &&
               recordedHash->second == ContentHash(source);
    }

    bool IsCurrent(const std::string& name, const fs::path& source) const
    {
        std::optional<fs::file_time_type> pcmTime = WriteTime(PcmOf(name));
        if (!pcmTime || !(fs::last_write_time(source) < *pcmTime)) return false;
        if (!MadeFromThisSource(PcmOf(name), source)) return false;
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

// The running library a project library was compiled against, recorded beside it. Loaded
// by another installation (another library, whatever its time), the project library is
// compiled again: its code was made against the other installation's declarations.
fs::path CompiledAgainstFile(const fs::path& library) { return fs::path(library.string() + ".against"); }

std::string LibraryIdentity(const fs::path& systemLibrary)
{
    FileStamp stamp = StampOf(systemLibrary);
    return std::format("{}\n{} {} {}\n", systemLibrary.string(), stamp.mtime, stamp.size, stamp.inode);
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

    std::string against = LibraryIdentity(systemLibrary);
    if (!IsProjectLibraryCurrent(library, project, systemLibrary) || ReadFileText(CompiledAgainstFile(library)) != against) {
        RemoveQuietly(CompiledAgainstFile(library));
        CompileProject(baseCommand, local.target, moduleCache, project, library, systemLibrary);
        try {
            WriteFileAtomically(CompiledAgainstFile(library), against);
        } catch (const std::exception&) {
            // Without it the next load compiles the project file again.
        }
    }
    // The project's discovery reuses the scans of sources that did not change since the
    // last run, so a run with nothing to do opens none of them.
    ScanCacheScope scans(buildDir / "scan-cache");
    Configuration configuration = LoadProjectFunction(library)(args);
    scans.Save();
    return configuration;
}

} // namespace Wendrel
