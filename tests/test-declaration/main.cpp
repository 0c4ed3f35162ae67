// Declaring tests: what AddTest and AddMarchVariants inherit from the parent configuration,
// and the builder's chained setters.
module;
#define DOCTEST_CONFIG_IMPLEMENT_WITH_MAIN
#include <doctest/doctest.h>
#include <cstdio>
#include <cstdlib>
#include <unistd.h>
// Checks what a declared test looks like before anything is built. Parent supplies a configuration
// with a distinct value in each inherited field, and ParentFolder supplies real source files,
// because AddTest throws when a test's source is missing. HandMadeTest goes around that lookup for
// the cases that only exercise the builder. The remaining cases cover march variants, lookup of
// libraries by name and several runs of one driver.
module Wendrel.Build;
import std;

using namespace Wendrel;
namespace fs = std::filesystem;

namespace {

// The parent's folder, with the test sources the cases declare.
const fs::path& ParentFolder()
{
    // The folder is filled once, on the first call, and later calls return the same path. The
    // process id in its name keeps concurrent runs of this program apart.
    static const fs::path folder = [] {
        fs::path dir = fs::temp_directory_path() / std::format("test-declaration-{}", ::getpid());
        // Each name used with plain AddTest or AddMarchVariants below needs its
        // tests/<name>/main.cpp here. A new case with another name has to add it to this list.
        for (std::string_view name : {"unit", "second", "before", "simd", "app"}) {
            fs::create_directories(dir / "tests" / name);
            std::ofstream(dir / "tests" / name / "main.cpp") << "int main() { return 0; }\n";
        }
        fs::create_directories(dir / "drivers");
        std::ofstream(dir / "drivers" / "interp.cc") << "int main() { return 0; }\n";
        return dir;
    }();
    return folder;
}

struct RemoveParentFolder {
    ~RemoveParentFolder()
    {
        std::error_code ignored;
        fs::remove_all(ParentFolder(), ignored);
    }
} g_removeParentFolder;

fs::path MainOf(std::string_view name)
{
    // The path has no extension because an implementation stores its extension in a separate
    // field. Normalizing gives the spelling that the stored paths are compared with.
    return (ParentFolder() / "tests" / name / "main").lexically_normal();
}

Configuration Parent()
{
    Configuration parent;
    parent.path = ParentFolder();
    parent.name = "app";
    parent.march = "skylake";
    parent.mtune = "znver3";
    parent.target = "x86_64-pc-windows-msvc";
    parent.sysroot = "/sysroots/msvc";
    parent.debug = true;
    // A shared library, so the inheritance case can tell that a test becomes an executable
    // whatever its parent is.
    parent.type = ConfigurationType::SharedLibrary;
    parent.defines.push_back({"PARENT", "1"});
    parent.compileFlags.push_back("-Wparent");
    return parent;
}

// A test added by hand, so the builder can be checked without discovery.
TestBuilder HandMadeTest(Configuration& owner, std::string name)
{
    Test test;
    test.config.name = std::move(name);
    owner.tests.push_back(std::move(test));
    // The builder holds the owner's address and an index, not the address of the test. The owner
    // must therefore stay where it is while the builder is in use.
    return TestBuilder{&owner, owner.tests.size() - 1};
}

} // namespace

TEST_CASE("the builder's setters change its own test")
{
    Configuration owner;
    Configuration dependencyA;
    Configuration dependencyB;
    TestBuilder builder = HandMadeTest(owner, "first");
    // Setters called twice show which ones replace and which ones add. Args and Dependencies keep
    // only the last list, while Define, Requires and LinkFlag collect their values in call order.
    builder.Path("elsewhere")
        .Target("aarch64-linux-gnu")
        .March("armv8-a")
        .Mtune("cortex-a72")
        .Sysroot(fs::path("/sysroots") / "aarch64")
        .Debug(true)
        .Define("A", "1")
        .Define("B", "")
        .Timeout(std::chrono::seconds(5))
        .Args({"--one"})
        .Args({"--two", "three"})
        .Requires("tool:qemu-aarch64")
        .Requires("env:HOME")
        .Dependencies({&dependencyA})
        .Dependencies({&dependencyB, &dependencyA})
        .LinkFlag("-lm")
        .LinkFlag("-lz")
        .CompileFlag("-DX");

    const Test& test = builder.test();
    CHECK(test.config.path == "elsewhere");
    CHECK(test.config.target == "aarch64-linux-gnu");
    CHECK(test.config.march == "armv8-a");
    CHECK(test.config.mtune == "cortex-a72");
    CHECK(test.config.sysroot == "/sysroots/aarch64");
    CHECK(test.config.debug);
    REQUIRE(test.config.defines.size() == 2);
    CHECK(test.config.defines[0].name == "A");
    CHECK(test.config.defines[0].value == "1");
    CHECK(test.config.defines[1].name == "B");
    CHECK(test.timeout == std::chrono::seconds(5));
    // "--one" from the first call is gone.
    CHECK(test.args == std::vector<std::string>{"--two", "three"});
    CHECK(test.requirements == std::vector<std::string>{"tool:qemu-aarch64", "env:HOME"});
    // The second list replaces the first and keeps its own order, B before A; dependencyA is there
    // because it was named again.
    CHECK(test.config.dependencies == std::vector<Configuration*>{&dependencyB, &dependencyA});
    CHECK(test.config.linkFlags == std::vector<std::string>{"-lm", "-lz"});
    CHECK(test.config.compileFlags == std::vector<std::string>{"-DX"});
    CHECK(builder.Debug(false).test().config.debug == false);
}

TEST_CASE("a builder keeps working after more tests are declared")
{
    Configuration owner;
    TestBuilder first = HandMadeTest(owner, "first");
    // Adding this many tests can make the container move its elements, which would break a builder
    // that remembered an address. Looking the test up by index still finds the first one.
    for (int i = 0; i < 100; ++i) HandMadeTest(owner, std::format("more{}", i));
    first.Requires("env:X");
    CHECK(owner.tests[0].config.name == "first");
    CHECK(owner.tests[0].requirements == std::vector<std::string>{"env:X"});
    CHECK(owner.tests[1].requirements.empty());
    CHECK(&first.test() == &owner.tests[0]);
}

TEST_CASE("a new test inherits target, sysroot, tuning, debug, defines and flags, and depends on what it tests")
{
    Configuration parent = Parent();
    TestBuilder builder = parent.AddTest("unit");
    REQUIRE(parent.tests.size() == 1);
    CHECK(builder.owner == &parent);
    CHECK(builder.index == 0);
    // This reference serves only until the next AddTest, which may move the tests; after that the
    // checks go through the builder or index the container again.
    const Test& test = parent.tests[0];
    CHECK(test.config.name == "unit");
    CHECK(test.config.outputName == "unit");
    CHECK(test.config.path == parent.path);
    CHECK(test.config.isTest);
    CHECK(test.config.march == "skylake");
    CHECK(test.config.mtune == "znver3");
    CHECK(test.config.target == "x86_64-pc-windows-msvc");
    CHECK(test.config.debug);
    CHECK(test.config.sysroot == parent.sysroot); // a cross target's libraries
    // The type is not inherited: the parent is a shared library, the test is a program.
    CHECK(test.config.type == ConfigurationType::Executable);
    REQUIRE(test.config.defines.size() == 1);
    CHECK(test.config.defines[0].name == "PARENT");
    CHECK(test.config.compileFlags == std::vector<std::string>{"-Wparent"});
    // The dependency is the address of the parent itself, so a test links what it tests without
    // saying so.
    CHECK(test.config.dependencies == std::vector<Configuration*>{&parent});
    CHECK(test.config.interfaces.empty());
    REQUIRE(test.config.implementations.size() == 1);
    CHECK(test.config.implementations[0].path == MainOf("unit"));
    CHECK(test.runner.commandTemplate.empty());
    CHECK(test.runner.name.empty());
    CHECK(test.runner.probe.empty());
    CHECK(test.timeout == std::chrono::seconds(60));
    CHECK(test.args.empty());
    CHECK(test.requirements.empty());

    // Changing the target afterwards touches this test alone. The next test still takes its target
    // from the parent, not from its neighbour.
    builder.Target("x86_64-pc-linux-gnu").Requires("tool:a").Requires("tool:b");
    parent.AddTest("second");
    CHECK(builder.test().config.name == "unit");
    CHECK(builder.test().config.target == "x86_64-pc-linux-gnu");
    CHECK(parent.tests[1].config.target == "x86_64-pc-windows-msvc");
}

TEST_CASE("a test named like the executable it is declared on has folders and a program of its own")
{
    Configuration parent = Parent();
    parent.type = ConfigurationType::Executable;
    // Name, output name, type and target of the test now equal those of the parent, so the
    // differing folders and program paths must come from something other than these.
    parent.outputName = parent.name;
    parent.march = parent.mtune = "";
    parent.AddTest(parent.name);
    const Configuration& test = parent.tests.front().config;
    CHECK(test.BuildDir() != parent.BuildDir());
    CHECK(OutputPath(test) != OutputPath(parent));
}

TEST_CASE("march variants: one test per tier, all built from the base name's source")
{
    Configuration parent = Parent();
    parent.AddTest("before");
    // Each tier gives the march and then the mtune. The test's name is the base name, a hyphen and
    // the march, so "simd" with "haswell" becomes "simd-haswell".
    const MarchTier tiers[] = {{"x86-64", "generic"}, {"haswell", "native"}};
    parent.AddMarchVariants("simd", {}, tiers);
    REQUIRE(parent.tests.size() == 3);
    CHECK(parent.tests[0].config.name == "before");
    struct Expected {
        std::string name;
        std::string march;
        std::string mtune;
    };
    const Expected expected[] = {{"simd-x86-64", "x86-64", "generic"}, {"simd-haswell", "haswell", "native"}};
    for (std::size_t i = 0; i < 2; ++i) {
        // The offset of one skips "before", which shows that variants are appended after the tests
        // already declared.
        const Test& test = parent.tests[i + 1];
        CAPTURE(expected[i].name);
        CHECK(test.config.name == expected[i].name);
        CHECK(test.config.outputName == expected[i].name);
        CHECK(test.config.march == expected[i].march);
        CHECK(test.config.mtune == expected[i].mtune);
        CHECK(test.config.target == "x86_64-pc-windows-msvc");
        CHECK(test.config.debug);
        REQUIRE(test.config.implementations.size() == 1);
        // ParentFolder has no folder named after a variant, only "simd", so the source must be
        // looked up by the base name.
        CHECK(test.config.implementations[0].path == MainOf("simd"));
    }
    // No tiers means no tests and no source lookup: there is no tests/none folder, yet nothing is
    // thrown.
    parent.AddMarchVariants("none", {}, {});
    CHECK(parent.tests.size() == 3);
}

TEST_CASE("the parent project and its libraries by name")
{
    // This has to come before SetParentProject below, because the parent project is shared state
    // that outlives a single call.
    CHECK_THROWS_WITH_AS(ParentLib("core"), "Wendrel::ParentLib('core'): no parent project set", std::runtime_error);
    Configuration top;
    top.name = "app";
    Configuration core;
    core.name = "core";
    Configuration math;
    math.name = "math";
    Configuration otherMath;
    otherMath.name = "math";
    top.dependencies = {&core, &otherMath};
    // The failed search for "gfx" further down must visit the whole graph and still end, so the
    // lookup cannot follow this cycle forever.
    core.dependencies = {&math, &top}; // a cycle back to the top
    SetParentProject(&top);
    CHECK(ParentLib("app") == &top);
    CHECK(ParentLib("core") == &core);
    CHECK(ParentLib("math") == &math); // depth first: core's math before the top's second dependency
    CHECK_THROWS_WITH_AS(ParentLib("gfx"), "Wendrel::ParentLib('gfx'): not found in parent project 'app'", std::runtime_error);
    // The stored pointer refers to a local variable, so it is cleared before top is destroyed.
    SetParentProject(nullptr);
}

TEST_CASE("explicit test sources and test runs of one driver")
{
    Configuration parent = Parent();
    std::vector<fs::path> none;
    // An explicit source list replaces the tests/<name>/main lookup. The path is relative to the
    // parent's folder, and its extension is split off and kept, so ".cc" survives.
    parent.AddTest("interp", none, {"drivers/interp.cc"}).Args({"data/basic"});
    parent.AddTestRun("interp-strings", "interp").Args({"data/strings"});
    REQUIRE(parent.tests.size() == 2);
    const Test& driver = parent.tests[0];
    REQUIRE(driver.config.implementations.size() == 1);
    CHECK(driver.config.implementations[0].path == ParentFolder() / "drivers" / "interp");
    CHECK(driver.config.implementations[0].extension == ".cc");
    CHECK(driver.driver.empty());
    const Test& run = parent.tests[1];
    CHECK(run.driver == "interp");
    // A test run compiles nothing of its own. It names its driver and carries its own arguments,
    // while the target still comes from the parent.
    CHECK(run.config.implementations.empty());
    CHECK(run.args == std::vector<std::string>{"data/strings"});
    CHECK(run.config.target == parent.target);

    CHECK_THROWS_WITH_AS(parent.AddTestRun("lost", "nobody"),
                         "test run lost names the driver nobody, which is no test declared before it", std::runtime_error);
    // interp-strings exists but is itself a test run, so it cannot serve as a driver; only a test
    // with its own program can.
    CHECK_THROWS_WITH_AS(parent.AddTestRun("twice", "interp-strings"),
                         "test run twice names the driver interp-strings, which is no test declared before it",
                         std::runtime_error);
    // The message gives both the path as looked up, without extension, and the full file name that
    // was tried.
    CHECK_THROWS_WITH_AS(parent.AddTest("absent"),
                         std::format("test absent: implementation 'tests/absent/main' of absent: no such file: {}",
                                     (ParentFolder() / "tests" / "absent" / "main.cpp").string())
                             .c_str(),
                         std::runtime_error);
}
