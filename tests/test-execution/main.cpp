// Building and running a small suite for real: one test of each outcome, with logs, the
// summary line, time limits and declaration order.
module;
#define DOCTEST_CONFIG_IMPLEMENT_WITH_MAIN
#include <doctest/doctest.h>
#include <cerrno>
#include <csignal>
#include <cstdlib>
#include <unistd.h>
#include "../support/StdoutCapture.h"
#include "../support/TempFolder.h"
// Builds and runs small programs through RunTests and checks the summary, the printed report, the
// log files and what is left running. SuiteFolder gives a case a private copy of the fixture and
// makes it the current directory, DeclareSuite declares one test per outcome, and RunCaptured
// returns the summary with the text printed. The verbosity and the current directory belong to the
// whole process, so the cases set the verbosity they need and SuiteFolder puts the directory back.
module Wendrel.Build;
import std;
import :Toolkit;

using namespace Wendrel;
namespace fs = std::filesystem;

namespace {

// A copy of the fixture, made the current directory, so builds land in a scratch folder.
class SuiteFolder {
public:
    SuiteFolder()
    {
        const char* repo = std::getenv("WENDREL_REPO");
        fs::path source = fs::path(repo != nullptr ? repo : ".") / "tests" / "fixtures" / "test-suite";
        // The copy must come before the change of directory: without WENDREL_REPO the source path
        // is relative to the directory the program was started in.
        fs::copy(source, folder.Path(), fs::copy_options::recursive);
        previous = fs::current_path();
        fs::current_path(folder.Path());
    }
    // The destructor body runs before the members are destroyed, so the process has left the
    // folder by the time its TempFolder goes.
    ~SuiteFolder() { fs::current_path(previous); }
    SuiteFolder(const SuiteFolder&) = delete;
    SuiteFolder& operator=(const SuiteFolder&) = delete;

    const fs::path& Path() const { return folder.Path(); }

private:
    TempFolder folder{"wendrel-suite"};
    fs::path previous;
};

std::string ReadFile(const fs::path& file)
{
    std::ifstream in(file);
    // A file that cannot be opened reads as an empty string.
    return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

// Durations differ from run to run.
std::string WithoutDurations(const std::string& text)
{
    return std::regex_replace(text, std::regex(R"(\(\d+ms\))"), "(Nms)");
}

// Signal 0 delivers nothing and only asks whether the process exists; ESRCH means it does not. A
// killed process can linger until it is reaped, so the check repeats 100 times at 20 ms, about two
// seconds, before giving up.
bool ProcessGone(int pid)
{
    for (int i = 0; i < 100; ++i) {
        if (::kill(pid, 0) != 0 && errno == ESRCH) return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    return false;
}

// The cases check results by position, so the order here matters: hanging, for instance, is result
// 3. It is passed the path of a file from which its process id is read after the run.
void DeclareSuite(Configuration& project, const fs::path& pidFile)
{
    project.AddTest("passing");
    project.AddTest("failing");
    project.AddTest("crashing");
    project.AddTest("hanging").Timeout(std::chrono::seconds(2)).Args({pidFile.string()});
    project.AddTest("skipping");
    project.AddTest("unmet").Requires("tool:wendrel-no-such-tool");
}

struct Captured {
    TestSummary summary;
    std::string printed;
};

Captured RunCaptured(Configuration& project, const RunTestsOptions& options)
{
    StdoutCapture capture;
    TestSummary summary = RunTests(project, options, {});
    // The text is taken while the capture is still alive, after RunTests has returned.
    return Captured{std::move(summary), capture.Text()};
}

} // namespace

TEST_CASE("one of each outcome, in declaration order with one job")
{
    SuiteFolder suite;
    Progress::SetVerbosity(Progress::Verbosity::Quiet); // only the test report on standard output
    fs::path pidFile = suite.Path() / "hanging.pid";
    Configuration project;
    project.name = "suite";
    project.path = suite.Path();
    DeclareSuite(project, pidFile);

    RunTestsOptions options;
    options.jobs = 1;
    Captured run = RunCaptured(project, options);
    CAPTURE(run.printed);

    // What remains is compared as a whole, so the order of the lines counts too. The blank line
    // that failing prints between its two lines is in its log but not in the report.
    std::string printed = WithoutDurations(run.printed);
    // The shell that started the crashing test reports the signal in its own words.
    printed = std::regex_replace(printed, std::regex("    Segmentation fault[^\n]*\n"), "");
    CHECK(printed == "✅ passing (Nms)\n"
                     "❌ failing (Nms) exit 3\n"
                     "    expected 2, got 3\n"
                     "    second line\n"
                     "💥 crashing (Nms) crashed: SIGSEGV\n"
                     "    about to crash\n"
                     "⏱  hanging (Nms) timeout\n"
                     "⏭  skipping skipped: no GPU\n"
                     "⏭  unmet skipped: tool 'wendrel-no-such-tool' not on PATH\n"
                     "\n"
                     "1 passed, 1 failed, 1 crashed, 1 timed out, 2 skipped\n");

    const TestSummary& summary = run.summary;
    CHECK(summary.passed == 1);
    CHECK(summary.failed == 1);
    CHECK(summary.crashed == 1);
    CHECK(summary.timedOut == 1);
    // The two skips arise differently: skipping runs and exits with 77, while unmet is held back
    // because its required tool is missing.
    CHECK(summary.skipped == 2);
    CHECK_FALSE(summary.AllPassed());
    REQUIRE(summary.results.size() == 6);
    const std::string names[] = {"passing", "failing", "crashing", "hanging", "skipping", "unmet"};
    for (std::size_t i = 0; i < 6; ++i) CHECK(summary.results[i].name == names[i]);
    CHECK(summary.results[2].signal == SIGSEGV);
    // A test stopped at its limit is recorded with exit code 124, and its duration cannot be
    // shorter than the two seconds it was allowed.
    CHECK(summary.results[3].exitCode == 124);
    CHECK(summary.results[3].durationMs >= 2000);
    CHECK(summary.results[4].exitCode == 77);

    // The three failures that printed something leave their output; the others leave nothing.
    fs::path logs = suite.Path() / "build" / "test-logs";
    CHECK(ReadFile(logs / "failing.log") == "expected 2, got 3\n\nsecond line\n");
    CHECK(ReadFile(logs / "crashing.log").starts_with("about to crash\n"));
    CHECK(ReadFile(logs / "hanging.log") == "waiting\n");
    for (const char* name : {"passing", "skipping", "unmet"}) CHECK_FALSE(fs::exists(logs / (std::string(name) + ".log")));
    std::size_t files = 0;
    // The checks above look only at known names; counting the entries also catches a log nobody
    // expected.
    for ([[maybe_unused]] const auto& entry : fs::directory_iterator(logs)) ++files;
    CHECK(files == 3);

    // The timed-out test is gone, not left running.
    int pid = 0;
    std::ifstream(pidFile) >> pid;
    // Zero means that no process id was read. Stopping here matters because kill with pid 0
    // addresses the caller's own process group, not a single process.
    REQUIRE(pid > 0);
    CHECK(ProcessGone(pid));
}

TEST_CASE("parallel runs, name globs, listing and the time-out override")
{
    SuiteFolder suite;
    Progress::SetVerbosity(Progress::Verbosity::Quiet); // only the test report on standard output
    Configuration project;
    project.name = "suite";
    project.path = suite.Path();
    DeclareSuite(project, suite.Path() / "hanging.pid");

    RunTestsOptions options;
    options.list = true;
    // The pattern matches every name in the suite but unmet.
    options.filters = {"*ing"};
    Captured listed = RunCaptured(project, options);
    CHECK(listed.printed == "passing\nfailing\ncrashing\nhanging\nskipping\n");
    CHECK_FALSE(fs::exists(suite.Path() / "bin")); // nothing was built

    options.list = false;
    options.filters = {"nothing*"};
    Captured none = RunCaptured(project, options);
    CHECK(none.printed == "No tests matched.\n");
    // Selecting nothing counts as success.
    CHECK(none.summary.AllPassed());

    // All at once; a shared time limit of one second stops the hanging test sooner.
    options.filters = {"*"};
    options.jobs = 0;
    // This overrides the two seconds that hanging was declared with, which is why its duration
    // must stay below 2000 ms.
    options.timeout = std::chrono::seconds(1);
    auto start = std::chrono::steady_clock::now();
    Captured parallel = RunCaptured(project, options);
    auto elapsed = std::chrono::steady_clock::now() - start;
    CAPTURE(parallel.printed);
    CHECK(parallel.printed.ends_with("\n1 passed, 1 failed, 1 crashed, 1 timed out, 2 skipped\n"));
    // The results keep the declaration order even in a parallel run, so index 3 is still hanging.
    // The printed lines may come in another order and are therefore only searched for.
    CHECK(parallel.summary.results.at(3).durationMs < 2000);
    // The limit is generous because the time also covers building the programs.
    CHECK(elapsed < std::chrono::seconds(60));
    for (const char* line : {"✅ passing", "❌ failing", "💥 crashing", "⏱  hanging", "⏭  skipping", "⏭  unmet"})
        CHECK(parallel.printed.contains(line));

    // Without an override each test has its own limit again.
    options.timeout.reset();
    options.filters = {"pass*", "skip*"};
    Captured good = RunCaptured(project, options);
    CHECK(good.printed.ends_with("\n1 passed, 1 skipped\n"));
    CHECK(good.summary.AllPassed());
}

TEST_CASE("tests that share a library build it once; a test may bring its own module")
{
    SuiteFolder suite;
    // The build steps have to be printed here, since the case counts their lines to see how often
    // each was done.
    Progress::SetVerbosity(Progress::Verbosity::Normal); // one line per finished step
    Configuration shared;
    shared.name = "shared";
    shared.outputName = "shared";
    shared.type = ConfigurationType::Library;
    shared.path = suite.Path();
    const std::vector<fs::path> sharedInterfaces = {"shared/Shared"};
    shared.GetInterfacesAndImplementations(sharedInterfaces, {});

    Configuration project;
    project.name = "suite";
    project.path = suite.Path();
    // Dependencies replaces the inherited list, so this test depends on shared and no longer on
    // project.
    project.AddTest("user-one").Dependencies({&shared});
    project.AddTest("user-two").Dependencies({&shared});
    const std::vector<fs::path> ownInterfaces = {"tests/modular/Helper"};
    project.AddTest("modular", ownInterfaces);
    REQUIRE(project.tests[2].config.interfaces.size() == 1);

    RunTestsOptions options;
    // With three jobs both users can ask for the shared library at the same moment, and it must
    // still be compiled and linked once.
    options.jobs = 3;
    Captured run = RunCaptured(project, options);
    Progress::SetVerbosity(Progress::Verbosity::Quiet);
    CAPTURE(run.printed);
    CHECK(run.summary.passed == 3);
    CHECK(run.printed.ends_with("\n3 passed\n"));
    auto count = [&](const std::string& text) {
        std::size_t found = 0;
        // Each search resumes just past the previous match, so matches never overlap and the loop
        // ends when find returns npos.
        for (std::size_t at = 0; (at = run.printed.find(text, at)) != std::string::npos; at += text.size()) ++found;
        return found;
    };
    CHECK(count("Compiling interface Shared\n") == 1);
    CHECK(count("Linking shared\n") == 1);
    CHECK(count("Compiling interface Helper\n") == 1);
}

namespace {

void WriteText(const fs::path& file, std::string_view text)
{
    fs::create_directories(file.parent_path());
    std::ofstream(file) << text;
}

} // namespace

// A test on an executable takes its units but its main, and links without the executable:
// neither of them failing keeps the test from being built and run.
TEST_CASE("a test on an executable runs when the executable's main or link fails")
{
    struct Case {
        const char* what;
        const char* main;
    };
    // The first main calls a function that exists nowhere and fails to compile. The second
    // declares its function, so it compiles and fails only at the link. In both, Greeting itself
    // is sound and is all the test needs.
    const Case cases[] = {
        {"main does not compile", "import Greeting;\nint main() { return greeting_typo(); }\n"},
        {"the executable does not link", "import Greeting;\nint undefined_here();\nint main() { return undefined_here(); }\n"},
    };
    for (const Case& each : cases) {
        CAPTURE(each.what);
        TempFolder folder{"wendrel-exe-test"};
        WriteText(folder.Path() / "Greeting.cppm", "export module Greeting;\nexport int Greet() { return 42; }\n");
        WriteText(folder.Path() / "main.cpp", each.main);
        WriteText(folder.Path() / "tests" / "greets" / "main.cpp",
                  "import Greeting;\nextern \"C\" int printf(const char*, ...);\n"
                  "int main() { printf(\"%d\\n\", Greet()); return Greet() == 42 ? 0 : 1; }\n");
        Configuration app;
        app.name = "app";
        app.outputName = "app";
        app.path = folder.Path();
        const std::vector<fs::path> interfaces = {"Greeting"};
        const std::vector<fs::path> implementations = {"main"};
        app.GetInterfacesAndImplementations(interfaces, implementations);
        app.AddTest("greets");

        Captured run = RunCaptured(app, RunTestsOptions{});
        CAPTURE(run.printed);
        CAPTURE(run.summary.buildError);
        REQUIRE(run.summary.results.size() == 1);
        CHECK(run.summary.results[0].status == TestStatus::Passed);
        CHECK(run.summary.results[0].output == "42\n");
        CHECK_FALSE(run.summary.buildError.empty()); // the executable's failure is still told
        // The only test passed, so it is the build error alone that keeps the summary from
        // passing.
        CHECK_FALSE(run.summary.AllPassed());
    }
}

namespace {

// The most memory this process has held at once, in kilobytes.
long PeakMemoryKilobytes()
{
    std::ifstream status("/proc/self/status");
    // "VmHWM:" is six characters long, so the number begins after it; stol skips the blanks before
    // the digits and stops at the unit. Without such a line the result is -1.
    for (std::string line; std::getline(status, line);)
        if (line.starts_with("VmHWM:")) return std::stol(line.substr(6));
    return -1;
}

} // namespace

TEST_CASE("a test that prints without end fills neither memory nor its log")
{
    SuiteFolder suite;
    Progress::SetVerbosity(Progress::Verbosity::Quiet);
    fs::create_directories(suite.Path() / "tests" / "endless");
    // The program prints one recognizable line and then 4096-byte lines, each 4095 times x and a
    // newline, until it is stopped. The first line shows whether the beginning of the output was
    // kept.
    std::ofstream(suite.Path() / "tests" / "endless" / "main.cpp")
        << "#include <cstdio>\n#include <cstring>\n"
           "int main() {\n"
           "    std::puts(\"the beginning\");\n"
           "    static char line[4096];\n"
           "    std::memset(line, 'x', sizeof line - 1);\n"
           "    line[sizeof line - 1] = '\\n';\n"
           "    for (;;) std::fwrite(line, 1, sizeof line, stdout);\n"
           "}\n";
    Configuration project;
    project.name = "suite";
    project.path = suite.Path();
    project.AddTest("endless").Timeout(std::chrono::seconds(2));

    RunTestsOptions options;
    // The peak never falls, so the difference is how far this run pushed it beyond anything
    // earlier in the process.
    long before = PeakMemoryKilobytes();
    Captured run = RunCaptured(project, options);
    long grown = PeakMemoryKilobytes() - before;
    CHECK(run.summary.timedOut == 1);
    REQUIRE(run.summary.results.size() == 1);
    const std::string& output = run.summary.results[0].output;
    CHECK(output.starts_with("the beginning\nxxx"));
    // Room for two stretches of kKeptTestOutput bytes, plus 100 bytes for the line that tells how
    // much was cut.
    CHECK(output.size() < 2 * kKeptTestOutput + 100);
    std::smatch cut;
    CHECK(std::regex_search(output, cut, std::regex("\n\\[… ([0-9]+) bytes cut …\\]\n")));
    // A failed CHECK does not end the case, so the match is tested again before its number is
    // converted; stoull throws on an empty string.
    if (!cut.empty()) CHECK(std::stoull(cut[1].str()) > 0);
    // Seconds of output at pipe speed would be gigabytes.
    CHECK_MESSAGE(grown < 256 * 1024, grown << " kB more memory at the peak");
    fs::path log = suite.Path() / "build" / "test-logs" / "endless.log";
    // The log holds the shortened output, byte for byte as long as the one in the result, so the
    // disk is spared as well as memory.
    CHECK(fs::file_size(log) == output.size());
}
