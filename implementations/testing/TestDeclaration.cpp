// Declaring tests on a configuration: one executable per test, built from tests/<name>/main
// with the code it tests, or a command over a program the project builds.
module Wendrel.Build;
import std;
import :Model;

namespace Wendrel {

namespace fs = std::filesystem;

namespace {

// A name is one or more parts separated by '/', as ctest names tests: each part becomes a
// folder of the test's outputs and logs, so none may be empty, "." or "..". Control
// characters would break the lines that report it.
void CheckTestName(const Configuration& owner, std::string_view name)
{
    auto refuse = [&](std::string_view why) {
        throw std::runtime_error(std::format("test name {:?} of {}: {}", name, ConfigurationLabel(owner), why));
    };
    if (name.empty()) throw std::runtime_error(std::format("a test of {} needs a name", ConfigurationLabel(owner)));
    if (std::ranges::any_of(name, [](char c) { return static_cast<unsigned char>(c) < 0x20 || c == 0x7f; }))
        refuse("a control character (a line break, a tab) cannot be part of it");
    for (auto part : std::views::split(name, '/')) {
        std::string_view text(part.begin(), part.end());
        if (text.empty() || text == "." || text == "..")
            refuse("'/' separates the folders of its name, and none of them may be empty, \".\" or \"..\"");
    }
    if (std::ranges::any_of(owner.tests, [&](const Test& test) { return test.config.name == name; }))
        refuse("it is declared twice");
}

// A test configuration with the parent's folder, target, tuning, sysroot, debug setting,
// standard, defines, compile flags and warning setting, depending on the parent: a library
// is linked, an executable's code is taken without its main unit. The caller chooses its
// name and processor tuning.
Test NewTest(Configuration& parent, std::string_view name, std::string_view march, std::string_view mtune)
{
    CheckTestName(parent, name);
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
    test.config.defines = parent.defines;
    test.config.compileFlags = parent.compileFlags;
    test.config.warningsAreErrors = parent.warningsAreErrors;
    test.config.dependencies.push_back(&parent);
    return test;
}

// The listed sources that are not units of the parent already: the test takes those from the
// parent instead of compiling them a second time.
std::vector<fs::path> NotInParent(const Configuration& parent, const Test& test, std::span<const fs::path> entries,
                                  bool asInterface)
{
    std::vector<std::string> parentFiles = UnitSourceFiles(parent);
    std::vector<fs::path> kept;
    for (const fs::path& entry : entries)
        if (!std::ranges::contains(parentFiles, AbsolutePath(ListedSourceFile(test.config, entry, asInterface))))
            kept.push_back(entry);
    return kept;
}

// Discovery of a test's sources; a failure names the test, since the project file declares
// several configurations.
void Discover(Test& test, std::span<const fs::path> interfaceSources, std::span<const fs::path> implementationSources)
{
    try {
        test.config.GetInterfacesAndImplementations(interfaceSources, implementationSources);
    } catch (const std::exception& exception) {
        throw std::runtime_error(std::format("test {}: {}", test.config.name, exception.what()));
    }
}

fs::path MainOf(std::string_view sourceName)
{
    return fs::path("tests") / sourceName / "main";
}

} // namespace

TestBuilder Configuration::AddTest(std::string_view name)
{
    return AddTest(name, {});
}

TestBuilder Configuration::AddTest(std::string_view name, std::span<const std::filesystem::path> interfaceSources)
{
    Test test = NewTest(*this, name, march, mtune);
    const fs::path main = MainOf(name);
    Discover(test, NotInParent(*this, test, interfaceSources, true), std::span(&main, 1));
    tests.push_back(std::move(test));
    return TestBuilder{this, tests.size() - 1};
}

TestBuilder Configuration::AddTest(std::string_view name, std::vector<std::filesystem::path> interfaceSources,
                                  std::vector<std::filesystem::path> implementationSources)
{
    Test test = NewTest(*this, name, march, mtune);
    Discover(test, NotInParent(*this, test, interfaceSources, true), NotInParent(*this, test, implementationSources, false));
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

TestBuilder Configuration::AddCommandTest(std::string_view name, std::vector<std::string> args)
{
    Test test = NewTest(*this, name, march, mtune);
    test.program = this;
    test.args = std::move(args);
    tests.push_back(std::move(test));
    return TestBuilder{this, tests.size() - 1};
}

// The tiers compile the listed interfaces themselves, each with its own -march.
void Configuration::AddMarchVariants(std::string_view name, std::span<const std::filesystem::path> interfaceSources,
                                     std::span<const MarchTier> tiers)
{
    for (const MarchTier& tier : tiers) {
        Test test = NewTest(*this, std::format("{}-{}", name, tier.march), tier.march, tier.mtune);
        const fs::path main = MainOf(name);
        Discover(test, interfaceSources, std::span(&main, 1));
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

// A test for another target than the configuration it tests cannot take that one's code;
// it is built from its own sources.
TestBuilder& TestBuilder::Target(std::string target)
{
    test().config.target = std::move(target);
    if (test().config.target != owner->target) std::erase(test().config.dependencies, owner);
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

// The list replaces the test's dependencies, but the configuration it tests stays first.
TestBuilder& TestBuilder::Dependencies(std::vector<Configuration*> dependencies)
{
    std::vector<Configuration*>& list = test().config.dependencies;
    bool tested = std::ranges::contains(list, owner);
    list = std::move(dependencies);
    if (tested && !std::ranges::contains(list, owner)) list.insert(list.begin(), owner);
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

TestBuilder& TestBuilder::Input(fs::path file)
{
    test().input = std::move(file);
    return *this;
}

TestBuilder& TestBuilder::WorkingFolder(fs::path folder)
{
    test().workingFolder = std::move(folder);
    return *this;
}

TestBuilder& TestBuilder::ExpectOutput(std::string text)
{
    test().expectedOutput = std::move(text);
    test().expectedOutputFile.clear();
    return *this;
}

TestBuilder& TestBuilder::ExpectOutputFile(fs::path file)
{
    test().expectedOutputFile = std::move(file);
    test().expectedOutput.reset();
    return *this;
}

TestBuilder& TestBuilder::ExpectExit(std::int32_t status)
{
    test().expectedExit = status;
    return *this;
}

} // namespace Wendrel
