// Loading a project file: the system's own modules are precompiled into the cache, the
// project file is compiled into build/<stem>.so against them and the running library, and
// its WendrelBuildProject function is called.
module;
#include <dlfcn.h>
#include <unistd.h>
module Wendrel.Build;
import std;
import :Toolkit;
import :Toolchain;
import :Model;
import :Record;
import :Cache;
import :Graph;
import :Session;
import :Steps;
import :Planning;
import :Scanning;

namespace Wendrel {

namespace fs = std::filesystem;

namespace {

using ProjectFunction = Configuration (*)(std::span<const std::string_view>);

std::string TrimEnd(std::string text)
{
    while (!text.empty() && std::isspace(static_cast<unsigned char>(text.back()))) text.pop_back();
    return text;
}

// The module files a unit imports, as cache stems: "std", "Wendrel.Build", or
// "<owner>-<partition>" for "import :<partition>;". The scan is the one kept in the record of
// this thread's scans while the source is unchanged.
std::vector<std::string> ImportedStems(const fs::path& source, std::string_view owner)
{
    std::vector<std::string> stems;
    for (const ScannedImport& import : ScanModuleSourceFile(source).value_or(SourceScan{}).imports)
        stems.push_back(import.partition ? std::format("{}-{}", owner, import.name) : import.name);
    return stems;
}

// The system's module files for project files, in a folder of the host's module cache that
// belongs to the installation whose interface sources they are made from (two installations
// do not take turns at one folder).
fs::path SystemModuleFolder(const fs::path& moduleCache, const fs::path& home)
{
    return moduleCache / std::format("wendrel-build-{:016x}", StringHash(AbsolutePath(home)));
}

// The precompile of each of the system's module interface units, in the order in which
// each finds the ones it imports. The installation's folder comes first on the module path:
// module files of the same names that an earlier layout left beside std.pcm are never read.
std::vector<BuildStep> SystemModuleSteps(const fs::path& home, const fs::path& folder, const fs::path& stdPcm,
                                         const std::string& baseCommand, const std::string& target)
{
    std::vector<BuildStep> steps;
    for (std::string_view view : kWendrelBuildModules) {
        std::string name(view);
        fs::path source = home / (name + ".cppm");
        std::error_code error;
        if (!fs::exists(source, error))
            throw std::runtime_error(
                std::format("module source {} not found in {} (set WENDREL_BUILD_HOME)", name, home.string()));
        BuildStep& step = steps.emplace_back();
        step.task = std::format("Building {} PCM", name);
        step.name = step.task;
        step.output = AbsolutePath(folder / (name + ".pcm"));
        step.writtenAs = step.output + ".new";
        step.sources = {AbsolutePath(source)};
        step.generated = {AbsolutePath(stdPcm)};
        std::string owner = name.substr(0, name.find('-'));
        for (const std::string& stem : ImportedStems(source, owner))
            if (stem != "std") step.generated.push_back(AbsolutePath(folder / (stem + ".pcm")));
        step.command = std::format(
            "{} --target={} -march=native -mtune=native -std=c++26 -O3 -D WENDREL_BUILD_DLL_IMPORT "
            "-Wno-reserved-identifier -Wno-reserved-module-identifier -fprebuilt-module-path={} "
            "-fprebuilt-module-path={} --precompile {} -o {}",
            baseCommand, ShellWord(target), ShellQuote(folder.string()), ShellQuote(stdPcm.parent_path().string()),
            ShellQuote(source.string()), ShellQuote(step.writtenAs));
        step.lockFolder = AbsolutePath(folder);
        step.estimateMs = 1500;
        step.cacheable = true;
    }
    return steps;
}

// The project library: the project file compiled against the system's module files and
// linked against the running library. Its identity holds the project file's absolute path
// and the installation's folder; its inputs are the project file, every header it included
// and the module files it imported, so a copied or moved project compiles its own, and an
// engine change that leaves the interfaces alone compiles nothing.
BuildStep ProjectLibraryStep(const fs::path& project, const fs::path& library, const fs::path& systemModules,
                             const fs::path& stdPcm, const std::string& baseCommand, const std::string& target)
{
    BuildStep step;
    step.task = std::format("Compiling {}", project.filename().string());
    step.name = std::format("the project file {}", project.string());
    step.output = AbsolutePath(library);
    step.writtenAs = step.output + ".new";
    step.depfile = step.output + ".d";
    step.sources = {AbsolutePath(project)};
    step.generated = {AbsolutePath(stdPcm)};
    for (std::string_view name : kWendrelBuildModules)
        step.generated.push_back(AbsolutePath(systemModules / (std::string(name) + ".pcm")));
    std::string libraryDir = LibraryPath().parent_path().string();
    step.command = std::format(
        "{} --target={} -march=native -mtune=native -std=c++26 -shared -fPIC -O3 -Wno-return-type-c-linkage "
        "-fuse-ld=lld{} -D WENDREL_BUILD_DLL_IMPORT -fprebuilt-module-path={} -fprebuilt-module-path={} {} -MD -MF {} "
        "-o {} -L{} -lwendrel-build -Wl,-rpath,{}",
        baseCommand, ShellWord(target), LinkRuntimeFlags(target), ShellQuote(systemModules.string()),
        ShellQuote(stdPcm.parent_path().string()), ShellQuote(project.string()), ShellQuote(step.depfile),
        ShellQuote(step.writtenAs), ShellQuote(libraryDir), ShellQuote(libraryDir));
    step.estimateMs = 3000;
    step.cacheable = true;
    return step;
}

// Files of earlier versions that the build record has replaced.
void RemoveFormerRecords(const fs::path& buildDir, const fs::path& library)
{
    std::error_code ignored;
    fs::remove(fs::path(library.string() + ".against"), ignored);
    fs::remove(buildDir / "scan-cache", ignored);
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
    SessionScope session;
    fs::path project = fs::canonical(projectFile);
    NoteProjectFolder(project.parent_path());
    fs::path folder = project.parent_path();
    fs::path buildDir = folder / "build";
    fs::create_directories(buildDir);
    fs::path library = buildDir / (project.stem().string() + ".so");
    fs::path home = GetWendrelBuildHome();
    RemoveFormerRecords(buildDir, library);

    Configuration local;
    local.target = HostTarget();
    if (local.target.empty())
        throw std::runtime_error(
            std::format("cannot determine the host target: `{} -print-target-triple` failed", CompilerCommand()));
    local.march = "native";
    local.mtune = "native";
    std::string baseCommand = GetBaseCommand(local);

    // The project's own record keeps its library and its sources' scans.
    RecordBook& records = session->Records();
    records.AddRoot(AbsolutePath(folder), buildDir / ".build-record");
    fs::path moduleCache = StdPcmDir(local);
    fs::path systemModules = SystemModuleFolder(moduleCache, home);
    fs::create_directories(systemModules);
    records.AddRoot(AbsolutePath(moduleCache), moduleCache / ".build-record");
    records.AddRoot(AbsolutePath(systemModules), systemModules / ".build-record");
    fs::path stdPcm = moduleCache / "std.pcm";

    StdModulePlan std = PlanStdModule(local, stdPcm, std::format("Building std PCM ({}-native)", local.target));
    if (!std.error.empty()) throw std::runtime_error(std::format("Failed to build std.pcm: {}", TrimEnd(std.error)));
    std::vector<BuildStep> steps = std.steps;
    {
        // The scans of the system's interface units are kept beside their module files.
        ScanRecordScope scans(records.For(AbsolutePath(systemModules / ".build-record")));
        std::ranges::move(SystemModuleSteps(home, systemModules, stdPcm, baseCommand, local.target),
                          std::back_inserter(steps));
    }
    steps.push_back(ProjectLibraryStep(project, library, systemModules, stdPcm, baseCommand, local.target));
    RememberProjectFileCommand(project, steps.back().command);
    std::vector<StepId> ids = AddSteps(*session, steps);
    BuildOutcome outcome = session->Run(std::span(&ids.back(), 1));
    if (!outcome.succeeded) {
        if (outcome.interrupted || outcome.failures.empty()) throw std::runtime_error(outcome.interrupted ? "interrupted" : outcome.error);
        const StepFailure& failure = outcome.failures.front();
        std::string printed = TrimEnd(failure.output.empty() ? failure.text : failure.output);
        std::size_t index = static_cast<std::size_t>(std::ranges::find(ids, failure.step) - ids.begin());
        if (index < std.steps.size()) throw std::runtime_error(std::format("Failed to build std.pcm: {}", printed));
        if (index + 1 < ids.size())
            throw std::runtime_error(std::format("Failed to precompile {} (exit {}): {}",
                                                 kWendrelBuildModules[index - std.steps.size()], failure.exitCode, printed));
        throw std::runtime_error(std::format("Failed to compile project {}: {}", project.string(), printed));
    }
    // The project's discovery reuses the scans of sources that did not change since the
    // last run, so a run with nothing to do opens none of them.
    ScanRecordScope scans(records.For(AbsolutePath(buildDir / ".build-record")));
    return CallProjectFunction(LoadProjectFunction(library), args, project);
}

} // namespace Wendrel
