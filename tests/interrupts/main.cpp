// Stopping and sharing: a signal to the tool alone ends every command and test it started,
// with their children, and the next build is right; two runs on one folder never corrupt
// each other, the second one waits (or, when quiet, says so and fails).
module;
#define DOCTEST_CONFIG_IMPLEMENT_WITH_MAIN
#include <doctest/doctest.h>
#include "../support/Subprocess.h"
#include "../support/loading_fixture.h"
#include <sys/prctl.h>
module Wendrel.Build;
import std;

#include "../support/WebFixture.h"

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using TestSupport::BackgroundProgram;
using TestSupport::Environment;
using TestSupport::Outcome;
using TestSupport::ScratchDir;

namespace {

// XDG_CACHE_HOME is a folder in the repository, not in a scratch folder, so what a run caches
// there outlives the case that ran it.
Environment SharedCache() { return {{"XDG_CACHE_HOME", (TestSupport::RepoRoot() / "out" / "cache").string()}}; }

// Sources the repository's own toolchain script, which works only from the repository root because
// the script's path is relative. Just the first line of the output is the answer; without a
// newline, find gives npos and substr returns the whole text.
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
    // The count is looked at before the clock, so there is always at least one look, and processes
    // that turn up just as the limit passes still count.
    while (TestSupport::ProcessesMentioning(text).size() < count) {
        if (std::chrono::steady_clock::now() > deadline) return false;
        std::this_thread::sleep_for(20ms);
    }
    return true;
}

// A program named after the scratch folder, so that every process of a fixture can be found.
fs::path WriteNap(const ScratchDir& dir)
{
    // The processes are found by text they mention. Started through this link, a sleep carries the
    // scratch folder's path in its command line, so naps of other cases or other programs on the
    // machine are not mistaken for this one's.
    fs::path nap = dir / "nap";
    fs::create_symlink("/bin/sleep", nap);
    return nap;
}

// Both tests have to run at once for the interrupt case, which passes --jobs=2. Each name must
// match a folder below tests/ that the case writes, such as tests/stubborn-one/main.cpp.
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
    // This is a format string, so doubled braces become single ones and {0} is the nap in both
    // places. An ignored signal stays ignored across fork and exec, which is how the shell's trap
    // reaches both naps. The shell's wait keeps the test itself alive inside std::system.
    return std::format(R"cpp(#include <csignal>
#include <cstdlib>
extern "C++" int main()
{{
    std::signal(SIGTERM, SIG_IGN);
    return std::system("trap '' TERM; '{0}' 300 & '{0}' 300 & wait");
}}
)cpp", nap.string());
}

// The sources are named without their extensions; WriteApp writes them as src/Value.cppm and
// src/main.cpp, so a rename has to be made in both places.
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

// The built program prints 1000 + value, so its output tells which version of the sources it was
// built from: WriteApp(root, 7) gives 1007. Writing again with another value changes only the text
// of main.cpp.
void WriteApp(const fs::path& root, int value)
{
    TestSupport::WriteText(root / "project.cpp", kAppProject);
    // \157 is the octal escape for the letter o, so the written file begins with "export module
    // Value;".
    TestSupport::WriteText(root / "src" / "Value.cppm",
                           "export m\157dule Value;\nexport constexpr int kBase = 1000;\n");
    // Doubled braces survive std::format as single ones: with value 1 the written line prints
    // kBase + 1 through a plain {} placeholder.
    TestSupport::WriteText(root / "src" / "main.cpp",
                           std::format("import std;\nimport Value;\nint main() {{ std::println(\"{{}}\", kBase + {}); }}\n", value));
}

// A compiler wrapper that, while WENDREL_TEST_SLOW is set, naps `seconds` (ignoring SIGTERM
// when asked) before compiling a source whose path contains `matching`.
fs::path WriteSlowCompiler(const ScratchDir& dir, const fs::path& nap, const std::string& matching, int seconds,
                           bool ignoreTerm)
{
    // The wrapper stays the same file whether it naps or not, because the variable is read when it
    // runs. A case can therefore switch the delay off for its next build without changing the
    // compiler's path.
    fs::path wrapper = dir / "slow-cxx";
    // The quoted text in the case pattern is matched literally anywhere in the joined arguments.
    // The nap is a child of the shell, so both are there to be found while it sleeps; the final
    // exec then turns the shell into the compiler, which keeps the process id and hands its exit
    // status straight to the tool. "$@" passes the arguments on unsplit.
    TestSupport::WriteScript(wrapper, std::format("case \"$*\" in *'{}'*)\n"
                                                  "  if [ -n \"$WENDREL_TEST_SLOW\" ]; then {}'{}' {}; fi;;\n"
                                                  "esac\nexec {} \"$@\"\n",
                                                  matching, ignoreTerm ? "trap '' TERM; " : "", nap.string(), seconds,
                                                  RealCompiler()));
    return wrapper;
}

// Returns a copy of its own, from which callers erase WENDREL_TEST_SLOW when a later run should
// compile at full speed.
Environment SlowCompilerEnvironment(const fs::path& wrapper)
{
    Environment environment = SharedCache();
    environment["WENDREL_CXX"] = wrapper.string();
    environment["WENDREL_TEST_SLOW"] = "1";
    return environment;
}

// Takes the first folder below bin that holds the name. Directory order is unspecified, so the
// answer is certain only while a single variant has been built. An empty path means none was
// found; a missing bin folder throws.
fs::path OnlyExecutable(const fs::path& root, const std::string& name)
{
    for (const auto& entry : fs::directory_iterator(root / "bin"))
        if (fs::exists(entry.path() / name)) return entry.path() / name;
    return {};
}

std::string RunApp(const fs::path& root)
{
    fs::path program = OnlyExecutable(root, "app");
    // The placeholder can never equal the number a case expects, so a missing program shows up as
    // a readable failed comparison and not as an attempt to run an empty path.
    if (program.empty()) return "(no program)";
    return TestSupport::RunProgram({program.string()}).out;
}

// The front end's path goes first as the program to run, so Tool({}) is a plain build with no
// arguments.
std::vector<std::string> Tool(std::initializer_list<std::string> args)
{
    std::vector<std::string> argv{TestSupport::FrontEnd().string()};
    argv.insert(argv.end(), args.begin(), args.end());
    return argv;
}

} // namespace

// The signal goes to the tool's process only, not to a group as a terminal's Ctrl+C would. The
// tests and their naps can therefore end only if the tool ends them, and since they ignore
// SIGTERM, a polite request is not enough.
TEST_CASE("an interrupt during `wendrel-build test` ends every test and everything the tests started")
{
    ScratchDir dir("interrupt-tests");
    fs::path nap = WriteNap(dir);
    TestSupport::WriteText(dir / "project.cpp", kTestSuiteProject);
    TestSupport::WriteText(dir / "tests" / "stubborn-one" / "main.cpp", StubbornTest(nap));
    TestSupport::WriteText(dir / "tests" / "stubborn-two" / "main.cpp", StubbornTest(nap));

    BackgroundProgram tool(Tool({"test", "-q", "--jobs=2"}), SharedCache(), dir.Path());
    // Four is reached only when both tests run: one alone has at most three processes that can
    // mention the nap, its shell and two sleeps. On failure the message is the tool's error text
    // if it has already ended; Wait(0ms) gives nothing while it still runs, and value_or then
    // supplies an empty one.
    REQUIRE_MESSAGE(WaitForProcesses(nap.string(), 4, 120s), tool.Wait(0ms).value_or(Outcome{}).err);
    std::this_thread::sleep_for(1s);
    ::kill(tool.Pid(), SIGINT);
    // One second is all the tool gets to clear everything away. The processes are counted before
    // Wait, so a slow clean-up is not hidden by the five seconds allowed below.
    std::this_thread::sleep_for(1s);
    CHECK(TestSupport::ProcessesMentioning(nap.string()).empty());
    std::optional<Outcome> outcome = tool.Wait(5s);
    REQUIRE(outcome);
    // The shell convention for death by signal: SIGINT is 2, so the status is 130.
    CHECK(outcome->status == 128 + SIGINT);
}

TEST_CASE("an interrupt during a build ends the compilers it started; the next build is right")
{
    struct Case {
        int signal;
    };
    // Every signal gets a fresh scratch folder, so no build starts from what an earlier round left
    // behind. The expected statuses are 130 for SIGINT, 143 for SIGTERM and 129 for SIGHUP.
    for (Case c : {Case{SIGINT}, Case{SIGTERM}, Case{SIGHUP}}) {
        CAPTURE(c.signal);
        ScratchDir dir("interrupt-build");
        fs::path nap = WriteNap(dir);
        WriteApp(dir.Path(), 1);
        // The folder with its trailing slash matches any source below src/, so whichever is
        // compiled first starts napping. Thirty seconds is far longer than the checks after the
        // signal take, so a nap that is gone was ended and did not simply run out.
        fs::path wrapper = WriteSlowCompiler(dir, nap, (dir / "src/").string(), 30, true);
        Environment environment = SlowCompilerEnvironment(wrapper);
        {
            // The block ends the tool object's life before the next build starts in the same
            // folder.
            BackgroundProgram tool(Tool({"-q"}), environment, dir.Path());
            REQUIRE(WaitForProcesses(nap.string(), 1, 120s));
            std::this_thread::sleep_for(1s);
            ::kill(tool.Pid(), c.signal);
            std::this_thread::sleep_for(1s);
            CHECK(TestSupport::ProcessesMentioning(nap.string()).empty());
            // The wrapper's shell is looked for as well as its nap: killing only the sleep would
            // let the shell go on to exec the real compiler.
            CHECK(TestSupport::ProcessesMentioning(wrapper.string()).empty());
            std::optional<Outcome> outcome = tool.Wait(5s);
            REQUIRE(outcome);
            CHECK(outcome->status == 128 + c.signal);
        }
        // Only the delay goes. The next build uses the same wrapper on the same sources, so it has
        // to cope with whatever the interrupted one left in the folder.
        environment.erase("WENDREL_TEST_SLOW");
        Outcome next = TestSupport::RunProgram(Tool({"-q", "-r"}), environment, dir.Path());
        CHECK_MESSAGE(next.status == 0, next.err);
        // WriteApp was given 1, so a correct build prints 1000 + 1.
        CHECK(next.out == "1001\n");
    }
}

TEST_CASE("two runs on one folder at once: the second waits, or refuses naming the holder when quiet; the result is always right")
{
    ScratchDir dir("concurrent");
    WriteApp(dir.Path(), 0);
    Environment environment = SharedCache();
    // One finished build comes first, so the pairs below compete over rebuilding a changed source
    // and not over a first build.
    Outcome first = TestSupport::RunProgram(Tool({"-q"}), environment, dir.Path());
    REQUIRE_MESSAGE(first.status == 0, first.err);

    const char* count = std::getenv("WENDREL_TEST_CONCURRENT_PAIRS");
    // atoi gives 0 for text that is not a number, and then no pair runs at all.
    int pairs = count != nullptr ? std::atoi(count) : 20;
    // The fixed seed repeats the same series of delays in each run of the test; only the machine's
    // own timing varies.
    std::mt19937 random(20261220);
    const std::string waiting = "waiting for another wendrel-build in ";
    const std::regex refusal("another wendrel-build \\(process [0-9]+\\) is building in [^\n]+\n");
    int waited = 0;
    for (int pair = 1; pair <= pairs; ++pair) {
        CAPTURE(pair);
        // Each pair has a value of its own, so a program left over from the pair before prints a
        // number one too low and is noticed.
        WriteApp(dir.Path(), pair);
        // Odd pairs start the second run plainly and expect it to wait; even pairs make it quiet,
        // which allows it to refuse. The first run is never quiet.
        bool quiet = pair % 2 == 0;
        BackgroundProgram one(Tool({}), environment, dir.Path());
        // A delay of 0 to 699 ms lets the second run arrive at different stages of the first,
        // including nearly together, when either may get the folder.
        std::this_thread::sleep_for(std::chrono::milliseconds(random() % 700));
        BackgroundProgram two(quiet ? Tool({"-q"}) : Tool({}), environment, dir.Path());
        std::optional<Outcome> a = one.Wait(300s);
        std::optional<Outcome> b = two.Wait(300s);
        REQUIRE(a);
        REQUIRE(b);
        for (const Outcome* outcome : {&*a, &*b}) {
            bool told = outcome->err.starts_with(waiting);
            if (told) ++waited;
            // A quiet run that refuses says only that, and who holds the folder.
            bool refused = std::regex_match(outcome->err, refusal);
            // A refusal is accepted only from the second run of an even pair, with status 1 and an
            // error text that is the refusal from start to end. Anything else must succeed, even a
            // first run that lost the race, since it is not quiet and so has to wait.
            bool ok = outcome->status == 0 || (outcome->status == 1 && refused && outcome == &*b && quiet);
            CHECK_MESSAGE(ok, "status " << outcome->status << "\n" << outcome->err);
            // Said once, and nothing else went wrong.
            if (outcome->status == 0 && told) CHECK(outcome->err == outcome->err.substr(0, outcome->err.find('\n') + 1));
        }
        // Holds after a refusal too: both runs saw the same sources, so the one that built them
        // has already made the right program. Pair 5 must print 1005.
        CHECK(RunApp(dir.Path()) == std::format("{}\n", 1000 + pair));
    }
    // Reported but not checked, because how many runs overlap depends on the speed of the machine.
    MESSAGE(waited << " of " << 2 * pairs << " runs waited for the other one");
}

TEST_CASE("after a run killed outright, the next run waits for the compilers it left, saying so unless quiet")
{
    // err is matched against the whole error output, so the empty expression for the quiet run
    // accepts only complete silence.
    struct Case {
        bool quiet;
        std::regex err;
    };
    const Case cases[] = {
        {true, std::regex("")},
        {false, std::regex("waiting for [0-9]+ commands? that a stopped wendrel-build left running in [^\n]+\n")},
    };
    // As a supervisor might, this process takes the killed run's orphans and reaps them only
    // at the end: their ended commands stay zombies meanwhile, which must not count as running.
    REQUIRE(::prctl(PR_SET_CHILD_SUBREAPER, 1) == 0);
    for (const Case& c : cases) {
        CAPTURE(c.quiet);
        ScratchDir dir("killed-run");
        fs::path nap = WriteNap(dir);
        WriteApp(dir.Path(), 7);
        // Only main.cpp is slowed, by three seconds: long enough to outlive the kill and the
        // checks after it, short enough for the next run to wait out.
        fs::path wrapper = WriteSlowCompiler(dir, nap, (dir / "src" / "main.cpp").string(), 3, false);
        Environment environment = SlowCompilerEnvironment(wrapper);
        {
            BackgroundProgram tool(Tool({"-q"}), environment, dir.Path());
            REQUIRE(WaitForProcesses(nap.string(), 1, 120s));
            ::kill(tool.Pid(), SIGKILL);
            // SIGKILL cannot be caught, so the tool has no chance to end its compilers. This wait
            // makes sure it is really gone before the next run starts.
            REQUIRE(tool.Wait(5s));
        }
        // The killed run's compile of main.cpp still runs and writes into the folder.
        CHECK_FALSE(TestSupport::ProcessesMentioning(nap.string()).empty());
        environment.erase("WENDREL_TEST_SLOW");
        Outcome next = TestSupport::RunProgram(c.quiet ? Tool({"-q", "-r"}) : Tool({"-r"}), environment, dir.Path());
        CHECK_MESSAGE(next.status == 0, next.err);
        CHECK_MESSAGE(std::regex_match(next.err, c.err), next.err);
        // Only the end is compared, because a run without -q may print other lines before the
        // program's own output.
        CHECK(next.out.ends_with("1007\n"));
        // The nap must be over by now: a next run that had not waited could finish while the old
        // compile was still asleep.
        CHECK(TestSupport::ProcessesMentioning(nap.string()).empty());
    }
    // Reaps the adopted commands that have ended, without blocking: waitpid gives 0 when the
    // children left are still running and -1 when there are none.
    while (::waitpid(-1, nullptr, WNOHANG) > 0) {
    }
    ::prctl(PR_SET_CHILD_SUBREAPER, 0);
}

// The variant folder the last build of the app used.
fs::path AppBuildFolder(const fs::path& root)
{
    // The variant folder's name is not known here, so it is recognised by the .build-record inside
    // it. The result is an empty path when no folder has one.
    for (const auto& entry : fs::directory_iterator(root / "build"))
        if (fs::exists(entry.path() / ".build-record")) return entry.path();
    return {};
}

TEST_CASE("a daemon that a build step started does not keep the folder locked: later runs neither wait nor refuse")
{
    ScratchDir dir("daemon");
    fs::path nap = WriteNap(dir);
    WriteApp(dir.Path(), 3);
    // As a compile server does: started by the first compile, in a session of its own, and
    // left running.
    fs::path wrapper = dir / "cxx-with-server";
    // The daemon's streams go to /dev/null, so it holds none of the tool's pipes open, and the &
    // lets the wrapper go straight on to the real compiler. It starts only with the compile of
    // main.cpp and sleeps 600 seconds, far beyond the 60 that each later run gets.
    TestSupport::WriteScript(wrapper, std::format("case \"$*\" in *'{}'*)\n"
                                                  "  setsid '{}' 600 < /dev/null > /dev/null 2>&1 &\n"
                                                  "esac\nexec {} \"$@\"\n",
                                                  (dir / "src" / "main.cpp").string(), nap.string(), RealCompiler()));
    Environment environment = SharedCache();
    environment["WENDREL_CXX"] = wrapper.string();
    Outcome first = TestSupport::RunProgram(Tool({"-q"}), environment, dir.Path());
    REQUIRE_MESSAGE(first.status == 0, first.err);
    REQUIRE(WaitForProcesses(nap.string(), 1, 10s));
    // The run without -q matters most here: it is the one that would print a waiting line, so an
    // empty error text shows that it did not wait.
    for (bool quiet : {true, false}) {
        CAPTURE(quiet);
        BackgroundProgram next(quiet ? Tool({"-q"}) : Tool({}), environment, dir.Path());
        std::optional<Outcome> outcome = next.Wait(60s);
        REQUIRE_MESSAGE(outcome, "the run waits for the daemon");
        CHECK(outcome->status == 0);
        CHECK(outcome->err == "");
    }
    CHECK_FALSE(TestSupport::ProcessesMentioning(nap.string()).empty()); // the daemon was left alone
    // In a session of its own the daemon outlives the tool, so the case has to end it by hand or
    // it would sleep on for minutes.
    for (int pid : TestSupport::ProcessesMentioning(nap.string())) ::kill(pid, SIGKILL);
}

TEST_CASE("a lock file that is a symbolic link or a folder is an error naming it, and a link's target is never written")
{
    ScratchDir dir("odd-lock");
    WriteApp(dir.Path(), 5);
    Environment environment = SharedCache();
    Outcome first = TestSupport::RunProgram(Tool({"-q"}), environment, dir.Path());
    REQUIRE_MESSAGE(first.status == 0, first.err);
    fs::path lock = AppBuildFolder(dir.Path()) / ".lock";
    // The lock file stays in place after a run has ended. This also stops the case if no build
    // folder was found, when the path would be a bare .lock in the current folder.
    REQUIRE(fs::is_regular_file(lock));
    fs::path victim = dir / "precious.txt";
    TestSupport::WriteText(victim, "precious\n");
    struct Case {
        const char* what;
        // The odd lock is made by a function because it can only be created after the one before
        // it has been removed. The lambdas refer to lock, victim and dir, which outlive the cases.
        std::function<void()> make;
        std::string said;
    };
    const Case cases[] = {
        {"a link to a file", [&] { fs::create_symlink(victim, lock); }, lock.string() + " is a symbolic link, not a lock file"},
        {"a dangling link", [&] { fs::create_symlink(dir / "nowhere", lock); }, lock.string() + " is a symbolic link, not a lock file"},
        {"a folder", [&] { fs::create_directory(lock); }, lock.string() + " is a folder, not a lock file"},
    };
    for (const Case& c : cases) {
        INFO(std::string(c.what));
        // remove_all deletes a symbolic link itself and not what it points to, so precious.txt
        // survives the change from one case to the next.
        fs::remove_all(lock);
        c.make();
        Outcome refused = TestSupport::RunProgram(Tool({"-q"}), environment, dir.Path());
        CHECK(refused.status == 1);
        CHECK_MESSAGE(refused.err.contains(c.said), refused.err);
        CHECK(TestSupport::ReadText(victim) == "precious\n");
        // Opening a dangling link with permission to create would make its target, so the target's
        // absence shows that the link was not followed.
        CHECK_FALSE(fs::exists(dir / "nowhere"));
    }
    // Clears the folder left by the last case. With nothing in the way, a run must make a new lock
    // by itself and still build: 1000 + 5.
    fs::remove_all(lock);
    Outcome again = TestSupport::RunProgram(Tool({"-q", "-r"}), environment, dir.Path());
    CHECK_MESSAGE(again.status == 0, again.err);
    CHECK(again.out == "1005\n");
}

// ---- Signals to the tool alone while what it started runs ----

// Helpers that start processes that get away in every common way: in the background, in a
// session of their own (setsid), orphaned in one (setsid -f), as jobs of a job-control
// shell, through Python's start_new_session, and one that ignores SIGTERM; then `last` runs
// (exec'd, so it is the program).
std::string HelperScript(const fs::path& nap, const fs::path& ready, const std::string& python, const std::string& last)
{
    // The ready file comes last, after 0.3 seconds in which the background commands can start, so
    // whoever sees it may expect the helpers to be running. In this raw format string, a literal
    // brace has to be doubled, and a closing parenthesis followed by a double quote would end the
    // text early.
    return std::format(R"(NAP='{0}'
"$NAP" 300 &
(trap '' TERM; exec setsid "$NAP" 300) &
setsid "$NAP" 300 &
setsid -f "$NAP" 300
bash -c 'set -m; "$1" 300 & setsid "$1" 300 & wait' bash "$NAP" > /dev/null 2>&1 &
'{2}' -c 'import subprocess, sys; subprocess.Popen([sys.argv[1], "300"], start_new_session=True)' "$NAP"
sleep 0.3
: > '{1}'
{3}
)",
                       nap.string(), ready.string(), python, last);
}

// The program and its test share the name helpers but come from different files, src/main.cpp and
// tests/helpers/main.cpp. The time-out case searches this text for its exact AddTest call, so the
// two must change together.
const std::string kSignalsProject = R"cpp(import std;
import Wendrel.Build;

extern "C" Wendrel::Configuration WendrelBuildProject(std::span<const std::string_view> args)
{
    Wendrel::Configuration app;
    app.path = std::filesystem::current_path();
    app.name = app.outputName = "helpers";
    Wendrel::ApplyStandardArgs(app, args);
    std::vector<std::filesystem::path> none;
    std::vector<std::filesystem::path> implementations = {"src/main"};
    app.GetInterfacesAndImplementations(none, implementations);
    app.AddTest("helpers");
    return app;
}
)cpp";

// A program that becomes the helper script.
std::string ExecScript(const fs::path& script)
{
    // execl replaces the program with the shell under the same process id, so what the tool
    // started is the script itself. The return is reached only if that fails.
    return std::format("#include <unistd.h>\nint main() {{ execl(\"/bin/sh\", \"sh\", \"{}\", (char*)nullptr); return 1; }}\n",
                       script.string());
}

// The python3 on PATH, which the helpers use.
std::string Python3()
{
    std::string python = TestSupport::RunProgram({"/bin/sh", "-c", "command -v python3"}).out;
    python = python.substr(0, python.find('\n'));
    REQUIRE_MESSAGE(!python.empty(), "python3 is missing (scripts/setup.sh installs it)");
    return python;
}

int EnvironmentNumber(const char* name, int fallback)
{
    const char* text = std::getenv(name);
    // A variable that is set but empty counts as unset. Text that is not a number gives 0, which
    // means no rounds, or a limit that no run can meet.
    return text != nullptr && *text != '\0' ? std::atoi(text) : fallback;
}

TEST_CASE("a signal to the tool alone during run, -r, a browser build's -r and test ends it and everything it started")
{
    // WENDREL_TEST_INTERRUPT_ROUNDS rounds of the four ways, each with another signal;
    // scripts/interrupt-stress.sh runs many, with the one-second limit.
    const int rounds = EnvironmentNumber("WENDREL_TEST_INTERRUPT_ROUNDS", 3);
    const auto limit = std::chrono::milliseconds(EnvironmentNumber("WENDREL_TEST_INTERRUPT_LIMIT_MS", 5000));
    ScratchDir dir("signals");
    fs::path nap = WriteNap(dir);
    fs::path ready = dir / "ready";
    std::string python = Python3();
    TestSupport::WriteText(dir / "helpers.sh", HelperScript(nap, ready, python, std::format("exec '{}' 301", nap.string())));
    // With nothing to run last, this script returns while its helpers go on, so the python3
    // wrapper can then become the server. The other script ends by turning into a nap.
    TestSupport::WriteText(dir / "background-helpers.sh", HelperScript(nap, ready, python, ""));
    TestSupport::WriteText(dir / "project.cpp", kSignalsProject);
    TestSupport::WriteText(dir / "src" / "main.cpp", ExecScript(dir / "helpers.sh"));
    TestSupport::WriteText(dir / "tests" / "helpers" / "main.cpp", ExecScript(dir / "helpers.sh"));
    Environment environment = SharedCache();
    Outcome built = TestSupport::RunProgram(Tool({"-q"}), environment, dir.Path());
    REQUIRE_MESSAGE(built.status == 0, built.err);

    // The browser build is served by the python3 on PATH: a wrapper that starts the helpers
    // and then becomes the real server.
    loading_fixture::TempDir web("wendrel-signals-web");
    fs::path webApp = web_fixture::FreshCopy(web.Path());
    Outcome packaged = TestSupport::RunProgram(Tool({"--browser", "-q"}), environment, webApp);
    REQUIRE_MESSAGE(packaged.status == 0, packaged.err);
    fs::path tools = dir / "tools";
    // The real interpreter is started by the path found earlier. Looking up python3 again would
    // find this wrapper, which comes first on the changed PATH, and loop.
    TestSupport::WriteScript(tools / "python3", std::format("sh '{}'\nexec '{}' \"$@\"\n",
                                                            (dir / "background-helpers.sh").string(), python));
    Environment browserEnvironment = environment;
    browserEnvironment["PATH"] = tools.string() + ":" + std::getenv("PATH");

    // The environment is held by pointer, so both environments have to stay alive and unmoved
    // while the ways are in use.
    struct Way {
        const char* what;
        std::vector<std::string> args;
        fs::path folder;
        const Environment* environment;
    };
    const Way ways[] = {
        {"run", Tool({"run", "-q"}), dir.Path(), &environment},
        {"-r", Tool({"-q", "-r"}), dir.Path(), &environment},
        {"-r of a browser build", Tool({"--browser", "-q", "-r"}), webApp, &browserEnvironment},
        {"test", Tool({"test", "-q"}), dir.Path(), &environment},
    };
    const int signals[] = {SIGINT, SIGTERM, SIGHUP};
    std::chrono::milliseconds longest{0};
    int sent = 0;
    for (int round = 0; round < rounds; ++round) {
        for (std::size_t way = 0; way < std::size(ways); ++way) {
            const Way& w = ways[way];
            // Each round shifts the signals by one: round 0 gives the four ways INT, TERM, HUP,
            // INT and round 1 gives TERM, HUP, INT, TERM. After three rounds each way has met each
            // signal.
            int signal = signals[(way + static_cast<std::size_t>(round)) % std::size(signals)];
            INFO(std::string(w.what) << ", signal " << signal);
            // A ready file from the round before would end the wait below at once, and the signal
            // would arrive before the helpers exist.
            fs::remove(ready);
            BackgroundProgram tool(w.args, *w.environment, w.folder);
            auto deadline = std::chrono::steady_clock::now() + 120s;
            // Also stops when the tool ends early, so a failed start is reported with its error
            // text without sitting out the two minutes.
            while (!fs::exists(ready) && std::chrono::steady_clock::now() < deadline && !tool.Wait(0ms))
                std::this_thread::sleep_for(20ms);
            REQUIRE_MESSAGE(fs::exists(ready), tool.Wait(0ms).value_or(Outcome{}).err);
            auto start = std::chrono::steady_clock::now();
            ::kill(tool.Pid(), signal);
            // Waits well beyond the default limit, so a run that is merely slow is still measured
            // and reported with its time.
            std::optional<Outcome> outcome = tool.Wait(20s);
            auto took = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - start);
            ++sent;
            longest = std::max(longest, took);
            REQUIRE_MESSAGE(outcome, "the tool still runs after the signal");
            CHECK(outcome->status == 128 + signal);
            CHECK(took < limit);
            // Nothing it started is left: the program, the server, the helpers.
            CHECK(TestSupport::ProcessesMentioning(nap.string()).empty());
            // The server is looked for by the web app's folder, since its command line need not
            // mention the nap.
            CHECK(TestSupport::ProcessesMentioning(webApp.string()).empty());
            // Survivors have already been counted as a failure; they are killed so that they do
            // not fail the following rounds too.
            for (int pid : TestSupport::ProcessesMentioning(nap.string())) ::kill(pid, SIGKILL);
        }
    }
    MESSAGE(sent << " signals; the longest time from the signal to the tool's end: " << longest.count() << " ms");
}

TEST_CASE("a test's time-out ends everything the test started, whatever group or session it moved to")
{
    ScratchDir dir("test-timeout");
    fs::path nap = WriteNap(dir);
    fs::path ready = dir / "ready";
    std::string python = Python3();
    TestSupport::WriteText(dir / "helpers.sh", HelperScript(nap, ready, python, std::format("exec '{}' 301", nap.string())));
    std::string project = kSignalsProject;
    std::string declared = "app.AddTest(\"helpers\");";
    // replace throws if the searched text is missing, because find then gives npos, so a changed
    // project cannot silently run without its time-out. Two seconds leave room for the script's
    // 0.3 seconds before it writes the ready file.
    project.replace(project.find(declared), declared.size(), "app.AddTest(\"helpers\").Timeout(std::chrono::seconds(2));");
    TestSupport::WriteText(dir / "project.cpp", project);
    TestSupport::WriteText(dir / "src" / "main.cpp", "int main() { return 0; }\n");
    TestSupport::WriteText(dir / "tests" / "helpers" / "main.cpp", ExecScript(dir / "helpers.sh"));

    Outcome tested = TestSupport::RunProgram(Tool({"test", "-q"}), SharedCache(), dir.Path());
    CHECK(tested.status == 1);
    // Without this the case could pass for the wrong reason: helpers that never started are also
    // gone.
    CHECK(fs::exists(ready));
    bool gone = false;
    // Allows about a second, 100 looks 10 ms apart, for the last processes to disappear after the
    // tool has returned.
    for (int i = 0; i < 100 && !gone; ++i) {
        gone = TestSupport::ProcessesMentioning(nap.string()).empty();
        if (!gone) std::this_thread::sleep_for(10ms);
    }
    CHECK_MESSAGE(gone, "helpers of the timed-out test are still running");
    for (int pid : TestSupport::ProcessesMentioning(nap.string())) ::kill(pid, SIGKILL);
}
