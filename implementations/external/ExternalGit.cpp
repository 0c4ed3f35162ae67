// Git sources in the cache: cloning a repository through a temporary folder, keeping an
// existing checkout at its locked commit, and naming checkouts after their URL.
module;
#include <cstdio>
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

// Messages of git are read below (to tell "no checkout" from "git cannot run"): they are
// asked for in English.
std::string GitQuery(const fs::path& folder, std::string_view arguments)
{
    return "LC_ALL=C " + GitIn(folder, arguments);
}

bool IsFullCommit(std::string_view text)
{
    return text.size() == 40 && std::ranges::all_of(text, [](char c) { return std::isxdigit(static_cast<unsigned char>(c)) != 0; });
}

enum class FolderKind { Checkout, Other, Unknown };

struct FolderCheck {
    FolderKind kind = FolderKind::Unknown;
    std::string problem; // why it could not be told, for Unknown
};

// Whether folder is a checkout of url. Only git's own answer that it is another repository's
// or no repository at all makes it Other: when git cannot run, or refuses the folder, the
// checkout may be perfectly good and is kept.
FolderCheck CheckFolder(const fs::path& folder, const std::string& url)
{
    std::string command = GitQuery(folder, "remote get-url origin");
    CommandResult origin = RunCommandChecked(command);
    std::string answer = TrimLineEnds(origin.output);
    if (origin.exitCode == 0) return {answer == url ? FolderKind::Checkout : FolderKind::Other, {}};
    if (answer.contains("not a git repository") || answer.contains("No such remote")) return {FolderKind::Other, {}};
    std::string hint;
    if (origin.exitCode == 127) hint = " (is git installed and on PATH?)";
    else if (answer.contains("dubious ownership") || answer.contains("unsafe repository"))
        hint = std::format(" (git refuses a folder another user owns: `git config --global --add safe.directory {}` "
                           "allows it)", ShellQuote(folder.string()));
    return {FolderKind::Unknown, std::format("cannot tell whether {} is a checkout of {}, so it is kept: `{}` failed "
                                             "(exit {}): {}{}",
                                             folder.string(), url, command, origin.exitCode, answer, hint)};
}

std::optional<std::string> Head(const fs::path& folder)
{
    CommandResult head = RunCommandChecked(GitIn(folder, "rev-parse HEAD"));
    if (head.exitCode != 0) return std::nullopt;
    return TrimLineEnds(head.output);
}

bool HasCommit(const fs::path& folder, const std::string& commit)
{
    return RunCommandChecked(GitIn(folder, "cat-file -e --end-of-options " + ShellQuote(commit + "^{commit}"))).exitCode == 0;
}

// Submodules follow the commit that was checked out.
std::string UpdateSubmodules(const fs::path& folder)
{
    std::error_code error;
    if (!fs::exists(folder / ".gitmodules", error)) return {};
    return RunGitStep(GitIn(folder, "submodule update --init --recursive"));
}

std::string SwitchTo(const fs::path& folder, const std::string& commit)
{
    if (std::string problem = RunGitStep(GitIn(folder, "switch --detach --end-of-options " + ShellQuote(commit)));
        !problem.empty())
        return problem;
    return UpdateSubmodules(folder);
}

// Asks the origin for what the source follows and checks it out: the pin, the branch's tip,
// or the default branch's.
std::string FetchAndSwitch(const GitSource& source, const fs::path& folder)
{
    if (!source.commit.empty()) {
        if (std::string problem = RunGitStep(GitIn(folder, "fetch origin")); !problem.empty()) return problem;
        return SwitchTo(folder, source.commit);
    }
    if (!source.branch.empty()) {
        std::string problem = RunGitStep(GitIn(folder, "fetch --end-of-options origin " + ShellQuote(source.branch)));
        return problem.empty() ? SwitchTo(folder, "FETCH_HEAD") : problem;
    }
    if (std::string problem = RunGitStep(GitIn(folder, "fetch origin")); !problem.empty()) return problem;
    return SwitchTo(folder, "origin/HEAD");
}

std::string CloneInto(const GitSource& source, const fs::path& folder, const std::optional<std::string>& wanted)
{
    fs::path temporary = TemporaryCloneFolder(folder);
    auto removeTemporary = [&] {
        std::error_code ignored;
        fs::remove_all(temporary, ignored);
    };
    std::vector<std::string> steps = {
        std::format("git clone --recursive -- {} {}", ShellQuote(source.url), ShellQuote(temporary.string()))};
    if (!source.branch.empty()) steps.push_back(GitIn(temporary, "switch --end-of-options " + ShellQuote(source.branch)));
    if (wanted || !source.commit.empty())
        steps.push_back(GitIn(temporary, "switch --detach --end-of-options " + ShellQuote(wanted.value_or(source.commit))));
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
    if (wanted || !source.commit.empty()) {
        if (std::string problem = UpdateSubmodules(temporary); !problem.empty()) {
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

struct Fetch {
    const GitSource& source;
    fs::path folder;
    std::string name;  // the checkout's name, for the lock's selection
    std::string label; // shown in progress and written into the lock
    std::optional<std::string> locked;
    bool changed = false;

    // The commit to be at, when it is known without asking the origin.
    std::optional<std::string> Wanted() const
    {
        if (locked) return locked;
        if (IsFullCommit(source.commit) && !UpdateRequested(source, name)) return source.commit;
        return std::nullopt;
    }

    std::string Record()
    {
        if (!LockFileInUse()) return {};
        std::optional<std::string> head = Head(folder);
        if (!head) return std::format("cannot read the commit of {}", folder.string());
        RecordCommit(source, label, *head);
        return {};
    }

    std::string Existing()
    {
        std::optional<std::string> wanted = Wanted();
        if (wanted) {
            std::optional<std::string> head = Head(folder);
            if (head && *head == *wanted) return Record();
            changed = true;
            Progress::Task task(std::format("Updating {}", label));
            if (!HasCommit(folder, *wanted)) {
                if (std::string problem = RunGitStep(GitIn(folder, "fetch origin")); !problem.empty()) return problem;
                if (!HasCommit(folder, *wanted))
                    return std::format("the locked commit {} of {} is not in {} (`wendrel-build update {}` moves the lock "
                                       "to what the origin has)", *wanted, label, source.url, name);
            }
            if (std::string problem = SwitchTo(folder, *wanted); !problem.empty()) return problem;
            return Record();
        }
        changed = true;
        Progress::Task task(std::format("Updating {}", label));
        std::string problem = FetchAndSwitch(source, folder);
        if (!problem.empty() && LockFileInUse() && !UpdateRequested(source, name)) {
            // Nothing locked yet and the origin out of reach: the cached checkout is what the
            // project used last, so the build goes on with it and locks it.
            if (Head(folder)) {
                Progress::Clear();
                std::println(stderr, "warning: cannot fetch {}; using the cached checkout: {}", label, TrimLineEnds(problem));
                return Record();
            }
        }
        if (!problem.empty()) return problem;
        return Record();
    }

    std::string Clone()
    {
        changed = true;
        Progress::Task task(std::format("Cloning {}", label));
        std::string problem = CloneInto(source, folder, Wanted());
        return problem.empty() ? Record() : problem;
    }
};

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
    return FetchGit(source, target, DeriveName(source), nullptr);
}

std::string FetchGit(const GitSource& source, const fs::path& target, std::string_view name, bool* changed)
{
    Fetch fetch{source, fs::absolute(target), std::string(name), SourceLabel(source, name), LockedCommit(source, name)};
    std::string problem;
    if (fs::exists(fs::symlink_status(fetch.folder))) {
        FolderCheck check = CheckFolder(fetch.folder, source.url);
        if (check.kind == FolderKind::Unknown) return check.problem;
        if (check.kind == FolderKind::Checkout) problem = fetch.Existing();
        else {
            // git says it is another repository's checkout, or none: start afresh.
            fs::remove_all(fetch.folder);
            problem = fetch.Clone();
        }
    } else {
        problem = fetch.Clone();
    }
    if (changed != nullptr) *changed = fetch.changed;
    return problem;
}

fs::path GitFetch(const GitSource& source)
{
    std::string name = DeriveName(source);
    if (name.empty()) throw std::runtime_error(std::format("GitFetch: could not derive name from URL '{}'", source.url));
    fs::path base = GetCacheDir() / "external";
    std::error_code error;
    fs::create_directories(base, error);
    if (error) throw std::runtime_error(std::format("GitFetch: failed to create {}: {}", base.string(), error.message()));
    fs::path folder = ClaimCheckoutFolder(base, name, std::format("git|{}|{}|", source.url, source.branch),
                                          std::format("git|{}|{}|{}", source.url, source.branch, source.commit),
                                          source.commit);
    if (std::string problem = FetchAsStep(source, folder, name); !problem.empty())
        throw std::runtime_error(std::format("GitFetch({}): {}", source.url, problem));
    return folder;
}

} // namespace Wendrel
