// A test built for another Linux triple runs through qemu's user-mode emulator.
module;
#define DOCTEST_CONFIG_IMPLEMENT_WITH_MAIN
#include <doctest/doctest.h>
#include <cstdio>
#include <cstdlib>
#include "../support/StdoutCapture.h"
#include "../support/TempFolder.h"
// Runs the fixture suite for two targets in one RunTests call and checks that the foreign one goes
// through qemu. One test is declared for x86_64-unknown-linux-gnu and one keeps the default
// target, so the report must show two target headers. The case needs qemu-x86_64 on the PATH and
// stops early without it.
module Wendrel.Build;
import std;

using namespace Wendrel;
namespace fs = std::filesystem;

TEST_CASE("a test for x86_64-unknown-linux-gnu passes under qemu-x86_64")
{
    REQUIRE_MESSAGE(RunCommandChecked("command -v qemu-x86_64").exitCode == 0,
                    "qemu-x86_64 is not installed (scripts/setup.sh installs qemu-user)");
    // On a host of this very triple the test would be native and no emulator would be involved.
    REQUIRE(HostTarget() != "x86_64-unknown-linux-gnu");
    Progress::SetVerbosity(Progress::Verbosity::Quiet); // only the test report on standard output
    TempFolder folder{"wendrel-cross"};
    const char* repo = std::getenv("WENDREL_REPO");
    fs::copy(fs::path(repo != nullptr ? repo : ".") / "tests" / "fixtures" / "test-suite", folder.Path(),
             fs::copy_options::recursive);
    fs::path previous = fs::current_path();
    fs::current_path(folder.Path());

    Configuration project;
    project.name = "suite";
    project.path = folder.Path();
    // The argument contains a space on purpose: it must arrive as one argument, which the output
    // check below confirms with "1 argument(s), first: a b".
    project.AddTest("cross").Target("x86_64-unknown-linux-gnu").Args({"a b"}).Requires("tool:qemu-x86_64");
    project.AddTest("passing");

    std::string printed;
    TestSummary summary;
    {
        // The inner scope ends the capture before the checks, so doctest's own messages are not
        // swallowed.
        StdoutCapture capture;
        summary = RunTests(project, {}, {});
        printed = capture.Text();
    }
    fs::current_path(previous);
    CAPTURE(printed);
    // The declaration names no runner, so this name was filled in by the library.
    CHECK(project.tests[0].runner.name == "cmd:qemu-x86_64");
    REQUIRE(summary.results.size() == 2);
    // The sweep takes the targets in byte order, each under its own header.
    CHECK(summary.results[0].name == "passing");
    // cross was declared first but comes second: "x86_64-pc" sorts before "x86_64-unknown" since p
    // precedes u.
    CHECK(summary.results[1].name == "cross");
    CHECK(summary.results[1].status == TestStatus::Passed);
    CHECK(summary.results[1].output == "1 argument(s), first: a b\n");
    CHECK(summary.AllPassed());
    std::string_view host = "\n=== target: x86_64-pc-linux-gnu ===\n";
    std::string_view cross = "\n=== target: x86_64-unknown-linux-gnu ===\n";
    CHECK(printed.starts_with(host));
    CHECK(printed.contains(cross));
    CHECK(printed.find(host) < printed.find(cross));
    CHECK(printed.contains("✅ cross (cmd:qemu-x86_64) ("));
}
