// Running the declared tests: selection by target and name, requirements, runner probes,
// parallel builds and runs with time limits, logs and the summary.
module;
#include <cstdio>
#include <fcntl.h>
#include <stdlib.h>
#include <unistd.h>
module Wendrel.Build;
import std;
import :CommandLine;
import :Toolkit;
import :Testing;
import :Model;
import :Record;
import :Graph;
import :Session;
import :Steps;
import :Planning;

namespace Wendrel {

namespace fs = std::filesystem;

namespace {

// What the tests of one single-target run share: the runners found, and where logs go.
struct TargetRun {
    const RunTestsOptions& options;
    fs::path logDir;
    std::map<std::string, bool> runnerAvailable;
    std::mutex runnerMutex;
    std::mutex outputMutex;
    Configuration* configuration = nullptr;
};

TestResult Skipped(const std::string& name, std::string reason)
{
    return TestResult{name, TestStatus::Skipped, 0, 0, 0, std::move(reason)};
}

TestResult FailedBeforeRun(const std::string& name, std::string reason)
{
    return TestResult{name, TestStatus::Failed, -1, 0, 0, std::move(reason)};
}

bool ToolOnPath(std::string_view tool)
{
    return RunCommandChecked(std::format("command -v {} > /dev/null 2>&1", ShellWord(tool))).exitCode == 0;
}

// Empty when the requirement holds, else why the test is skipped.
std::string CheckRequirement(std::string_view entry)
{
    std::size_t colon = entry.find(':');
    if (colon == std::string_view::npos || colon == 0 || entry.back() == ':')
        return std::format("malformed require '{}' (expected kind:arg)", entry);
    std::string_view kind = entry.substr(0, colon);
    std::string arg(entry.substr(colon + 1));
    if (kind == "env") {
        const char* value = std::getenv(arg.c_str());
        return value != nullptr && *value != '\0' ? "" : std::format("env '{}' unset", arg);
    }
    if (kind == "tool") return ToolOnPath(arg) ? "" : std::format("tool '{}' not on PATH", arg);
    if (kind == "file") {
        std::error_code error;
        return fs::exists(arg, error) ? "" : std::format("file '{}' missing", arg);
    }
    return std::format("unknown require kind '{}' (expected tool/file/env)", kind);
}

std::string FirstUnmetRequirement(const Test& test)
{
    for (const std::string& entry : test.requirements)
        if (std::string reason = CheckRequirement(entry); !reason.empty()) return reason;
    return "";
}

// Each runner is probed once per run; the lock is held during the probe so that
// concurrent tests wait for the first answer instead of probing again.
bool RunnerAvailable(TargetRun& run, const TestRunner& runner)
{
    if (runner.probe.empty()) return true;
    std::lock_guard lock(run.runnerMutex);
    if (auto found = run.runnerAvailable.find(runner.name); found != run.runnerAvailable.end()) return found->second;
    bool available = false;
    try {
        available = RunCommandChecked(runner.probe).exitCode == 0;
    } catch (const std::exception&) {
        available = false;
    }
    run.runnerAvailable.emplace(runner.name, available);
    return available;
}

// The program a runner needs, as a project names it in a tool: requirement.
std::string RunnerTool(const TestRunner& runner)
{
    if (runner.name == "wine") return "wine";
    if (runner.name.starts_with("cmd:") && runner.name.size() > 4) return runner.name.substr(4);
    return "";
}

TestResult UnavailableRunner(const Test& test)
{
    const std::string& name = test.config.name;
    const std::string tool = RunnerTool(test.runner);
    if (tool.empty() || std::ranges::contains(test.requirements, "tool:" + tool))
        return Skipped(name, std::format("runner '{}' not available", test.runner.name));
    return FailedBeforeRun(name, std::format(
        "runner '{}' unavailable and not declared in requires (add .Requires(\"tool:{}\") to permit skipping)",
        test.runner.name, tool));
}

// A failed run keeps its output in <path>/build/test-logs/<name>.log. Logging is best
// effort: a folder or file that cannot be written costs the log, not the result.
void WriteLog(const fs::path& logDir, const TestResult& result)
{
    fs::path log = logDir / (result.name + ".log");
    std::error_code error;
    fs::create_directories(log.parent_path(), error);
    if (error) return;
    try {
        WriteFileAtomically(log, result.output);
    } catch (const std::exception&) {
    }
}

// What a test is before anything is built: skipped or failed already (unmet requirement, no
// runner, an unknown driver, a program that is no executable), or the configuration whose
// executable it runs.
std::variant<TestResult, Configuration*> Prepare(TargetRun& run, Test& test)
{
    const std::string& name = test.config.name;
    if (std::string reason = FirstUnmetRequirement(test); !reason.empty()) return Skipped(name, std::move(reason));
    if (!RunnerAvailable(run, test.runner)) return UnavailableRunner(test);
    if (test.program != nullptr) {
        if (test.program->type != ConfigurationType::Executable)
            return FailedBeforeRun(name, std::format("it runs {}, which is no executable", ConfigurationLabel(*test.program)));
        return test.program;
    }
    // A test run builds its driver's executable, once for all the runs of this process.
    if (test.driver.empty()) return &test.config;
    std::vector<Test*> all = ProjectTests(*run.configuration);
    auto driver = std::ranges::find_if(all, [&](const Test* each) {
        return each->config.name == test.driver && each->driver.empty() && each->program == nullptr;
    });
    if (driver == all.end())
        return FailedBeforeRun(name, std::format("its driver {} is not a test of this project", test.driver));
    return &(*driver)->config;
}

std::string BuildFailure(const Configuration& built, std::string error)
{
    while (error.ends_with('\n')) error.pop_back();
    std::string hint = UnknownModuleHint(built, error);
    return std::format("build failed: {}{}", error, hint);
}

// Runs a built test with its time limit; its result, with the log of a failure kept.
TestResult RunBuilt(TargetRun& run, const Test& test, const Configuration& built)
{
    std::chrono::seconds limit = run.options.timeout.value_or(test.timeout);
    TestResult result;
    try {
        result = RunSingleTest(test, OutputPath(built), limit);
    } catch (const std::exception& exception) {
        result = FailedBeforeRun(test.config.name, std::format("runner threw: {}", exception.what()));
    }
    bool failed = result.status == TestStatus::Failed || result.status == TestStatus::Crashed ||
                  result.status == TestStatus::TimedOut;
    if (failed && !result.output.empty()) WriteLog(run.logDir, result);
    return result;
}

void Report(TargetRun& run, const TestResult& result, const Test& test)
{
    std::lock_guard lock(run.outputMutex);
    PrintResult(result, test.runner.name);
}

std::vector<Test*> SelectTests(Configuration& configuration, const RunTestsOptions& options)
{
    std::vector<Test*> selected;
    for (Test* each : ProjectTests(configuration)) {
        Test& test = *each;
        if (test.config.target != options.target) continue;
        if (!options.filters.empty() &&
            std::ranges::none_of(options.filters, [&](const std::string& filter) { return GlobMatch(test.config.name, filter); }))
            continue;
        test.runner = TestRunner::FromEnv(options.target, WithInstalledWasmRuntime(TestRunner::ForTarget(test.config)));
        if (options.runner)
            if (std::optional<TestRunner> runner = ParseRunnerSpec(*options.runner)) test.runner = std::move(*runner);
        selected.push_back(&test);
    }
    return selected;
}

// A temporary file, removed when it goes.
struct ScratchFile {
    fs::path path;
    ScratchFile()
    {
        std::string pattern = (fs::temp_directory_path() / "wendrel-test-XXXXXX").string();
        int descriptor = ::mkostemp(pattern.data(), O_CLOEXEC);
        if (descriptor < 0) throw std::runtime_error(std::format("cannot make a temporary file in {}", fs::temp_directory_path().string()));
        ::close(descriptor);
        path = pattern;
    }
    ~ScratchFile()
    {
        std::error_code ignored;
        fs::remove(path, ignored);
    }
    ScratchFile(const ScratchFile&) = delete;
    ScratchFile& operator=(const ScratchFile&) = delete;
};

// What the test expects the program to print: its text, or its file's content; nothing when
// it checks no output, or its file cannot be read.
std::optional<std::string> ExpectedOutput(const Test& test)
{
    if (test.expectedOutput) return test.expectedOutput;
    if (test.expectedOutputFile.empty()) return std::nullopt;
    fs::path file = InConfigurationFolder(test.config, test.expectedOutputFile);
    std::error_code error;
    if (!fs::is_regular_file(file, error)) return std::nullopt;
    return ReadFileText(file);
}

// Empty when printed is what was expected; else the first line where they part, as the
// report shows it.
std::string OutputMismatch(const Test& test, std::string_view expected, std::string_view printed)
{
    if (expected == printed) return {};
    std::size_t at = std::ranges::mismatch(expected, printed).in1 - expected.begin();
    std::size_t lineStart = expected.substr(0, at).rfind('\n');
    lineStart = lineStart == std::string_view::npos ? 0 : lineStart + 1;
    std::size_t line = 1 + static_cast<std::size_t>(std::ranges::count(expected.substr(0, lineStart), '\n'));
    auto lineAt = [&](std::string_view text) {
        if (lineStart >= text.size()) return std::string("(nothing)");
        std::string_view rest = text.substr(lineStart);
        return std::format("{:?}", rest.substr(0, rest.find('\n')));
    };
    std::string source = test.expectedOutputFile.empty() ? std::string("the expected output")
                                                         : AbsolutePath(InConfigurationFolder(test.config, test.expectedOutputFile));
    return std::format("output differs from {} at line {}:\n  expected {}\n  printed  {}\nit printed:\n", source, line,
                       lineAt(expected), lineAt(printed));
}

std::string SummaryLine(const TestSummary& summary)
{
    const std::pair<std::int32_t, std::string_view> counters[] = {
        {summary.passed, "passed"}, {summary.failed, "failed"}, {summary.crashed, "crashed"},
        {summary.timedOut, "timed out"}, {summary.skipped, "skipped"},
    };
    std::string line;
    for (const auto& [count, label] : counters) {
        if (count == 0) continue;
        if (!line.empty()) line += ", ";
        line += std::format("{} {}", count, label);
    }
    return line;
}

void Count(TestSummary& summary, const TestResult& result)
{
    switch (result.status) {
    case TestStatus::Passed: ++summary.passed; break;
    case TestStatus::Failed: ++summary.failed; break;
    case TestStatus::Crashed: ++summary.crashed; break;
    case TestStatus::TimedOut: ++summary.timedOut; break;
    case TestStatus::Skipped: ++summary.skipped; break;
    }
}

// Every selected test's build and run are steps of one graph: a test runs as soon as its
// executable is linked, while others still compile, and a test whose build failed is reported
// with that failure without stopping the others.
TestSummary RunTarget(Configuration& configuration, const RunTestsOptions& options)
{
    TargetRun run{options, configuration.path / "build" / "test-logs"};
    run.configuration = &configuration;
    std::vector<Test*> selected = SelectTests(configuration, options);
    TestSummary summary;
    if (options.list) {
        for (const Test* test : selected) std::println("{}", test->config.name);
        std::fflush(stdout);
        return summary;
    }
    if (selected.empty()) {
        Progress::Clear();
        std::println("No tests matched.");
        std::fflush(stdout);
        return summary;
    }
    SessionScope session;
    Planner planner(*session);
    // The project's own outputs of this target are built in the same run: a test run after an
    // edit builds what a build would, and no unit waits for another run to end.
    std::vector<StepId> outputs;
    std::vector<const Configuration*> built;
    for (Configuration* output : ProjectOutputs(configuration)) {
        // A configuration that only holds tests has nothing of its own to build.
        if (output->target != options.target || UnitSourceFiles(*output).empty()) continue;
        const PlannedBuild& plan = planner.Plan(*output);
        if (!plan.error.empty()) summary.buildError += plan.error + "\n";
        std::ranges::copy(plan.targets, std::back_inserter(outputs));
        built.push_back(output);
    }
    std::vector<std::optional<TestResult>> results(selected.size());
    std::vector<Configuration*> programs(selected.size(), nullptr);
    std::vector<BuildStep> runs;
    // Each test is a step that reports its result; one that runs its executable waits for
    // the steps of its own configuration, which wait for what they read of its dependencies:
    // a test on an executable runs when that executable's main or link fails, since it takes
    // neither. With one job they report in the order they were declared.
    for (std::size_t i = 0; i < selected.size(); ++i) {
        Test& test = *selected[i];
        BuildStep& step = runs.emplace_back();
        step.name = std::format("Running test {}", test.config.name);
        step.command = step.name;
        step.always = true;
        step.estimateMs = 1000;
        step.pool = "tests";
        step.poolSize = static_cast<std::uint32_t>(std::max(options.jobs, 0));
        if (options.jobs == 1 && i > 0) step.afterAny = {i - 1};
        std::variant<TestResult, Configuration*> prepared = Prepare(run, test);
        if (auto* result = std::get_if<TestResult>(&prepared)) {
            results[i] = std::move(*result);
        } else {
            programs[i] = std::get<Configuration*>(prepared);
            const PlannedBuild& plan = planner.Plan(*programs[i]);
            if (!plan.error.empty()) {
                results[i] = FailedBeforeRun(test.config.name, BuildFailure(*programs[i], plan.error));
            } else {
                step.generated = {AbsolutePath(OutputPath(*programs[i]))};
                step.waitFor = plan.steps;
            }
        }
        step.action = [&run, &test, &results, &programs, i] {
            if (!results[i]) results[i] = RunBuilt(run, test, *programs[i]);
            Report(run, *results[i], test);
            return std::string();
        };
    }
    std::vector<StepId> steps = AddSteps(*session, runs);
    steps.insert(steps.begin(), outputs.begin(), outputs.end());
    BuildOutcome outcome = session->Run(steps, true);
    // What a configuration's build failed with: the failures of its steps and its dependencies'.
    auto failureOf = [&](const Configuration& configuration) {
        std::set<const Configuration*> involved{&configuration};
        for (const Configuration* dependency : ReachableDependencies(configuration)) involved.insert(dependency);
        std::string error;
        for (const StepFailure& failure : outcome.failures)
            if (involved.contains(planner.OwnerOf(failure.step))) error += failure.text;
        return error;
    };
    // A test whose executable could not be built fails with its build's failure.
    for (std::size_t i = 0; i < selected.size(); ++i) {
        if (results[i] || InterruptSignal() != 0) continue;
        std::string error = failureOf(*programs[i]);
        if (error.empty()) error = outcome.error.empty() ? std::string("not built") : outcome.error;
        results[i] = FailedBeforeRun(selected[i]->config.name, BuildFailure(*programs[i], error));
        Report(run, *results[i], *selected[i]);
    }
    for (const Configuration* output : built)
        if (std::string error = failureOf(*output); !error.empty() && !summary.buildError.contains(error))
            summary.buildError += error;
    if (!summary.buildError.empty() && InterruptSignal() == 0) {
        Progress::Clear();
        std::fflush(stdout);
        std::print(stderr, "{}", summary.buildError);
        std::fflush(stderr);
    }
    for (std::optional<TestResult>& result : results)
        if (result) {
            Count(summary, *result);
            summary.results.push_back(std::move(*result));
        }
    Progress::Clear();
    std::println("\n{}", SummaryLine(summary));
    std::fflush(stdout);
    return summary;
}

void Add(TestSummary& total, TestSummary&& part)
{
    total.buildError += part.buildError;
    total.passed += part.passed;
    total.failed += part.failed;
    total.crashed += part.crashed;
    total.timedOut += part.timedOut;
    total.skipped += part.skipped;
    std::ranges::move(part.results, std::back_inserter(total.results));
}

} // namespace

std::vector<Configuration*> TestPrograms(Configuration& project)
{
    std::vector<Configuration*> programs;
    for (Test* test : ProjectTests(project))
        if (test->program == nullptr && test->driver.empty() && test->config.target == project.target &&
            FirstUnmetRequirement(*test).empty())
            programs.push_back(&test->config);
    return programs;
}

TestSummary RunTests(Configuration& configuration, const RunTestsOptions& options,
                     std::span<const std::string_view> args)
{
    if (!options.target.empty()) return RunTarget(configuration, options);

    std::set<std::string> targets;
    if (std::string host = HostTarget(); !host.empty()) targets.insert(host);
    for (const Test* test : ProjectTests(configuration))
        if (!test->config.target.empty()) targets.insert(test->config.target);

    TestSummary total;
    for (const std::string& target : targets) {
        RunTestsOptions perTarget = options;
        perTarget.target = target;
        if (targets.size() > 1) {
            Progress::Clear();
            std::println("\n=== target: {} ===", target);
            std::fflush(stdout);
        }
        Add(total, RunTests(configuration, perTarget, args));
    }
    return total;
}

TestResult RunSingleTest(const Test& test, const fs::path& executable, std::chrono::seconds timeout)
{
    auto start = std::chrono::steady_clock::now();
    TestResult result;
    result.name = test.config.name;
    fs::path folder = fs::absolute(InConfigurationFolder(test.config, test.workingFolder)).lexically_normal();
    std::error_code error;
    if (!fs::is_directory(folder, error))
        return FailedBeforeRun(result.name, std::format("its working folder {} does not exist", folder.string()));
    // The program is named by its absolute path, as it runs in the test's folder.
    std::string command = LaunchCommand(test.runner, test.args, AbsolutePath(executable));
    if (!test.input.empty()) {
        fs::path input = fs::absolute(InConfigurationFolder(test.config, test.input)).lexically_normal();
        if (!fs::is_regular_file(input, error))
            return FailedBeforeRun(result.name, std::format("its input {} does not exist", input.string()));
        command += " < " + ShellQuote(input.string());
    }
    std::optional<std::string> expected = ExpectedOutput(test);
    if (!expected && !test.expectedOutputFile.empty())
        return FailedBeforeRun(result.name, std::format("its expected output {} cannot be read",
                                                        AbsolutePath(InConfigurationFolder(test.config, test.expectedOutputFile))));
    // A test that checks what the program prints reads its standard output alone; what it
    // writes on standard error is kept for the report.
    std::optional<ScratchFile> errors;
    if (expected) {
        errors.emplace();
        command += " 2> " + ShellQuote(errors->path.string());
    }
    CommandResult ran = RunTestCommand(std::format("cd {} && {}", ShellQuote(folder.string()), command), timeout);
    result.durationMs = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - start).count();
    result.exitCode = ran.exitCode;
    result.signal = static_cast<std::int32_t>(ran.crashCode);
    result.output = std::move(ran.output);
    std::string mismatch = expected ? OutputMismatch(test, *expected, result.output) : std::string();
    if (errors) result.output += ReadFileText(errors->path);
    bool skipped = ran.exitCode == 77 && test.expectedExit != 77;
    result.status = ran.timedOut                         ? TestStatus::TimedOut
                  : ran.crashed                          ? TestStatus::Crashed
                  : skipped                              ? TestStatus::Skipped
                  : ran.exitCode != test.expectedExit    ? TestStatus::Failed
                  : !mismatch.empty()                    ? TestStatus::Failed
                                                         : TestStatus::Passed;
    if (result.status == TestStatus::Failed && ran.exitCode != test.expectedExit && test.expectedExit != 0)
        result.output = std::format("expected exit status {}\n{}", test.expectedExit, result.output);
    else if (result.status == TestStatus::Failed && !mismatch.empty())
        result.output = mismatch + result.output;
    return result;
}

} // namespace Wendrel
