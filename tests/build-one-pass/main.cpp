// One compile per interface unit, whatever the job count: the object and the module file
// importers read come from one run of the compiler, and importers start as soon as the module
// file is complete, while the compile goes on to the object. When more units are ready than
// slots, the one with the longest chain behind it starts first. The program runs as if on two
// cores, with a fake compiler that writes module files in place before the object, as clang
// does.
// Quoted sources spell "module" as m\157dule, so that scanning this file for its own module
// declarations, as the build does, does not take the quoted text for one.
module;
#define DOCTEST_CONFIG_IMPLEMENT_WITH_MAIN
#include <doctest/doctest.h>
#include <cstdlib>
#include "../support/BuildFixtures.h"
module Wendrel.Build;
import std;
import :Toolkit;

#include "../support/GreetProject.h"

using namespace Wendrel;
namespace fs = std::filesystem;

namespace {

TestSupport::TempFolder& Scratch()
{
    static TestSupport::TempFolder folder("build-one-pass");
    return folder;
}

// Two job slots, before the library reads the setting.
const fs::path& Log()
{
    static const fs::path log = [] {
        ::setenv("WENDREL_BUILD_JOBS", "2", 1);
        return TestSupport::UseFakeToolchain(Scratch().path);
    }();
    return log;
}
const fs::path& g_logReady = Log();

std::vector<std::string> TakeLog()
{
    std::vector<std::string> lines = TestSupport::ReadLines(Log());
    std::ofstream(Log(), std::ios::trunc).close();
    return lines;
}

std::size_t CountContaining(const std::vector<std::string>& lines, std::string_view text)
{
    return static_cast<std::size_t>(std::ranges::count_if(lines, [&](const std::string& line) { return line.contains(text); }));
}

std::size_t FirstContaining(const std::vector<std::string>& lines, std::string_view text)
{
    auto it = std::ranges::find_if(lines, [&](const std::string& line) { return line.contains(text); });
    return static_cast<std::size_t>(it - lines.begin());
}

void MakeLibrary(Configuration& lib, const fs::path& root, std::string name, std::vector<fs::path> interfaces)
{
    lib.path = root;
    lib.name = lib.outputName = std::move(name);
    lib.type = ConfigurationType::Library;
    lib.GetInterfacesAndImplementations(interfaces, {});
}

// A library of a chain Chain0 <- Chain1 <- Chain2 <- Chain3 and sixty leaves that import
// Chain0; the leaves come first in the project's list.
void WriteWideLibrary(const fs::path& root, Configuration& lib)
{
    std::vector<fs::path> interfaces;
    for (int i = 0; i < 4; ++i) {
        std::string name = "Chain" + std::to_string(i);
        std::string import = i == 0 ? "" : "import Chain" + std::to_string(i - 1) + ";\n";
        TestSupport::WriteText(root / (name + ".cppm"), "export m\157dule " + name + ";\n" + import + "export int c" +
                                                            std::to_string(i) + "() { return 1; }\n");
        interfaces.push_back(name);
    }
    for (int i = 0; i < 60; ++i) {
        std::string name = "Leaf" + std::to_string(i);
        TestSupport::WriteText(root / (name + ".cppm"), "export m\157dule " + name + ";\nimport Chain0;\nexport int l" +
                                                            std::to_string(i) + "() { return c0(); }\n");
        interfaces.insert(interfaces.begin() + i, name);
    }
    MakeLibrary(lib, root, "wide", interfaces);
}

// Base, whose compile goes on for a second after its module file is written (or fails then),
// and Top, which imports it.
void WriteBaseAndTop(const fs::path& root, Configuration& lib, std::string_view baseMarker)
{
    TestSupport::WriteText(root / "Base.cppm",
                           std::format("/* {} */\nexport m\157dule Base;\nexport int b() {{ return 1; }}\n", baseMarker));
    TestSupport::WriteText(root / "Top.cppm", "export m\157dule Top;\nimport Base;\nexport int t() { return b(); }\n");
    MakeLibrary(lib, root, "pair", {"Base", "Top"});
}

} // namespace

TEST_CASE("every interface unit compiles once, with two slots or six; changing the job count alone runs nothing")
{
    std::vector<fs::path> interfaces;
    fs::path root = Scratch().path / "eight";
    for (int i = 0; i < 8; ++i) {
        std::string name = "Part" + std::to_string(i);
        TestSupport::WriteText(root / (name + ".cppm"), "export m\157dule " + name + ";\nexport int p" + std::to_string(i) +
                                                            "() { return 1; }\n");
        interfaces.push_back(name);
    }
    Configuration lib;
    MakeLibrary(lib, root, "eight", interfaces);
    TakeLog();
    REQUIRE(TestSupport::BuildRun(lib).error == "");
    std::vector<std::string> lines = TakeLog();
    for (int i = 0; i < 8; ++i) {
        std::string unit = "Part" + std::to_string(i) + ".cppm";
        CHECK_MESSAGE(CountContaining(lines, unit) == 1, unit);
        CHECK_MESSAGE(CountContaining(lines, unit + " -c -o") == 1, unit);
        CHECK(fs::exists(lib.PcmDir() / ("Part" + std::to_string(i) + ".pcm")));
    }
    for (int jobs : {6, 2}) {
        CAPTURE(jobs);
        SetBuildProcessLimit(jobs);
        REQUIRE(TestSupport::BuildRun(lib).error == "");
        CHECK(TakeLog().empty());
    }
    SetBuildProcessLimit(0);
}

TEST_CASE("when more units are ready than slots, the longest chain starts first")
{
    Configuration lib;
    WriteWideLibrary(Scratch().path / "order", lib);
    TakeLog();
    REQUIRE(TestSupport::BuildRun(lib).error == "");
    // The fake compiler logs each command as it starts. Once Chain0's module file is made,
    // sixty leaves and Chain1 are ready for two slots: Chain1 is among the first two.
    std::vector<std::string> units;
    for (const std::string& line : TakeLog())
        if (line.contains(".cppm -c")) units.push_back(line);
    REQUIRE(units.size() == 64);
    CHECK(units[0].contains("Chain0.cppm -c"));
    CHECK((units[1].contains("Chain1.cppm -c") || units[2].contains("Chain1.cppm -c")));
}

TEST_CASE("importers start once the module file is complete, while its compile goes on to the object")
{
    struct Case {
        std::string what;
        const char* marker;
        bool succeeds;
        bool topStartsEarly;
    };
    const Case cases[] = {
        {"a compile that goes on after its module file", "FAKE_SLOW_CODEGEN", true, true},
        // Its module file was complete; the importer may have used it, but neither counts.
        {"a compile that fails after its module file", "FAKE_LATE_FAIL base: error: in the back end */ FAKE_SLOW_CODEGEN",
         false, true},
        // What a compiler printed before its module file was complete may be why it is wrong.
        {"a compile that printed before its module file", "FAKE_WARN base: warning: odd */ FAKE_SLOW_CODEGEN", false,
         false},
    };
    int round = 0;
    for (const Case& c : cases) {
        CAPTURE(c.what);
        Configuration lib;
        fs::path root = Scratch().path / ("early-" + std::to_string(round++));
        WriteBaseAndTop(root, lib, c.marker);
        TakeLog();
        BuildResult built = TestSupport::BuildRun(lib);
        std::vector<std::string> lines = TakeLog();
        CHECK((built.error == "") == c.succeeds);
        std::size_t top = FirstContaining(lines, "Top.cppm -c");
        std::size_t baseEnd = FirstContaining(lines, "finished " + (root / "Base.cppm").string());
        if (c.topStartsEarly) {
            CHECK(top < lines.size());
            CHECK(top < baseEnd);
        } else {
            CHECK(top == lines.size());
        }
        if (c.succeeds) {
            REQUIRE(TestSupport::BuildRun(lib).error == "");
            CHECK(TakeLog().empty());
            continue;
        }
        // Mended, the unit compiles again; the importer compiles again unless the module file
        // it read comes out the same.
        TestSupport::WriteText(root / "Base.cppm", "export m\157dule Base;\nexport int b() { return 2; }\n");
        REQUIRE(TestSupport::BuildRun(lib).error == "");
        lines = TakeLog();
        CHECK(CountContaining(lines, "Base.cppm -c") == 1);
        CHECK(CountContaining(lines, "Top.cppm -c") == 1);
        REQUIRE(TestSupport::BuildRun(lib).error == "");
        CHECK(TakeLog().empty());
    }
}
