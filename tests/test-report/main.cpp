// The line printed for each test result.
module;
#define DOCTEST_CONFIG_IMPLEMENT_WITH_MAIN
#include <doctest/doctest.h>
#include "../support/StdoutCapture.h"
// Feeds hand-made results to PrintResult and compares the printed text exactly, without building
// or running anything. Result fills in a fixed test name and Printed captures the output, so each
// table row needs only the values that vary. The last case checks TestSummary's verdict from its
// counters alone.
module Wendrel.Build;
import std;
import :Testing;

using namespace Wendrel;

namespace {

std::string Printed(const TestResult& result, std::string_view runnerName)
{
    // The capture covers a single call, so nothing from an earlier row can leak into the text.
    StdoutCapture capture;
    PrintResult(result, runnerName);
    return capture.Text();
}

TestResult Result(TestStatus status, std::int32_t exitCode, std::int32_t signal, std::int64_t ms, std::string output)
{
    return TestResult{"math_tests", status, exitCode, signal, ms, std::move(output)};
}

} // namespace

TEST_CASE("one line per result, with the runner unless it is local")
{
    struct Case {
        TestResult result;
        std::string_view runner;
        std::string expected;
    };
    // The rows fix the finer rules. An empty runner and "local" are both left out. Output is
    // indented for failed and crashed tests but dropped for passed and timed-out ones; blank lines
    // vanish, a carriage return stays and a missing last newline is added. A skipped test shows
    // its output as the reason, or "(no reason)" when there is none.
    const Case cases[] = {
        {Result(TestStatus::Passed, 0, 0, 12, "ignored\n"), "", "✅ math_tests (12ms)\n"},
        {Result(TestStatus::Passed, 0, 0, 12, ""), "local", "✅ math_tests (12ms)\n"},
        {Result(TestStatus::Failed, 3, 0, 40, ""), "wine", "❌ math_tests (wine) (40ms) exit 3\n"},
        {Result(TestStatus::Failed, 3, 0, 40, "first\n\nsecond\r\nthird"), "cmd:qemu-x86_64",
         "❌ math_tests (cmd:qemu-x86_64) (40ms) exit 3\n    first\n    second\r\n    third\n"},
        {Result(TestStatus::Failed, -1, 0, 0, "build failed: no compiler"), "",
         "❌ math_tests (0ms) exit -1\n    build failed: no compiler\n"},
        {Result(TestStatus::Crashed, 139, 11, 5, "before the crash\n"), "",
         "💥 math_tests (5ms) crashed: SIGSEGV\n    before the crash\n"},
        {Result(TestStatus::Crashed, 134, 6, 5, ""), "", "💥 math_tests (5ms) crashed: SIGABRT\n"},
        {Result(TestStatus::Crashed, 135, 7, 5, ""), "", "💥 math_tests (5ms) crashed: signal 7\n"},
        {Result(TestStatus::Crashed, 0, -1073741819, 5, ""), "wine", "💥 math_tests (wine) (5ms) crashed: signal -1073741819\n"},
        {Result(TestStatus::TimedOut, 124, 0, 2003, "still running\n"), "", "⏱  math_tests (2003ms) timeout\n"},
        {Result(TestStatus::Skipped, 77, 0, 3, "no GPU\n"), "", "⏭  math_tests skipped: no GPU\n"},
        {Result(TestStatus::Skipped, 0, 0, 0, ""), "wine", "⏭  math_tests (wine) skipped: (no reason)\n"},
        {Result(TestStatus::Skipped, 0, 0, 0, "tool 'vulkaninfo' not on PATH"), "",
         "⏭  math_tests skipped: tool 'vulkaninfo' not on PATH\n"},
    };
    for (const Case& c : cases) {
        CAPTURE(c.expected);
        CHECK(Printed(c.result, c.runner) == c.expected);
    }
}

TEST_CASE("every named signal")
{
    // The last two rows have no name in the report and fall back to the bare number.
    const std::pair<std::int32_t, std::string_view> names[] = {
        {1, "SIGHUP"}, {2, "SIGINT"}, {4, "SIGILL"}, {6, "SIGABRT"}, {8, "SIGFPE"}, {9, "SIGKILL"},
        {11, "SIGSEGV"}, {13, "SIGPIPE"}, {14, "SIGALRM"}, {15, "SIGTERM"}, {3, "signal 3"}, {0, "signal 0"},
    };
    for (const auto& [number, name] : names) {
        // The exit code follows the shell's convention of 128 plus the signal, so SIGSEGV gives
        // 139.
        TestResult result{"t", TestStatus::Crashed, 128 + number, number, 1, ""};
        CHECK(Printed(result, "") == std::format("💥 t (1ms) crashed: {}\n", name));
    }
}

TEST_CASE("a summary passes unless something failed, crashed or timed out")
{
    CHECK(TestSummary{}.AllPassed());
    // The numbers are passed, failed, crashed, timed out and skipped. Two skips do not spoil the
    // verdict, while a single one in any of the three between does.
    CHECK(TestSummary{3, 0, 0, 0, 2, {}}.AllPassed());
    CHECK_FALSE(TestSummary{3, 1, 0, 0, 0, {}}.AllPassed());
    CHECK_FALSE(TestSummary{0, 0, 1, 0, 0, {}}.AllPassed());
    CHECK_FALSE(TestSummary{0, 0, 0, 1, 0, {}}.AllPassed());
}
