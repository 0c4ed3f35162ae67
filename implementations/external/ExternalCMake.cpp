// External libraries: a git checkout in the cache, configured with CMake when its options
// changed, built every time, and the flags that let a configuration use what it built.
module Wendrel.Build;
import std;
import :Toolkit;
import :ExternalCode;
import :Model;
import :Record;
import :Graph;
import :Session;
import :Steps;

namespace Wendrel {

namespace fs = std::filesystem;

namespace {

bool NinjaInstalled()
{
    static const bool installed = RunCommandChecked("command -v ninja > /dev/null 2>&1").exitCode == 0;
    return installed;
}

bool IsElfTarget(std::string_view target) { return !IsWindowsTarget(target) && !IsWasmTarget(target); }

// A compiler setting may name a wrapper with its own arguments ("ccache clang++-22"): CMake
// gets the last word as the compiler and the words before it as its launcher.
std::string CompilerFlags(std::string_view language, std::string_view command)
{
    std::vector<std::string> words;
    for (auto word : std::views::split(command, ' '))
        if (!word.empty()) words.emplace_back(std::string_view(word.begin(), word.end()));
    if (words.empty()) return {};
    std::string flags = std::format(" -DCMAKE_{}_COMPILER={}", language, ShellWord(words.back()));
    words.pop_back();
    if (!words.empty()) {
        std::string launcher;
        for (const std::string& word : words) launcher += (launcher.empty() ? "" : ";") + word;
        flags += " " + ShellWord(std::format("-DCMAKE_{}_COMPILER_LAUNCHER={}", language, launcher));
    }
    return flags;
}

std::string CMakeFlagText(std::string_view target, const fs::path& buildFolder)
{
    std::string flags = " -DCMAKE_BUILD_TYPE=Release";
    flags += CompilerFlags("C", CCompilerCommand());
    flags += CompilerFlags("CXX", CompilerCommand());
    if (IsMingwTarget(target))
        flags += std::format(" -DCMAKE_SYSTEM_NAME=Windows -DCMAKE_C_COMPILER_TARGET={0} -DCMAKE_CXX_COMPILER_TARGET={0}",
                             ShellWord(target));
    if (NinjaInstalled()) flags += " -G Ninja";
    // The program links libc++ statically; a static, position-independent library compiled
    // against the same libc++ links into executables and shared libraries alike. Options of
    // the dependency come later and may say otherwise.
    if (IsElfTarget(target)) {
        flags += " -DCMAKE_CXX_FLAGS=-stdlib=libc++";
        for (std::string_view kind : {"EXE", "SHARED", "MODULE"})
            flags += " " + ShellWord(std::format("-DCMAKE_{}_LINKER_FLAGS=-stdlib=libc++{}", kind, LinkRuntimeFlags(target)));
        flags += " -DBUILD_SHARED_LIBS=OFF -DCMAKE_POSITION_INDEPENDENT_CODE=ON";
    }
    std::string folder = ShellQuote(fs::absolute(buildFolder).string());
    flags += " -DCMAKE_ARCHIVE_OUTPUT_DIRECTORY=" + folder;
    flags += " -DCMAKE_LIBRARY_OUTPUT_DIRECTORY=" + folder;
    return flags;
}

// "-L<dir>" and, where the target's loader reads run paths, "-Wl,-rpath,<dir>".
void AddLibraryDir(ExternalBuildResult& result, const fs::path& dir, std::string_view target)
{
    std::string path = fs::absolute(dir).lexically_normal().string();
    result.linkFlags.push_back(ShellWord("-L" + path));
    if (!IsWindowsTarget(target)) result.linkFlags.push_back(ShellWord("-Wl,-rpath," + path));
}

} // namespace

std::vector<fs::path> BuiltLibraries(const fs::path& buildFolder)
{
    std::vector<fs::path> libraries;
    std::error_code error;
    for (fs::directory_iterator it(buildFolder, error), end; !error && it != end; it.increment(error)) {
        std::string extension = it->path().extension().string();
        if (extension != ".a" && extension != ".so") continue;
        std::error_code ignored;
        if (!fs::is_regular_file(it->path(), ignored)) continue;
        libraries.push_back(fs::absolute(it->path()).lexically_normal());
    }
    std::ranges::sort(libraries);
    return libraries;
}

// Builds of one checkout wait for each other, in this process and in others: two
// configurations of a project may well use the same library.
fs::path CheckoutLockFolder(const fs::path& checkout)
{
    fs::path folder = checkout.parent_path() / ".locks" / checkout.filename();
    fs::create_directories(folder);
    return folder;
}

ExternalBuildResult ExternalFlags(const ExternalDependency& dependency, std::string_view target)
{
    ExternalBuildResult result;
    fs::path checkout = ExternalCheckoutFolder(dependency, target);
    fs::path buildFolder = checkout / "build";
    for (const fs::path& include : dependency.includeDirs) {
        fs::path dir = include.empty() ? checkout : checkout / include;
        // A system folder, so that warnings in the library's headers do not fail the build.
        result.compileFlags.push_back("-isystem " + ShellWord(fs::absolute(dir).lexically_normal().string()));
    }
    if (dependency.buildSystem == ExternalBuildSystem::CMake) {
        AddLibraryDir(result, buildFolder, target);
        for (const fs::path& dir : dependency.libDirs) AddLibraryDir(result, dir.is_absolute() ? dir : buildFolder / dir, target);
        for (const std::string& library : dependency.libs) result.linkFlags.push_back(ShellWord("-l" + library));
    }
    return result;
}

std::string JoinOptions(std::span<const std::string> options)
{
    std::string joined;
    for (const std::string& option : options) {
        if (!joined.empty()) joined += ' ';
        joined += ShellQuote(option);
    }
    return joined;
}

fs::path ExternalCheckoutFolder(const ExternalDependency& dependency, std::string_view target)
{
    std::string name = dependency.name.empty() ? DeriveName(dependency.source) : dependency.name;
    if (name.empty()) return {};
    const GitSource& source = dependency.source;
    std::string joined = JoinOptions(dependency.options);
    // The pin is left out of the folder's name, so that moving it keeps the include and
    // library paths into the folder, and with them the commands of the consumer's units.
    std::string shared = std::format("{}|{}||{}|{}", source.url, source.branch, joined, target);
    std::string pinned = std::format("{}|{}|{}|{}|{}", source.url, source.branch, source.commit, joined, target);
    return ClaimCheckoutFolder(GetCacheDir() / "external", name, shared, pinned, source.commit);
}

std::string CMakeConfigureCommand(const fs::path& checkout, const fs::path& buildFolder, std::string_view target,
                                  std::span<const std::string> options)
{
    std::string command = std::format("cmake -S {} -B {}{}", ShellQuote(fs::absolute(checkout).string()),
                                      ShellQuote(fs::absolute(buildFolder).string()), CMakeFlagText(target, buildFolder));
    if (!options.empty()) command += " " + JoinOptions(options);
    return command;
}

std::string BuildCMake(const fs::path& buildFolder)
{
    unsigned jobs = std::max(1u, std::thread::hardware_concurrency());
    CommandResult result =
        RunCommandChecked(std::format("cmake --build {} --parallel {}", ShellQuote(fs::absolute(buildFolder).string()), jobs));
    if (result.exitCode != 0) return std::format("cmake --build failed (exit {}): {}", result.exitCode, result.output);
    return {};
}

// The external's steps run in the session open now (or one of its own): fetched, configured
// when the configure command changed since the record's entry, built.
ExternalBuildResult BuildExternal(const ExternalDependency& dependency, std::string_view target,
                                  std::atomic<bool>& cancelled)
{
    ExternalBuildResult result;
    if (cancelled.load()) return result;
    fs::path base = GetCacheDir() / "external";
    std::error_code error;
    fs::create_directories(base, error);
    if (error) {
        result.error = std::format("Failed to create {}: {}", base.string(), error.message());
        return result;
    }
    ExternalPlan plan = PlanExternal(dependency, target);
    if (!plan.error.empty()) {
        result.error = plan.error;
        return result;
    }
    SessionScope session;
    session->Records().AddRoot(AbsolutePath(base), base / ".build-record");
    std::vector<StepId> steps = AddSteps(*session, plan.steps);
    BuildOutcome outcome = session->Run(steps);
    if (!outcome.succeeded) {
        result.error = outcome.failures.empty() ? outcome.error : outcome.failures.front().text;
        while (result.error.ends_with('\n')) result.error.pop_back();
        return result;
    }
    result.compileFlags = std::move(plan.flags.compileFlags);
    result.linkFlags = std::move(plan.flags.linkFlags);
    if (dependency.buildSystem == ExternalBuildSystem::CMake) {
        result.libraryFiles = BuiltLibraries(ExternalCheckoutFolder(dependency, target) / "build");
        std::error_code ignored;
        for (const fs::path& library : result.libraryFiles)
            result.newestLibraryTime = std::max(result.newestLibraryTime, fs::last_write_time(library, ignored));
    }
    return result;
}

} // namespace Wendrel
