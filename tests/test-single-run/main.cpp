// Running one test executable: classification, arguments, time limits and what is left
// behind. The executables here are small shell scripts.
module;
#define DOCTEST_CONFIG_IMPLEMENT_WITH_MAIN
#include <doctest/doctest.h>
#include <cerrno>
#include <csignal>
#include <sys/stat.h>
#include "../support/TempFolder.h"
// Gives shell scripts to RunSingleTest and checks how the end of a process becomes a TestResult
// with status, exit code, signal and output. The cases bypass RunTests, so each Test carries its
// runner from the start. The time-limit case also follows a background process through a pid file,
// to prove that it is gone after the call returns.
module Wendrel.Build;
import std;

using namespace Wendrel;
namespace fs = std::filesystem;

namespace {

fs::path WriteScript(const fs::path& folder, const std::string& name, const std::string& body)
{
    fs::path file = folder / name;
    // The stream is a temporary that closes at the end of this statement; Linux refuses to execute
    // a file that is still open for writing.
    std::ofstream(file) << "#!/bin/sh\n" << body << "\n";
    fs::permissions(file, fs::perms::owner_all);
    return file;
}

Test NamedTest(std::string name)
{
    Test test;
    test.config.name = std::move(name);
    test.runner = TestRunner::Local();
    return test;
}

bool ProcessGone(int pid)
{
    // Signal 0 delivers nothing and only asks whether the process exists. A killed process still
    // counts until it is reaped, so this polls for up to 100 times 20 ms, about two seconds.
    for (int i = 0; i < 100; ++i) {
        if (::kill(pid, 0) != 0 && errno == ESRCH) return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    return false;
}

} // namespace

TEST_CASE("exit statuses become results")
{
    TempFolder folder;
    struct Case {
        std::string body;
        TestStatus status;
        std::int32_t exitCode;
        std::int32_t signal;
        std::string output;
    };
    // Exit code 77 means skipped, 0 passed and other codes failed. Death by a signal gives 128
    // plus its number, so SEGV, 11, is reported as 139. Standard error lands in the same output as
    // standard output.
    const Case cases[] = {
        {"echo fine", TestStatus::Passed, 0, 0, "fine\n"},
        {"echo broken; echo to-stderr >&2; exit 3", TestStatus::Failed, 3, 0, "broken\nto-stderr\n"},
        {"echo no GPU; exit 77", TestStatus::Skipped, 77, 0, "no GPU\n"},
        {"echo before; kill -SEGV $$", TestStatus::Crashed, 128 + 11, 11, "before\n"},
        {"kill -ABRT $$", TestStatus::Crashed, 128 + 6, 6, ""},
        {"exit 1", TestStatus::Failed, 1, 0, ""},
    };
    int index = 0;
    for (const Case& c : cases) {
        CAPTURE(c.body);
        fs::path script = WriteScript(folder.Path(), std::format("case{}", index++), c.body);
        TestResult result = RunSingleTest(NamedTest("t"), script, std::chrono::seconds(30));
        CHECK(result.name == "t");
        CHECK(result.status == c.status);
        CHECK(result.exitCode == c.exitCode);
        CHECK(result.signal == c.signal);
        // The shell adds its own note after a crash ("Segmentation fault").
        CHECK(result.output.starts_with(c.output));
        if (c.status != TestStatus::Crashed) CHECK(result.output == c.output);
        CHECK(result.durationMs >= 0);
    }
}

TEST_CASE("arguments reach the executable as given, through a runner too")
{
    TempFolder folder;
    fs::path script = WriteScript(folder.Path(), "args", "for a in \"$@\"; do printf '[%s]' \"$a\"; done");
    Test test = NamedTest("args");
    test.args = {"--fast", "a b", "$HOME", "q\"uote"};
    TestResult direct = RunSingleTest(test, script, std::chrono::seconds(30));
    CHECK(direct.output == "[--fast][a b][$HOME][q\"uote]");

    // The shell becomes the launched program and the script its first operand, so the arguments
    // pass through one more program and must still arrive unsplit.
    test.runner = TestRunner::Cmd("/bin/sh");
    TestResult throughRunner = RunSingleTest(test, script, std::chrono::seconds(30));
    CHECK(throughRunner.status == TestStatus::Passed);
    CHECK(throughRunner.output == "[--fast][a b][$HOME][q\"uote]");
}

TEST_CASE("a test past its time limit is stopped with everything it started")
{
    TempFolder folder;
    fs::path pidFile = folder.Path() / "child.pid";
    // "$!" is the pid of the background sleep, and "wait" holds the script open well past the
    // limit of one second.
    fs::path script = WriteScript(folder.Path(), "hang",
                                  std::format("echo started\nsleep 300 &\necho $! > {}\nwait", pidFile.string()));
    auto start = std::chrono::steady_clock::now();
    TestResult result = RunSingleTest(NamedTest("hang"), script, std::chrono::seconds(1));
    auto elapsed = std::chrono::steady_clock::now() - start;
    CHECK(result.status == TestStatus::TimedOut);
    CHECK(result.exitCode == 124);
    CHECK(result.output == "started\n");
    CHECK(result.durationMs >= 1000);
    // Far below the 300 seconds of the sleep, so a call that waited for the child to finish would
    // fail here.
    CHECK(elapsed < std::chrono::seconds(30));
    std::ifstream in(pidFile);
    int child = 0;
    in >> child;
    // A pid of 0 would make kill address the caller's own process group, so an unreadable file
    // must end the case here.
    REQUIRE(child > 0);
    CHECK(ProcessGone(child));
}

TEST_CASE("a missing executable fails like the shell reports it")
{
    TestResult result = RunSingleTest(NamedTest("gone"), "/wendrel/no/such/test", std::chrono::seconds(30));
    CHECK(result.status == TestStatus::Failed);
    CHECK(result.exitCode == 127);
    CHECK_FALSE(result.output.empty());
}
