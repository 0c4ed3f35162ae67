// The test runner's own helpers: runner specs, quoting for the host, name globs, launch
// commands and result lines.
module Wendrel.Build:Testing;
import std;
import :Platform;
import :Clang;
import :Test;

namespace Wendrel {

bool TargetIsWindows(std::string_view triple);
std::optional<TestRunner> ParseRunnerSpec(std::string_view spec);
std::string ShellQuoteHost(std::string_view text);
// Whole-name glob match with '*' and '?'.
bool GlobMatch(std::string_view name, std::string_view filter);
// The command that launches exe with args through runner.
std::string LaunchCommand(const TestRunner& runner, std::span<const std::string> args,
                          const std::filesystem::path& exe);
void PrintResult(const TestResult& result, std::string_view runnerName);
// The configurations of the tests a build makes without running them: those with an
// executable of their own, for the project's target, whose requirements hold.
std::vector<Configuration*> TestPrograms(Configuration& project);
// Node's WASI through the runner script installed in the home (wasi-runtime/node-wasi-runner.mjs);
// none when the home has no such script.
std::optional<TestRunner> NodeWasiRunner();
// The default runner of a WebAssembly test, cmd:wasmtime, is replaced by Node's WASI when
// wasmtime is not installed and node is; any other runner is returned as it is.
TestRunner WithInstalledWasmRuntime(TestRunner runner);

} // namespace Wendrel
