// The build driver with the real compiler: the fixture builds and runs, also from a
// folder with a blank in its name and with a shared library; a warning fails the build;
// the compile database lists every unit.
// Quoted sources spell "module" as m\157dule, so that scanning this file for its own module
// declarations, as the build does, does not take the quoted text for one.
module;
#define DOCTEST_CONFIG_IMPLEMENT_WITH_MAIN
#include <doctest/doctest.h>
#include "../support/BuildFixtures.h"
module Wendrel.Build;
import std;
import :Planning;

#include "../support/GreetProject.h"

using namespace Wendrel;
namespace fs = std::filesystem;

namespace {

TestSupport::TempFolder& Scratch()
{
    static TestSupport::TempFolder folder("build-real");
    return folder;
}

// The std module is precompiled once into a cache kept between runs.
const bool g_cacheReady = [] {
    const char* repo = std::getenv("WENDREL_REPO");
    fs::path cache = fs::path(repo ? repo : fs::current_path().string()) / "out" / "test-cache";
    fs::create_directories(cache);
    ::setenv("XDG_CACHE_HOME", cache.c_str(), 1);
    ::unsetenv("WENDREL_CXX");
    ::unsetenv("LIBCXX_DIR");
    return true;
}();

using TestSupport::Paths;

struct Fixture {
    fs::path root;
    Configuration lib;
    Configuration app;

    Fixture(const fs::path& where, ConfigurationType libType)
    {
        root = where;
        TestSupport::WriteFixtureSources(root);
        TestSupport::DescribeGreetProject(root, libType, lib, app);
    }

    BuildResult BuildApp() { return TestSupport::BuildRun(app); }
};

// Runs the program from another folder, so that it relies on nothing but its bin directory.
CommandResult RunFromElsewhere(const fs::path& program)
{
    return RunCommandChecked(std::format("cd / && {}", ShellQuote(program.string())));
}

} // namespace

TEST_CASE("the fixture builds with clang and runs; a second build does nothing")
{
    Fixture fixture(Scratch().path / "plain", ConfigurationType::Library);
    BuildResult result = fixture.BuildApp();
    REQUIRE(result.error == "");
    CHECK(result.relinked);
    CommandResult run = RunFromElsewhere(OutputPath(fixture.app));
    CHECK(run.exitCode == 0);
    CHECK(run.output == "[hello, world] 42\n");

    BuildResult again = fixture.BuildApp();
    CHECK(again.error == "");
    CHECK_FALSE(again.relinked);

    SUBCASE("the compile database lists every unit with its command, and is rewritten only on change")
    {
        fs::path database = fixture.root / "compile_commands.json";
        WriteCompileDatabase(fixture.app, database);
        std::string text = TestSupport::ReadText(database);
        for (const char* file : {"Greet.cppm", "Greet-Text.cppm", "Greet-Format.cppm", "Greet.cpp", "App.cppm",
                                 "App-Words.cppm", "App-Banner.cppm", "App-Extra.cppm", "main.cpp", "util.c", "std.cppm"})
            CHECK_MESSAGE(text.contains(std::format("/{}\",", file)), file);
        CHECK(text.contains("\"directory\": "));
        CHECK(text.contains("\"output\": "));
        CHECK(text.contains("--precompile"));
        CHECK(text.contains("-fprebuilt-module-path="));
        auto written = fs::last_write_time(database);
        fs::last_write_time(database, written - std::chrono::hours(1));
        WriteCompileDatabase(fixture.app, database);
        CHECK(fs::last_write_time(database) == written - std::chrono::hours(1));
    }
}

TEST_CASE("a project in a folder with a blank in its name, with a shared library, builds and runs")
{
    Fixture fixture(Scratch().path / "my project" / "with blanks", ConfigurationType::SharedLibrary);
    BuildResult result = fixture.BuildApp();
    REQUIRE(result.error == "");
    CHECK(fs::exists(fixture.app.BinDir() / "libgreet.so"));
    CommandResult run = RunFromElsewhere(OutputPath(fixture.app));
    CHECK(run.exitCode == 0);
    CHECK(run.output == "[hello, world] 42\n");
}

TEST_CASE("a warning fails the build with the warning's text, and again on the next build")
{
    Fixture fixture(Scratch().path / "warning", ConfigurationType::Library);
    TestSupport::WriteText(fixture.root / "app" / "App-Extra.cppm",
                           "export m\157dule App:Extra;\n#warning \"mind the gap\"\n"
                           "export namespace app { inline int Extra() { return 0; } }\n");
    BuildResult result = fixture.BuildApp();
    CHECK(result.error.contains("warning: \"mind the gap\""));
    CHECK(result.error.contains("App-Extra.cppm"));
    CHECK_FALSE(fs::exists(OutputPath(fixture.app)));
    CHECK(fixture.BuildApp().error.contains("mind the gap"));
}
