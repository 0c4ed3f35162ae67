// How many threads the tool runs: during a build of a program with two libraries, assets and
// tests, run as `test` with a job count, the tool's own threads never exceed the job count's
// workers plus two (the main thread, and the one that receives signals or runs the project
// function). Threads are counted from /proc/<pid>/task while the build runs; compiles and
// test programs are slowed down so that the counts are sampled while they overlap.
// Quoted sources spell "module" as m\157dule, so that scanning this file for its own module
// declarations, as the build does, does not take the quoted text for one.
module;
#define DOCTEST_CONFIG_IMPLEMENT_WITH_MAIN
#include <doctest/doctest.h>
#include "../support/Subprocess.h"
module Wendrel.Build;
import std;

using namespace TestSupport;
namespace fs = std::filesystem;

namespace {

const std::string kProject = R"cpp(import std;
import Wendrel.Build;

namespace {
Wendrel::Configuration g_shapes;
Wendrel::Configuration g_colours;
}

Wendrel::Configuration& Library(Wendrel::Configuration& library, const std::filesystem::path& here, const char* name,
                                std::filesystem::path interface, std::span<const std::string_view> args)
{
    library = Wendrel::Configuration();
    library.path = here;
    library.name = library.outputName = name;
    library.type = Wendrel::ConfigurationType::Library;
    Wendrel::ApplyStandardArgs(library, args);
    std::vector<std::filesystem::path> interfaces = {interface};
    std::vector<std::filesystem::path> implementations;
    library.GetInterfacesAndImplementations(interfaces, implementations);
    return library;
}

extern "C" Wendrel::Configuration WendrelBuildProject(std::span<const std::string_view> args)
{
    std::filesystem::path here = std::filesystem::path(__FILE__).parent_path();
    Wendrel::Configuration app;
    app.path = here;
    app.name = app.outputName = "paint";
    Wendrel::ApplyStandardArgs(app, args);
    app.dependencies = {&Library(g_shapes, here, "shapes", "shapes/Shapes", args),
                        &Library(g_colours, here, "colours", "colours/Colours", args)};
    std::vector<std::filesystem::path> interfaces;
    std::vector<std::filesystem::path> implementations = {"src/main"};
    app.GetInterfacesAndImplementations(interfaces, implementations);
    app.assets = {"assets/notes", "assets/quad.obj"};
    for (const char* name : {"first", "second"}) app.AddTest(name).Dependencies({&g_shapes, &g_colours});
    return app;
}
)cpp";

void WriteProject(const fs::path& root)
{
    WriteText(root / "project.cpp", kProject);
    WriteText(root / "shapes" / "Shapes.cppm", "export m\157dule Shapes;\nexport int Sides() { return 4; }\n");
    WriteText(root / "colours" / "Colours.cppm", "export m\157dule Colours;\nexport int Red() { return 255; }\n");
    WriteText(root / "src" / "main.cpp", "import Shapes;\nimport Colours;\nint main() { return Sides() + Red() == 259 ? 0 : 1; }\n");
    for (const char* name : {"first", "second"})
        WriteText(root / "tests" / name / "main.cpp",
                  "import std;\nimport Shapes;\nimport Colours;\n"
                  "int main() { std::this_thread::sleep_for(std::chrono::milliseconds(600)); return Sides() == 4 ? 0 : 1; }\n");
    WriteText(root / "assets" / "notes" / "notes.txt", "notes\n");
    WriteText(root / "assets" / "quad.obj", "v 0 0 0\nv 1 0 0\nv 1 1 0\nv 0 1 0\nvt 0 0\nvt 1 0\nvt 1 1\nvt 0 1\nvn 0 0 1\n"
                                           "f 1/1/1 2/2/1 3/3/1\nf 1/1/1 3/3/1 4/4/1\n");
}

// The real compiler, each compile of a unit slowed down so that several overlap.
fs::path SlowCompiler(const fs::path& folder)
{
    fs::path script = folder / "slow-cxx";
    WriteScript(script, std::format(R"(#!/bin/sh
case "$*" in *project.cpp*) ;; *" -c "*) sleep 0.3 ;; esac
exec {} "$@"
)",
                                    Wendrel::CompilerCommand()));
    return script;
}

std::size_t ThreadsOf(pid_t pid)
{
    std::error_code error;
    std::size_t count = 0;
    for (fs::directory_iterator it(std::format("/proc/{}/task", pid), error), end; !error && it != end; it.increment(error))
        ++count;
    return count;
}

} // namespace

TEST_CASE("a build with two libraries, assets and tests runs at most the job count's workers and two more threads")
{
    for (int jobs : {1, 2, 4}) {
        CAPTURE(jobs);
        ScratchDir folder("thread-budget");
        WriteProject(folder.Path());
        Environment environment = SuiteCache();
        environment["WENDREL_CXX"] = SlowCompiler(folder.Path()).string();
        BackgroundProgram build({FrontEnd().string(), "test", "-j" + std::to_string(jobs)}, environment, folder.Path());
        std::size_t most = 0;
        std::optional<Outcome> outcome;
        while (!(outcome = build.Wait(std::chrono::milliseconds(0)))) {
            most = std::max(most, ThreadsOf(build.Pid()));
            std::this_thread::sleep_for(std::chrono::milliseconds(2));
        }
        REQUIRE_MESSAGE(outcome->status == 0, outcome->out << outcome->err);
        CHECK(outcome->out.contains("2 passed"));
        CHECK(fs::exists(folder / "bin"));
        INFO("threads seen at most: " << most);
        CHECK(most <= static_cast<std::size_t>(jobs) + 2);
    }
}
