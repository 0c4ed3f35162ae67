// One module, one file: a module that a configuration and its dependencies, or two files of
// one configuration, both declare is an error naming both files, before anything is built;
// the same file reached twice (a test that lists its library's units again) is one owner.
// Run through the real front end and clang. Quoted sources spell "module" as m\157dule, so
// that scanning this file for its own module declarations does not take them for one.
module;
#define DOCTEST_CONFIG_IMPLEMENT_WITH_MAIN
#include <doctest/doctest.h>
#include "../support/Subprocess.h"
module Wendrel.Build;
import std;

using namespace TestSupport;
namespace fs = std::filesystem;

namespace {

// A library greet (lib/Greet.cppm, Value() is 41) with a test that lists lib/Greet again,
// and a program whose status is the Value() it imports. --own-copy gives the program its
// own Greet (43), --two-libs a second library greet-copy with another Greet (42), --twice
// lists two files of Greet in the program itself.
const std::string kProject = R"cpp(import std;
import Wendrel.Build;

namespace {
Wendrel::Configuration g_lib;
Wendrel::Configuration g_copy;

void Library(Wendrel::Configuration& lib, const std::filesystem::path& here, std::string name, std::filesystem::path source)
{
    lib = Wendrel::Configuration();
    lib.path = here;
    lib.name = lib.outputName = std::move(name);
    lib.type = Wendrel::ConfigurationType::Library;
    std::vector<std::filesystem::path> interfaces{std::move(source)};
    lib.GetInterfacesAndImplementations(interfaces, {});
}
} // namespace

extern "C" Wendrel::Configuration WendrelBuildProject(std::span<const std::string_view> args)
{
    std::filesystem::path here = std::filesystem::path(__FILE__).parent_path();
    Wendrel::Configuration app;
    app.path = here;
    app.name = app.outputName = "app";
    Wendrel::ArgQuery query = Wendrel::ApplyStandardArgs(app, args);
    Library(g_lib, here, "greet", "lib/Greet");
    std::vector<std::filesystem::path> tested{here / "lib/Greet"};
    g_lib.AddTest("relisted", tested);
    if (query.Has("--lib")) return std::move(g_lib);
    app.dependencies.push_back(&g_lib);
    if (query.Has("--two-libs")) {
        Library(g_copy, here, "greet-copy", "copy/Greet");
        app.dependencies.push_back(&g_copy);
    }
    std::vector<std::filesystem::path> interfaces;
    if (query.Has("--own-copy")) interfaces.push_back("src/Greet");
    if (query.Has("--twice")) interfaces = {"src/Greet", "copy/Greet"};
    std::vector<std::filesystem::path> implementations{"src/main"};
    app.GetInterfacesAndImplementations(interfaces, implementations);
    return app;
}
)cpp";

std::string GreetModule(int value)
{
    return std::format("export m\157dule Greet;\nexport namespace greet {{ int Value() {{ return {}; }} }}\n", value);
}

void WriteProject(const fs::path& root)
{
    WriteText(root / "project.cpp", kProject);
    WriteText(root / "lib" / "Greet.cppm", GreetModule(41));
    WriteText(root / "copy" / "Greet.cppm", GreetModule(42));
    WriteText(root / "src" / "Greet.cppm", GreetModule(43));
    WriteText(root / "src" / "main.cpp", "import Greet;\nint main() { return greet::Value(); }\n");
    WriteText(root / "tests" / "relisted" / "main.cpp",
              "import Greet;\nint main() { return greet::Value() == 41 ? 0 : 1; }\n");
}

} // namespace

TEST_CASE("a module declared by two files is an error naming both; one file reached twice is one owner")
{
    ScratchDir folder("module-owners");
    WriteProject(folder.Path());
    std::string root = folder.Path().string();
    struct Case {
        std::vector<std::string> args;
        int status;
        std::string error; // a line of standard error; empty for none
    };
    const Case cases[] = {
        {{"-r"}, 41, ""},
        {{"--lib", "test"}, 0, ""},
        {{"--own-copy", "-r"}, 1,
         std::format("module Greet is declared by two files: {0}/src/Greet.cppm (in app) and {0}/lib/Greet.cppm (in greet)",
                     root)},
        {{"--two-libs", "-r"}, 1,
         std::format("module Greet is declared by two files: {0}/lib/Greet.cppm (in greet) and {0}/copy/Greet.cppm "
                     "(in greet-copy)",
                     root)},
        {{"--twice", "-r"}, 1,
         std::format("module Greet is declared by two files of app: {0}/src/Greet.cppm and {0}/copy/Greet.cppm", root)},
    };
    for (const Case& c : cases) {
        CAPTURE(c.args.front());
        Outcome outcome = RunFrontEnd(folder.Path(), c.args);
        CHECK_MESSAGE(outcome.status == c.status, outcome.out, outcome.err);
        if (c.error.empty()) {
            CHECK(outcome.err == "");
            continue;
        }
        std::vector<std::string> lines = Lines(outcome.err);
        CHECK_MESSAGE(std::ranges::contains(lines, c.error), outcome.err);
        // Refused before anything of the program was compiled.
        CHECK_FALSE(outcome.out.contains("Compiling main.cpp"));
    }
}
