// The lock file of git sources, through the front end on repositories the test makes: the
// first build writes wendrel.lock, later builds check out the locked commits without asking
// the origin (also when it is gone), `update` moves them and says how, a lost lock is written
// anew, git failures keep the cached checkout, two repositories of one name are told apart,
// moving a pin recompiles only what includes the changed header, and git sub-projects are
// locked by the root project's file. git is seen through a wrapper on PATH that logs each call
// and can play a git that is missing or refuses the folder.
module;
#define DOCTEST_CONFIG_IMPLEMENT_WITH_MAIN
#include <doctest/doctest.h>
#include "../support/Subprocess.h"
// A World holds one test's whole setting: scratch repositories, an app project that draws on them
// and a wrapper git. Its static helpers commit to the repositories with the real git, while Build
// runs the front end with the wrapper first on PATH. A run is judged by its Outcome, by the text
// of wendrel.lock and by the wrapper's log, which Build deletes beforehand so that RemoteCalls
// speaks of the last run alone. Within a case the steps build on one another: cache, lock and
// upstream commits carry over from one Build to the next.
module Wendrel.Build;
import std;
import :Toolkit;

using namespace TestSupport;
using namespace Wendrel;
namespace fs = std::filesystem;

namespace {

// World puts the real folder in place of @REPOS@ before this is written. The sources come in by
// different ways: tinyhdr is fetched by a direct GitFetch call on branch main, pinned is an
// external dependency whose commit --pin= can set, --same adds two sources whose URLs both end in
// `same`, and --sub takes mathlib as a project of its own and swaps main for main_sub.
const std::string kProject = R"cpp(import std;
import Wendrel.Build;

extern "C" Wendrel::Configuration WendrelBuildProject(std::span<const std::string_view> args)
{
    Wendrel::Configuration app;
    app.path = std::filesystem::path(__FILE__).parent_path();
    app.name = app.outputName = "app";
    Wendrel::ArgQuery query = Wendrel::ApplyStandardArgs(app, args);
    std::string repos = "@REPOS@";
    std::filesystem::path tiny = Wendrel::GitFetch({repos + "/tinyhdr", "main", ""});
    app.compileFlags.push_back("-isystem " + Wendrel::ShellQuote(tiny.string()));
    app.externalDependencies.push_back(
        {.name = "pinned", .source = {repos + "/pinned", "", query.Get("--pin=").value_or("")}, .includeDirs = {""}});
    if (query.Has("--same"))
        for (std::string owner : {"a", "b"})
            app.externalDependencies.push_back({.source = {repos + "/" + owner + "/same", "", ""}, .includeDirs = {""}});
    std::vector<std::filesystem::path> none, units = {"main", "other"};
    if (query.Has("--sub")) {
        app.dependencies.push_back(Wendrel::GitProject({{repos + "/mathlib", "", ""}, "project.cpp", {}}));
        units = {"main_sub", "other"};
    }
    app.GetInterfacesAndImplementations(none, units);
    return app;
}
)cpp";

const std::string kMathProject = R"cpp(import std;
import Wendrel.Build;

extern "C" Wendrel::Configuration WendrelBuildProject(std::span<const std::string_view> args)
{
    Wendrel::Configuration lib;
    lib.path = std::filesystem::path(__FILE__).parent_path();
    lib.name = lib.outputName = "mathlib";
    lib.type = Wendrel::ConfigurationType::Library;
    Wendrel::ApplyStandardArgs(lib, args);
    std::vector<std::filesystem::path> interfaces = {"Mathlib"}, none;
    lib.GetInterfacesAndImplementations(interfaces, none);
    return lib;
}
)cpp";

// The scratch folder is declared first because the paths after it are initialised from it, in
// order of declaration.
struct World {
    ScratchDir scratch{"git-lock"};
    fs::path repos = scratch / "repos";
    fs::path app = scratch / "app";
    fs::path gitLog = scratch / "git.log";
    fs::path bin = scratch / "bin";

    World()
    {
        // The shell finds git before the wrapper exists, and the wrapper then execs that path, so
        // it doesn't call itself. The test process keeps its own PATH, which is why the helpers
        // below don't show up in the log.
        std::string realGit = TrimLineEnds(RunCommandChecked("command -v git").output);
        REQUIRE_MESSAGE(!realGit.empty(), "git is not installed");
        // FAKE_GIT=missing answers as a shell does for a command it cannot find; dubious as
        // git does for a folder another user owns.
        WriteScript(bin / "git", std::format(R"(printf '%s\n' "$*" >> {0}
case "$FAKE_GIT" in
missing) echo "sh: 1: git: not found" >&2; exit 127 ;;
dubious) echo "fatal: detected dubious ownership in repository at '$2'" >&2; exit 128 ;;
esac
exec {1} "$@"
)",
                                             ShellQuote(gitLog.string()), ShellQuote(realGit)));
        for (const char* name : {"GIT_AUTHOR_NAME", "GIT_COMMITTER_NAME"}) ::setenv(name, "test", 1);
        for (const char* name : {"GIT_AUTHOR_EMAIL", "GIT_COMMITTER_EMAIL"}) ::setenv(name, "test@example.com", 1);
        ::setenv("GIT_CONFIG_NOSYSTEM", "1", 1);
        MakeRepository(repos / "tinyhdr", "tiny.h", "#define TINY 1\n");
        MakeRepository(repos / "pinned", "pinned.h", "#define PINNED 1\n");
        MakeRepository(repos / "a" / "same", "same_a.h", "\n");
        MakeRepository(repos / "b" / "same", "same_b.h", "\n");
        MakeRepository(repos / "mathlib", "Mathlib.cppm",
                       "export module Mathlib;\nexport namespace Mathlib { int Twice(int x) { return 2 * x; } }\n");
        WriteText(repos / "mathlib" / "project.cpp", kMathProject);
        Git(repos / "mathlib", "add project.cpp");
        Git(repos / "mathlib", "commit -q -m project");

        std::string project = kProject;
        // 7 is the length of `@REPOS@`, which occurs once in the text.
        project.replace(project.find("@REPOS@"), 7, repos.string());
        WriteText(app / "project.cpp", project);
        // The program prints the macros of the checked-out headers, so its output tells which
        // commit of each source was compiled.
        WriteText(app / "main.cpp", "#include <tiny.h>\n#include <pinned.h>\nimport std;\n"
                                    "int main() { std::println(\"tiny {} pinned {}\", TINY, PINNED); }\n");
        WriteText(app / "main_sub.cpp", "#include <tiny.h>\nimport std;\nimport Mathlib;\n"
                                        "int main() { std::println(\"tiny {} twice {}\", TINY, Mathlib::Twice(TINY)); }\n");
        WriteText(app / "other.cpp", "int Other() { return 7; }\n");
    }

    // The repository path is quoted but the arguments go to the shell as they are, so a caller
    // quotes what needs it. A failing command ends the test case; otherwise the trimmed output
    // comes back, which for `rev-parse HEAD` is the bare commit hash.
    static std::string Git(const fs::path& repo, const std::string& arguments)
    {
        CommandResult result = RunCommandChecked(std::format("git -C {} {}", ShellQuote(repo.string()), arguments));
        REQUIRE_MESSAGE(result.exitCode == 0, arguments, ": ", result.output);
        return TrimLineEnds(result.output);
    }

    // The branch is named explicitly because the project asks for `main` and git's default branch
    // name depends on its configuration.
    static void MakeRepository(const fs::path& repo, const std::string& file, const std::string& text)
    {
        fs::create_directories(repo);
        Git(repo, "init -q -b main");
        WriteText(repo / file, text);
        Git(repo, "add " + ShellQuote(file));
        Git(repo, "commit -q -m one");
    }

    // `commit -a` takes in changes to tracked files only, so the file must already be in the
    // repository, and its text must differ from the last commit or git has nothing to commit and
    // the test fails. Returns the hash of the new commit.
    static std::string Commit(const fs::path& repo, const std::string& file, const std::string& text)
    {
        WriteText(repo / file, text);
        Git(repo, "commit -q -a -m change");
        return Git(repo, "rev-parse HEAD");
    }

    Outcome Build(std::vector<std::string> args, const std::string& fakeGit = "")
    {
        Environment environment = SuiteCache();
        // The wrapper's folder comes first so that it shadows the real git, in this child's
        // environment only.
        environment["PATH"] = bin.string() + ":" + std::getenv("PATH");
        if (!fakeGit.empty()) environment["FAKE_GIT"] = fakeGit;
        fs::remove(gitLog);
        return RunFrontEnd(app, args, environment);
    }

    // The git commands of the last run that may ask an origin.
    std::vector<std::string> RemoteCalls()
    {
        std::vector<std::string> remote;
        // Each log line is a call's arguments joined by spaces. A fetch may follow options, as in
        // `-C dir fetch`, so it is looked for inside the line, whereas clone counts at the start
        // alone.
        for (const std::string& call : Lines(ReadText(gitLog)))
            if (call.starts_with("clone ") || call.contains(" fetch") || call.contains(" pull")) remote.push_back(call);
        return remote;
    }

    std::string Lock() { return ReadText(app / "wendrel.lock"); }
    // The folder can hold checkouts of other tests under the same name, so a name match isn't
    // enough: the origin must also lie under this world's repositories. An empty path means none
    // was found.
    fs::path Checkout(const std::string& name)
    {
        for (const fs::directory_entry& entry : fs::directory_iterator(RepoRoot() / "out" / "cache" / "wendrel.build" / "external"))
            if (entry.path().filename().string().starts_with(name + "-") && fs::exists(entry.path() / ".git")) {
                std::string origin = TrimLineEnds(RunCommandChecked(std::format(
                    "git -C {} remote get-url origin", ShellQuote(entry.path().string()))).output);
                if (origin.starts_with(repos.string())) return entry.path();
            }
        return {};
    }
};

// Compared with the file byte for byte, so a change to the header text the tool writes has to be
// made here too.
const std::string kHeader =
    "# The commit each git source of this project resolved to. Builds check out these commits\n"
    "# and ask no remote while the cache has them; `wendrel-build update [name...]` fetches and\n"
    "# moves them. Keep this file under version control.\n";

// The sections stand in name order, pinned before tinyhdr, although the project fetches tinyhdr
// first. Only tinyhdr has a branch line, since the project gives pinned no branch.
std::string LockText(const World& world, const std::string& pinned, const std::string& tiny)
{
    return kHeader + std::format("\n[pinned]\nurl = {}\ncommit = {}\n\n[tinyhdr]\nurl = {}\nbranch = main\ncommit = {}\n",
                                 (world.repos / "pinned").string(), pinned, (world.repos / "tinyhdr").string(), tiny);
}

} // namespace

TEST_CASE("the lock: written by the first build, obeyed without the origin, moved by update, written anew when lost")
{
    World world;
    std::string tiny1 = World::Git(world.repos / "tinyhdr", "rev-parse HEAD");
    std::string pinned1 = World::Git(world.repos / "pinned", "rev-parse HEAD");

    Outcome first = world.Build({"-q", "-r"});
    REQUIRE_MESSAGE(first.status == 0, first.err);
    CHECK(first.out == "tiny 1 pinned 1\n");
    CHECK(world.Lock() == LockText(world, pinned1, tiny1));

    // Nothing to do: no step, and no git command that asks the origin.
    Outcome noop = world.Build({});
    CHECK(noop.status == 0);
    CHECK(noop.out == "");
    CHECK(noop.err == "");
    CHECK(world.RemoteCalls().empty());

    // A new upstream commit changes nothing until the lock is moved.
    std::string tiny2 = World::Commit(world.repos / "tinyhdr", "tiny.h", "#define TINY 2\n");
    CHECK(world.Build({"-q", "-r"}).out == "tiny 1 pinned 1\n");
    CHECK(world.RemoteCalls().empty());

    // Offline: the origin is gone, the cache has the locked commits.
    fs::rename(world.repos, world.scratch / "repos-away");
    Outcome offline = world.Build({"-q", "-r"});
    CHECK_MESSAGE(offline.status == 0, offline.err);
    CHECK(offline.out == "tiny 1 pinned 1\n");
    fs::rename(world.scratch / "repos-away", world.repos);

    // An unknown name must fail before anything moves: the lock stays as it was although tinyhdr
    // has a newer commit upstream.
    Outcome unknown = world.Build({"update", "nosuch"});
    CHECK(unknown.status == 1);
    CHECK(unknown.err == "update: no git source named 'nosuch' in the project (its git sources: pinned, tinyhdr)\n");
    CHECK(world.Lock() == LockText(world, pinned1, tiny1));

    // Moves tinyhdr alone. The unnamed update after it covers both sources and finds nothing to
    // move, which shows that the first one had already reached TINY 2.
    Outcome updated = world.Build({"-q", "update", "tinyhdr"});
    CHECK_MESSAGE(updated.status == 0, updated.err);
    CHECK(updated.out == "");
    updated = world.Build({"update"});
    CHECK(updated.status == 0);
    CHECK(updated.out.ends_with(std::format("\npinned is up to date at {}\ntinyhdr is up to date at {}\n",
                                            pinned1.substr(0, 12), tiny2.substr(0, 12))));
    CHECK(world.Lock() == LockText(world, pinned1, tiny2));
    CHECK(world.Build({"-q", "-r"}).out == "tiny 2 pinned 1\n");

    std::string pinned2 = World::Commit(world.repos / "pinned", "pinned.h", "#define PINNED 2\n");
    updated = world.Build({"update", "pinned"});
    CHECK_MESSAGE(updated.out.ends_with(std::format("Updated pinned: {} -> {}\n", pinned1.substr(0, 12), pinned2.substr(0, 12))),
                  updated.out);
    CHECK(world.Lock() == LockText(world, pinned2, tiny2));

    // A lost lock is written anew from what the sources resolve to.
    fs::remove(world.app / "wendrel.lock");
    // Both sources were already locked at their newest commits, so resolving them afresh must give
    // the same text as the file that was removed.
    CHECK(world.Build({"-q", "-r"}).out == "tiny 2 pinned 2\n");
    CHECK(world.Lock() == LockText(world, pinned2, tiny2));
}

TEST_CASE("a git that cannot run or refuses the folder keeps the checkout; a bad lock names its line")
{
    World world;
    REQUIRE(world.Build({"-q"}).status == 0);
    fs::path checkout = world.Checkout("tinyhdr");
    REQUIRE(!checkout.empty());
    struct Case {
        std::string fakeGit;
        std::string says;
    };
    const Case cases[] = {
        {"missing", "(is git installed and on PATH?)"},
        {"dubious", "git config --global --add safe.directory"},
    };
    for (const Case& c : cases) {
        CAPTURE(c.fakeGit);
        // The run fails, but the header is still in the checkout afterwards: a git that can't
        // answer isn't taken as a sign of a broken checkout.
        Outcome failed = world.Build({"-q"}, c.fakeGit);
        CHECK(failed.status == 1);
        CHECK(failed.err.contains("so it is kept"));
        CHECK(failed.err.contains(c.says));
        CHECK(fs::exists(checkout / "tiny.h"));
    }
    CHECK(world.Build({"-q"}).status == 0);

    std::string good = world.Lock();
    std::string tiny = World::Git(world.repos / "tinyhdr", "rev-parse HEAD");
    std::string bogus = good;
    // tinyhdr is the last section, so rfind hits its commit. Forty times `a` has the form of a
    // full hash but names no commit of the repository.
    bogus.replace(bogus.rfind(tiny), tiny.size(), std::string(40, 'a'));
    WriteText(world.app / "wendrel.lock", bogus);
    Outcome missing = world.Build({"-q"});
    CHECK(missing.status == 1);
    CHECK(missing.err.contains(std::format("the locked commit {} of tinyhdr is not in {}", std::string(40, 'a'),
                                           (world.repos / "tinyhdr").string())));
    CHECK(missing.err.contains("`wendrel-build update tinyhdr`"));
    CHECK(fs::exists(checkout / "tiny.h"));

    WriteText(world.app / "wendrel.lock", good + "<<<<<<< HEAD\n");
    Outcome conflicted = world.Build({"-q"});
    CHECK(conflicted.status == 1);
    CHECK_MESSAGE(conflicted.err.starts_with(std::format("{}:{}: expected '[name]' or 'key = value', found '<<<<<<< HEAD'",
                                                         (world.app / "wendrel.lock").string(),
                                                         std::ranges::count(good, '\n') + 1)),
                  conflicted.err);
}

TEST_CASE("two repositories of one name are told apart; moving a pin recompiles what includes its header only; "
          "sub-projects are locked by the root")
{
    World world;
    Outcome same = world.Build({"--same"});
    REQUIRE_MESSAGE(same.status == 0, same.err);
    std::set<std::string> labels;
    for (const std::string& line : Lines(same.out)) {
        std::smatch match;
        // The whole line must match: `[3/9] Cloning a/same` yields `a/same`, and clones of other
        // sources are passed over. Equal labels would fall together in the set and leave one.
        if (std::regex_match(line, match, std::regex(R"(\[\d+/\d+\] Cloning (.*same))"))) labels.insert(match[1].str());
    }
    CHECK(labels.size() == 2); // "same" and "a/same" or "b/same", whichever came second

    std::string pinned1 = World::Git(world.repos / "pinned", "rev-parse HEAD");
    std::string pinned2 = World::Commit(world.repos / "pinned", "pinned.h", "#define PINNED 2\n");
    // Builds with the old commit first, so that the header is the one thing that changes in the
    // next run.
    REQUIRE(world.Build({"-q", "--pin=" + pinned1}).status == 0);
    Outcome moved = world.Build({"--pin=" + pinned2});
    CHECK_MESSAGE(moved.status == 0, moved.err);
    CHECK(moved.out.contains("] Compiling main.cpp\n"));
    CHECK_FALSE(moved.out.contains("other.cpp"));
    CHECK(world.Build({"-q", "-r", "--pin=" + pinned2}).out == "tiny 1 pinned 2\n");

    Outcome sub = world.Build({"-q", "-r", "--sub"});
    CHECK_MESSAGE(sub.status == 0, sub.err);
    CHECK(sub.out == "tiny 1 twice 2\n");
    std::string mathlib = World::Git(world.repos / "mathlib", "rev-parse HEAD");
    CHECK(world.Lock().contains(std::format("\n[mathlib]\nurl = {}\ncommit = {}\n", (world.repos / "mathlib").string(), mathlib)));
    // Upstream now triples, which would print `twice 3`; the locked commit keeps the answer at 2,
    // without a remote call.
    World::Commit(world.repos / "mathlib", "Mathlib.cppm",
                  "export module Mathlib;\nexport namespace Mathlib { int Twice(int x) { return 3 * x; } }\n");
    CHECK(world.Build({"-q", "-r", "--sub"}).out == "tiny 1 twice 2\n");
    CHECK(world.RemoteCalls().empty());
}
