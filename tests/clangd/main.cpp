// Editors: clangd reads compile_commands.json that a build writes beside the project file
// and checks a project's module unit and its project file without errors, run plainly as
// docs/guide.md advises.
module;
#define DOCTEST_CONFIG_IMPLEMENT_WITH_MAIN
#include <doctest/doctest.h>
#include "../support/Subprocess.h"
module Wendrel.Build;
import std;
import :Toolkit;

using namespace TestSupport;
namespace fs = std::filesystem;

TEST_CASE("clangd checks a module unit, an importer and the project file with 0 errors")
{
    ScratchDir scratch("clangd");
    Outcome made = RunFrontEnd(scratch.Path(), {"new", "tool"});
    REQUIRE(made.status == 0);
    fs::path project = scratch / "tool";
    Outcome built = RunFrontEnd(project, {"-q"});
    REQUIRE_MESSAGE(built.status == 0, built.err);
    REQUIRE(fs::exists(project / "compile_commands.json"));
    std::string clangd = Wendrel::TrimLineEnds(Wendrel::RunCommandChecked("command -v clangd-22").output);
    REQUIRE_MESSAGE(!clangd.empty(), "clangd-22 is not installed (scripts/setup.sh installs it)");
    for (std::string file : {"src/Tool.cppm", "src/main.cpp", "project.cpp"}) {
        CAPTURE(file);
        Outcome checked = RunProgram({clangd, "--check=" + (project / file).string()}, {}, project);
        CHECK_MESSAGE(checked.status == 0, checked.err);
        CHECK_MESSAGE(checked.err.contains("All checks completed, 0 errors"), checked.err);
    }
}
