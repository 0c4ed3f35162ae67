// How a build ends and what a pipe shows meanwhile, through the real front end: a failed
// build closes with "build failed: N of M steps failed" and the failed files, a project file
// that does not compile too, and a step that runs long without a line is named on a pipe.
module;
#define DOCTEST_CONFIG_IMPLEMENT_WITH_MAIN
#include <doctest/doctest.h>
#include "../support/Subprocess.h"
module Wendrel.Build;
import std;
import :Toolkit;

using namespace TestSupport;
namespace fs = std::filesystem;

namespace {

// A program of main.cpp and slow.cpp; --broken adds two units that do not compile.
const std::string kProject = R"cpp(import std;
import Wendrel.Build;

extern "C" Wendrel::Configuration WendrelBuildProject(std::span<const std::string_view> args)
{
    Wendrel::Configuration app;
    app.path = std::filesystem::path(__FILE__).parent_path();
    app.name = app.outputName = "app";
    Wendrel::ArgQuery query = Wendrel::ApplyStandardArgs(app, args);
    std::vector<std::filesystem::path> implementations{"src/main", "src/slow"};
    if (query.Has("--broken")) implementations.insert(implementations.end(), {"src/bad1", "src/bad2"});
    app.GetInterfacesAndImplementations({}, implementations);
    return app;
}
)cpp";

void WriteProject(const fs::path& root)
{
    WriteText(root / "project.cpp", kProject);
    WriteText(root / "src" / "main.cpp", "int Slow();\nint main() { return Slow(); }\n");
    WriteText(root / "src" / "slow.cpp", "int Slow() { return 0; }\n");
    WriteText(root / "src" / "bad1.cpp", "int Bad1() { return missing1; }\n");
    WriteText(root / "src" / "bad2.cpp", "int Bad2() { return missing2; }\n");
}

// The lines of standard error from the closing line on.
std::vector<std::string> ClosingLines(const std::string& err)
{
    std::vector<std::string> lines = Lines(err);
    auto closing = std::ranges::find_if(lines, [](const std::string& line) { return line.starts_with("build failed: "); });
    return {closing, lines.end()};
}

} // namespace

TEST_CASE("a failed build ends with how many of its steps failed and their files, a broken project file too")
{
    ScratchDir folder("endings");
    WriteProject(folder.Path());
    REQUIRE(RunFrontEnd(folder.Path(), {"-q"}).status == 0);

    // Both broken units run at once (four job slots) and fail; main.cpp and slow.cpp are current.
    Outcome broken = RunFrontEnd(folder.Path(), {"--broken", "-j4"});
    CHECK(broken.status == 1);
    std::vector<std::string> closing = ClosingLines(broken.err);
    REQUIRE_MESSAGE(closing.size() == 3, broken.err);
    CHECK(closing[0] == "build failed: 2 of 2 steps failed");
    std::set<std::string> files(closing.begin() + 1, closing.end());
    CHECK(files == std::set<std::string>{"  src/bad1.cpp", "  src/bad2.cpp"});
    // The compiler's own words come first.
    CHECK(broken.err.find("missing1") < broken.err.find("build failed: "));

    WriteText(folder / "project.cpp", kProject + "int broken = ;\n");
    Outcome project = RunFrontEnd(folder.Path(), {});
    CHECK(project.status == 1);
    const std::vector<std::string> projectClosing{"build failed: 1 of 1 step failed", "  project.cpp"};
    CHECK_MESSAGE(ClosingLines(project.err) == projectClosing, project.err);

    // From a subfolder, the files are named as they are from there.
    WriteText(folder / "project.cpp", kProject);
    Outcome below = RunFrontEnd(folder / "src", {"--broken", "-j4", "-q"});
    std::vector<std::string> fromSrc = ClosingLines(below.err);
    CHECK_MESSAGE(std::ranges::contains(fromSrc, "  bad1.cpp"), below.err);
}

TEST_CASE("on a pipe a step that runs long without a line is named while it runs")
{
    ScratchDir folder("heartbeat");
    WriteProject(folder.Path());
    // A compiler whose compile of slow.cpp takes four seconds.
    WriteScript(folder / "cxx", std::format("case \"$*\" in *slow.cpp*) sleep 4 ;; esac\nexec {} \"$@\"\n",
                                            Wendrel::CompilerCommand()));
    Environment environment = SuiteCache();
    environment["WENDREL_CXX"] = (folder / "cxx").string();
    environment[kKeepLongStepNotices] = "1";
    Outcome outcome = RunFrontEnd(folder.Path(), {}, environment);
    REQUIRE_MESSAGE(outcome.status == 0, outcome.err);
    std::vector<std::string> lines = Lines(outcome.out);
    auto named = std::ranges::find_if(lines, [](const std::string& line) {
        return std::regex_match(line, std::regex(R"(still running after [2-4]s: Compiling slow\.cpp( \(and \d+ more\))?)"));
    });
    REQUIRE_MESSAGE(named != lines.end(), outcome.out);
    auto finished = std::ranges::find_if(lines, [](const std::string& line) { return line.ends_with("] Compiling slow.cpp"); });
    CHECK(named < finished);
}
