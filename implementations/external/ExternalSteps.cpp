// An external dependency as steps of the build graph: fetching its checkout, configuring it
// with CMake (again only when the configure command changed) and building it, one progress
// line for all three.
module Wendrel.Build;
import std;
import :Model;
import :Toolkit;
import :Steps;
import :ExternalCode;

namespace Wendrel {

namespace fs = std::filesystem;

namespace {

// Writes the file only when its content changes, so what reads it stays current.
std::string WriteIfChanged(const fs::path& file, const std::string& content)
{
    std::error_code error;
    if (fs::is_regular_file(file, error) && ReadFileText(file) == content) return {};
    try {
        WriteFileAtomically(file, content);
    } catch (const std::exception& exception) {
        return exception.what();
    }
    return {};
}

} // namespace

std::vector<std::string> ListedLibraries(const std::string& librariesFile)
{
    std::vector<std::string> libraries;
    for (auto line : std::views::split(std::string_view(ReadFileText(librariesFile)), '\n'))
        if (!line.empty()) libraries.emplace_back(std::string_view(line.begin(), line.end()));
    return libraries;
}

ExternalPlan PlanExternal(const ExternalDependency& dependency, std::string_view target)
{
    ExternalPlan plan;
    std::string name = dependency.name.empty() ? DeriveName(dependency.source) : dependency.name;
    if (name.empty()) {
        plan.error = std::format("Could not derive name for external dependency from URL '{}'", dependency.source.url);
        return plan;
    }
    fs::path checkout = ExternalCheckoutFolder(dependency, target);
    fs::path buildFolder = checkout / "build";
    std::string lockFolder = AbsolutePath(CheckoutLockFolder(checkout));
    plan.flags = ExternalFlags(dependency, target);
    const GitSource& source = dependency.source;

    BuildStep& fetch = plan.steps.emplace_back();
    fetch.task = std::format("Building external dep {}", name);
    fetch.name = fetch.task;
    fetch.command = std::format("fetch {} {} {} into {}", ShellQuote(source.url), ShellQuote(source.branch),
                                ShellQuote(source.commit), ShellQuote(checkout.string()));
    fetch.output = AbsolutePath(checkout.string() + ".fetched");
    fetch.always = true;
    fetch.lockFolder = lockFolder;
    fetch.estimateMs = 1000;
    fetch.action = [source, checkout, name, marker = fetch.output, description = fetch.command] {
        std::error_code error;
        fs::create_directories(checkout.parent_path(), error);
        if (std::string problem = FetchGit(source, checkout); !problem.empty())
            return std::format("git fetch for '{}': {}", name, problem);
        return WriteIfChanged(marker, description + "\n");
    };
    plan.done = fetch.output;
    if (dependency.buildSystem != ExternalBuildSystem::CMake) return plan;
    std::string fetched = fetch.output;
    plan.steps.reserve(3);

    std::string configureCommand = CMakeConfigureCommand(checkout, buildFolder, target, dependency.options);
    BuildStep& configure = plan.steps.emplace_back();
    configure.name = std::format("cmake configure for '{}'", name);
    configure.command = configureCommand;
    configure.output = AbsolutePath(buildFolder / "CMakeCache.txt");
    configure.generated = {fetched};
    configure.after = {0};
    configure.partOf = 0;
    configure.lockFolder = lockFolder;
    configure.estimateMs = 3000;
    configure.action = [configureCommand, buildFolder, name] {
        std::error_code error;
        fs::create_directories(buildFolder, error);
        CommandResult result = RunBuildCommand(configureCommand);
        if (result.exitCode != 0)
            return std::format("cmake configure for '{}': cmake configure failed (exit {}): {}", name, result.exitCode,
                               result.output);
        return std::string();
    };

    BuildStep& build = plan.steps.emplace_back();
    build.name = std::format("cmake build for '{}'", name);
    build.command = std::format("cmake --build {}", ShellQuote(buildFolder.string()));
    build.output = AbsolutePath(buildFolder / ".wendrel-libraries");
    build.generated = {AbsolutePath(buildFolder / "CMakeCache.txt")};
    build.after = {1};
    build.partOf = 0;
    build.always = true;
    build.lockFolder = lockFolder;
    build.estimateMs = 5000;
    build.action = [buildFolder, name, list = build.output] {
        if (std::string problem = BuildCMake(buildFolder); !problem.empty())
            return std::format("cmake build for '{}': {}", name, problem);
        std::string content;
        for (const fs::path& library : BuiltLibraries(buildFolder)) content += library.string() + "\n";
        return WriteIfChanged(list, content);
    };
    plan.done = build.output;
    plan.librariesFile = build.output;
    return plan;
}

} // namespace Wendrel
