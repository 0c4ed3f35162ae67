// Project loading with a fake compiler: which commands run, in which order and with which
// text, judged by file times; failures leave nothing behind that looks current.
// Quoted sources spell "module" as m\157dule, so that scanning this file for its own module
// declarations, as the build does, does not take the quoted text for one.
module;
#define DOCTEST_CONFIG_IMPLEMENT_WITH_MAIN
#include <doctest/doctest.h>
#include "../support/loading_fixture.h"
module Wendrel.Build;
import std;
import :Toolkit;

namespace fs = std::filesystem;
using namespace loading_fixture;

namespace {

// Logs every invocation on one line, answers -print-target-triple, and writes "built from
// <input>" to its -o file. FAKE_FAIL_ON=<text>: an invocation whose arguments contain
// <text> writes half a file to -o, prints "boom" and exits 3. FAKE_PROJECT_SAYS=<text>: a
// -shared invocation prints <text>.
constexpr std::string_view kFakeCompiler = R"sh(#!/bin/sh
case "$*" in *-print-target-triple*) echo x86_64-pc-linux-gnu; exit 0 ;; esac
echo "$*" >> "$FAKE_LOG"
out=""; input=""; previous=""
for a in "$@"; do
    [ "$previous" = "-o" ] && out="$a"
    case "$a" in *.cppm|*.cpp) input="$a" ;; esac
    previous="$a"
done
if [ -n "$FAKE_FAIL_ON" ]; then
    case "$*" in *"$FAKE_FAIL_ON"*) printf 'partial' > "$out"; echo boom; exit 3 ;; esac
fi
case "$*" in *-shared*) [ -n "$FAKE_PROJECT_SAYS" ] && echo "$FAKE_PROJECT_SAYS" ;; esac
echo "built from $input" > "$out"
)sh";

struct World {
    TempDir root{"wendrel-loading-rules"};
    fs::path home = root / "home";
    fs::path cache = root / "cache" / "wendrel.build" / "x86_64-pc-linux-gnu-native";
    fs::path log = root / "compiler.log";
    fs::path project = root / "project" / "project.cpp";

    World()
    {
        WriteScript(root / "fake-clang++", kFakeCompiler);
        WriteFile(root / "libcxx" / "share" / "libc++" / "v1" / "std.cppm", "export m\157dule std;\n");
        fs::path realHome = Wendrel::GetWendrelBuildHome();
        fs::create_directories(home);
        for (std::string_view name : Wendrel::kWendrelBuildModules) {
            std::string file = std::string(name) + ".cppm";
            fs::copy_file(realHome / file, home / file);
            SetAge(home / file, std::chrono::hours(3));
        }
        WriteFile(project, "// project\n");
        SetAge(project, std::chrono::hours(3));
        SetEnv("WENDREL_CXX", (root / "fake-clang++").string());
        SetEnv("LIBCXX_DIR", (root / "libcxx").string());
        SetEnv("WENDREL_BUILD_HOME", home.string());
        SetEnv("XDG_CACHE_HOME", (root / "cache").string());
        SetEnv("FAKE_LOG", log.string());
    }
};

World& TheWorld()
{
    static World world;
    return world;
}

std::vector<std::string> Lines(const std::string& text)
{
    std::vector<std::string> lines;
    std::istringstream in(text);
    for (std::string line; std::getline(in, line);) lines.push_back(line);
    return lines;
}

// Loads the project (the fake compiler's library never loads) and returns the compiler
// invocations that it caused.
std::vector<std::string> LoadAndLog(const fs::path& projectFile)
{
    World& world = TheWorld();
    WriteFile(world.log, "");
    try {
        Wendrel::LoadProject(projectFile, {});
        FAIL("a fake project library loaded");
    } catch (const std::runtime_error& error) {
        CHECK(std::string(error.what()).starts_with("Failed to load project "));
    }
    return Lines(ReadFile(world.log));
}

// The module units precompiled by logged invocations, in order.
std::vector<std::string> PrecompiledUnits(const std::vector<std::string>& lines)
{
    std::vector<std::string> units;
    for (const std::string& line : lines) {
        if (!line.contains("--precompile") || line.contains("std.cppm")) continue;
        std::size_t end = line.find(".cppm");
        std::size_t start = line.rfind('/', end) + 1;
        units.push_back(line.substr(start, end - start));
    }
    return units;
}

std::vector<std::string> AllUnits() { return {Wendrel::kWendrelBuildModules.begin(), Wendrel::kWendrelBuildModules.end()}; }

} // namespace

TEST_CASE("a first load precompiles std and the ten units in order, then compiles the project")
{
    World& world = TheWorld();
    std::vector<std::string> lines = LoadAndLog(world.project);
    REQUIRE(lines.size() == 12);
    CHECK(lines[0].contains("std.cppm"));
    CHECK(PrecompiledUnits(lines) == AllUnits());

    std::string cache = world.cache.string();
    std::string first = lines[1];
    std::string tail = first.substr(first.find(".pcm.tmp."));
    CHECK(first == std::format("-stdlib=libc++ --target=x86_64-pc-linux-gnu -march=native -mtune=native -std=c++26 -O3 "
                               "-D WENDREL_BUILD_DLL_IMPORT -Wno-reserved-identifier -Wno-reserved-module-identifier "
                               "-fprebuilt-module-path={} --precompile {}/Wendrel.Build-Shader.cppm -o {}/Wendrel.Build-Shader{}",
                               cache, world.home.string(), cache, tail));
    std::string libDir = Wendrel::LibraryPath().parent_path().string();
    std::string link = lines[11];
    std::string libraryTail = link.substr(link.find("project.so.tmp."));
    libraryTail = libraryTail.substr(0, libraryTail.find(' '));
    CHECK(link == std::format("-stdlib=libc++ --target=x86_64-pc-linux-gnu -march=native -mtune=native -std=c++26 -shared "
                              "-fPIC -O3 -Wno-return-type-c-linkage -fuse-ld=lld{} -D WENDREL_BUILD_DLL_IMPORT "
                              "-fprebuilt-module-path={} {} -o {}/build/{} -L{} -lwendrel-build -Wl,-rpath,{}",
                              Wendrel::LinkRuntimeFlags("x86_64-pc-linux-gnu"), cache, world.project.string(), world.project.parent_path().string(), libraryTail, libDir,
                              libDir));
    for (std::string_view name : Wendrel::kWendrelBuildModules)
        CHECK(ReadFile(world.cache / (std::string(name) + ".pcm")).contains(std::string(name) + ".cppm"));
    CHECK(fs::exists(world.project.parent_path() / "build" / "project.so"));
}

TEST_CASE("a second load with nothing changed runs no command")
{
    World& world = TheWorld();
    LoadAndLog(world.project);
    CHECK(LoadAndLog(world.project).empty());
}

// Whether an installed interface source is read is seen by giving it new content of the
// same size, which imports a newer module file, and putting its time back: read, it would
// make its unit stale.
TEST_CASE("a load with nothing changed reads no installed interface source")
{
    World& world = TheWorld();
    LoadAndLog(world.project);
    // Wendrel.Build.pcm is newer than Wendrel.Build-Shader.pcm, which is newer than std.pcm.
    SetAge(world.root / "libcxx" / "share" / "libc++" / "v1" / "std.cppm", std::chrono::hours(4));
    SetAge(world.cache / "std.pcm", std::chrono::minutes(150));
    SetAge(world.cache / "Wendrel.Build-Shader.pcm", std::chrono::minutes(120));
    CHECK(LoadAndLog(world.project).empty());

    fs::path source = world.home / "Wendrel.Build-Shader.cppm";
    std::string original = ReadFile(source);
    std::size_t firstLine = original.find('\n');
    REQUIRE(firstLine > 30);
    std::string changed = original;
    changed.replace(0, firstLine, "import Wendrel.Build; //" + std::string(firstLine - 24, ' '));
    REQUIRE(changed.size() == original.size());
    auto time = fs::last_write_time(source);
    std::ofstream(source, std::ios::binary | std::ios::in | std::ios::out) << changed;
    fs::last_write_time(source, time);
    CHECK(LoadAndLog(world.project).empty());

    // A new time makes the unit's imports count: now it is stale.
    SetAge(source, std::chrono::minutes(170));
    CHECK(PrecompiledUnits(LoadAndLog(world.project)).at(0) == "Wendrel.Build-Shader");

    WriteFile(source, original);
    SetAge(source, std::chrono::hours(3));
    LoadAndLog(world.project);
    CHECK(LoadAndLog(world.project).empty());
}

TEST_CASE("a module file is current only when its source is strictly older and no import is newer")
{
    World& world = TheWorld();
    LoadAndLog(world.project);
    struct Case {
        std::string touched;
        std::vector<std::string> expected;
    };
    std::vector<Case> cases = {
        {"Wendrel.Build-Shader", {"Wendrel.Build-Shader", "Wendrel.Build-Clang", "Wendrel.Build-Test", "Wendrel.Build-Asset", "Wendrel.Build"}},
        {"Wendrel.Build-Progress", {"Wendrel.Build-Progress", "Wendrel.Build"}},
        {"Wendrel.Build", {"Wendrel.Build"}},
    };
    for (const Case& c : cases) {
        CAPTURE(c.touched);
        // Equal times: the source is not strictly older, so the unit is precompiled again.
        fs::path pcm = world.cache / (c.touched + ".pcm");
        fs::last_write_time(world.home / (c.touched + ".cppm"), fs::last_write_time(pcm));
        CHECK(PrecompiledUnits(LoadAndLog(world.project)) == c.expected);
        CHECK(LoadAndLog(world.project).empty());
    }
    // A newer std module makes every unit stale.
    Touch(world.cache / "std.pcm");
    std::vector<std::string> lines = LoadAndLog(world.project);
    CHECK(PrecompiledUnits(lines) == AllUnits());
    CHECK(lines.size() == 10);
}

TEST_CASE("the project library is compared with the project file and the running library only")
{
    World& world = TheWorld();
    LoadAndLog(world.project);
    fs::path library = world.project.parent_path() / "build" / "project.so";
    auto systemTime = fs::last_write_time(Wendrel::LibraryPath());

    // Equal to the project file and newer than the running library: current.
    fs::last_write_time(world.project, systemTime + std::chrono::seconds(5));
    fs::last_write_time(library, systemTime + std::chrono::seconds(5));
    CHECK(LoadAndLog(world.project).empty());

    // Newer than the project file but older than the running library: a new installation.
    fs::last_write_time(world.project, systemTime - std::chrono::hours(2));
    fs::last_write_time(library, systemTime - std::chrono::seconds(1));
    std::vector<std::string> lines = LoadAndLog(world.project);
    REQUIRE(lines.size() == 1);
    CHECK(lines[0].contains("-shared"));

    // A changed module source does not recompile the project library.
    Touch(world.home / "Wendrel.Build-Test.cppm");
    CHECK(PrecompiledUnits(LoadAndLog(world.project)) == std::vector<std::string>{"Wendrel.Build-Test", "Wendrel.Build"});
}

// Installations share the cache of their target. Another installation's sources may be
// older than module files made from different ones (a package keeps its files' times), so
// times alone would take those module files for current and hand project files the other
// installation's declarations.
TEST_CASE("another installation's sources precompile what differs, whatever their times")
{
    World& world = TheWorld();
    LoadAndLog(world.project);
    fs::path other = world.root / "other-home";
    fs::create_directories(other);
    for (std::string_view name : Wendrel::kWendrelBuildModules) {
        std::string file = std::string(name) + ".cppm";
        fs::copy_file(world.home / file, other / file, fs::copy_options::overwrite_existing);
        if (name == "Wendrel.Build-Progress") WriteFile(other / file, ReadFile(other / file) + "\n// another version\n");
        SetAge(other / file, std::chrono::hours(5));
    }
    SetEnv("WENDREL_BUILD_HOME", other.string());
    std::vector<std::string> expected = {"Wendrel.Build-Progress", "Wendrel.Build"};
    CHECK(PrecompiledUnits(LoadAndLog(world.project)) == expected);
    CHECK(LoadAndLog(world.project).empty());
    SetEnv("WENDREL_BUILD_HOME", world.home.string());
    CHECK(PrecompiledUnits(LoadAndLog(world.project)) == expected);
    CHECK(LoadAndLog(world.project).empty());

    // A project library compiled against another running library is compiled again.
    fs::path against = world.project.parent_path() / "build" / "project.so.against";
    REQUIRE(fs::exists(against));
    WriteFile(against, "/elsewhere/libwendrel-build.so\n1 2 3\n");
    std::vector<std::string> lines = LoadAndLog(world.project);
    REQUIRE(lines.size() == 1);
    CHECK(lines[0].contains("-shared"));
    CHECK(LoadAndLog(world.project).empty());
}

TEST_CASE("a failed precompile names the unit and keeps no partial module file")
{
    World& world = TheWorld();
    LoadAndLog(world.project);
    fs::path pcm = world.cache / "Wendrel.Build-Interface.pcm";
    std::string before = ReadFile(pcm);
    Touch(world.home / "Wendrel.Build-Interface.cppm");
    SetEnv("FAKE_FAIL_ON", "Wendrel.Build-Interface.cppm");
    try {
        Wendrel::LoadProject(world.project, {});
        FAIL("the precompile failure was not reported");
    } catch (const std::runtime_error& error) {
        CHECK(std::string(error.what()) == "Failed to precompile Wendrel.Build-Interface (exit 3): boom");
    }
    ::unsetenv("FAKE_FAIL_ON");
    CHECK(ReadFile(pcm) == before);
    for (const fs::directory_entry& entry : fs::directory_iterator(world.cache))
        CHECK_FALSE(entry.path().filename().string().contains(".tmp."));
    // The next load finishes the job, importers included.
    CHECK(PrecompiledUnits(LoadAndLog(world.project)) ==
          std::vector<std::string>{"Wendrel.Build-Interface", "Wendrel.Build-Implementation", "Wendrel.Build-Clang",
                                   "Wendrel.Build-Test", "Wendrel.Build-Asset", "Wendrel.Build"});
}

TEST_CASE("a project compile that prints anything fails and keeps the previous library")
{
    World& world = TheWorld();
    LoadAndLog(world.project);
    fs::path library = world.project.parent_path() / "build" / "project.so";
    std::string before = ReadFile(library);
    Touch(world.project);
    SetEnv("FAKE_PROJECT_SAYS", "project.cpp:1:1: warning: something");
    try {
        Wendrel::LoadProject(world.project, {});
        FAIL("the compile output was not reported");
    } catch (const std::runtime_error& error) {
        CHECK(std::string(error.what()) ==
              std::format("Failed to compile project {}: project.cpp:1:1: warning: something", world.project.string()));
    }
    ::unsetenv("FAKE_PROJECT_SAYS");
    CHECK(ReadFile(library) == before);
    for (const fs::directory_entry& entry : fs::directory_iterator(library.parent_path()))
        CHECK_FALSE(entry.path().filename().string().contains(".tmp."));
}

TEST_CASE("a project file named app.cpp becomes build/app.so, and missing inputs are named")
{
    World& world = TheWorld();
    fs::path app = world.root / "other" / "app.cpp";
    WriteFile(app, "// app\n");
    std::vector<std::string> lines = LoadAndLog(app);
    REQUIRE_FALSE(lines.empty());
    CHECK(lines.back().contains((world.root / "other" / "build" / "app.so.tmp.").string()));
    CHECK(fs::exists(world.root / "other" / "build" / "app.so"));

    CHECK_THROWS_AS(Wendrel::LoadProject(world.root / "missing.cpp", {}), fs::filesystem_error);

    fs::path emptyHome = world.root / "empty-home";
    fs::create_directories(emptyHome);
    SetEnv("WENDREL_BUILD_HOME", emptyHome.string());
    try {
        Wendrel::LoadProject(world.project, {});
        FAIL("the missing module source was not reported");
    } catch (const std::runtime_error& error) {
        CHECK(std::string(error.what()) ==
              std::format("module source Wendrel.Build-Shader not found in {} (set WENDREL_BUILD_HOME)", emptyHome.string()));
    }
    SetEnv("WENDREL_BUILD_HOME", world.home.string());
}
