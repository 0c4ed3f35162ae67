// The examples, built and run with the real front end from a fresh copy each, the way a
// user meets them: output of -r, a rebuild that compiles nothing, the standard switches,
// and the statuses of -r for a library and for a failing program.
module;
#define DOCTEST_CONFIG_IMPLEMENT
#include <doctest/doctest.h>
#include "../support/loading_fixture.h"
// Runs the bootstrapped front end through the shell in temporary project folders and checks exit
// status and text. main sets two globals before doctest starts: g_repo, where the examples and the
// front end are found, and g_cache, the cache folder that the runs of this process share. Later
// runs in a case reuse the folder of earlier ones, so their order is part of the test.
module Wendrel.Build;
import std;

namespace fs = std::filesystem;
using namespace loading_fixture;

namespace {

fs::path g_repo;
fs::path g_cache;

struct Outcome {
    int status;
    // Holds both streams in one text, as the command ends with 2>&1.
    std::string output;
    std::int64_t milliseconds;
};

// Runs the bootstrapped front end in `dir` with the given arguments.
Outcome RunFrontEnd(const fs::path& dir, std::string_view arguments)
{
    // The paths are quoted and stay one word each, while the arguments go in bare for the shell to
    // split: "-v -r" arrives as two. The && stops the front end from running in the wrong folder
    // when cd fails.
    std::string command = std::format("cd {} && XDG_CACHE_HOME={} {} {} 2>&1", Wendrel::ShellQuote(dir.string()),
                                      Wendrel::ShellQuote(g_cache.string()),
                                      Wendrel::ShellQuote((g_repo / "out" / "bin" / "wendrel-build").string()), arguments);
    auto start = std::chrono::steady_clock::now();
    Wendrel::CommandResult result = Wendrel::RunCommandChecked(command);
    auto elapsed = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - start);
    return {result.exitCode, result.output, elapsed.count()};
}

fs::path FreshCopy(const TempDir& root, std::string_view example)
{
    // Sources only, as a fresh clone has them: no build or bin folders of earlier runs.
    fs::path source = g_repo / "examples" / example;
    fs::path copy = root / example;
    loading_fixture::CopySources(source, copy);
    return copy;
}

bool EchoesCommands(const std::string& output)
{
    // An echoed command starts a line with "$ ". The first test finds one at the very start of the
    // output, the second one after a line break; "$ " inside a line does not count.
    return output.starts_with("$ ") || output.contains("\n$ ");
}

} // namespace

TEST_CASE("hello builds and runs, and runs again without compiling")
{
    TempDir root("wendrel-hello");
    fs::path hello = FreshCopy(root, "hello");
    Outcome first = RunFrontEnd(hello, "-r");
    CAPTURE(first.output);
    CHECK(first.status == 0);
    CHECK(first.output.contains("Hello, world!\n(optimised build)\n"));

    // With -v a compile would echo its command, so output without echoed commands shows that
    // nothing was compiled.
    Outcome again = RunFrontEnd(hello, "-v -r");
    CAPTURE(again.output);
    CHECK(again.status == 0);
    CHECK(again.output.contains("Hello, world!\n"));
    CHECK_FALSE(EchoesCommands(again.output));
    // The time is reported but not checked, as it depends on the machine.
    MESSAGE("wendrel-build -v -r with nothing to rebuild took " << again.milliseconds << " ms");

    Outcome debug = RunFrontEnd(hello, "-r --debug");
    CAPTURE(debug.output);
    CHECK(debug.status == 0);
    CHECK(debug.output.contains("Hello, world!\n(debug build)\n"));

    Outcome library = RunFrontEnd(hello, "-r --lib");
    CHECK(library.status == 1);
    // The refusal must be the last thing printed, so no program output can follow it.
    CHECK(library.output.ends_with("-r: cannot run a library\n"));
}

TEST_CASE("greeter-lib links its library statically, or shared with --shared")
{
    TempDir root("wendrel-greeter");
    fs::path greeter = FreshCopy(root, "greeter-lib");
    Outcome staticBuild = RunFrontEnd(greeter, "-r");
    CAPTURE(staticBuild.output);
    CHECK(staticBuild.status == 0);
    CHECK(staticBuild.output.contains("Greetings, user, from the greeter library.\n(linked against the greeter static library)\n"));

    // Starts in the tree of the static build, so the switch of library kind has to be noticed
    // there.
    Outcome sharedBuild = RunFrontEnd(greeter, "-r --shared");
    CAPTURE(sharedBuild.output);
    CHECK(sharedBuild.status == 0);
    CHECK(sharedBuild.output.contains("(linked against the greeter shared library)\n"));
}

TEST_CASE("-r returns the status of the program when it fails")
{
    TempDir root("wendrel-failing");
    WriteFile(root / "project.cpp", R"cpp(import std;
import Wendrel.Build;

extern "C" Wendrel::Configuration WendrelBuildProject(std::span<const std::string_view> args)
{
    Wendrel::Configuration failing;
    failing.path = std::filesystem::path(__FILE__).parent_path();
    failing.name = "failing";
    failing.outputName = "failing";
    Wendrel::ApplyStandardArgs(failing, args);
    std::vector<std::filesystem::path> none;
    std::vector<std::filesystem::path> main = {"main"};
    failing.GetInterfacesAndImplementations(none, main);
    return failing;
}
)cpp");
    // The status 3 differs from success and from the 1 that the front end returns for a library
    // above, so it is recognisable as the program's own.
    WriteFile(root / "main.cpp", "import std;\nint main() { std::println(\"failing on purpose\"); return 3; }\n");
    Outcome outcome = RunFrontEnd(root.Path(), "-r");
    CAPTURE(outcome.output);
    CHECK(outcome.status == 3);
    CHECK(outcome.output.contains("failing on purpose\n"));
}

// This is inside a named module, and main may not belong to one. The linkage specification
// attaches it to the global module.
extern "C++" int main(int argc, char** argv)
{
    const char* repo = std::getenv("WENDREL_REPO");
    g_repo = repo != nullptr ? fs::path(repo) : fs::current_path();
    // Stops with one clear message here; otherwise the cases would fail one by one on a missing
    // command.
    if (!fs::exists(g_repo / "out" / "bin" / "wendrel-build")) {
        std::println("the bootstrapped front end is missing (run scripts/bootstrap.sh)");
        return 1;
    }
    // Lives until main returns, so the folder is there for as long as the cases run.
    TempDir cache("wendrel-examples-cache");
    g_cache = cache.Path();
    doctest::Context context(argc, argv);
    return context.run();
}
