// With few job slots: when more units are ready than slots, the one with the longest chain
// behind it starts first; and with many units for the slots and the longest chain of imports
// the build is bound by work, so units compile in one pass (object and module file together)
// except those at the bottom of the graph that others import, which keep their precompile so
// that their importers can start early. The program runs as if on two cores.
// Quoted sources spell "module" as m\157dule, so that scanning this file for its own module
// declarations, as the build does, does not take the quoted text for one.
module;
#define DOCTEST_CONFIG_IMPLEMENT_WITH_MAIN
#include <doctest/doctest.h>
#include <cstdlib>
#include "../support/BuildFixtures.h"
module Wendrel.Build;
import std;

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

std::size_t CountContaining(const std::vector<std::string>& lines, std::string_view text)
{
    return static_cast<std::size_t>(std::ranges::count_if(lines, [&](const std::string& line) { return line.contains(text); }));
}

// A library of a chain Chain0 <- Chain1 <- Chain2 <- Chain3 and sixty leaves that import
// Chain0 (more than two units per slot for each unit of the chain); the leaves come first in the
// project's list.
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
    lib.path = root;
    lib.name = lib.outputName = "wide";
    lib.type = ConfigurationType::Library;
    lib.GetInterfacesAndImplementations(interfaces, {});
}

} // namespace

TEST_CASE("with two slots and many units, units compile in one pass but the root that others import")
{
    Configuration lib;
    WriteWideLibrary(Scratch().path / "wide", lib);
    std::ofstream(Log(), std::ios::trunc).close();
    REQUIRE(TestSupport::BuildRun(lib).error == "");
    auto lines = TestSupport::ReadLines(Log());
    CHECK(CountContaining(lines, "Chain0.cppm --precompile") == 1);
    CHECK(CountContaining(lines, "Chain0.cppm -c -o") == 0);
    for (int i = 1; i < 4; ++i) {
        std::string unit = "Chain" + std::to_string(i) + ".cppm";
        CHECK_MESSAGE(CountContaining(lines, unit + " --precompile") == 0, unit);
        CHECK_MESSAGE(CountContaining(lines, unit + " -c -o") == 1, unit);
    }
    for (int i = 0; i < 60; ++i) {
        std::string unit = "Leaf" + std::to_string(i) + ".cppm";
        CHECK_MESSAGE(CountContaining(lines, unit + " --precompile") == 0, unit);
        CHECK_MESSAGE(CountContaining(lines, unit + " -c -o") == 1, unit);
        CHECK(fs::exists(lib.PcmDir() / ("Leaf" + std::to_string(i) + ".pcm")));
    }
    std::ofstream(Log(), std::ios::trunc).close();
    REQUIRE(TestSupport::BuildRun(lib).error == "");
    CHECK(TestSupport::ReadLines(Log()).empty());
}

TEST_CASE("when more units are ready than slots, the longest chain starts first")
{
    Configuration lib;
    WriteWideLibrary(Scratch().path / "order", lib);
    std::ofstream(Log(), std::ios::trunc).close();
    REQUIRE(TestSupport::BuildRun(lib).error == "");
    // The fake compiler logs each command as it starts. Once Chain0 is precompiled, sixty
    // leaves, Chain0's object and Chain1 are ready for two slots: Chain1 is among the first two.
    std::vector<std::string> units;
    for (const std::string& line : TestSupport::ReadLines(Log()))
        if (line.contains("Chain") || line.contains("Leaf")) units.push_back(line);
    REQUIRE(units.size() >= 3);
    CHECK(units[0].contains("Chain0.cppm --precompile"));
    CHECK((units[1].contains("Chain1.cppm -c") || units[2].contains("Chain1.cppm -c")));
}
