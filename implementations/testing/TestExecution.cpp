// Running the declared tests: selection by target and name, requirements, runner probes,
// parallel builds and runs with time limits, logs and the summary.
module;
#include <cstdio>
module Wendrel.Build;
import std;
import :CommandLine;
import :Toolkit;
import :Testing;

namespace Wendrel {

namespace fs = std::filesystem;

namespace {

// What the workers of one single-target run share.
struct TargetRun {
    const RunTestsOptions& options;
    fs::path logDir;
    std::vector<Test*> selected;
    std::vector<TestResult> results;
    std::atomic<std::size_t> next{0};
    BuildFutures buildFutures;
    std::mutex buildMutex;
    std::mutex outputMutex;
    std::map<std::string, bool> runnerAvailable;
    std::mutex runnerMutex;
    Configuration* configuration = nullptr;
    // One build of each test executable per run, however many tests run it.
    std::map<const Configuration*, std::shared_future<BuildResult>> executables;
    std::mutex executablesMutex;

    BuildResult BuildOnce(Configuration& config)
    {
        std::shared_future<BuildResult> future;
        std::optional<std::promise<BuildResult>> promise;
        {
            std::lock_guard lock(executablesMutex);
            auto it = executables.find(&config);
            if (it == executables.end()) {
                promise.emplace();
                it = executables.emplace(&config, promise->get_future().share()).first;
            }
            future = it->second;
        }
        if (promise) {
            try {
                promise->set_value(Build(config, buildFutures, buildMutex));
            } catch (...) {
                promise->set_exception(std::current_exception());
            }
        }
        return future.get();
    }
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

// Builds and runs one test; everything that goes wrong becomes its result.
TestResult ProcessTest(TargetRun& run, Test& test)
{
    const std::string& name = test.config.name;
    if (std::string reason = FirstUnmetRequirement(test); !reason.empty()) return Skipped(name, std::move(reason));
    if (!RunnerAvailable(run, test.runner)) return UnavailableRunner(test);

    // A test run builds its driver's executable, once for all the runs of this process.
    Configuration* built = &test.config;
    if (!test.driver.empty()) {
        auto driver = std::ranges::find_if(run.configuration->tests, [&](const Test& each) {
            return each.config.name == test.driver && each.driver.empty();
        });
        if (driver == run.configuration->tests.end())
            return FailedBeforeRun(name, std::format("its driver {} is not a test of this project", test.driver));
        built = &driver->config;
    }
    try {
        BuildResult result = run.BuildOnce(*built);
        if (!result.error.empty()) {
            std::string_view error = result.error;
            while (error.ends_with('\n')) error.remove_suffix(1);
            std::string hint = UnknownModuleHint(*built, error);
            return FailedBeforeRun(name, std::format("build failed: {}{}", hint.empty() ? result.error : std::string(error), hint));
        }
    } catch (const std::exception& exception) {
        return FailedBeforeRun(name, std::format("build threw: {}", exception.what()));
    }

    std::chrono::seconds limit = run.options.timeout.value_or(test.timeout);
    TestResult result;
    try {
        result = RunSingleTest(test, OutputPath(*built), limit);
    } catch (const std::exception& exception) {
        result = FailedBeforeRun(name, std::format("runner threw: {}", exception.what()));
    }
    bool failed = result.status == TestStatus::Failed || result.status == TestStatus::Crashed ||
                  result.status == TestStatus::TimedOut;
    if (failed && !result.output.empty()) WriteLog(run.logDir, result);
    return result;
}

void Worker(TargetRun& run)
{
    for (std::size_t index; (index = run.next.fetch_add(1)) < run.selected.size();) {
        // An interrupted run starts no further test.
        if (InterruptSignal() != 0) return;
        Test& test = *run.selected[index];
        TestResult result;
        try {
            result = ProcessTest(run, test);
        } catch (const std::exception& exception) {
            result = FailedBeforeRun(test.config.name, exception.what());
        } catch (...) {
            result = FailedBeforeRun(test.config.name, "unknown exception");
        }
        {
            std::lock_guard lock(run.outputMutex);
            PrintResult(result, test.runner.name);
        }
        run.results[index] = std::move(result);
    }
}

std::vector<Test*> SelectTests(Configuration& configuration, const RunTestsOptions& options)
{
    std::vector<Test*> selected;
    for (Test& test : configuration.tests) {
        if (test.config.target != options.target) continue;
        if (!options.filters.empty() &&
            std::ranges::none_of(options.filters, [&](const std::string& filter) { return GlobMatch(test.config.name, filter); }))
            continue;
        test.runner = TestRunner::FromEnv(options.target, TestRunner::ForTarget(test.config));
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

TestSummary RunTarget(Configuration& configuration, const RunTestsOptions& options)
{
    TargetRun run{options, configuration.path / "build" / "test-logs"};
    run.configuration = &configuration;
    run.selected = SelectTests(configuration, options);
    TestSummary summary;
    if (options.list) {
        for (const Test* test : run.selected) std::println("{}", test->config.name);
        std::fflush(stdout);
        return summary;
    }
    if (run.selected.empty()) {
        Progress::Clear();
        std::println("No tests matched.");
        std::fflush(stdout);
        return summary;
    }
    run.results.resize(run.selected.size());
    int jobs = options.jobs >= 1 ? options.jobs : std::max(1, static_cast<int>(std::thread::hardware_concurrency()));
    {
        std::vector<std::thread> workers;
        std::size_t count = std::min(static_cast<std::size_t>(jobs), run.selected.size());
        for (std::size_t i = 0; i < count; ++i) workers.emplace_back([&run] { Worker(run); });
        for (std::thread& worker : workers) worker.join();
    }
    for (const TestResult& result : run.results) Count(summary, result);
    summary.results = std::move(run.results);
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
    CommandResult ran = RunCommandWithTimeout(command, timeout);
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
