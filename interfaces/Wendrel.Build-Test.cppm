// Tests: declaration, runners, and running them in parallel with time limits and reports.
export module Wendrel.Build:Test;
import std;
import :Platform;
import :Clang;

export namespace Wendrel {

struct MarchTier {
    std::string march;
    std::string mtune;
};

// How a test executable is launched: directly, or through a command that receives
// {bin} and {args}.
struct TestRunner {
    std::string commandTemplate;
    std::string name;
    std::string probe;

    bool IsLocal() const { return commandTemplate.empty(); }
    static TestRunner Local();
    static TestRunner Wine();
    static TestRunner Cmd(std::string command);
    static TestRunner ForTarget(const Configuration& configuration);
    static std::optional<TestRunner> FromSpec(std::string_view spec);
    static TestRunner FromEnv(std::string_view target, TestRunner fallback);
};

struct Test {
    Configuration config;
    TestRunner runner;
    std::chrono::seconds timeout{60};
    std::vector<std::string> args;
    std::vector<std::string> requirements;
    // The test whose executable this one runs, with its own arguments; empty when it runs
    // its own. The driver is built once however many tests run it.
    std::string driver;
    // A command test: the configuration whose executable it runs (AddCommandTest).
    Configuration* program = nullptr;
    // What the program reads on its standard input (nothing when empty), where it runs (the
    // test's path when empty), relative to the test's path.
    std::filesystem::path input;
    std::filesystem::path workingFolder;
    // What it must print on its standard output, byte for byte: the text, or the content of
    // the file (relative to the test's path). Unchecked when neither is set.
    std::optional<std::string> expectedOutput;
    std::filesystem::path expectedOutputFile;
    // The exit status it passes with.
    std::int32_t expectedExit = 0;
};

struct TestBuilder {
    Configuration* owner = nullptr;
    std::size_t index = 0;

    Test& test() const;
    TestBuilder& Path(std::filesystem::path path);
    TestBuilder& Target(std::string target);
    TestBuilder& March(std::string march);
    TestBuilder& Mtune(std::string mtune);
    TestBuilder& Sysroot(std::filesystem::path sysroot);
    TestBuilder& Debug(bool debug);
    TestBuilder& Define(std::string name, std::string value);
    TestBuilder& Timeout(std::chrono::seconds timeout);
    TestBuilder& Args(std::vector<std::string> args);
    TestBuilder& Requires(std::string requirement);
    TestBuilder& Dependencies(std::vector<Configuration*> dependencies);
    TestBuilder& LinkFlag(std::string flag);
    TestBuilder& CompileFlag(std::string flag);
    TestBuilder& Input(std::filesystem::path file);
    TestBuilder& WorkingFolder(std::filesystem::path folder);
    TestBuilder& ExpectOutput(std::string text);
    TestBuilder& ExpectOutputFile(std::filesystem::path file);
    TestBuilder& ExpectExit(std::int32_t status);
};

struct RunTestsOptions {
    std::vector<std::string> filters;
    std::int32_t jobs = 0;
    std::optional<std::chrono::seconds> timeout;
    bool list = false;
    std::string target;
    std::optional<std::string> runner;
};

enum class TestStatus : std::int32_t { Passed = 0, Failed = 1, Crashed = 2, TimedOut = 3, Skipped = 4 };

struct TestResult {
    std::string name;
    TestStatus status = TestStatus::Passed;
    std::int32_t exitCode = 0;
    std::int32_t signal = 0;
    std::int64_t durationMs = 0;
    std::string output;
};

struct TestSummary {
    std::int32_t passed = 0;
    std::int32_t failed = 0;
    std::int32_t crashed = 0;
    std::int32_t timedOut = 0;
    std::int32_t skipped = 0;
    std::vector<TestResult> results;
    // Why the project's own outputs, which a test run builds too, failed to build.
    std::string buildError;

    bool AllPassed() const { return failed == 0 && crashed == 0 && timedOut == 0 && buildError.empty(); }
};

TestSummary RunTests(Configuration& configuration, const RunTestsOptions& options,
                     std::span<const std::string_view> args);
TestResult RunSingleTest(const Test& test, const std::filesystem::path& executable,
                         std::chrono::seconds timeout);

// The top-level configuration of the run, and lookup of a library in its tree by name.
void SetParentProject(Configuration* configuration);
Configuration* ParentProject();
Configuration* ParentLib(std::string_view name);

} // namespace Wendrel
