// Stopping and sharing: a signal to the tool alone ends every command and test it started,
// with their children, and the next build is right; two runs on one folder never corrupt
// each other, the second one waits (or, when quiet, says so and fails).
module;
#define DOCTEST_CONFIG_IMPLEMENT_WITH_MAIN
#include <doctest/doctest.h>
#include "../support/Subprocess.h"
module Wendrel.Build;
import std;

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using TestSupport::BackgroundProgram;
using TestSupport::Environment;
using TestSupport::Outcome;
using TestSupport::ScratchDir;

namespace {

Environment SharedCache() { return {{"XDG_CACHE_HOME", (TestSupport::RepoRoot() / "out" / "cache").string()}}; }

std::string RealCompiler()
{
    Outcome found = TestSupport::RunProgram({"/bin/sh", "-c", ". scripts/toolchain.sh && resolve_cxx"}, {}, TestSupport::RepoRoot());
    REQUIRE_MESSAGE(found.status == 0, found.err);
    return found.out.substr(0, found.out.find('\n'));
}

// Waits until at least `count` processes mention text; false after `limit`.
bool WaitForProcesses(const std::string& text, std::size_t count, std::chrono::seconds limit)
{
    auto deadline = std::chrono::steady_clock::now() + limit;
    while (TestSupport::ProcessesMentioning(text).size() < count) {
        if (std::chrono::steady_clock::now() > deadline) return false;
        std::this_thread::sleep_for(20ms);
    }
    return true;
}

// A program named after the scratch folder, so that every process of a fixture can be found.
fs::path WriteNap(const ScratchDir& dir)
{
    fs::path nap = dir / "nap";
    fs::create_symlink("/bin/sleep", nap);
    return nap;
}

const std::string kTestSuiteProject = R"cpp(import std;
import Wendrel.Build;

extern "C" Wendrel::Configuration WendrelBuildProject(std::span<const std::string_view> args)
{
    Wendrel::Configuration suite;
    suite.path = std::filesystem::current_path();
    suite.name = suite.outputName = "suite";
    Wendrel::ApplyStandardArgs(suite, args);
    suite.AddTest("stubborn-one");
    suite.AddTest("stubborn-two");
    return suite;
}
)cpp";

// A test that ignores SIGTERM and starts two grandchildren that ignore it too.
std::string StubbornTest(const fs::path& nap)
{
    return std::format(R"cpp(#include <csignal>
#include <cstdlib>
extern "C++" int main()
{{
    std::signal(SIGTERM, SIG_IGN);
    return std::system("trap '' TERM; '{0}' 300 & '{0}' 300 & wait");
}}
)cpp", nap.string());
}

const std::string kAppProject = R"cpp(import std;
import Wendrel.Build;

extern "C" Wendrel::Configuration WendrelBuildProject(std::span<const std::string_view> args)
{
    Wendrel::Configuration app;
    app.path = std::filesystem::current_path();
    app.name = app.outputName = "app";
    Wendrel::ApplyStandardArgs(app, args);
    std::vector<std::filesystem::path> interfaces = {"src/Value"};
    std::vector<std::filesystem::path> implementations = {"src/main"};
    app.GetInterfacesAndImplementations(interfaces, implementations);
    return app;
}
)cpp";

void WriteApp(const fs::path& root, int value)
{
    TestSupport::WriteText(root / "project.cpp", kAppProject);
    TestSupport::WriteText(root / "src" / "Value.cppm",
                           "export m\157dule Value;\nexport constexpr int kBase = 1000;\n");
    TestSupport::WriteText(root / "src" / "main.cpp",
                           std::format("import std;\nimport Value;\nint main() {{ std::println(\"{{}}\", kBase + {}); }}\n", value));
}

// A compiler wrapper that, while WENDREL_TEST_SLOW is set, naps `seconds` (ignoring SIGTERM
// when asked) before compiling a source whose path contains `matching`.
fs::path WriteSlowCompiler(const ScratchDir& dir, const fs::path& nap, const std::string& matching, int seconds,
                           bool ignoreTerm)
{
    fs::path wrapper = dir / "slow-cxx";
    TestSupport::WriteScript(wrapper, std::format("case \"$*\" in *'{}'*)\n"
                                                  "  if [ -n \"$WENDREL_TEST_SLOW\" ]; then {}'{}' {}; fi;;\n"
                                                  "esac\nexec {} \"$@\"\n",
                                                  matching, ignoreTerm ? "trap '' TERM; " : "", nap.string(), seconds,
                                                  RealCompiler()));
    return wrapper;
}

Environment SlowCompilerEnvironment(const fs::path& wrapper)
{
    Environment environment = SharedCache();
    environment["WENDREL_CXX"] = wrapper.string();
    environment["WENDREL_TEST_SLOW"] = "1";
    return environment;
}

fs::path OnlyExecutable(const fs::path& root, const std::string& name)
{
    for (const auto& entry : fs::directory_iterator(root / "bin"))
        if (fs::exists(entry.path() / name)) return entry.path() / name;
    return {};
}

std::string RunApp(const fs::path& root)
{
    fs::path program = OnlyExecutable(root, "app");
    if (program.empty()) return "(no program)";
    return TestSupport::RunProgram({program.string()}).out;
}

std::vector<std::string> Tool(std::initializer_list<std::string> args)
{
    std::vector<std::string> argv{TestSupport::FrontEnd().string()};
    argv.insert(argv.end(), args.begin(), args.end());
    return argv;
}

} // namespace

TEST_CASE("an interrupt during `wendrel-build test` ends every test and everything the tests started")
{
    ScratchDir dir("interrupt-tests");
    fs::path nap = WriteNap(dir);
    TestSupport::WriteText(dir / "project.cpp", kTestSuiteProject);
    TestSupport::WriteText(dir / "tests" / "stubborn-one" / "main.cpp", StubbornTest(nap));
    TestSupport::WriteText(dir / "tests" / "stubborn-two" / "main.cpp", StubbornTest(nap));

    BackgroundProgram tool(Tool({"test", "-q", "--jobs=2"}), SharedCache(), dir.Path());
    REQUIRE_MESSAGE(WaitForProcesses(nap.string(), 4, 120s), tool.Wait(0ms).value_or(Outcome{}).err);
    std::this_thread::sleep_for(1s);
    ::kill(tool.Pid(), SIGINT);
    std::this_thread::sleep_for(1s);
    CHECK(TestSupport::ProcessesMentioning(nap.string()).empty());
    std::optional<Outcome> outcome = tool.Wait(5s);
    REQUIRE(outcome);
    CHECK(outcome->status == 128 + SIGINT);
}

TEST_CASE("an interrupt during a build ends the compilers it started; the next build is right")
{
    struct Case {
        int signal;
    };
    for (Case c : {Case{SIGINT}, Case{SIGTERM}, Case{SIGHUP}}) {
        CAPTURE(c.signal);
        ScratchDir dir("interrupt-build");
        fs::path nap = WriteNap(dir);
        WriteApp(dir.Path(), 1);
        fs::path wrapper = WriteSlowCompiler(dir, nap, (dir / "src/").string(), 30, true);
        Environment environment = SlowCompilerEnvironment(wrapper);
        {
            BackgroundProgram tool(Tool({"-q"}), environment, dir.Path());
            REQUIRE(WaitForProcesses(nap.string(), 1, 120s));
            std::this_thread::sleep_for(1s);
            ::kill(tool.Pid(), c.signal);
            std::this_thread::sleep_for(1s);
            CHECK(TestSupport::ProcessesMentioning(nap.string()).empty());
            CHECK(TestSupport::ProcessesMentioning(wrapper.string()).empty());
            std::optional<Outcome> outcome = tool.Wait(5s);
            REQUIRE(outcome);
            CHECK(outcome->status == 128 + c.signal);
        }
        environment.erase("WENDREL_TEST_SLOW");
        Outcome next = TestSupport::RunProgram(Tool({"-q", "-r"}), environment, dir.Path());
        CHECK_MESSAGE(next.status == 0, next.err);
        CHECK(next.out == "1001\n");
    }
}

TEST_CASE("two runs on one folder at once: the second waits, or says so when quiet; the result is always right")
{
    ScratchDir dir("concurrent");
    WriteApp(dir.Path(), 0);
    Environment environment = SharedCache();
    Outcome first = TestSupport::RunProgram(Tool({"-q"}), environment, dir.Path());
    REQUIRE_MESSAGE(first.status == 0, first.err);

    const char* count = std::getenv("WENDREL_TEST_CONCURRENT_PAIRS");
    int pairs = count != nullptr ? std::atoi(count) : 20;
    std::mt19937 random(20261220);
    const std::string waiting = "waiting for another wendrel-build in ";
    int waited = 0;
    for (int pair = 1; pair <= pairs; ++pair) {
        CAPTURE(pair);
        WriteApp(dir.Path(), pair);
        bool quiet = pair % 2 == 0;
        BackgroundProgram one(Tool({}), environment, dir.Path());
        std::this_thread::sleep_for(std::chrono::milliseconds(random() % 700));
        BackgroundProgram two(quiet ? Tool({"-q"}) : Tool({}), environment, dir.Path());
        std::optional<Outcome> a = one.Wait(300s);
        std::optional<Outcome> b = two.Wait(300s);
        REQUIRE(a);
        REQUIRE(b);
        for (const Outcome* outcome : {&*a, &*b}) {
            bool told = outcome->err.starts_with(waiting);
            if (told) ++waited;
            bool ok = outcome->status == 0 || (outcome->status == 1 && told && outcome == &*b && quiet);
            CHECK_MESSAGE(ok, "status " << outcome->status << "\n" << outcome->err);
            // Said once, and nothing else went wrong.
            if (outcome->status == 0 && told) CHECK(outcome->err == outcome->err.substr(0, outcome->err.find('\n') + 1));
        }
        CHECK(RunApp(dir.Path()) == std::format("{}\n", 1000 + pair));
    }
    MESSAGE(waited << " of " << 2 * pairs << " runs waited for the other one");
}

TEST_CASE("after a run killed outright, the next run waits for the compilers it left, even when quiet")
{
    ScratchDir dir("killed-run");
    fs::path nap = WriteNap(dir);
    WriteApp(dir.Path(), 7);
    fs::path wrapper = WriteSlowCompiler(dir, nap, (dir / "src" / "main.cpp").string(), 3, false);
    Environment environment = SlowCompilerEnvironment(wrapper);
    {
        BackgroundProgram tool(Tool({"-q"}), environment, dir.Path());
        REQUIRE(WaitForProcesses(nap.string(), 1, 120s));
        ::kill(tool.Pid(), SIGKILL);
        REQUIRE(tool.Wait(5s));
    }
    // The killed run's compile of main.cpp still runs and holds the folder.
    CHECK_FALSE(TestSupport::ProcessesMentioning(nap.string()).empty());
    environment.erase("WENDREL_TEST_SLOW");
    Outcome next = TestSupport::RunProgram(Tool({"-q", "-r"}), environment, dir.Path());
    CHECK_MESSAGE(next.status == 0, next.err);
    CHECK(next.err == "");
    CHECK(next.out == "1007\n");
    CHECK(TestSupport::ProcessesMentioning(nap.string()).empty());
}
