// External libraries: a git checkout in the cache, configured with CMake when its options
// changed, built every time, and the flags that let a configuration use what it built.
module Wendrel.Build;
import std;
import :Toolkit;
import :ExternalCode;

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

std::string ConfigureCMake(const fs::path& checkout, const fs::path& buildFolder, std::string_view target,
                           const ExternalDependency& dependency, const std::string& joined)
{
    fs::path optionsFile = buildFolder / ".wendrel-options";
    bool configured = fs::exists(buildFolder / "CMakeCache.txt") && fs::is_regular_file(optionsFile) &&
                      ReadFileText(optionsFile) == joined;
    if (configured) return {};
    fs::create_directories(buildFolder);
    CommandResult result = RunCommandChecked(CMakeConfigureCommand(checkout, buildFolder, target, dependency.options));
    if (result.exitCode != 0) return std::format("cmake configure failed (exit {}): {}", result.exitCode, result.output);
    WriteFileAtomically(optionsFile, joined);
    return {};
}

// "-L<dir>" and, where the target's loader reads run paths, "-Wl,-rpath,<dir>".
void AddLibraryDir(ExternalBuildResult& result, const fs::path& dir, std::string_view target)
{
    std::string path = fs::absolute(dir).lexically_normal().string();
    result.linkFlags.push_back(ShellWord("-L" + path));
    if (!IsWindowsTarget(target)) result.linkFlags.push_back(ShellWord("-Wl,-rpath," + path));
}

void FindBuiltLibraries(ExternalBuildResult& result, const fs::path& buildFolder)
{
    std::error_code error;
    for (fs::directory_iterator it(buildFolder, error), end; !error && it != end; it.increment(error)) {
        std::string extension = it->path().extension().string();
        if (extension != ".a" && extension != ".so") continue;
        std::error_code ignored;
        if (!fs::is_regular_file(it->path(), ignored)) continue;
        auto time = fs::last_write_time(it->path(), ignored);
        if (ignored) continue;
        result.newestLibraryTime = std::max(result.newestLibraryTime, time);
        result.libraryFiles.push_back(fs::absolute(it->path()).lexically_normal());
    }
    std::ranges::sort(result.libraryFiles);
}

// Builds of one checkout wait for each other, in this process and in others: two
// configurations of a project may well use the same library.
fs::path CheckoutLockFolder(const fs::path& checkout)
{
    fs::path folder = checkout.parent_path() / ".locks" / checkout.filename();
    fs::create_directories(folder);
    return folder;
}

} // namespace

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
    std::string key = std::format("{}|{}|{}|{}|{}", source.url, source.branch, source.commit,
                                  JoinOptions(dependency.options), target);
    return GetCacheDir() / "external" / std::format("{}-{:016x}", name, StringHash(key));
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

ExternalBuildResult BuildExternal(const ExternalDependency& dependency, std::string_view target,
                                  std::atomic<bool>& cancelled)
{
    ExternalBuildResult result;
    if (cancelled.load()) return result;
    std::string name = dependency.name.empty() ? DeriveName(dependency.source) : dependency.name;
    if (name.empty()) {
        result.error = std::format("Could not derive name for external dependency from URL '{}'", dependency.source.url);
        return result;
    }
    fs::path base = GetCacheDir() / "external";
    std::error_code error;
    fs::create_directories(base, error);
    if (error) {
        result.error = std::format("Failed to create {}: {}", base.string(), error.message());
        return result;
    }
    fs::path checkout = ExternalCheckoutFolder(dependency, target);
    CacheLock lock(CheckoutLockFolder(checkout));
    if (std::string problem = FetchGit(dependency.source, checkout); !problem.empty()) {
        result.error = std::format("git fetch for '{}': {}", name, problem);
        return result;
    }
    if (cancelled.load()) return result;
    bool cmake = dependency.buildSystem == ExternalBuildSystem::CMake;
    fs::path buildFolder = checkout / "build";
    if (cmake) {
        std::string joined = JoinOptions(dependency.options);
        if (std::string problem = ConfigureCMake(checkout, buildFolder, target, dependency, joined); !problem.empty()) {
            result.error = std::format("cmake configure for '{}': {}", name, problem);
            return result;
        }
        if (cancelled.load()) return result;
        if (std::string problem = BuildCMake(buildFolder); !problem.empty()) {
            result.error = std::format("cmake build for '{}': {}", name, problem);
            return result;
        }
    }
    for (const fs::path& include : dependency.includeDirs) {
        fs::path dir = include.empty() ? checkout : checkout / include;
        // A system folder, so that warnings in the library's headers do not fail the build.
        result.compileFlags.push_back("-isystem " + ShellWord(fs::absolute(dir).lexically_normal().string()));
    }
    if (cmake) {
        AddLibraryDir(result, buildFolder, target);
        for (const fs::path& dir : dependency.libDirs) AddLibraryDir(result, dir.is_absolute() ? dir : buildFolder / dir, target);
        for (const std::string& library : dependency.libs) result.linkFlags.push_back(ShellWord("-l" + library));
        FindBuiltLibraries(result, buildFolder);
    }
    return result;
}

} // namespace Wendrel
