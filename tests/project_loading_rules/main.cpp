// Project loading with a fake compiler: which commands run, in which order and with which
// text, judged by the build records; failures leave nothing behind that looks current.
// Quoted sources spell "module" as m\157dule, so that scanning this file for its own module
// declarations, as the build does, does not take the quoted text for one.
module;
#define DOCTEST_CONFIG_IMPLEMENT_WITH_MAIN
#include <doctest/doctest.h>
#include "../support/loading_fixture.h"
module Wendrel.Build;
import std;
import :Toolkit;
import :Toolchain;

namespace fs = std::filesystem;
using namespace loading_fixture;

namespace {

// Logs every invocation on one line, answers -print-target-triple, and writes "built from
// <input>" and the input's text to its -o file, and a dependency file naming the input and the
// files in FAKE_INCLUDES. FAKE_FAIL_ON=<text>: an invocation whose arguments contain <text>
// writes half a file to -o, prints "boom" and exits 3. FAKE_PROJECT_SAYS=<text>: a -shared
// invocation prints <text>.
constexpr std::string_view kFakeCompiler = R"sh(#!/bin/sh
case "$*" in *-print-target-triple*) echo x86_64-pc-linux-gnu; exit 0 ;; esac
echo "$*" >> "$FAKE_LOG"
out=""; input=""; previous=""; depfile=""
for a in "$@"; do
    [ "$previous" = "-o" ] && out="$a"
    [ "$previous" = "-MF" ] && depfile="$a"
    case "$a" in *.cppm|*.cpp) input="$a" ;; esac
    previous="$a"
done
if [ -n "$FAKE_FAIL_ON" ]; then
    case "$*" in *"$FAKE_FAIL_ON"*) printf 'partial' > "$out"; echo boom; exit 3 ;; esac
fi
case "$*" in *-shared*) [ -n "$FAKE_PROJECT_SAYS" ] && echo "$FAKE_PROJECT_SAYS" ;; esac
{ echo "built from $input"; cat "$input"; } > "$out"
[ -n "$depfile" ] && echo "$out: $input $FAKE_INCLUDES" > "$depfile"
exit 0
)sh";

struct World {
    TempDir root{"wendrel-loading-rules"};
    fs::path home = root / "home";
    // The host's module cache for the fake compiler (a toolchain of its own).
    fs::path cache;
    // The system's module files of this installation's home, in their folder of the cache.
    fs::path modules() const { return cache / std::format("wendrel-build-{:016x}", Wendrel::StringHash(home.string())); }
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
        Wendrel::Configuration host;
        host.target = "x86_64-pc-linux-gnu";
        cache = Wendrel::StdPcmDir(host);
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

// The project library's compiles among logged invocations.
std::size_t ProjectCompiles(const std::vector<std::string>& lines)
{
    return static_cast<std::size_t>(std::ranges::count_if(lines, [](const std::string& line) { return line.contains("-shared"); }));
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

std::vector<std::string> Sorted(std::vector<std::string> list)
{
    std::ranges::sort(list);
    return list;
}

// Appends a comment line: new bytes, which the unit's module file keeps.
void Edit(const fs::path& source)
{
    std::ofstream(source, std::ios::app) << "// edited\n";
}

} // namespace

TEST_CASE("a first load precompiles std and the ten units, each after what it imports, then compiles the project")
{
    World& world = TheWorld();
    std::vector<std::string> lines = LoadAndLog(world.project);
    REQUIRE(lines.size() == 12);
    CHECK(lines[0].contains("std.cppm"));
    std::vector<std::string> units = PrecompiledUnits(lines);
    CHECK(Sorted(units) == Sorted(AllUnits()));
    auto at = [&](std::string_view name) { return std::ranges::find(units, name) - units.begin(); };
    CHECK(at("Wendrel.Build-Shader") < at("Wendrel.Build-Clang"));
    CHECK(at("Wendrel.Build-Clang") < at("Wendrel.Build-Test"));
    CHECK(at("Wendrel.Build") == 9);

    std::string cache = world.cache.string();
    std::string modules = world.modules().string();
    auto shader = std::ranges::find_if(lines, [](const std::string& line) { return line.contains("Wendrel.Build-Shader.cppm"); });
    REQUIRE(shader != lines.end());
    CHECK(*shader == std::format("-stdlib=libc++ --target=x86_64-pc-linux-gnu -march=native -mtune=native -std=c++26 -O3 "
                                 "-D WENDREL_BUILD_DLL_IMPORT -Wno-reserved-identifier -Wno-reserved-module-identifier "
                                 "-fprebuilt-module-path={} -fprebuilt-module-path={} --precompile {}/Wendrel.Build-Shader.cppm "
                                 "-o {}/Wendrel.Build-Shader.pcm.new",
                                 modules, cache, world.home.string(), modules));
    std::string libDir = Wendrel::LibraryPath().parent_path().string();
    std::string build = (world.project.parent_path() / "build").string();
    CHECK(lines[11] == std::format("-stdlib=libc++ --target=x86_64-pc-linux-gnu -march=native -mtune=native -std=c++26 -shared "
                                   "-fPIC -O3 -Wno-return-type-c-linkage -fuse-ld=lld{} -D WENDREL_BUILD_DLL_IMPORT "
                                   "-fprebuilt-module-path={} -fprebuilt-module-path={} {} -MD -MF {}/project.so.d "
                                   "-o {}/project.so.new -L{} -lwendrel-build -Wl,-rpath,{}",
                                   Wendrel::LinkRuntimeFlags("x86_64-pc-linux-gnu"), modules, cache, world.project.string(),
                                   build, build, libDir, libDir));
    for (std::string_view name : Wendrel::kWendrelBuildModules)
        CHECK(ReadFile(world.modules() / (std::string(name) + ".pcm")).contains(std::string(name) + ".cppm"));
    CHECK(fs::exists(world.project.parent_path() / "build" / "project.so"));
}

TEST_CASE("a second load with nothing changed runs no command, and a touch changes nothing")
{
    World& world = TheWorld();
    LoadAndLog(world.project);
    CHECK(LoadAndLog(world.project).empty());
    Touch(world.home / "Wendrel.Build-Clang.cppm");
    Touch(world.project);
    Touch(world.root / "libcxx" / "share" / "libc++" / "v1" / "std.cppm");
    CHECK(LoadAndLog(world.project).empty());
    CHECK(LoadAndLog(world.project).empty());
}

TEST_CASE("a changed interface source precompiles it and the units whose imports changed, then the project")
{
    World& world = TheWorld();
    LoadAndLog(world.project);
    struct Case {
        std::string edited;
        std::vector<std::string> expected;
    };
    // The fake compiler's module files hold their own source only: an importer made again
    // gives the same bytes, so what imports it stays as it is.
    const Case cases[] = {
        {"Wendrel.Build-Shader", {"Wendrel.Build", "Wendrel.Build-Clang", "Wendrel.Build-Shader"}},
        {"Wendrel.Build-Progress", {"Wendrel.Build", "Wendrel.Build-Progress"}},
        {"Wendrel.Build", {"Wendrel.Build"}},
    };
    for (const Case& c : cases) {
        CAPTURE(c.edited);
        Edit(world.home / (c.edited + ".cppm"));
        std::vector<std::string> lines = LoadAndLog(world.project);
        CHECK(Sorted(PrecompiledUnits(lines)) == c.expected);
        CHECK(ProjectCompiles(lines) == 1);
        CHECK(LoadAndLog(world.project).empty());
    }
    // A changed std module makes every unit and the project stale.
    Edit(world.root / "libcxx" / "share" / "libc++" / "v1" / "std.cppm");
    std::vector<std::string> lines = LoadAndLog(world.project);
    CHECK(Sorted(PrecompiledUnits(lines)) == Sorted(AllUnits()));
    CHECK(lines.size() == 12);
}

TEST_CASE("the project library is its file's in its folder: a copy or a move compiles its own; an engine change alone compiles nothing")
{
    World& world = TheWorld();
    LoadAndLog(world.project);
    CHECK(LoadAndLog(world.project).empty());

    // The running library, newer than the project library (an engine rebuilt with the same
    // interfaces): nothing to do.
    fs::last_write_time(Wendrel::LibraryPath(), fs::file_time_type::clock::now());
    CHECK(LoadAndLog(world.project).empty());

    // A copy of the folder, build folder and record included, and the copy moved on.
    fs::path copy = world.root / "copy";
    fs::copy(world.project.parent_path(), copy, fs::copy_options::recursive);
    CHECK(ProjectCompiles(LoadAndLog(copy / "project.cpp")) == 1);
    CHECK(LoadAndLog(copy / "project.cpp").empty());
    fs::path moved = world.root / "moved";
    fs::rename(copy, moved);
    CHECK(ProjectCompiles(LoadAndLog(moved / "project.cpp")) == 1);
    CHECK(LoadAndLog(moved / "project.cpp").empty());
    CHECK(LoadAndLog(world.project).empty());
}

TEST_CASE("the project library is compiled again for a header its file includes, and for an edit with its time set back")
{
    World& world = TheWorld();
    fs::path header = world.project.parent_path() / "settings.h";
    WriteFile(header, "#define SETTING 1\n");
    SetAge(header, std::chrono::hours(2));
    SetEnv("FAKE_INCLUDES", header.string());
    Touch(world.project); // a new entry whose dependency file names the header
    Edit(world.project);
    CHECK(ProjectCompiles(LoadAndLog(world.project)) == 1);
    CHECK(LoadAndLog(world.project).empty());
    WriteFile(header, "#define SETTING 2\n");
    SetAge(header, std::chrono::hours(2));
    CHECK(ProjectCompiles(LoadAndLog(world.project)) == 1);
    CHECK(LoadAndLog(world.project).empty());
    ::unsetenv("FAKE_INCLUDES");

    // The same size, the time put back: the status-change time tells.
    std::string text = ReadFile(world.project);
    auto time = fs::last_write_time(world.project);
    std::string other = text;
    other[0] = other[0] == '/' ? '#' : '/';
    std::ofstream(world.project, std::ios::binary | std::ios::in | std::ios::out) << other;
    fs::last_write_time(world.project, time);
    CHECK(ProjectCompiles(LoadAndLog(world.project)) == 1);
    CHECK(LoadAndLog(world.project).empty());
}

// Installations share the cache of their target; each keeps the module files of its own
// interface sources in a folder of its own, so two of them never take turns at one file.
TEST_CASE("another installation's sources have their own module files, and each keeps its own current")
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
    std::vector<std::string> lines = LoadAndLog(world.project);
    CHECK(Sorted(PrecompiledUnits(lines)) == Sorted(AllUnits()));
    CHECK(ProjectCompiles(lines) == 1);
    CHECK(LoadAndLog(world.project).empty());
    SetEnv("WENDREL_BUILD_HOME", world.home.string());
    lines = LoadAndLog(world.project);
    CHECK(PrecompiledUnits(lines).empty());
    CHECK(ProjectCompiles(lines) == 1);
    CHECK(LoadAndLog(world.project).empty());
}

TEST_CASE("a failed precompile names the unit and keeps no partial module file")
{
    World& world = TheWorld();
    LoadAndLog(world.project);
    fs::path pcm = world.modules() / "Wendrel.Build-Interface.pcm";
    std::string before = ReadFile(pcm);
    Edit(world.home / "Wendrel.Build-Interface.cppm");
    SetEnv("FAKE_FAIL_ON", "Wendrel.Build-Interface.cppm");
    try {
        Wendrel::LoadProject(world.project, {});
        FAIL("the precompile failure was not reported");
    } catch (const std::runtime_error& error) {
        CHECK(std::string(error.what()) == "Failed to precompile Wendrel.Build-Interface (exit 3): boom");
    }
    ::unsetenv("FAKE_FAIL_ON");
    CHECK(ReadFile(pcm) == before);
    for (const fs::directory_entry& entry : fs::directory_iterator(world.modules()))
        CHECK_FALSE(entry.path().filename().string().ends_with(".new"));
    // The next load finishes the job: the unit, what imports it, and the project.
    std::vector<std::string> lines = LoadAndLog(world.project);
    CHECK(Sorted(PrecompiledUnits(lines)) == std::vector<std::string>{"Wendrel.Build", "Wendrel.Build-Clang", "Wendrel.Build-Implementation",
                                                                       "Wendrel.Build-Interface"});
    CHECK(ProjectCompiles(lines) == 1);
}

TEST_CASE("a project compile that prints anything fails and keeps the previous library")
{
    World& world = TheWorld();
    LoadAndLog(world.project);
    fs::path library = world.project.parent_path() / "build" / "project.so";
    std::string before = ReadFile(library);
    Edit(world.project);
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
        CHECK_FALSE(entry.path().filename().string().ends_with(".new"));
    CHECK(ProjectCompiles(LoadAndLog(world.project)) == 1);
}

TEST_CASE("a project file named app.cpp becomes build/app.so, and missing inputs are named")
{
    World& world = TheWorld();
    fs::path app = world.root / "other" / "app.cpp";
    WriteFile(app, "// app\n");
    std::vector<std::string> lines = LoadAndLog(app);
    REQUIRE_FALSE(lines.empty());
    CHECK(lines.back().contains((world.root / "other" / "build" / "app.so.new").string()));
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
