// Git sources in the cache: cloning a repository through a temporary folder, keeping an
// existing checkout current, and naming checkouts after their URL.
module Wendrel.Build;
import std;
import :Toolkit;
import :ExternalCode;

namespace Wendrel {

namespace fs = std::filesystem;

namespace {

// Every value reaches git as one shell word; options come before the values, and git is
// told where its options end, so a value beginning with '-' is never taken for one.
std::string GitIn(const fs::path& folder, std::string_view arguments)
{
    return std::format("git -C {} {}", ShellQuote(folder.string()), arguments);
}

// Runs one git command; its text, exit status and whole output on failure.
std::string RunGitStep(const std::string& command)
{
    CommandResult result = RunCommandChecked(command);
    if (result.exitCode == 0) return {};
    return std::format("`{}` failed (exit {}): {}", command, result.exitCode, result.output);
}

// The folder's path with ".tmp." and 16 random hex digits appended.
fs::path TemporaryCloneFolder(const fs::path& folder)
{
    std::random_device random;
    return fs::path(folder.string() + std::format(".tmp.{:08x}{:08x}", random(), random()));
}

std::string UpdateCheckout(const GitSource& source, const fs::path& folder)
{
    if (!source.commit.empty()) {
        CommandResult head = RunCommandChecked(GitIn(folder, "rev-parse HEAD"));
        if (head.exitCode != 0 || TrimLineEnds(head.output) == source.commit) return {};
        if (std::string problem = RunGitStep(GitIn(folder, "fetch origin")); !problem.empty()) return problem;
        return RunGitStep(GitIn(folder, "switch --detach --end-of-options " + ShellQuote(source.commit)));
    }
    if (!source.branch.empty())
        return RunGitStep(GitIn(folder, "pull --end-of-options origin " + ShellQuote(source.branch)));
    return RunGitStep(GitIn(folder, "pull"));
}

std::string CloneInto(const GitSource& source, const fs::path& folder)
{
    fs::path temporary = TemporaryCloneFolder(folder);
    auto removeTemporary = [&] {
        std::error_code ignored;
        fs::remove_all(temporary, ignored);
    };
    std::vector<std::string> steps = {
        std::format("git clone --recursive -- {} {}", ShellQuote(source.url), ShellQuote(temporary.string()))};
    if (!source.branch.empty()) steps.push_back(GitIn(temporary, "switch --end-of-options " + ShellQuote(source.branch)));
    if (!source.commit.empty())
        steps.push_back(GitIn(temporary, "switch --detach --end-of-options " + ShellQuote(source.commit)));
    for (const std::string& step : steps) {
        std::string problem;
        try {
            problem = RunGitStep(step);
        } catch (...) {
            removeTemporary();
            throw;
        }
        if (!problem.empty()) {
            removeTemporary();
            return problem;
        }
    }
    std::error_code error;
    fs::rename(temporary, folder, error);
    if (!error) return {};
    removeTemporary();
    // Another fetch of the same folder finished first: its checkout is as good as ours.
    if (fs::exists(folder)) return {};
    return std::format("rename {} -> {} failed: {}", temporary.string(), folder.string(), error.message());
}

} // namespace

std::string DeriveName(const GitSource& source)
{
    std::string name = source.url;
    while (!name.empty() && (name.back() == '/' || name.back() == '\\')) name.pop_back();
    if (name.size() >= 4 && name.ends_with(".git")) name.resize(name.size() - 4);
    if (name.empty()) return {};
    std::size_t separator = name.find_last_of("/\\");
    return separator == std::string::npos ? name : name.substr(separator + 1);
}

std::string FetchGit(const GitSource& source, const fs::path& target)
{
    fs::path folder = fs::absolute(target);
    if (fs::exists(fs::symlink_status(folder))) {
        CommandResult origin = RunCommandChecked(GitIn(folder, "remote get-url origin"));
        if (origin.exitCode == 0 && TrimLineEnds(origin.output) == source.url) return UpdateCheckout(source, folder);
        // Not a checkout of this URL (another origin, or no checkout at all): start afresh.
        fs::remove_all(folder);
    }
    return CloneInto(source, folder);
}

fs::path GitFetch(const GitSource& source)
{
    std::string name = DeriveName(source);
    if (name.empty()) throw std::runtime_error(std::format("GitFetch: could not derive name from URL '{}'", source.url));
    fs::path base = GetCacheDir() / "external";
    std::error_code error;
    fs::create_directories(base, error);
    if (error) throw std::runtime_error(std::format("GitFetch: failed to create {}: {}", base.string(), error.message()));
    std::string key = std::format("git|{}|{}|{}", source.url, source.branch, source.commit);
    fs::path folder = base / std::format("{}-{:016x}", name, StringHash(key));
    Progress::Task task(std::format("{} {}", fs::exists(folder) ? "Updating" : "Cloning", name));
    if (std::string problem = FetchGit(source, folder); !problem.empty())
        throw std::runtime_error(std::format("GitFetch({}): {}", source.url, problem));
    return folder;
}

} // namespace Wendrel
