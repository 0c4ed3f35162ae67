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

// "-L<dir>" and, where the target's loader reads run paths, "-Wl,-rpath,<dir>", as plain
// arguments.
void AddLibraryDir(std::vector<std::string>& arguments, const fs::path& dir, std::string_view target)
{
    std::string path = fs::absolute(dir).lexically_normal().string();
    arguments.push_back("-L" + path);
    if (!IsWindowsTarget(target)) arguments.push_back("-Wl,-rpath," + path);
}

} // namespace

// Wherever the external's own build put them: libraries land in the build folder, or in a
// folder of it that the project chose (googletest's build/lib). CMake's own folders hold none.
std::vector<fs::path> BuiltLibraries(const fs::path& buildFolder)
{
    std::vector<fs::path> libraries;
    std::error_code error;
    for (fs::recursive_directory_iterator it(buildFolder, error), end; !error && it != end; it.increment(error)) {
        std::string name = it->path().filename().string();
        std::error_code ignored;
        if (it->is_directory(ignored)) {
            if (name.starts_with('.') || name == "CMakeFiles") it.disable_recursion_pending();
            continue;
        }
        std::string extension = it->path().extension().string();
        if (extension != ".a" && extension != ".so") continue;
        if (!fs::is_regular_file(it->path(), ignored)) continue;
        libraries.push_back(fs::absolute(it->path()).lexically_normal());
    }
    std::ranges::sort(libraries);
    return libraries;
}

std::vector<std::string> ExternalLinkArguments(const ExternalDependency& dependency, std::string_view target,
                                               const fs::path& buildFolder)
{
    std::vector<std::string> arguments;
    std::vector<fs::path> folders{fs::absolute(buildFolder).lexically_normal()};
    for (const fs::path& dir : dependency.libDirs)
        folders.push_back(fs::absolute(dir.is_absolute() ? dir : buildFolder / dir).lexically_normal());
    for (const fs::path& folder : folders) AddLibraryDir(arguments, folder, target);
    std::vector<fs::path> built = BuiltLibraries(buildFolder);
    for (const std::string& library : dependency.libs) {
        // As -l would find it, but only among the folders the external's build wrote: a
        // same-named library of the system's folders is never taken instead.
        std::vector<std::string> names = {"lib" + library + ".so", "lib" + library + ".dll.a", "lib" + library + ".a",
                                          library + ".lib"};
        std::optional<fs::path> found;
        for (const fs::path& folder : folders)
            for (const std::string& name : names)
                if (std::error_code ignored; !found && fs::is_regular_file(folder / name, ignored)) found = folder / name;
        for (const std::string& name : names)
            for (const fs::path& file : built)
                if (!found && file.filename() == name) found = file;
        if (!found) {
            arguments.push_back("-l" + library); // a library of the system (pthread)
            continue;
        }
        arguments.push_back(found->string());
        if (found->extension() == ".so" && !IsWindowsTarget(target))
            arguments.push_back("-Wl,-rpath," + found->parent_path().string());
    }
    return arguments;
}

std::string LinkResponseFile(std::span<const std::string> arguments)
{
    std::string text;
    for (const std::string& argument : arguments) {
        text += '"';
        for (char c : argument) {
            if (c == '"' || c == '\\') text += '\\';
            text += c;
        }
        text += "\"\n";
    }
    return text;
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
    // The libraries are named in a file the external's build writes once it knows where its
    // libraries are: the link reads it, and is made again when it changes.
    if (dependency.buildSystem == ExternalBuildSystem::CMake)
        result.linkFlags.push_back(ShellWord("@" + LinkFileOf(buildFolder).string()));
    return result;
}

fs::path LinkFileOf(const fs::path& buildFolder)
{
    return fs::absolute(buildFolder / ".wendrel-link").lexically_normal();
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
    int jobs = AvailableProcessors();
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
    if (dependency.buildSystem == ExternalBuildSystem::CMake) {
        fs::path buildFolder = ExternalCheckoutFolder(dependency, target) / "build";
        for (const std::string& argument : ExternalLinkArguments(dependency, target, buildFolder))
            result.linkFlags.push_back(ShellWord(argument));
        result.libraryFiles = BuiltLibraries(buildFolder);
        std::error_code ignored;
        for (const fs::path& library : result.libraryFiles)
            result.newestLibraryTime = std::max(result.newestLibraryTime, fs::last_write_time(library, ignored));
    }
    return result;
}

} // namespace Wendrel
