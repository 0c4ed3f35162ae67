// Running the declared tests: selection by target and name, requirements, runner probes,
// parallel builds and runs with time limits, logs and the summary.
module;
#include <cstdio>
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
// runner, an unknown driver), or the configuration whose executable it runs.
std::variant<TestResult, Configuration*> Prepare(TargetRun& run, Test& test)
{
    const std::string& name = test.config.name;
    if (std::string reason = FirstUnmetRequirement(test); !reason.empty()) return Skipped(name, std::move(reason));
    if (!RunnerAvailable(run, test.runner)) return UnavailableRunner(test);
    // A test run builds its driver's executable, once for all the runs of this process.
    if (test.driver.empty()) return &test.config;
    auto driver = std::ranges::find_if(run.configuration->tests, [&](const Test& each) {
        return each.config.name == test.driver && each.driver.empty();
    });
    if (driver == run.configuration->tests.end())
        return FailedBeforeRun(name, std::format("its driver {} is not a test of this project", test.driver));
    return &driver->config;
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
    for (Test& test : configuration.tests) {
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
    std::vector<std::optional<TestResult>> results(selected.size());
    std::vector<Configuration*> built(selected.size(), nullptr);
    std::vector<BuildStep> runs;
    // Each test is a step that reports its result; one that runs its executable waits for
    // everything its build makes. With one job they report in the order they were declared.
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
            built[i] = std::get<Configuration*>(prepared);
            const PlannedBuild& plan = planner.Plan(*built[i]);
            if (!plan.error.empty()) {
                results[i] = FailedBeforeRun(test.config.name, BuildFailure(*built[i], plan.error));
            } else {
                step.generated = {AbsolutePath(OutputPath(*built[i]))};
                step.waitFor = plan.targets;
            }
        }
        step.action = [&run, &test, &results, &built, i] {
            if (!results[i]) results[i] = RunBuilt(run, test, *built[i]);
            Report(run, *results[i], test);
            return std::string();
        };
    }
    std::vector<StepId> steps = AddSteps(*session, runs);
    BuildOutcome outcome = session->Run(steps, true);
    // A test whose executable could not be built fails with its build's failure.
    for (std::size_t i = 0; i < selected.size(); ++i) {
        if (results[i] || InterruptSignal() != 0) continue;
        std::set<const Configuration*> involved{built[i]};
        for (const Configuration* dependency : ReachableDependencies(*built[i])) involved.insert(dependency);
        std::string error;
        for (const StepFailure& failure : outcome.failures)
            if (involved.contains(planner.OwnerOf(failure.step))) error += failure.text;
        if (error.empty()) error = outcome.error.empty() ? std::string("not built") : outcome.error;
        results[i] = FailedBeforeRun(selected[i]->config.name, BuildFailure(*built[i], error));
        Report(run, *results[i], *selected[i]);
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
    total.passed += part.passed;
    total.failed += part.failed;
    total.crashed += part.crashed;
    total.timedOut += part.timedOut;
    total.skipped += part.skipped;
    std::ranges::move(part.results, std::back_inserter(total.results));
}

} // namespace

TestSummary RunTests(Configuration& configuration, const RunTestsOptions& options,
                     std::span<const std::string_view> args)
{
    if (!options.target.empty()) return RunTarget(configuration, options);

    std::set<std::string> targets;
    if (std::string host = HostTarget(); !host.empty()) targets.insert(host);
    for (const Test& test : configuration.tests)
        if (!test.config.target.empty()) targets.insert(test.config.target);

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
    std::string command = LaunchCommand(test.runner, test.args, executable);
    CommandResult ran = RunTestCommand(command, timeout);
    TestResult result;
    result.name = test.config.name;
    result.durationMs = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - start).count();
    result.exitCode = ran.exitCode;
    result.signal = static_cast<std::int32_t>(ran.crashCode);
    result.output = std::move(ran.output);
    result.status = ran.timedOut         ? TestStatus::TimedOut
                  : ran.crashed          ? TestStatus::Crashed
                  : ran.exitCode == 77   ? TestStatus::Skipped
                  : ran.exitCode != 0    ? TestStatus::Failed
                                         : TestStatus::Passed;
    return result;
}

} // namespace Wendrel
