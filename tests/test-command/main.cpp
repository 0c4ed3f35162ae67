// The test subcommand end to end: a project file declares the fixture suite, and
// `wendrel-build test` with its options selects, lists, runs and sets the exit status.
module;
#define DOCTEST_CONFIG_IMPLEMENT_WITH_MAIN
#include <doctest/doctest.h>
#include <cstdio>
#include <cstdlib>
#include "../support/StdoutCapture.h"
#include "../support/TempFolder.h"
// Runs whole command lines through Run in-process and compares exit status, standard output and
// standard error with exact text. The single case copies the fixture suite into a temporary
// folder, writes kProject beside it as project.cpp and makes that folder current; the later
// invocations share it. RunCommandLine turns each argument list into an Outcome, and
// WithoutDurations blanks out the timings before texts are compared. The listing comes first
// because it must be seen to leave no bin folder behind.
module Wendrel.Build;
import std;

using namespace Wendrel;
namespace fs = std::filesystem;

namespace {

// The order of the AddTest calls is the order in which the listing and the one-job report below
// must name the tests. hanging gets 30 seconds of its own, so a run that stops it after one second
// shows that --timeout won.
constexpr std::string_view kProject = R"(import std;
import Wendrel.Build;

extern "C" Wendrel::Configuration WendrelBuildProject(std::span<const std::string_view> args)
{
    Wendrel::Configuration suite;
    suite.path = std::filesystem::path(__FILE__).parent_path();
    suite.name = "suite";
    Wendrel::ApplyStandardArgs(suite, args);
    suite.AddTest("passing");
    suite.AddTest("failing");
    suite.AddTest("hanging").Timeout(std::chrono::seconds(30));
    suite.AddTest("skipping");
    return suite;
}
)";

struct Outcome {
    int status = 0;
    std::string out;
    std::string err;
};

Outcome RunCommandLine(std::vector<std::string> args)
{
    // The pointers aim into the strings of args, so args must not change until Run returns. The
    // closing null follows the argv convention and is not counted in the size passed to Run.
    std::vector<char*> argv;
    for (std::string& arg : args) argv.push_back(arg.data());
    argv.push_back(nullptr);
    StdoutCapture out(1);
    StdoutCapture err(2);
    int status = Run(static_cast<int>(args.size()), argv.data());
    // The captures are read in the reverse of the order they were set up, standard error before
    // standard output.
    std::string errText = err.Text();
    return Outcome{status, out.Text(), std::move(errText)};
}

std::string WithoutDurations(const std::string& text)
{
    // Only a whole number of milliseconds in parentheses matches: "(12ms)" becomes "(Nms)", while
    // "exit 3" stays as it is.
    return std::regex_replace(text, std::regex(R"(\(\d+ms\))"), "(Nms)");
}

} // namespace

TEST_CASE("wendrel-build test")
{
    TempFolder folder{"wendrel-command"};
    const char* repo = std::getenv("WENDREL_REPO");
    fs::copy(fs::path(repo != nullptr ? repo : ".") / "tests" / "fixtures" / "test-suite", folder.Path(),
             fs::copy_options::recursive);
    std::ofstream(folder.Path() / "project.cpp") << kProject;
    fs::path previous = fs::current_path();
    fs::current_path(folder.Path()); // tests are found below the current directory
    std::string project = "--project=" + (folder.Path() / "project.cpp").string();

    Outcome listed = RunCommandLine({"wendrel-build", "-q", "test", "--list", project});
    CAPTURE(listed.err);
    CHECK(listed.status == 0);
    CHECK(listed.out == "passing\nfailing\nhanging\nskipping\n");
    CHECK_FALSE(fs::exists(folder.Path() / "bin"));

    Outcome none = RunCommandLine({"wendrel-build", "-q", "test", project, "nothing*"});
    CHECK(none.status == 0);
    CHECK(none.out == "No tests matched.\n");

    // The patterns are given as skip, pass, fail, yet the report follows the declaration order:
    // passing, failing, skipping. One job keeps that order fixed, so the full text can be
    // compared.
    Outcome ordered = RunCommandLine({"wendrel-build", "-q", "test", "--jobs=1", project, "skip*", "pass*", "fail*"});
    CAPTURE(ordered.err);
    CHECK(ordered.status == 1);
    CHECK(WithoutDurations(ordered.out) == "✅ passing (Nms)\n"
                                           "❌ failing (Nms) exit 3\n"
                                           "    expected 2, got 3\n"
                                           "    second line\n"
                                           "⏭  skipping skipped: no GPU\n"
                                           "\n1 passed, 1 failed, 1 skipped\n");

    // Without --jobs=1 only the closing summary is compared. A skipped test does not make the
    // status nonzero.
    Outcome good = RunCommandLine({"wendrel-build", "-q", "test", project, "pass*", "skipping"});
    CHECK(good.status == 0);
    CHECK(good.out.ends_with("\n1 passed, 1 skipped\n"));

    Outcome timed = RunCommandLine({"wendrel-build", "-q", "test", "--timeout=1", project, "hanging"});
    CHECK(timed.status == 1);
    CHECK(WithoutDurations(timed.out) == "⏱  hanging (Nms) timeout\n\n1 timed out\n");

    // A runner that cannot be found is a failure, not a skip, because the test does not list it in
    // its requirements. The test never starts, hence 0ms and exit -1.
    Outcome missing = RunCommandLine({"wendrel-build", "-q", "test", "--runner=cmd:wendrel-no-such-runner", project, "passing"});
    CHECK(missing.status == 1);
    CHECK(missing.out.starts_with("❌ passing (cmd:wendrel-no-such-runner) (0ms) exit -1\n    runner 'cmd:wendrel-no-such-runner' "
                                  "unavailable and not declared in requires"));

    // A malformed runner spec ends the command with a message on standard error instead of a test
    // report.
    Outcome badSpec = RunCommandLine({"wendrel-build", "-q", "test", "--runner=wine", project});
    CHECK(badSpec.status == 1);
    CHECK(badSpec.err == "TestRunner::FromSpec: unrecognized runner spec 'wine' (expected 'local' or 'cmd:<binary>')\n");

    // --target= reaches the project, whose tests inherit it, and selects that target only.
    Outcome otherTarget = RunCommandLine({"wendrel-build", "-q", "test", "--target=aarch64-linux-gnu", "--list", project, "*ing"});
    CHECK(otherTarget.status == 0);
    CHECK(otherTarget.out == "passing\nfailing\nhanging\nskipping\n");

    // Leave the scratch folder before its TempFolder goes out of scope at the end of the case.
    fs::current_path(previous);
}
