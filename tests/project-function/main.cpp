// A project function that does not return: one that calls exit(), one that crashes and one
// that loops. The tool says which project file did what and ends with status 1, or, when a
// signal arrives during the loop, with 128+N at once.
module;
#define DOCTEST_CONFIG_IMPLEMENT_WITH_MAIN
#include <doctest/doctest.h>
#include "../support/Subprocess.h"
// Writes a small project into a scratch directory, lets the front end build it once, then runs the
// front end again with an argument that makes the project function misbehave. Project holds the
// directory and does the first build in its constructor. Exits and crashes end by themselves, so
// Run waits for them; the loop needs a background process that can be signalled once a marker file
// shows the loop was reached.
module Wendrel.Build;
import std;

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using namespace TestSupport;

namespace {

// Gives the runs of both test cases one cache directory under the repository instead of the user's
// own.
Environment SharedCache() { return {{"XDG_CACHE_HOME", (RepoRoot() / "out" / "cache").string()}}; }

// One project file for every case, so it is compiled once: the first argument picks what
// the project function does instead of returning.
const std::string kProject = R"cpp(import std;
import Wendrel.Build;

namespace {

int Deeper(int depth)
{
    volatile char frame[4096];
    frame[0] = static_cast<char>(depth);
    if (depth < 0) return 0;
    return Deeper(depth + 1) + frame[0];
}

} // namespace

extern "C" Wendrel::Configuration WendrelBuildProject(std::span<const std::string_view> args)
{
    std::string_view what = args.empty() ? "" : args.front();
    std::println("the project function starts");
    if (what == "--exit-0") std::exit(0);
    if (what == "--exit-3") std::exit(3);
    if (what == "--null") *reinterpret_cast<volatile int*>(args.size() > 99 ? 8 : 0) = 1;
    if (what == "--abort") std::abort();
    if (what == "--overflow") Deeper(1);
    if (what == "--loop") {
        std::ofstream(std::filesystem::current_path() / "looping") << "yes\n";
        for (volatile bool forever = true; forever;) {
        }
    }
    Wendrel::Configuration app;
    app.path = std::filesystem::current_path();
    app.name = app.outputName = "app";
    for (std::string_view arg : args) Wendrel::UseArgument(arg);
    std::vector<std::filesystem::path> none;
    std::vector<std::filesystem::path> implementations = {"main"};
    app.GetInterfacesAndImplementations(none, implementations);
    return app;
}
)cpp";

struct Project {
    ScratchDir dir{"project-function"};

    Project()
    {
        WriteText(dir / "project.cpp", kProject);
        WriteText(dir / "main.cpp", "int main() { return 0; }\n");
        // With no further argument the project function returns normally, so this run shows that
        // the project builds and that later failures come from the argument.
        Outcome built = Run({"-q"});
        REQUIRE_MESSAGE(built.status == 0, built.err);
    }

    Outcome Run(std::vector<std::string> args) const
    {
        args.insert(args.begin(), FrontEnd().string());
        return RunProgram(args, SharedCache(), dir.Path());
    }
};

} // namespace

TEST_CASE("a project function that calls exit() or crashes is named with what it did, and the run fails")
{
    Project project;
    std::string file = (project.dir / "project.cpp").string();
    struct Case {
        std::string what;
        std::string said;
        bool flushed; // exit() flushes what was printed; a crash cannot
    };
    const Case cases[] = {
        {"--exit-0", file + ": WendrelBuildProject called exit(0) instead of returning its configuration; nothing was built\n", true},
        {"--exit-3", file + ": WendrelBuildProject called exit(3) instead of returning its configuration; nothing was built\n", true},
        {"--null", file + ": WendrelBuildProject crashed with SIGSEGV (invalid memory access)\n", false},
        {"--abort", file + ": WendrelBuildProject crashed with SIGABRT (aborted)\n", false},
        {"--overflow", file + ": WendrelBuildProject crashed with SIGSEGV (invalid memory access)\n", false},
    };
    for (const Case& c : cases) {
        CAPTURE(c.what);
        // The project function looks at its first argument, so this relies on the tool keeping -q
        // to itself.
        Outcome outcome = project.Run({"-q", c.what});
        CHECK(outcome.status == 1);
        CHECK(outcome.err == c.said);
        if (c.flushed) CHECK(outcome.out == "the project function starts\n");
    }
}

TEST_CASE("a signal ends a project function that loops; the tool does not wait for it")
{
    Project project;
    for (int signal : {SIGINT, SIGTERM, SIGHUP}) {
        CAPTURE(signal);
        // A marker left by the previous signal would end the wait below before the new loop has
        // started.
        fs::remove(project.dir / "looping");
        BackgroundProgram tool({FrontEnd().string(), "-q", "--loop"}, SharedCache(), project.dir.Path());
        auto deadline = std::chrono::steady_clock::now() + 60s;
        while (!fs::exists(project.dir / "looping") && std::chrono::steady_clock::now() < deadline) std::this_thread::sleep_for(10ms);
        REQUIRE(fs::exists(project.dir / "looping"));
        ::kill(tool.Pid(), signal);
        // The loop never ends by itself, so an outcome within 10 seconds means the signal ended
        // the run.
        std::optional<Outcome> outcome = tool.Wait(10s);
        REQUIRE_MESSAGE(outcome, "the tool waits for the looping project function");
        // SIGINT gives 130, SIGTERM 143 and SIGHUP 129.
        CHECK(outcome->status == 128 + signal);
        CHECK(outcome->err == "interrupted\n");
    }
}
