// Finding the compiler, the host triple and the head of every compile command.
module;
#include <cstdio>
#include <dirent.h>
#include <unistd.h>
module Wendrel.Build;
import std;
import :Toolkit;
import :Model;
import :Record;
import :Graph;
import :Session;

namespace Wendrel {

namespace fs = std::filesystem;

namespace {

std::vector<fs::path> PathDirectories()
{
    std::vector<fs::path> dirs;
    const char* path = std::getenv("PATH");
    if (path == nullptr) return dirs;
    for (auto part : std::views::split(std::string_view(path), ':'))
        if (!part.empty()) dirs.emplace_back(std::string_view(part.begin(), part.end()));
    return dirs;
}

bool IsExecutableFile(const fs::path& candidate)
{
    std::error_code error;
    return fs::is_regular_file(candidate, error) && ::access(candidate.c_str(), X_OK) == 0;
}

std::optional<fs::path> FindOnPath(std::string_view name)
{
    for (const fs::path& dir : PathDirectories())
        if (fs::path candidate = dir / name; IsExecutableFile(candidate)) return candidate;
    return std::nullopt;
}

// The file a probe command starts, when it can be found: the first word of the command,
// as a path or looked up on PATH.
std::optional<fs::path> ProbedTool(std::string_view command)
{
    std::string_view tool = command.substr(0, command.find(' '));
    if (tool.empty() || tool.find_first_of("\"'$`") != std::string_view::npos) return std::nullopt;
    if (tool.find('/') == std::string_view::npos) return FindOnPath(tool);
    if (IsExecutableFile(tool)) return fs::path(tool);
    return std::nullopt;
}

int MajorVersion(std::string_view compiler)
{
    CommandResult result = RunToolProbe(std::format("{} -dumpversion", compiler));
    int major = 0;
    if (result.exitCode != 0) return 0;
    std::from_chars(result.output.data(), result.output.data() + result.output.size(), major);
    return major;
}

// The number of a clang++-NN name, or 0 for any other name.
int VersionOfName(std::string_view name)
{
    if (!name.starts_with("clang++-")) return 0;
    std::string_view digits = name.substr(8);
    int version = 0;
    auto [last, parse] = std::from_chars(digits.data(), digits.data() + digits.size(), version);
    return parse == std::errc() && last == digits.data() + digits.size() ? version : 0;
}

// Told of each folder of PATH before it is read, and of each compiler before it is looked at.
using LookingAt = std::function<void(const fs::path& path, bool isFolder)>;

// clang++ when the first one on PATH is 19 or newer, else the newest clang++-NN (NN >= 19) on
// PATH; empty when there is neither.
std::string CompilerOnPath(const std::vector<fs::path>& dirs, const LookingAt& looking)
{
    bool plainFound = false;
    int best = 0;
    for (const fs::path& dir : dirs) {
        looking(dir, true);
        // Read with readdir: a folder such as /usr/bin holds thousands of names, and only
        // those that start with clang++ are worth a path object.
        DIR* listing = ::opendir(dir.c_str());
        if (listing == nullptr) continue;
        while (const dirent* entry = ::readdir(listing)) {
            std::string_view name = entry->d_name;
            bool plain = name == "clang++";
            int version = VersionOfName(name);
            if ((plain && plainFound) || (!plain && (version < 19 || version <= best))) continue;
            fs::path candidate = dir / name;
            looking(candidate, false);
            if (!IsExecutableFile(candidate)) continue; // a stray file or a dangling link
            if (plain) plainFound = true;
            else best = version;
        }
        ::closedir(listing);
    }
    if (plainFound && MajorVersion("clang++") >= 19) return "clang++";
    return best > 0 ? std::format("clang++-{}", best) : std::string();
}

// CompilerOnPath, kept in the probes' record so that a run with nothing new on PATH takes a
// few stats instead of reading every folder of it. The answer is recorded against PATH itself
// (its key), every folder of PATH (a name added to a folder, removed or renamed in it changes
// the folder's stamp; its listing's digest decides where the stamp could not tell) and every
// compiler it looked at (a file made executable, replaced or pointed elsewhere changes its
// stamp, which follows links). Whatever can change the answer changes one of these.
std::string RecalledCompilerOnPath()
{
    std::vector<fs::path> dirs = PathDirectories();
    auto direct = [&] { return CompilerOnPath(dirs, [](const fs::path&, bool) {}); };
    // A relative folder is another folder in another working folder.
    if (std::ranges::any_of(dirs, [](const fs::path& dir) { return dir.is_relative(); })) return direct();
    fs::path folder;
    try {
        folder = GetCacheDir() / "probes";
    } catch (const std::exception&) {
        return direct();
    }
    std::error_code error;
    fs::create_directories(folder, error);
    if (error) return direct();
    SessionScope session;
    session->Records().AddRoot(AbsolutePath(folder), folder / ".build-record");
    BuildRecord& record = session->Records().For(AbsolutePath(folder / "probe"));
    StatCache& stats = session->Stats();
    const char* path = std::getenv("PATH");
    std::string key = "compiler on PATH:" + std::string(path != nullptr ? path : "");
    std::uint64_t identity = StringHash(key);
    if (std::shared_ptr<const StoredEntry> entry = record.Lookup(key)) {
        std::optional<RecordEntry> restamped;
        std::string why;
        if (EntryIsCurrent(*entry, identity, {}, stats, &restamped, &why)) {
            if (restamped) record.Record(*restamped);
            return entry->value;
        }
        if (Explaining()) std::println(stderr, "explain: the compiler on PATH: {}", why);
    }
    RecordEntry fresh;
    fresh.identity = identity;
    fresh.outputs.push_back({key, FileStamp{}, 0, true, false});
    std::set<std::string> seen;
    std::string answer = CompilerOnPath(dirs, [&](const fs::path& looked, bool isFolder) {
        std::string path = looked.string();
        if (!seen.insert(path).second) return;
        if (isFolder) return fresh.inputs.push_back(RecordInput(path, false, stats));
        // A compiler is known by its stamp alone: its bytes are not worth reading.
        StatCache::Seen now = stats.Get(path);
        fresh.inputs.push_back({path, now.stamp, 0, false, MayChangeUnseen(now.stamp, now.takenAt)});
    });
    if (answer.empty()) return answer;
    fresh.value = answer;
    record.Record(fresh);
    return answer;
}

// WENDREL_CXX (and WENDREL_CC, WENDREL_AR, WENDREL_NVCC) are used as command text, not as
// one word: they may name a wrapper with its own arguments ("ccache clang++-22").
std::string ResolveCompiler()
{
    if (const char* chosen = std::getenv("WENDREL_CXX"); chosen != nullptr && *chosen != '\0') return chosen;
    if (std::string found = RecalledCompilerOnPath(); !found.empty()) return found;
    throw std::runtime_error(
        "no clang++ 19 or newer found: looked for WENDREL_CXX, clang++ and clang++-NN on PATH "
        "(scripts/setup.sh installs clang 22)");
}

} // namespace

// A probe's answer is a value the cache's record keeps, with the stamp of the tool it asked
// (its real file): while the tool is the same, the answer is too.
CommandResult RunToolProbe(std::string_view command)
{
    std::optional<fs::path> tool = ProbedTool(command);
    std::error_code error;
    fs::path real = tool ? fs::canonical(*tool, error) : fs::path();
    fs::path folder;
    try {
        folder = GetCacheDir() / "probes";
    } catch (const std::exception&) {
        return RunCommandChecked(command);
    }
    if (!tool || error) return RunCommandChecked(command);
    fs::create_directories(folder, error);
    SessionScope session;
    session->Records().AddRoot(AbsolutePath(folder), folder / ".build-record");
    CommandResult result;
    std::vector<std::string> inputs{real.string()};
    std::optional<std::string> answer = session->Recall(
        session->Records().For(AbsolutePath(folder / "probe")), "probe:" + std::string(command), StringHash(command), inputs,
        [&]() -> std::optional<std::string> {
            result = RunCommandChecked(command);
            if (result.exitCode != 0) return std::nullopt;
            return result.output;
        },
        true);
    if (answer) return CommandResult{.exitCode = 0, .output = *answer};
    return result;
}

const std::string& CompilerCommand()
{
    static const std::string compiler = ResolveCompiler();
    return compiler;
}

const std::string& CCompilerCommand()
{
    static const std::string compiler = [] {
        if (const char* chosen = std::getenv("WENDREL_CC"); chosen != nullptr && *chosen != '\0')
            return std::string(chosen);
        std::string cxx = CompilerCommand();
        if (auto at = cxx.rfind("clang++"); at != std::string::npos) return cxx.replace(at, 7, "clang");
        return cxx;
    }();
    return compiler;
}

const std::string& ArchiverCommand()
{
    static const std::string archiver = [] {
        if (const char* chosen = std::getenv("WENDREL_AR"); chosen != nullptr && *chosen != '\0')
            return std::string(chosen);
        const std::string& cxx = CompilerCommand();
        std::optional<fs::path> found = cxx.find('/') != std::string::npos ? std::optional<fs::path>(cxx) : FindOnPath(cxx);
        if (found) {
            std::error_code error;
            fs::path beside = fs::canonical(*found, error).parent_path() / "llvm-ar";
            if (!error && fs::exists(beside, error)) return ShellQuote(beside.string());
        }
        if (auto at = cxx.rfind("clang++-"); at != std::string::npos)
            if (FindOnPath("llvm-ar-" + cxx.substr(at + 8))) return "llvm-ar-" + cxx.substr(at + 8);
        return std::string("llvm-ar");
    }();
    return archiver;
}

std::string HostTarget()
{
    static const std::string host = [] {
        try {
            CommandResult result = RunToolProbe(std::format("{} -print-target-triple", CompilerCommand()));
            return result.exitCode == 0 ? TrimLineEnds(std::move(result.output)) : std::string();
        } catch (const std::exception&) {
            return std::string();
        }
    }();
    return host;
}

std::string LinkRuntimeFlags(std::string_view target)
{
    if (IsWindowsTarget(target) || IsWasmTarget(target)) return {};
    return " -static-libstdc++";
}

fs::path MingwPrefix()
{
    if (const char* prefix = std::getenv("WENDREL_MINGW_DIR"); prefix != nullptr && *prefix != '\0') return prefix;
    return "/usr/x86_64-w64-mingw32";
}

std::string GetBaseCommand(const Configuration& configuration)
{
    if (IsMsvcTarget(configuration.target))
        return CompilerCommand() + " -nostdinc++ -nostdlib++ -isystem ${LIBCXX_DIR}/include/c++/v1";
    if (IsMingwTarget(configuration.target))
        return std::format("{} --sysroot={} -femulated-tls", CompilerCommand(), ShellQuote(MingwPrefix().string()));
    return CompilerCommand() + " -stdlib=libc++";
}

} // namespace Wendrel
