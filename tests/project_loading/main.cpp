// Project loading with the real compiler, against a copy of the installed home in a
// temporary folder with its own cache: loading, reloading without work, the failures a user
// meets, and fresh declarations reaching project files after an interface changes.
module;
#define DOCTEST_CONFIG_IMPLEMENT_WITH_MAIN
#include <doctest/doctest.h>
#include "../support/loading_fixture.h"
#include <sys/inotify.h>
#include <unistd.h>
// Writes small project files into a temporary folder, loads them with LoadProject and compares the
// returned Configuration, the files on disk or the error text with what is expected. The tests
// share one World, whose constructor copies the interface sources and points the home and cache
// variables into the temporary folder, so each test calls TheWorld() before it loads anything.
// Project folders differ from test to test, while the module files in the cache are common to
// them. The last test edits the copied sources in place, which changes what later loads compile
// against.
module Wendrel.Build;
import std;

namespace fs = std::filesystem;
using namespace loading_fixture;

namespace {

// root is declared first because home is initialised from it; cache is filled in by the
// constructor, once the variables are set.
struct World {
    TempDir root{"wendrel-loading"};
    fs::path home = root / "home";
    fs::path cache;

    // The module files project files compile against: std's, and the system's own, by name.
    std::map<std::string, fs::file_time_type> ModuleTimes() const
    {
        std::map<std::string, fs::file_time_type> times = TimesOf(cache, ".pcm");
        times.merge(TimesOf(cache / std::format("wendrel-build-{:016x}", Wendrel::StringHash(home.string())), ".pcm"));
        return times;
    }

    World()
    {
        // The installed home is asked for before WENDREL_BUILD_HOME is pointed at the copy below.
        // The other way round, the copy loop could look for its sources in the new, still empty
        // folder.
        fs::path realHome = Wendrel::GetWendrelBuildHome();
        fs::create_directories(home);
        for (std::string_view name : Wendrel::kWendrelBuildModules) {
            std::string file = std::string(name) + ".cppm";
            fs::copy_file(realHome / file, home / file);
        }
        SetEnv("WENDREL_BUILD_HOME", home.string());
        SetEnv("XDG_CACHE_HOME", (root / "cache").string());
        // This repeats the folder layout the loader uses. If the two differed, ModuleTimes would
        // look in the wrong place and the count in the first test could not hold.
        cache = root / "cache" / "wendrel.build" / (Wendrel::HostTarget() + "-native");
    }
};

World& TheWorld()
{
    // Built at the first call and kept until the program exits, so module files precompiled for
    // one test are there for the next.
    static World world;
    return world;
}

// Copies the arguments into compileFlags so that a test can see what reached the function. The
// declared type is Library, which --shared turns into SharedLibrary.
constexpr std::string_view kProject = R"cpp(import std;
import Wendrel.Build;

extern "C" Wendrel::Configuration WendrelBuildProject(std::span<const std::string_view> args)
{
    Wendrel::Configuration configuration;
    configuration.name = "loaded";
    configuration.type = Wendrel::ConfigurationType::Library;
    for (std::string_view arg : args) configuration.compileFlags.emplace_back(arg);
    Wendrel::ApplyStandardArgs(configuration, args);
    return configuration;
}
)cpp";

fs::path WriteProject(const fs::path& file, std::string_view text)
{
    WriteFile(file, text);
    return file;
}

// Returns the message of a failed load. A load that succeeds gives "(loaded)", which matches none
// of the expected beginnings, so an unexpected success fails the checks too.
std::string LoadError(const fs::path& project)
{
    try {
        Wendrel::LoadProject(project, {});
    } catch (const std::runtime_error& error) {
        return error.what();
    }
    return "(loaded)";
}

} // namespace

TEST_CASE("a project file is compiled once, loaded, and given its arguments")
{
    World& world = TheWorld();
    fs::path project = WriteProject(world.root / "basic" / "project.cpp", kProject);
    std::vector<std::string_view> args = {"--shared", "--debug"};
    Wendrel::Configuration first = Wendrel::LoadProject(project, args);
    CHECK(first.name == "loaded");
    CHECK(first.type == Wendrel::ConfigurationType::SharedLibrary);
    CHECK(first.debug);
    CHECK(first.compileFlags == std::vector<std::string>{"--shared", "--debug"});

    fs::path library = world.root / "basic" / "build" / "project.so";
    REQUIRE(fs::exists(library));
    auto moduleTimes = world.ModuleTimes();
    // std.pcm and one module file for each of the ten units.
    CHECK(moduleTimes.size() == 11);
    auto libraryTime = fs::last_write_time(library);

    auto start = std::chrono::steady_clock::now();
    // Loaded without arguments this time: the type must go back to Library although the same
    // project.so is used, since arguments are handed over at each load and are not compiled in.
    Wendrel::Configuration second = Wendrel::LoadProject(project, {});
    auto elapsed = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - start);
    MESSAGE("reloading with nothing to do took " << elapsed.count() << " ms");
    CHECK(second.name == "loaded");
    CHECK(second.type == Wendrel::ConfigurationType::Library);
    CHECK(world.ModuleTimes() == moduleTimes);
    CHECK(fs::last_write_time(library) == libraryTime);
}

constexpr std::string_view kScanningProject = R"cpp(import std;
import Wendrel.Build;

extern "C" Wendrel::Configuration WendrelBuildProject(std::span<const std::string_view>)
{
    Wendrel::Configuration configuration;
    configuration.path = std::filesystem::path(__FILE__).parent_path();
    configuration.name = "scanned";
    std::vector<std::filesystem::path> interfaces = {"A", "B", "C"};
    configuration.GetInterfacesAndImplementations(interfaces, {});
    return configuration;
}
)cpp";

// Whether a source was opened is seen through inotify.
TEST_CASE("a project's discovery keeps the scans of unchanged sources in its record")
{
    World& world = TheWorld();
    fs::path dir = world.root / "scanning";
    fs::path project = WriteProject(dir / "project.cpp", kScanningProject);
    WriteFile(dir / "A.cppm", "export m\157dule A;\nimport B;\n");
    WriteFile(dir / "B.cppm", "export m\157dule B;\n");
    WriteFile(dir / "C.cppm", "export m\157dule C;\n");
    // Files just written would have times very close to that of the record; an hour's age puts
    // them clearly before it.
    for (const char* name : {"A.cppm", "B.cppm", "C.cppm"}) SetAge(dir / name, std::chrono::hours(1));
    // Gives the name of the first module A imports, A being first in the project's list. The name
    // is returned as a string of its own, because the configuration that owns the units ends with
    // the call.
    auto importOfA = [&] {
        Wendrel::Configuration configuration = Wendrel::LoadProject(project, {});
        return configuration.interfaces.at(0)->moduleDependencies.at(0)->name;
    };
    // Runs the action and tells whether a .cppm file directly in dir was opened meanwhile. The
    // watch is added first, and its events wait in the kernel until they are read afterwards.
    // IN_NONBLOCK makes read fail once the queue is empty, which ends the loop instead of waiting
    // for more.
    auto opened = [&](const std::function<void()>& action) {
        int watch = ::inotify_init1(IN_NONBLOCK | IN_CLOEXEC);
        REQUIRE(::inotify_add_watch(watch, dir.c_str(), IN_OPEN) >= 0);
        action();
        bool any = false;
        alignas(inotify_event) char buffer[4096];
        for (ssize_t n; (n = ::read(watch, buffer, sizeof buffer)) > 0;)
            for (char* at = buffer; at < buffer + n;) {
                // Events vary in size: a header followed by len bytes of name, padded with zeros.
                // len is 0 when the event is about the folder itself. Opening project.cpp is
                // reported as well, hence the test of the ending.
                auto* event = reinterpret_cast<inotify_event*>(at);
                if (event->len > 0 && std::string_view(event->name).ends_with(".cppm")) any = true;
                at += sizeof(inotify_event) + event->len;
            }
        ::close(watch);
        return any;
    };

    CHECK(importOfA() == "B");
    CHECK(fs::exists(dir / "build" / ".build-record"));
    // The load above left a record, so this one must find A's import without opening any source.
    CHECK_FALSE(opened([&] { CHECK(importOfA() == "B"); }));
    WriteFile(dir / "A.cppm", "export m\157dule A;\nimport C;\n");
    // An answer taken from the old record would still be B.
    CHECK(importOfA() == "C");
    // A damaged record costs new scans, never a wrong one.
    WriteFile(dir / "build" / ".build-record", ReadFile(dir / "build" / ".build-record").substr(0, 40));
    CHECK(importOfA() == "C");
}

TEST_CASE("a project file named app.cpp is compiled to build/app.so beside it, wherever it is")
{
    World& world = TheWorld();
    // Spaces, quotes, a dollar sign and backquotes would be split or expanded if the path reached
    // a shell unquoted.
    fs::path dir = world.root / "named dir \"$HOME\" `x`";
    fs::path project = WriteProject(dir / "app.cpp", kProject);
    CHECK(Wendrel::LoadProject(project, {}).name == "loaded");
    CHECK(fs::exists(dir / "build" / "app.so"));
    CHECK_FALSE(fs::exists(dir / "build" / "project.so"));
}

TEST_CASE("broken project files fail with a message and do not crash")
{
    World& world = TheWorld();
    struct Case {
        std::string name;
        std::string source;
        std::string expectedStart;
        std::string expectedPart;
    };
    // The second source is valid C++ that merely draws a warning for the path without a return,
    // and that alone must fail the load. The third compiles, so its failure comes later, at the
    // symbol lookup, and the message names the library instead of the source.
    std::vector<Case> cases = {
        {"syntax-error", "import Wendrel.Build;\nint broken = ;\n", "Failed to compile project ", "error:"},
        {"warning", "import Wendrel.Build;\nint f(int x) { if (x) return 1; }\n", "Failed to compile project ",
         "warning:"},
        {"no-function", "import Wendrel.Build;\nextern \"C\" int SomethingElse() { return 1; }\n",
         "WendrelBuildProject not found in ", "undefined symbol: WendrelBuildProject"},
    };
    for (const Case& c : cases) {
        CAPTURE(c.name);
        fs::path project = WriteProject(world.root / c.name / "project.cpp", c.source);
        std::string message = LoadError(project);
        CHECK(message.starts_with(c.expectedStart));
        CHECK(message.contains(c.expectedPart));
        if (c.expectedStart.starts_with("Failed to compile"))
            CHECK(message.starts_with(std::format("Failed to compile project {}: ", project.string())));
        else
            CHECK(message.starts_with(
                std::format("WendrelBuildProject not found in {}: error ", (world.root / c.name / "build" / "project.so").string())));
    }
    // filesystem_error derives from runtime_error, so LoadError would catch it as well; checking
    // here asks for the narrower type.
    CHECK_THROWS_AS(Wendrel::LoadProject(world.root / "absent" / "project.cpp", {}), fs::filesystem_error);
}

TEST_CASE("an error thrown by the project function, or by the library inside it, reaches the caller")
{
    World& world = TheWorld();
    // One project covers both cases: with an argument the function throws by itself, without one
    // GetInterfacesAndImplementations throws for the missing unit. Type and message must both
    // survive the way out of the loaded library.
    fs::path throwing = WriteProject(world.root / "throwing" / "project.cpp", R"cpp(import std;
import Wendrel.Build;

extern "C" Wendrel::Configuration WendrelBuildProject(std::span<const std::string_view> args)
{
    if (!args.empty()) throw std::runtime_error(std::format("unknown option {}", args[0]));
    Wendrel::Configuration configuration;
    std::vector<std::filesystem::path> interfaces = {"missing/Unit"};
    configuration.GetInterfacesAndImplementations(interfaces, {});
    return configuration;
}
)cpp");
    std::vector<std::string_view> args = {"--colour"};
    CHECK_THROWS_WITH_AS(Wendrel::LoadProject(throwing, args), "unknown option --colour", std::runtime_error);
    CHECK_THROWS_WITH_AS(Wendrel::LoadProject(throwing, {}), doctest::Contains("interface 'missing/Unit' of the configuration in "),
                         std::runtime_error);
}

TEST_CASE("touching an interface source precompiles it and its importers, and projects see the change")
{
    World& world = TheWorld();
    fs::path project = WriteProject(world.root / "probe" / "project.cpp", kProject);
    // Brings the module files up to date first, so that differences found later come from the
    // edits.
    Wendrel::LoadProject(project, {});
    struct Case {
        std::string touched;
        std::set<std::string> expected;
    };
    // Each row expects the touched unit and everything that imports it, directly or through
    // another unit. Platform therefore includes Clang and, through it, what the first row lists.
    std::vector<Case> cases = {
        {"Wendrel.Build-Clang", {"Wendrel.Build-Clang", "Wendrel.Build-Test", "Wendrel.Build-Asset", "Wendrel.Build"}},
        {"Wendrel.Build-Progress", {"Wendrel.Build-Progress", "Wendrel.Build"}},
        {"Wendrel.Build-Platform",
         {"Wendrel.Build-Platform", "Wendrel.Build-External", "Wendrel.Build-Clang", "Wendrel.Build-Test",
          "Wendrel.Build-Asset", "Wendrel.Build"}},
    };
    int probe = 0;
    for (const Case& c : cases) {
        CAPTURE(c.touched);
        // Edits stay in the copied sources from row to row, so each needs a constant with a name
        // of its own.
        ++probe;
        // A new declaration in the touched unit, which the project then uses: a stale
        // importer would hide it from the project file.
        fs::path source = world.home / (c.touched + ".cppm");
        std::string text = ReadFile(source);
        WriteFile(source, text + std::format("\nexport namespace Wendrel {{ inline constexpr int kLoadingProbe{} = {}; }}\n", probe, probe));

        fs::path library = world.root / "probe" / "build" / "project.so";
        auto libraryTime = fs::last_write_time(library);
        auto before = world.ModuleTimes();
        Wendrel::LoadProject(project, {});
        auto after = world.ModuleTimes();
        std::set<std::string> changed;
        // A file missing from before gets a default time there and so counts as changed. The last
        // four characters, ".pcm", are cut off to leave the unit's name.
        for (const auto& [file, time] : after)
            if (before[file] != time) changed.insert(file.substr(0, file.size() - 4));
        CHECK(changed == c.expected);
        // The project library is compiled again against the new module files; it keeps its
        // file when the bytes come out the same (this project uses nothing that changed).
        (void)libraryTime;

        std::string usesProbe(kProject);
        // 8 is the length of "loaded" with its quotes. For probe 1 the project then names itself
        // std::to_string(Wendrel::kLoadingProbe1), so the load returns "1"; with a stale module
        // file the constant would be unknown and the compile would fail.
        usesProbe.replace(usesProbe.find("\"loaded\""), 8, std::format("std::to_string(Wendrel::kLoadingProbe{})", probe));
        // A new folder: the process keeps the library it loaded from a path.
        fs::path user = WriteProject(world.root / std::format("probe-{}", probe) / "project.cpp", usesProbe);
        CHECK(Wendrel::LoadProject(user, {}).name == std::to_string(probe));
    }
}
