// An external dependency as steps of the build graph: fetching its checkout, configuring it
// with CMake (again only when the configure command changed) and building it, one progress
// line for all three.
module Wendrel.Build;
import std;
import :Model;
import :Toolkit;
import :Record;
import :Graph;
import :Session;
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

// The commit a checkout has out, as git left it in .git/HEAD (detached: the commit itself;
// on a branch: the branch's commit); empty when it cannot tell.
std::string CheckedOutCommit(const fs::path& checkout)
{
    std::string head = TrimLineEnds(ReadFileText(checkout / ".git" / "HEAD"));
    if (!head.starts_with("ref: ")) return head;
    std::string branch = TrimLineEnds(ReadFileText(checkout / ".git" / head.substr(5)));
    if (!branch.empty()) return branch;
    // A packed ref: "<commit> <ref>" lines.
    for (auto line : std::views::split(std::string_view(ReadFileText(checkout / ".git" / "packed-refs")), '\n')) {
        std::string_view text(line.begin(), line.end());
        if (text.size() > 41 && text.substr(41) == head.substr(5)) return std::string(text.substr(0, 40));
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

std::string FetchAsStep(const GitSource& source, const fs::path& folder, std::string_view name)
{
    SessionScope session;
    fs::path base = folder.parent_path();
    session->Records().AddRoot(AbsolutePath(base), base / ".build-record");
    BuildStep fetch;
    fetch.name = std::format("fetching {}", name);
    fetch.command = std::format("fetch {} {} {} into {}", ShellQuote(source.url), ShellQuote(source.branch),
                                ShellQuote(source.commit), ShellQuote(folder.string()));
    fetch.always = true;
    fetch.lockFolder = AbsolutePath(CheckoutLockFolder(folder));
    fetch.action = [source, folder, name = std::string(name)] { return FetchGit(source, folder, name, nullptr); };
    std::vector<StepId> steps = AddSteps(*session, {fetch});
    BuildOutcome outcome = session->Run(steps);
    if (outcome.succeeded) return {};
    if (outcome.failures.empty()) return outcome.error;
    return TrimLineEnds(outcome.failures.front().output);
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

    // The fetch: current while its record says the checkout is as it left it (its HEAD) and the
    // lock names the commit the checkout is at; an update, or a lock that moved, fetches again.
    std::optional<std::string> locked = LockedCommit(source, name);
    // Fetching says so itself ("Cloning x", "Updating x"); configuring shows the external's line.
    BuildStep& fetch = plan.steps.emplace_back();
    fetch.name = std::format("git fetch for '{}'", name);
    fetch.command = std::format("fetch {} {} {} into {}", ShellQuote(source.url), ShellQuote(source.branch),
                                ShellQuote(source.commit), ShellQuote(checkout.string()));
    fetch.output = AbsolutePath(checkout.string() + ".fetched");
    fetch.sideOutput = AbsolutePath(checkout / ".git" / "HEAD");
    fetch.always = UpdateRequested(source, name) || !locked || CheckedOutCommit(checkout) != *locked;
    fetch.lockFolder = lockFolder;
    fetch.estimateMs = 1000;
    fetch.action = [source, checkout, name, marker = fetch.output, description = fetch.command] {
        std::error_code error;
        fs::create_directories(checkout.parent_path(), error);
        if (std::string problem = FetchGit(source, checkout, name, nullptr); !problem.empty())
            return std::format("git fetch for '{}': {}", name, problem);
        return WriteIfChanged(marker, description + "\n" + CheckedOutCommit(checkout) + "\n");
    };
    plan.done = fetch.output;
    if (dependency.buildSystem != ExternalBuildSystem::CMake) return plan;
    plan.steps.reserve(3);

    std::string configureCommand = CMakeConfigureCommand(checkout, buildFolder, target, dependency.options);
    BuildStep& configure = plan.steps.emplace_back();
    configure.task = std::format("Building external dep {}", SourceLabel(source, name));
    configure.name = std::format("cmake configure for '{}'", name);
    configure.command = configureCommand;
    configure.output = AbsolutePath(buildFolder / "CMakeCache.txt");
    // After the fetch, not made from it: the external's own build configures again when its
    // CMake files change; this step runs when the options do (or the cache file is gone).
    configure.waitFor = {};
    configure.after = {0};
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

    // Built at every build (the external's own build knows what is current in it), without a
    // line of its own: a line shows when the external is fetched or configured.
    BuildStep& build = plan.steps.emplace_back();
    build.name = std::format("cmake build for '{}'", name);
    build.command = std::format("cmake --build {}", ShellQuote(buildFolder.string()));
    build.output = AbsolutePath(buildFolder / ".wendrel-libraries");
    build.generated = {AbsolutePath(buildFolder / "CMakeCache.txt")};
    build.after = {1};
    build.always = true;
    build.lockFolder = lockFolder;
    build.estimateMs = 5000;
    build.sideOutput = LinkFileOf(buildFolder).string();
    build.action = [buildFolder, name, list = build.output, linkFile = build.sideOutput, dependency,
                    target = std::string(target)] {
        if (std::string problem = BuildCMake(buildFolder); !problem.empty())
            return std::format("cmake build for '{}': {}", name, problem);
        std::string content;
        for (const fs::path& library : BuiltLibraries(buildFolder)) content += library.string() + "\n";
        if (std::string problem = WriteIfChanged(list, content); !problem.empty()) return problem;
        return WriteIfChanged(linkFile, LinkResponseFile(ExternalLinkArguments(dependency, target, buildFolder)));
    };
    plan.done = build.output;
    plan.librariesFile = build.output;
    plan.linkFile = build.sideOutput;
    return plan;
}

} // namespace Wendrel
