// Git sources with real git on repositories the test makes: names derived from URLs, clone
// and update, branches and pinned commits, a folder of another origin, failures that leave
// nothing behind, two processes fetching one folder at once, and values that a shell would
// take apart. git is seen through a wrapper on PATH that logs each call.
module;
#define DOCTEST_CONFIG_IMPLEMENT_WITH_MAIN
#include <doctest/doctest.h>
#include "../support/BuildFixtures.h"
#include "../support/StdoutCapture.h"
#include <sys/wait.h>
// As a unit of the module itself, the test can import the :ExternalCode partition and call names
// that the module does not export.
module Wendrel.Build;
import std;
import :ExternalCode;

using namespace Wendrel;
namespace fs = std::filesystem;

namespace {

// One environment shared by the cases that call TheWorld(). The constructor changes PATH and the
// cache location for the whole process, so commands run later and forked children inherit both.
struct World {
    TestSupport::TempFolder scratch{"external-git"};
    // Declared after scratch because members are initialised in that order and this path is built
    // from it.
    fs::path gitLog = scratch.path / "git.log";

    World()
    {
        // The real git must be looked up before PATH changes. A later lookup would find the
        // wrapper, which would then exec itself without end.
        std::string realGit = RunCommandChecked("command -v git").output;
        while (!realGit.empty() && realGit.back() == '\n') realGit.pop_back();
        REQUIRE_MESSAGE(!realGit.empty(), "git is not installed");
        fs::path bin = scratch.path / "bin";
        // The wrapper appends its arguments as one line, sleeps if the first one is "clone" and
        // SLOW_CLONE is set, then execs the real git, so output and exit code pass through
        // unchanged. A logged line therefore lacks the word "git": it begins with "clone " or with
        // an option such as "-C".
        TestSupport::WriteText(bin / "git", "#!/bin/sh\nprintf '%s\\n' \"$*\" >> " + ShellQuote(gitLog.string()) +
                                                "\nif [ \"$1\" = clone ] && [ -n \"$SLOW_CLONE\" ]; then sleep \"$SLOW_CLONE\"; fi\n"
                                                "exec " + ShellQuote(realGit) + " \"$@\"\n");
        // Without the execute bit the PATH search would pass over the wrapper and find the real
        // git, leaving the log empty.
        fs::permissions(bin / "git", fs::perms::owner_all);
        ::setenv("PATH", (bin.string() + ":" + std::getenv("PATH")).c_str(), 1);
        ::setenv("XDG_CACHE_HOME", (scratch.path / "cache").c_str(), 1);
        ::setenv("GIT_CONFIG_NOSYSTEM", "1", 1);
        ::setenv("GIT_AUTHOR_NAME", "test", 1);
        ::setenv("GIT_AUTHOR_EMAIL", "test@example.com", 1);
        ::setenv("GIT_COMMITTER_NAME", "test", 1);
        ::setenv("GIT_COMMITTER_EMAIL", "test@example.com", 1);
    }

    std::vector<std::string> GitCalls() { return TestSupport::ReadLines(gitLog); }
    // Removing a log that does not exist is no error, and the wrapper's >> creates it again on the
    // next call.
    void ForgetGitCalls() { fs::remove(gitLog); }
};

// The static is built on the first call, so the environment is ready whichever case runs first.
World& TheWorld()
{
    static World world;
    return world;
}

// Only the repository path is quoted here. The arguments go to the shell as they are, so a caller
// must quote any odd value itself. These calls pass through the wrapper too and land in the log,
// which is why cases clear it after their setup.
std::string Git(const fs::path& repo, const std::string& arguments)
{
    CommandResult result = RunCommandChecked(std::format("git -C {} {}", ShellQuote(repo.string()), arguments));
    REQUIRE_MESSAGE(result.exitCode == 0, arguments, ": ", result.output);
    // Trailing newlines are dropped so that output such as a commit id can be compared or reused
    // directly.
    std::string output = result.output;
    while (!output.empty() && output.back() == '\n') output.pop_back();
    return output;
}

// A repository whose main branch has value.txt = "one" then "two", and a branch "feature"
// with value.txt = "feature". Returns the commit that says "one".
std::string MakeRepository(const fs::path& repo)
{
    fs::create_directories(repo);
    // Naming the branch keeps the result independent of a default branch in the user's git
    // configuration.
    Git(repo, "init -q -b main");
    TestSupport::WriteText(repo / "value.txt", "one");
    Git(repo, "add value.txt");
    Git(repo, "commit -q -m one");
    // Read before the second commit moves HEAD on.
    std::string first = Git(repo, "rev-parse HEAD");
    TestSupport::WriteText(repo / "value.txt", "two");
    Git(repo, "commit -q -a -m two");
    Git(repo, "switch -q -c feature");
    TestSupport::WriteText(repo / "value.txt", "feature");
    Git(repo, "commit -q -a -m feature");
    // A clone without a branch follows the origin's HEAD, so the repository has to end on main for
    // such a fetch to give "two".
    Git(repo, "switch -q main");
    return first;
}

// Commits to whichever branch the repository has checked out, with the value as both content and
// message. The value must differ from the present content, or git finds nothing to commit and
// Git() stops the case.
void Commit(const fs::path& repo, const std::string& value)
{
    TestSupport::WriteText(repo / "value.txt", value);
    Git(repo, "commit -q -a -m " + ShellWord(value));
}

std::string Value(const fs::path& checkout) { return TestSupport::ReadText(checkout / "value.txt"); }

// Looks at the direct entries only. The error-code overloads keep a missing folder from throwing;
// it gives an empty list.
std::vector<fs::path> Leftovers(const fs::path& folder)
{
    std::vector<fs::path> found;
    std::error_code error;
    for (fs::directory_iterator it(folder, error), end; !error && it != end; it.increment(error))
        if (it->path().filename().string().contains(".tmp.")) found.push_back(it->path());
    return found;
}

// Turns the exception into a string to compare. "(fetched)" makes an unexpected success show up as
// a mismatch, and exceptions of other types pass through to doctest.
std::string FetchError(const GitSource& source)
{
    try {
        GitFetch(source);
    } catch (const std::runtime_error& error) {
        return error.what();
    }
    return "(fetched)";
}

// What the progress display printed for a fetch, one line per finished step.
std::string FetchLabel(const GitSource& source, fs::path& folder)
{
    // The labels under test depend on the verbosity, so it is set here and stays set for later
    // cases.
    Progress::SetVerbosity(Progress::Verbosity::Normal);
    StdoutCapture capture;
    folder = GitFetch(source);
    return capture.Text();
}

} // namespace

TEST_CASE("a checkout is named after its URL")
{
    struct Case {
        std::string url;
        std::string name;
    };
    // The second URL ends in two backslashes: they are dropped, "fmt.git" is the last part, and
    // removing ".git" leaves "fmt". The suffix is case-sensitive, so "lib.GIT" stays whole, and a
    // last part of just ".git" leaves an empty name.
    for (const Case& each : std::vector<Case>{{"C:/repos/fmt.git", "fmt"},
                                              {"C:\\repos\\fmt.git\\\\", "fmt"},
                                              {"fmt.git", "fmt"},
                                              {"C:/repos/fmt", "fmt"},
                                              {"https://example.com/x/zlib.git/", "zlib"},
                                              {"C:/repos/lib.GIT", "lib.GIT"},
                                              {"C:/repos/.git", ""},
                                              {"/", ""},
                                              {"", ""}})
        CHECK_MESSAGE(DeriveName(GitSource{each.url, "", ""}) == each.name, each.url);
    // An empty derived name is an error in GitFetch, which quotes the URL as given.
    CHECK(FetchError(GitSource{"C:/repos/.git", "", ""}) == "GitFetch: could not derive name from URL 'C:/repos/.git'");
}

TEST_CASE("the first fetch clones, the next ones update the same folder")
{
    World& world = TheWorld();
    fs::path repo = world.scratch.path / "plain" / "lib.git";
    MakeRepository(repo);
    // The fields are URL, branch and commit. With the last two empty, the fetch follows the
    // origin's HEAD.
    GitSource source{repo.string(), "", ""};

    fs::path folder;
    std::string first = FetchLabel(source, folder);
    CHECK(first.contains("Cloning lib\n"));
    CHECK(folder.parent_path() == GetCacheDir() / "external");
    // The folder name is the derived name plus a hash, zero-padded to 16 hex digits, of a key
    // holding the URL. The key ends in two bars because branch and commit are empty here.
    CHECK(folder.filename().string() ==
          std::format("lib-{:016x}", StringHash(std::format("git|{}||", repo.string()))));
    CHECK(Value(folder) == "two");
    CHECK(Leftovers(folder.parent_path()).empty());

    Commit(repo, "three");
    // Cleared after Commit, whose own git calls would otherwise be counted below.
    world.ForgetGitCalls();
    fs::path again;
    std::string second = FetchLabel(source, again);
    CHECK(second.contains("Updating lib\n"));
    CHECK(again == folder);
    CHECK(Value(folder) == "three");
    std::vector<std::string> calls = world.GitCalls();
    // An update is exactly three calls in this order: check the origin's URL, fetch, switch to the
    // result. REQUIRE stops the case before the indexing below could run past the end.
    REQUIRE(calls.size() == 3);
    CHECK(calls[0].ends_with("remote get-url origin"));
    CHECK(calls[1].ends_with(" fetch origin"));
    CHECK(calls[2].contains(" switch --detach "));
}

TEST_CASE("a branch and a pinned commit are checked out, each in a folder of its own")
{
    World& world = TheWorld();
    // Each subcase runs the case again from the start, with a repository of its own.
    static int run = 0;
    // The counter gives pins-1, pins-2 and so on. A new path means a new URL and so a new cache
    // folder, so no pass meets a checkout left by an earlier one.
    fs::path repo = world.scratch.path / std::format("pins-{}", ++run) / "lib";
    std::string first = MakeRepository(repo);

    fs::path branch = GitFetch(GitSource{repo.string(), "feature", ""});
    CHECK(Value(branch) == "feature");
    fs::path pinned = GitFetch(GitSource{repo.string(), "", first});
    CHECK(Value(pinned) == "one");
    fs::path mainBranch = GitFetch(GitSource{repo.string(), "main", ""});
    CHECK(Value(mainBranch) == "two");
    CHECK(branch != pinned);
    CHECK(branch != mainBranch);

    SUBCASE("a branch is pulled on every fetch")
    {
        // Commit writes to the current branch, hence the switch to feature and back, which leaves
        // the origin's HEAD on main.
        Git(repo, "switch -q feature");
        Commit(repo, "feature two");
        Git(repo, "switch -q main");
        GitFetch(GitSource{repo.string(), "feature", ""});
        CHECK(Value(branch) == "feature two");
    }
    SUBCASE("a checkout already at its pinned commit asks the origin nothing")
    {
        // With the origin moved away, any attempt to contact it would fail.
        fs::rename(repo, repo.string() + ".away");
        world.ForgetGitCalls();
        CHECK(GitFetch(GitSource{repo.string(), "", first}) == pinned);
        std::vector<std::string> calls = world.GitCalls();
        REQUIRE(calls.size() == 2);
        CHECK(calls[1].ends_with("rev-parse HEAD"));
        fs::rename(repo.string() + ".away", repo);
    }
    SUBCASE("an abbreviated pin never equals HEAD, so it is fetched and checked out each time")
    {
        // Ten characters can never equal the full id that rev-parse prints. Where the full pin has
        // rev-parse as its second call, this one goes straight to the fetch.
        std::string shortPin = first.substr(0, 10);
        fs::path folder = GitFetch(GitSource{repo.string(), "", shortPin});
        CHECK(Value(folder) == "one");
        world.ForgetGitCalls();
        GitFetch(GitSource{repo.string(), "", shortPin});
        std::vector<std::string> calls = world.GitCalls();
        REQUIRE(calls.size() == 3);
        CHECK(calls[1].ends_with("fetch origin"));
        CHECK(calls[2].contains("--detach"));
    }
}

TEST_CASE("a folder that is not a checkout of the URL is cloned again")
{
    World& world = TheWorld();
    fs::path repo = world.scratch.path / "origins" / "lib";
    fs::path other = world.scratch.path / "origins" / "other";
    MakeRepository(repo);
    MakeRepository(other);
    // Without this commit both repositories would say "two" and the checks could not tell them
    // apart.
    Commit(other, "other");
    fs::path folder = world.scratch.path / "origins" / "checkout";

    for (std::string_view what : {"another origin", "no checkout at all"}) {
        CAPTURE(what);
        if (what == "another origin") {
            // FetchGit takes the destination from its caller and returns an empty string on
            // success or the problem as text.
            REQUIRE(FetchGit(GitSource{other.string(), "", ""}, folder) == "");
            CHECK(Value(folder) == "other");
        } else {
            fs::remove_all(folder);
            TestSupport::WriteText(folder / "stray.txt", "not git");
        }
        CHECK(FetchGit(GitSource{repo.string(), "", ""}, folder) == "");
        CHECK(Value(folder) == "two");
        CHECK(Git(folder, "remote get-url origin") == repo.string());
        CHECK_FALSE(fs::exists(folder / "stray.txt"));
    }
}

TEST_CASE("a failing git step is reported with its command and output and leaves no folder behind")
{
    World& world = TheWorld();
    fs::path repo = world.scratch.path / "failing" / "lib";
    MakeRepository(repo);
    fs::path base = world.scratch.path / "failing" / "into";
    fs::create_directories(base);
    struct Case {
        GitSource source;
        std::string command;
        std::string output;
    };
    // The first source fails in the clone itself. The others clone well and fail at the switch, so
    // a finished clone has to be cleared away. Because of --end-of-options, "-x" and "--orphan"
    // are read as names, which the "invalid reference" output confirms.
    for (const Case& each : std::vector<Case>{
             {{(world.scratch.path / "failing" / "missing").string(), "", ""}, "git clone --recursive -- ", "does not exist"},
             {{repo.string(), "no-such-branch", ""}, "switch --end-of-options \"no-such-branch\"", "invalid reference"},
             {{repo.string(), "-x", ""}, "switch --end-of-options \"-x\"", "invalid reference: -x"},
             {{repo.string(), "", "--orphan"}, "switch --detach --end-of-options \"--orphan\"", "invalid reference"}}) {
        CAPTURE(each.command);
        std::string problem = FetchGit(each.source, base / "checkout");
        CHECK(problem.starts_with("`git "));
        CHECK(problem.contains(each.command));
        CHECK(problem.contains("failed (exit "));
        CHECK(problem.contains(each.output));
        CHECK_FALSE(fs::exists(base / "checkout"));
        CHECK(Leftovers(base).empty());
    }
    std::string missing = (world.scratch.path / "failing" / "missing").string();
    std::string thrown = FetchError(GitSource{missing, "", ""});
    // GitFetch puts its own name and the URL before the text that FetchGit returns, then throws
    // it.
    CHECK(thrown.starts_with(std::format("GitFetch({}): `git clone --recursive -- {} ", missing, ShellQuote(missing))));
}

TEST_CASE("two processes fetching the same folder at once both succeed")
{
    World& world = TheWorld();
    fs::path repo = world.scratch.path / "race" / "lib";
    MakeRepository(repo);
    fs::path folder = world.scratch.path / "race" / "checkout";
    // Both clones start before either is renamed into place, so one of them loses the rename.
    world.ForgetGitCalls();
    ::setenv("SLOW_CLONE", "0.3", 1);
    // SLOW_CLONE is already set, so the children inherit it; unsetting it afterwards affects only
    // the parent.
    std::vector<pid_t> children;
    for (int i = 0; i < 2; ++i) {
        pid_t child = ::fork();
        REQUIRE(child >= 0);
        if (child == 0) {
            // Exit codes: 0 for a fetch without a problem, 1 for a reported problem, 2 for an
            // exception. The child leaves through _exit, so it neither continues the test run nor
            // runs static destructors such as World's.
            int status = 2;
            try {
                status = FetchGit(GitSource{repo.string(), "", ""}, folder).empty() ? 0 : 1;
            } catch (...) {
            }
            ::_exit(status);
        }
        children.push_back(child);
    }
    ::unsetenv("SLOW_CLONE");
    for (pid_t child : children) {
        int status = 0;
        REQUIRE(::waitpid(child, &status, 0) == child);
        // The exit code has meaning only if the child ended by itself and not by a signal.
        CHECK(WIFEXITED(status));
        CHECK(WEXITSTATUS(status) == 0);
    }
    // Two logged clones prove that neither process simply found the other's finished folder and
    // updated it.
    CHECK(std::ranges::count_if(world.GitCalls(), [](const std::string& call) { return call.starts_with("clone "); }) == 2);
    CHECK(Value(folder) == "two");
    CHECK(Leftovers(folder.parent_path()).empty());
}

TEST_CASE("URLs, branches and paths reach git as one word each and are never run by the shell")
{
    World& world = TheWorld();
    fs::path place = world.scratch.path / "quoting";
    fs::create_directories(place);
    TestSupport::WriteText(place / "canary", "alive");
    // Relative to the current folder, so that the URL can begin with '-'.
    std::string name = "-lib \"dq\" 'sq' $(rm canary) `rm canary` ; rm canary #";
    // A branch name cannot hold a space, so ${IFS} stands in for it: a shell that expanded this
    // would run "rm canary".
    std::string branch = "b$(rm${IFS}canary)`rm${IFS}canary`\"q'";
    fs::path saved = fs::current_path();
    // Makes the relative URL resolve, and puts the canary where an "rm canary" run by mistake
    // would hit it.
    fs::current_path(place);
    MakeRepository(place / name);
    Git(place / name, std::format("switch -q -c {}", ShellQuote(branch)));
    Commit(place / name, "odd branch");
    Git(place / name, "switch -q main");

    // Each source is fetched twice, so the odd values are tried both with no folder present and
    // with one already there.
    fs::path folder = GitFetch(GitSource{name, "", ""});
    fs::path again = GitFetch(GitSource{name, "", ""});
    fs::path odd = GitFetch(GitSource{name, branch, ""});
    GitFetch(GitSource{name, branch, ""});
    fs::current_path(saved);

    // The name has no ".git" suffix to lose, so it must appear in the folder name with its quotes,
    // spaces and leading dash intact.
    CHECK(folder.filename().string().starts_with(name + "-"));
    CHECK(again == folder);
    CHECK(Value(folder) == "two");
    CHECK(Value(odd) == "odd branch");
    CHECK(TestSupport::ReadText(place / "canary") == "alive");
    CHECK(TestSupport::ReadText(saved / "canary") == "");
}
