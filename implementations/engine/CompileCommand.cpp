// The compile command shared by every C++ unit of a configuration, segment by segment,
// and the commands of its C and CUDA sources.
module;
#include <unistd.h>
module Wendrel.Build;
import std;
import :Model;
import :Record;
import :Planning;
import :Toolchain;
import :Toolkit;

namespace Wendrel {

namespace fs = std::filesystem;

namespace {

// Targets whose shared objects are ELF files, whose code must then be position independent.
bool IsElf(std::string_view target)
{
    return !IsWindowsTarget(target) && !IsWasmTarget(target) && target.find("apple") == std::string_view::npos &&
           target.find("darwin") == std::string_view::npos;
}

bool NeedsPositionIndependentCode(const Configuration& configuration)
{
    return configuration.type != ConfigurationType::Executable && IsElf(configuration.target);
}

std::string TargetIdentifier(std::string target)
{
    std::ranges::replace(target, '-', '_');
    return target;
}

std::string MarchSegment(const Configuration& configuration)
{
    if (IsWasmTarget(configuration.target)) return {};
    return TuningFlags(configuration);
}

std::string TypeSegment(const Configuration& configuration)
{
    std::string segment;
    switch (configuration.type) {
    case ConfigurationType::SharedLibrary: segment = " -D WENDREL_BUILD_CONFIGURATION_TYPE_SHARED_LIBRARY"; break;
    case ConfigurationType::Executable:
        segment = " -D WENDREL_BUILD_CONFIGURATION_TYPE_EXECUTABLE";
        if (IsWindowsTarget(configuration.target)) segment += " -D WENDREL_BUILD_DLL_IMPORT";
        break;
    default: segment = " -D WENDREL_BUILD_CONFIGURATION_TYPE_LIBRARY"; break;
    }
    if (NeedsPositionIndependentCode(configuration)) segment += " -fPIC";
    return segment;
}

// Every folder named "include" below dir, at any depth, in name order, with the folders the
// walk read and their modification times. The walk does not follow folder links and skips
// hidden folders and the configuration's own output folders (build/ and bin/ at the top). A
// missing root is an error; a folder that vanishes or cannot be read while the tree is walked
// (another build writing beside it) is skipped.
struct IncludeWalk {
    std::vector<std::pair<std::string, FileStamp>> read;
    std::vector<fs::path> found;
    std::int64_t startedAt = 0;
};

void WalkIncludeFolders(const fs::path& dir, bool isRoot, IncludeWalk& walk)
{
    walk.read.emplace_back(dir.string(), StampOf(dir));
    std::error_code error;
    fs::directory_iterator it(dir, error);
    if (error) {
        if (isRoot) throw fs::filesystem_error("cannot walk dependency folder", dir, error);
        return;
    }
    std::vector<fs::path> folders;
    for (fs::directory_iterator end; !error && it != end; it.increment(error)) {
        std::error_code kind;
        std::string name = it->path().filename().string();
        if (name.starts_with('.') || (isRoot && (name == "build" || name == "bin"))) continue;
        if (it->is_directory(kind)) folders.push_back(it->path());
    }
    std::ranges::sort(folders);
    for (const fs::path& folder : folders) {
        if (folder.filename() == "include") walk.found.push_back(folder);
        std::error_code kind;
        if (!fs::is_symlink(folder, kind)) WalkIncludeFolders(folder, false, walk);
    }
}

// The walk of a dependency's tree is made once and reused while no folder it read has
// changed (a folder's time changes when entries are added, removed or renamed in it). A
// folder changed in the tick the walk started may change again unseen, so such a walk is
// not kept.
std::vector<fs::path> IncludeFolders(const fs::path& root)
{
    static std::mutex mutex;
    static std::unordered_map<std::string, IncludeWalk> walks;
    std::string key = fs::absolute(root).lexically_normal().string();
    {
        std::lock_guard lock(mutex);
        if (auto it = walks.find(key); it != walks.end()) {
            bool unchanged = std::ranges::all_of(it->second.read, [](const auto& folder) {
                return StampOf(folder.first) == folder.second;
            });
            if (unchanged) return it->second.found;
            walks.erase(it);
        }
    }
    IncludeWalk walk;
    walk.startedAt = FileClockNow();
    WalkIncludeFolders(root, true, walk);
    bool settled = std::ranges::all_of(walk.read, [&](const auto& folder) {
        return folder.second.exists && folder.second.mtime < walk.startedAt;
    });
    std::lock_guard lock(mutex);
    if (settled) walks.insert_or_assign(key, walk);
    return walk.found;
}

// The include folders a dependency gives its consumers before its own folder: the ones it
// lists; when it lists none, a library's every "include" folder below it (an executable has
// no headers for others).
std::vector<fs::path> DeclaredIncludeFolders(const Configuration& dependency, const fs::path& folder)
{
    if (dependency.includeDirs.empty())
        return dependency.type == ConfigurationType::Executable ? std::vector<fs::path>{} : IncludeFolders(folder);
    std::vector<fs::path> listed;
    for (const fs::path& entry : dependency.includeDirs) listed.push_back(entry.is_absolute() ? entry : folder / entry);
    return listed;
}

// Module folders of every configuration reached through dependencies go straight into
// the command; their include folders are collected and come last, after everything the
// configuration asks for itself, so its own choice of a header wins. They are system
// folders, as other build tools pass third-party headers: warnings in them do not fail the
// consumer's build. An empty path is the current folder.
void AddDependencyModuleFlags(const Configuration& configuration, CompileCommandParts& parts)
{
    for (const Configuration* dependency : ReachableDependencies(configuration)) {
        fs::path folder = dependency->path.empty() ? fs::path(".") : dependency->path;
        for (const fs::path& include : DeclaredIncludeFolders(*dependency, folder))
            parts.dependencyIncludeFlags += " -isystem " + ShellQuote(include.string());
        parts.dependencyIncludeFlags += " -isystem " + ShellQuote(folder.string());
        parts.command += " -fprebuilt-module-path=" + ShellQuote(dependency->PcmDir().string());
    }
}

// What in text a -D option cannot carry: the compiler ends a definition at a line break
// (clang warns and drops the rest) and a NUL byte ends the argument itself. Empty when
// there is nothing of the kind.
std::string_view Uncarried(std::string_view text)
{
    if (text.find_first_of("\n\r") != std::string_view::npos) return "a line break";
    if (text.contains('\0')) return "a NUL byte";
    return {};
}

// Such a define would build a different program than the one described, so it is refused.
void CheckDefinable(const Define& define)
{
    if (std::string_view found = Uncarried(define.name); !found.empty())
        throw std::runtime_error(std::format(
            "define {:?} cannot be passed to the compiler: its name contains {}, which a -D option cannot carry",
            define.name, found));
    if (std::string_view found = Uncarried(define.value); !found.empty())
        throw std::runtime_error(std::format(
            "define {} cannot be passed to the compiler: its value contains {}, which a -D option cannot carry",
            define.name, found));
}

// Each define is one word of the command line, so its name and value reach the compiler
// byte for byte, whatever they contain.
std::string DefineFlags(const Configuration& configuration)
{
    std::string flags;
    for (const Define& define : configuration.defines) {
        CheckDefinable(define);
        flags += " -D " + ShellWord(define.value.empty() ? define.name : define.name + "=" + define.value);
    }
    return flags;
}

std::string CFlags(const Configuration& configuration)
{
    std::string flags = MarchSegment(configuration);
    if (std::string sysroot = ToolchainSysroot(configuration); !sysroot.empty()) flags += " --sysroot=" + ShellQuote(sysroot);
    if (IsWasmTarget(configuration.target)) flags += " -D_WASI_EMULATED_SIGNAL";
    if (NeedsPositionIndependentCode(configuration)) flags += " -fPIC";
    return flags;
}

void Visit(const Configuration& configuration, std::unordered_set<const Configuration*>& seen,
           std::vector<const Configuration*>& order)
{
    for (const Configuration* dependency : configuration.dependencies) {
        if (!seen.insert(dependency).second) continue;
        order.push_back(dependency);
        Visit(*dependency, seen, order);
    }
}

} // namespace

const std::string& NvccCommand()
{
    static const std::string nvcc = [] {
        if (const char* chosen = std::getenv("WENDREL_NVCC"); chosen != nullptr && *chosen != '\0')
            return std::string(chosen);
        if (const char* path = std::getenv("PATH")) {
            for (auto part : std::views::split(std::string_view(path), ':')) {
                fs::path candidate = fs::path(std::string_view(part.begin(), part.end())) / "nvcc";
                if (::access(candidate.c_str(), X_OK) == 0) return std::string("nvcc");
            }
        }
        if (::access("/usr/local/cuda/bin/nvcc", X_OK) == 0) return std::string("/usr/local/cuda/bin/nvcc");
        return std::string("nvcc");
    }();
    return nvcc;
}

std::vector<const Configuration*> ReachableDependencies(const Configuration& configuration)
{
    std::unordered_set<const Configuration*> seen{&configuration};
    std::vector<const Configuration*> order;
    Visit(configuration, seen, order);
    return order;
}

fs::path StdPcmDir(const Configuration& configuration)
{
    // Another language standard needs a std module made with it.
    std::string standard = configuration.standard == "c++26" ? "" : "-" + configuration.standard;
    // So does another sysroot: its libraries decide the target's features (outline atomics
    // on aarch64 come with the libgcc the compiler finds there).
    std::string sysroot = configuration.sysroot.empty() ? "" : std::format("-{:08x}", StringHash(configuration.sysroot) & 0xffffffffu);
    // And another compiler (WENDREL_CXX: a wrapper, another clang): one std module per
    // toolchain, so that two of them never take turns at one file.
    const char* chosen = std::getenv("WENDREL_CXX");
    std::string toolchain = chosen == nullptr || *chosen == '\0' ? "" : std::format("-{:08x}", StringHash(CompilerCommand()) & 0xffffffffu);
    bool replaced = false;
    std::string folder = PlainFileNamePart(configuration.target, replaced) + "-" +
                         PlainFileNamePart(configuration.march, replaced) + PlainFileNamePart(standard, replaced);
    // Values that had to be changed keep their own folder, so "a/b" and "a_b" do not share one.
    if (replaced)
        folder += std::format("-{:08x}", StringHash(std::format("{}\n{}\n{}", configuration.target, configuration.march, standard)));
    return GetCacheDir() / (folder + sysroot + toolchain);
}

CompileCommandParts AssembleCompileCommand(const Configuration& configuration, const fs::path& stdPcmDir)
{
    CompileCommandParts parts;
    std::string identifier = TargetIdentifier(configuration.target);
    // The identifier goes between the escaped quotes as a word of its own: the shell joins
    // the pieces into one argument, and a plain identifier gives the usual text.
    parts.command = std::format(
        R"({} --target={}{} -std={} -D WENDREL_BUILD_CONFIGURATION_TARGET=\"{}\" -D WENDREL_BUILD_CONFIGURATION_TARGET_{} -fprebuilt-module-path={} -fprebuilt-module-path={})",
        GetBaseCommand(configuration), ShellWord(CompilerTarget(configuration.target)), MarchSegment(configuration),
        ShellWord(configuration.standard), ShellWord(identifier), ShellWord(identifier),
        ShellQuote(stdPcmDir.string()), ShellQuote(configuration.PcmDir().string()));
    if (std::string sysroot = ToolchainSysroot(configuration); !sysroot.empty())
        parts.command += " --sysroot=" + ShellQuote(sysroot);
    if (IsWasmTarget(configuration.target)) parts.command += kWasmCompileFlags;
    if (IsMingwTarget(configuration.target)) parts.command += " -femulated-tls -Wno-unused-command-line-argument";
    // Importing an internal partition into an interface is valid C++; clang warns that its
    // names may not reach the interface's importers, but every importer is given every module
    // file it needs, so the warning would only fail builds of valid code.
    parts.command += " -Wno-import-implementation-partition-unit-in-interface-unit";
    parts.command += TypeSegment(configuration);
    AddDependencyModuleFlags(configuration, parts);
    parts.defineFlags = DefineFlags(configuration);
    parts.command += parts.defineFlags;
    // A compileFlags entry is written as it is: it may hold several options, and quoting
    // inside it is the project's own (ShellQuote).
    for (const std::string& flag : configuration.compileFlags) parts.extraCompileFlags += " " + flag;
    parts.command += parts.extraCompileFlags;
    parts.command += configuration.debug ? " -g -D WENDREL_BUILD_CONFIGURATION_DEBUG" : " -O3";
    parts.command += parts.dependencyIncludeFlags;
    parts.cFlags = CFlags(configuration);
    return parts;
}

void AddCompileFlag(CompileCommandParts& parts, std::string_view flag)
{
    parts.command.insert(parts.command.size() - parts.dependencyIncludeFlags.size(), " " + std::string(flag));
    parts.extraCompileFlags += " " + std::string(flag);
}

namespace {

// Where the build puts a C or CUDA source's object when the caller does not say.
fs::path DefaultObject(const Configuration& configuration, const fs::path& source)
{
    UnitFileNames names = NameUnitFiles(configuration);
    for (const auto* list : {&configuration.cFiles, &configuration.cudaFiles})
        for (const fs::path& entry : *list)
            if (entry == source) return names.Object(&entry);
    return configuration.BuildDir() / (source.filename().string() + "_source.o");
}

} // namespace

std::string CSourceCommand(const Configuration& configuration, const CompileCommandParts& parts, const fs::path& source,
                           std::optional<fs::path> object)
{
    std::string output = object.value_or(DefaultObject(configuration, source)).string();
    return std::format("{} {} --target={}{} -O3 -c{}{}{} -MD -MF {} -o {}", CCompilerCommand(),
                       ShellQuote(AbsolutePath(ForeignSourceFile(configuration, source, ".c"))),
                       ShellWord(CompilerTarget(configuration.target)), parts.cFlags, parts.defineFlags,
                       parts.extraCompileFlags, parts.dependencyIncludeFlags, ShellQuote(output + ".d"),
                       ShellQuote(output));
}

std::string CudaSourceCommand(const Configuration& configuration, const fs::path& source, std::optional<fs::path> object)
{
    std::string output = object.value_or(DefaultObject(configuration, source)).string();
    return std::format("{} {} -c -o {} -O3 -arch=sm_89{} -MD -MF {}", NvccCommand(), ShellQuote(AbsolutePath(ForeignSourceFile(configuration, source, ".cu"))),
                       ShellQuote(output), NeedsPositionIndependentCode(configuration) ? " -Xcompiler -fPIC" : "",
                       ShellQuote(output + ".d"));
}

} // namespace Wendrel
