// Declaring tests on a configuration: one executable per test, built from tests/<name>/main.
module Wendrel.Build;
import std;

namespace Wendrel {

namespace {

// A test configuration that inherits the parent's target, sysroot and debug setting; the caller
// chooses its name and processor tuning.
Test NewTest(const Configuration& parent, std::string_view name, std::string_view march, std::string_view mtune)
{
    Test test;
    // Test sources and outputs belong to the parent's folder (the current one when empty).
    test.config.path = parent.path;
    test.config.isTest = true;
    test.config.standard = parent.standard;
    test.config.name = name;
    test.config.outputName = name;
    test.config.march = march;
    test.config.mtune = mtune;
    test.config.target = parent.target;
    test.config.sysroot = parent.sysroot; // a cross target's C library and libc++
    test.config.debug = parent.debug;
    test.config.type = ConfigurationType::Executable;
    return test;
}

void Discover(Test& test, std::string_view sourceName, std::span<const std::filesystem::path> interfaceSources)
{
    const std::filesystem::path main = std::filesystem::path("tests") / sourceName / "main";
    test.config.GetInterfacesAndImplementations(interfaceSources, std::span(&main, 1));
}

} // namespace

TestBuilder Configuration::AddTest(std::string_view name)
{
    return AddTest(name, {});
}

TestBuilder Configuration::AddTest(std::string_view name, std::span<const std::filesystem::path> interfaceSources)
{
    Test test = NewTest(*this, name, march, mtune);
    Discover(test, name, interfaceSources);
    tests.push_back(std::move(test));
    return TestBuilder{this, tests.size() - 1};
}

TestBuilder Configuration::AddTest(std::string_view name, std::vector<std::filesystem::path> interfaceSources,
                                  std::vector<std::filesystem::path> implementationSources)
{
    Test test = NewTest(*this, name, march, mtune);
    test.config.GetInterfacesAndImplementations(interfaceSources, implementationSources);
    tests.push_back(std::move(test));
    return TestBuilder{this, tests.size() - 1};
}

TestBuilder Configuration::AddTestRun(std::string_view name, std::string_view driver)
{
    bool known = std::ranges::any_of(tests, [&](const Test& test) { return test.config.name == driver && test.driver.empty(); });
    if (!known)
        throw std::runtime_error(std::format("test run {} names the driver {}, which is no test declared before it", name, driver));
    Test test = NewTest(*this, name, march, mtune);
    test.driver = driver;
    tests.push_back(std::move(test));
    return TestBuilder{this, tests.size() - 1};
}

void Configuration::AddMarchVariants(std::string_view name, std::span<const std::filesystem::path> interfaceSources,
                                     std::span<const MarchTier> tiers)
{
    for (const MarchTier& tier : tiers) {
        Test test = NewTest(*this, std::format("{}-{}", name, tier.march), tier.march, tier.mtune);
        Discover(test, name, interfaceSources);
        tests.push_back(std::move(test));
    }
}

Test& TestBuilder::test() const
{
    return owner->tests[index];
}

TestBuilder& TestBuilder::Path(std::filesystem::path path)
{
    test().config.path = std::move(path);
    return *this;
}

TestBuilder& TestBuilder::Target(std::string target)
{
    test().config.target = std::move(target);
    return *this;
}

TestBuilder& TestBuilder::March(std::string march)
{
    test().config.march = std::move(march);
    return *this;
}

TestBuilder& TestBuilder::Mtune(std::string mtune)
{
    test().config.mtune = std::move(mtune);
    return *this;
}

TestBuilder& TestBuilder::Sysroot(std::filesystem::path sysroot)
{
    test().config.sysroot = sysroot.string();
    return *this;
}

TestBuilder& TestBuilder::Debug(bool debug)
{
    test().config.debug = debug;
    return *this;
}

TestBuilder& TestBuilder::Define(std::string name, std::string value)
{
    test().config.defines.push_back(Wendrel::Define{std::move(name), std::move(value)});
    return *this;
}

TestBuilder& TestBuilder::Timeout(std::chrono::seconds timeout)
{
    test().timeout = timeout;
    return *this;
}

TestBuilder& TestBuilder::Args(std::vector<std::string> args)
{
    test().args = std::move(args);
    return *this;
}

TestBuilder& TestBuilder::Requires(std::string requirement)
{
    test().requirements.push_back(std::move(requirement));
    return *this;
}

TestBuilder& TestBuilder::Dependencies(std::vector<Configuration*> dependencies)
{
    test().config.dependencies = std::move(dependencies);
    return *this;
}

TestBuilder& TestBuilder::LinkFlag(std::string flag)
{
    test().config.linkFlags.push_back(std::move(flag));
    return *this;
}

TestBuilder& TestBuilder::CompileFlag(std::string flag)
{
    test().config.compileFlags.push_back(std::move(flag));
    return *this;
}

} // namespace Wendrel
