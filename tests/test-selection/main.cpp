// Running tests without building them: selection, listing, requirements, runner
// availability, the target sweep, and failures before a run.
module;
#define DOCTEST_CONFIG_IMPLEMENT
#include <doctest/doctest.h>
#include <cstdlib>
#include "../support/BuildFixtures.h"
#include "../support/StdoutCapture.h"
#include "../support/TempFolder.h"
// Drives RunTests on hand-made configurations and compares its summary with the exact text it
// prints. A missing runner, an unmet requirement or plain listing ends many of these runs before a
// build, and the results show the order of the checks: requirements, then the runner's
// availability, then the build. One case does build, with a fake toolchain, in a child process
// that is this same executable started through a helper branch in main. Several cases reuse a
// configuration and its options across calls, so later checks depend on what earlier lines set.
module Wendrel.Build;
import std;

using namespace Wendrel;
namespace fs = std::filesystem;

namespace {

constexpr std::string_view kMissingRunner = "cmd:wendrel-no-such-runner";

// The runner is given by its name and the tool by its bare binary: a "cmd:x" runner has the name
// "cmd:x" and the tool "x", while for the built-in wine runner both are "wine".
std::string UnavailableMessage(std::string_view runner, std::string_view tool)
{
    return std::format("runner '{}' unavailable and not declared in requires (add .Requires(\"tool:{}\") to permit skipping)",
                       runner, tool);
}

// A test added without discovery: nothing to build, so these checks stop before building.
Test& AddHandMade(Configuration& owner, std::string name, std::string target = HostTarget())
{
    Test test;
    test.config.name = name;
    test.config.outputName = name;
    test.config.target = std::move(target);
    owner.tests.push_back(std::move(test));
    // The reference is to an element of owner.tests, and adding another test may move the
    // elements. Callers therefore use it at once or add nothing afterwards.
    return owner.tests.back();
}

struct Captured {
    TestSummary summary;
    std::string printed;
};

Captured RunCaptured(Configuration& configuration, const RunTestsOptions& options)
{
    // The capture has to begin before RunTests prints, and its text is read in the return
    // statement while it is still alive.
    StdoutCapture capture;
    TestSummary summary = RunTests(configuration, options, {});
    return Captured{std::move(summary), capture.Text()};
}

RunTestsOptions HostOptions()
{
    RunTestsOptions options;
    // With a target named, only that target's tests take part. Left unset, RunTests goes through
    // each target the tests have, as the sweep case shows.
    options.target = HostTarget();
    return options;
}

} // namespace

TEST_CASE("requirements: the first unmet one skips the test with its reason")
{
    ::setenv("WENDREL_TEST_SET", "yes", 1);
    ::unsetenv("WENDREL_TEST_UNSET");
    struct Case {
        std::vector<std::string> requirements;
        std::string reason; // empty: all hold, so the missing runner fails the test
    };
    // A requirement needs text on both sides of its first colon; later colons belong to the
    // argument, so "env:a:b" looks up "a:b". Checking stops at the first unmet entry: in the row
    // with "gpu:yes" before "tool", the unknown kind is reported and the malformed entry is never
    // reached.
    const Case cases[] = {
        {{"tool"}, "malformed require 'tool' (expected kind:arg)"},
        {{":sh"}, "malformed require ':sh' (expected kind:arg)"},
        {{"tool:"}, "malformed require 'tool:' (expected kind:arg)"},
        {{""}, "malformed require '' (expected kind:arg)"},
        {{"gpu:yes"}, "unknown require kind 'gpu' (expected tool/file/env)"},
        {{"env:WENDREL_TEST_UNSET"}, "env 'WENDREL_TEST_UNSET' unset"},
        {{"tool:wendrel-no-such-tool"}, "tool 'wendrel-no-such-tool' not on PATH"},
        {{"file:/wendrel/no/such/file"}, "file '/wendrel/no/such/file' missing"},
        {{"env:WENDREL_TEST_SET", "tool:sh", "file:/", "file:scripts/test.sh"}, ""},
        {{"env:WENDREL_TEST_SET", "gpu:yes", "tool"}, "unknown require kind 'gpu' (expected tool/file/env)"},
        {{"env:a:b"}, "env 'a:b' unset"},
    };
    for (const Case& c : cases) {
        CAPTURE(c.reason);
        Configuration configuration;
        AddHandMade(configuration, "needs").requirements = c.requirements;
        RunTestsOptions options = HostOptions();
        // The runner is chosen before the requirements are checked, since the skip line names it,
        // but its absence matters only once they all hold.
        options.runner = std::string(kMissingRunner);
        Captured run = RunCaptured(configuration, options);
        REQUIRE(run.summary.results.size() == 1);
        const TestResult& result = run.summary.results[0];
        if (c.reason.empty()) {
            CHECK(result.status == TestStatus::Failed);
            // An exit code of -1 marks a test whose program never started, which no real exit
            // status can be confused with.
            CHECK(result.exitCode == -1);
            CHECK(result.output == UnavailableMessage(kMissingRunner, "wendrel-no-such-runner"));
        } else {
            CHECK(result.status == TestStatus::Skipped);
            CHECK(result.exitCode == 0);
            CHECK(result.durationMs == 0);
            CHECK(result.output == c.reason);
            CHECK(run.printed == std::format("⏭  needs ({}) skipped: {}\n\n1 skipped\n", kMissingRunner, c.reason));
            // Skipped tests do not count against the run.
            CHECK(run.summary.AllPassed());
        }
    }
}

TEST_CASE("a runner that is not installed fails its test unless the test may skip")
{
    TempFolder folder;
    Configuration configuration;
    configuration.path = folder.Path();
    AddHandMade(configuration, "strict");
    // Naming the runner's own binary as a requirement is what permits the skip: the requirement is
    // found unmet before the runner's absence can fail the test.
    AddHandMade(configuration, "lenient").requirements = {"tool:wendrel-no-such-runner"};
    RunTestsOptions options = HostOptions();
    options.runner = std::string(kMissingRunner);
    // One job keeps the printed lines in the order the tests were added, so the whole text can be
    // compared.
    options.jobs = 1;
    Captured run = RunCaptured(configuration, options);
    REQUIRE(run.summary.results.size() == 2);
    CHECK(run.summary.results[0].status == TestStatus::Failed);
    CHECK(run.summary.results[0].output == UnavailableMessage(kMissingRunner, "wendrel-no-such-runner"));
    CHECK(run.summary.results[1].status == TestStatus::Skipped);
    CHECK(run.summary.results[1].output == "tool 'wendrel-no-such-runner' not on PATH");
    CHECK(run.printed == std::format("❌ strict ({0}) (0ms) exit -1\n    {1}\n"
                                     "⏭  lenient ({0}) skipped: tool 'wendrel-no-such-runner' not on PATH\n"
                                     "\n1 failed, 1 skipped\n",
                                     kMissingRunner, UnavailableMessage(kMissingRunner, "wendrel-no-such-runner")));
    CHECK_FALSE(run.summary.AllPassed());
    // Only runs leave logs.
    CHECK_FALSE(fs::exists(folder.Path() / "build" / "test-logs"));
}

TEST_CASE("a Windows test on a host without wine")
{
    if (RunCommandChecked("command -v wine").exitCode == 0) return; // wine is installed: nothing to see
    Configuration configuration;
    AddHandMade(configuration, "win", "x86_64-w64-mingw32");
    AddHandMade(configuration, "win-optional", "x86_64-w64-mingw32").requirements = {"tool:wine"};
    // No runner spec is given, so the target's default is what gets probed; its name is plain
    // "wine", without the "cmd:" prefix.
    RunTestsOptions options;
    options.target = "x86_64-w64-mingw32";
    options.jobs = 1;
    Captured run = RunCaptured(configuration, options);
    REQUIRE(run.summary.results.size() == 2);
    CHECK(run.summary.results[0].output == UnavailableMessage("wine", "wine"));
    CHECK(run.summary.results[1].output == "tool 'wine' not on PATH");
    CHECK(run.printed.starts_with("❌ win (wine) (0ms) exit -1\n"));
}

TEST_CASE("the environment and the command line choose the runner, in that order")
{
    // The name is spelled out for one host triple, while the test's target comes from
    // HostTarget(), so this case needs that host.
    const char* variable = "WENDREL_BUILD_RUNNER_x86_64_pc_linux_gnu";
    Configuration configuration;
    AddHandMade(configuration, "t");
    ::setenv(variable, "cmd:wendrel-env-runner", 1);
    RunTestsOptions options = HostOptions();
    Captured fromEnv = RunCaptured(configuration, options);
    // RunTests writes its choice back into the configuration's own test. Each run must choose
    // afresh, or the third run below would keep the command line's runner instead of returning to
    // the environment's.
    CHECK(configuration.tests[0].runner.name == "cmd:wendrel-env-runner");
    CHECK(fromEnv.summary.results.at(0).output == UnavailableMessage("cmd:wendrel-env-runner", "wendrel-env-runner"));

    options.runner = std::string(kMissingRunner);
    RunCaptured(configuration, options);
    CHECK(configuration.tests[0].runner.name == kMissingRunner);

    options.runner = std::string(); // an empty spec keeps the environment's choice
    RunCaptured(configuration, options);
    CHECK(configuration.tests[0].runner.name == "cmd:wendrel-env-runner");
    ::unsetenv(variable);

    options.runner = "wine";
    // An unusable spec is an error of the whole call: the exception leaves RunTests and is not
    // turned into a failed test.
    CHECK_THROWS_WITH_AS(RunTests(configuration, options, {}),
                         "TestRunner::FromSpec: unrecognized runner spec 'wine' (expected 'local' or 'cmd:<binary>')",
                         std::runtime_error);
}

// Runs eight tests built with the fake toolchain through the runner cmd:wendrel-counted,
// a program that removes itself when it runs, and prints each result's exit code. A test
// that probed the runner again after the first run would find it gone and fail with -1
// ("unavailable"); a test that reuses the first answer starts the gone program, and the
// shell answers 127.
int ProbeCountHelper(const fs::path& folder, int jobs)
{
    TestSupport::UseFakeToolchain(folder / "toolchain");
    Progress::SetVerbosity(Progress::Verbosity::Quiet);
    Configuration configuration;
    configuration.path = folder;
    // The test's own configuration gets the path as well, because setting it on the owning
    // configuration does not fill it in here.
    for (int i = 0; i < 8; ++i) AddHandMade(configuration, std::format("t{}", i)).config.path = folder;
    RunTestsOptions options = HostOptions();
    options.runner = "cmd:wendrel-counted";
    options.jobs = jobs;
    // Declared outside the block so that it outlives the capture, which must end before the exit
    // codes are printed or they would be swallowed with the report.
    TestSummary summary;
    {
        StdoutCapture quiet;
        summary = RunTests(configuration, options, {});
    }
    for (const TestResult& result : summary.results) std::cout << result.exitCode << ' ';
    // Zero even when tests failed: the parent judges the printed codes, and a nonzero status means
    // the helper itself broke.
    return 0;
}

TEST_CASE("each runner is probed once per run, however many tests use it")
{
    for (int jobs : {1, 8}) {
        CAPTURE(jobs);
        // Each job count needs a fresh folder, since the program deletes itself and the log would
        // carry over.
        TempFolder folder;
        fs::path tools = folder.Path() / "tools";
        fs::path log = folder.Path() / "runs.log";
        // The script exits with the status of rm, so the run that removes it reports 0. Each
        // execution adds a line to the log, whereas a probe with "command -v" only looks the
        // program up and adds none.
        TestSupport::WriteText(tools / "wendrel-counted", std::format("#!/bin/sh\necho run >> {}\nrm -f \"$0\"\n", ShellQuote(log.string())));
        fs::permissions(tools / "wendrel-counted", fs::perms::owner_all);
        // The link leads to the running test executable, so the child is this same program and
        // main can route it to the helper.
        fs::path self = fs::read_symlink("/proc/self/exe");
        // The PATH assignment applies to the child alone, with the tools folder searched first. A
        // separate process also keeps the helper's toolchain and verbosity settings away from the
        // other cases.
        CommandResult helper = RunCommandChecked(std::format("PATH={}:\"$PATH\" {} --helper probe-count {} {}", ShellQuote(tools.string()),
                                                             ShellQuote(self.string()), ShellQuote(folder.Path().string()), jobs));
        CHECK(helper.exitCode == 0);
        std::istringstream codes(helper.output);
        // Reading stops at the first thing that is not a number, so stray output from the helper
        // shortens the list and fails the size check.
        std::vector<int> exits{std::istream_iterator<int>(codes), std::istream_iterator<int>()};
        REQUIRE(exits.size() == 8);
        CHECK(std::ranges::count(exits, -1) == 0); // no test found the runner unavailable
        CHECK(std::ranges::count(exits, 0) >= 1);
        if (jobs == 1) {
            // One after another: the first test ran the program, the others found it gone.
            CHECK(exits == std::vector<int>{0, 127, 127, 127, 127, 127, 127, 127});
            CHECK(TestSupport::ReadText(log) == "run\n");
        }
        // With eight jobs, several tests may start the program while the first removes it.
    }
}

TEST_CASE("selection by name globs, listing, and nothing matched")
{
    Configuration configuration;
    for (std::string name : {"UnitMath", "Unit", "MyUnit", "radio1"}) AddHandMade(configuration, name);
    // This name fits "Unit*" too, yet it must stay out of every listing below because its target
    // is not the one in the options.
    AddHandMade(configuration, "UnitWin", "x86_64-w64-mingw32");

    RunTestsOptions options = HostOptions();
    options.list = true;
    // Listing does not probe the runner, so a missing one causes no failure and no results.
    options.runner = std::string(kMissingRunner);
    Captured all = RunCaptured(configuration, options);
    CHECK(all.printed == "UnitMath\nUnit\nMyUnit\nradio1\n");
    CHECK(all.summary.results.empty());

    // A name needs to match just one of the filters, and the output keeps the order of the tests,
    // not of the filters.
    options.filters = {"Unit*", "*io?"};
    CHECK(RunCaptured(configuration, options).printed == "UnitMath\nUnit\nradio1\n");

    options.filters = {"Nothing*"};
    Captured none = RunCaptured(configuration, options);
    CHECK(none.printed.empty());

    // The same filters print nothing when listing but a message when running; a run that matched
    // nothing still counts as passed.
    options.list = false;
    Captured unmatched = RunCaptured(configuration, options);
    CHECK(unmatched.printed == "No tests matched.\n");
    CHECK(unmatched.summary.AllPassed());
    CHECK(unmatched.summary.results.empty());
}

TEST_CASE("the sweep: one header per target when the tests have several")
{
    Configuration configuration;
    AddHandMade(configuration, "native");
    // The unmet requirements stop the foreign tests before wine or qemu is looked for, so the
    // expected text is the same whether or not those are installed.
    AddHandMade(configuration, "win", "x86_64-w64-mingw32").requirements = {"gpu:yes"};
    AddHandMade(configuration, "arm", "aarch64-linux-gnu").requirements = {"env:WENDREL_TEST_UNSET"};
    RunTestsOptions options;
    options.list = true;
    Captured listed = RunCaptured(configuration, options);
    // Targets are visited in sorted order, not in the order their tests were added: "arm" was
    // added last and comes first.
    CHECK(listed.printed == "\n=== target: aarch64-linux-gnu ===\narm\n"
                            "\n=== target: x86_64-pc-linux-gnu ===\nnative\n"
                            "\n=== target: x86_64-w64-mingw32 ===\nwin\n");

    options.list = false;
    // Filters apply inside each target, so the host's header still appears, followed by the
    // no-match message. The per-target summaries are merged in sweep order, one skip from each
    // foreign target giving 2.
    options.filters = {"win", "arm"};
    Captured swept = RunCaptured(configuration, options);
    CHECK(swept.printed == "\n=== target: aarch64-linux-gnu ===\n"
                           "⏭  arm (cmd:qemu-aarch64) skipped: env 'WENDREL_TEST_UNSET' unset\n\n1 skipped\n"
                           "\n=== target: x86_64-pc-linux-gnu ===\nNo tests matched.\n"
                           "\n=== target: x86_64-w64-mingw32 ===\n"
                           "⏭  win (wine) skipped: unknown require kind 'gpu' (expected tool/file/env)\n\n1 skipped\n");
    CHECK(swept.summary.skipped == 2);
    REQUIRE(swept.summary.results.size() == 2);
    CHECK(swept.summary.results[0].name == "arm");
    CHECK(swept.summary.results[1].name == "win");

    // With a single target in the configuration the header is left out, both when listing and when
    // running.
    Configuration hostOnly;
    AddHandMade(hostOnly, "native");
    options.filters.clear();
    options.list = true;
    CHECK(RunCaptured(hostOnly, options).printed == "native\n");
    options.list = false;
    options.filters = {"x"};
    CHECK(RunCaptured(hostOnly, options).printed == "No tests matched.\n");
}

TEST_CASE("a build that cannot be done fails the test without running it")
{
    Progress::SetVerbosity(Progress::Verbosity::Quiet); // only the test report on standard output
    TempFolder folder;
    Configuration configuration;
    configuration.path = folder.Path();
    Test& test = AddHandMade(configuration, "broken");
    test.config.path = folder.Path();
    // The source does not exist, so the build has to fail; the local runner below makes sure
    // nothing stops the test earlier.
    test.config.cFiles.push_back(folder.Path() / "missing.c");
    RunTestsOptions options = HostOptions();
    options.runner = "local";
    Captured run = RunCaptured(configuration, options);
    REQUIRE(run.summary.results.size() == 1);
    const TestResult& result = run.summary.results[0];
    CHECK(result.status == TestStatus::Failed);
    CHECK(result.exitCode == -1);
    CAPTURE(result.output);
    // The failure may arrive as an exception or as a returned error, and both are accepted. The
    // extra parentheses are needed because doctest cannot take apart a bare || expression.
    CHECK((result.output.starts_with("build threw: ") || result.output.starts_with("build failed: ")));
    CHECK(run.printed.starts_with("❌ broken (0ms) exit -1\n    build "));
    CHECK_FALSE(fs::exists(folder.Path() / "build" / "test-logs"));
}

// The linkage specification attaches main to the global module, as a main function may not belong
// to a named module.
extern "C++" int main(int argc, char** argv)
{
    // The five arguments are the program, the two marker words, the folder and the job count. This
    // is tested before doctest sees them, so the helper prints only its codes.
    if (argc == 5 && std::string_view(argv[1]) == "--helper" && std::string_view(argv[2]) == "probe-count")
        return ProbeCountHelper(argv[3], std::stoi(argv[4]));
    return doctest::Context(argc, argv).run();
}
