// How test executables are launched: directly, through wine, qemu, wasmtime or any command,
// chosen by target triple, the environment or the command line.
module Wendrel.Build;
import std;
import :Testing;

namespace Wendrel {

TestRunner TestRunner::Local()
{
    // An empty template tells LaunchCommand to run the executable itself, with no program in front
    // of it; the empty third field means there is no probe either.
    return TestRunner{"", "local", ""};
}

TestRunner TestRunner::Wine()
{
    return TestRunner{"wine {bin} {args}", "wine", "command -v wine"};
}

// The command is one the user asked to run and goes into the template as it is; the probe
// looks for its program, the first word, as one word whatever it contains.
TestRunner TestRunner::Cmd(std::string command)
{
    std::string_view text = command;
    // For a command of blanks alone the search returns npos, and the clamp to the size keeps
    // remove_prefix in range; the program is then empty.
    text.remove_prefix(std::min(text.find_first_not_of(" \t"), text.size()));
    std::string_view program = text.substr(0, text.find_first_of(" \t"));
    // Doubled braces come out as single ones, so "wasmtime" gives the template "wasmtime {bin}
    // {args}". WithInstalledWasmRuntime compares the name "cmd:wasmtime" literally, so the two
    // must change together.
    return TestRunner{std::format("{} {{bin}} {{args}}", command), std::format("cmd:{}", command),
                      std::format("command -v {}", ShellWord(program))};
}

bool TargetIsWindows(std::string_view triple)
{
    // Both words are needed: x86_64-w64-mingw32 is a Windows triple that lacks "windows".
    return triple.contains("windows") || triple.contains("mingw");
}

TestRunner TestRunner::ForTarget(const Configuration& configuration)
{
    const std::string& target = configuration.target;
    const std::string host = HostTarget();
    if (target == host) return Local();
    // A Windows host runs the executable directly even when the two triples differ, for example in
    // their ABI part; other hosts go through wine.
    if (TargetIsWindows(target)) return TargetIsWindows(host) ? Local() : Wine();
    if (target.starts_with("wasm32-wasi") || target.starts_with("wasm64-wasi")) return Cmd("wasmtime");
    // The dash on each side is required, so a triple that ends in "-linux" falls through to Local.
    if (target.contains("-linux-")) {
        std::string arch = target.substr(0, target.find('-'));
        // QEMU calls its 32-bit x86 emulator qemu-i386, so i686-linux-gnu must not become
        // qemu-i686.
        if (arch == "i686") arch = "i386";
        // The program's name comes from the target, not from a command the user wrote.
        TestRunner runner = Cmd(ShellWord(std::format("qemu-{}", arch)));
        // Only the template gets the env prefix. The name and the probe still refer to qemu, so
        // the probe looks for the emulator and not for env.
        if (!configuration.sysroot.empty())
            runner.commandTemplate =
                std::format("env QEMU_LD_PREFIX={} {}", ShellWord(configuration.sysroot), runner.commandTemplate);
        return runner;
    }
    return Local();
}

std::optional<TestRunner> ParseRunnerSpec(std::string_view spec)
{
    if (spec.empty()) return std::nullopt;
    if (spec == "local") return TestRunner::Local();
    // A bare "cmd:" has size 4, fails this test and ends in the exception below.
    if (spec.starts_with("cmd:") && spec.size() > 4) return TestRunner::Cmd(std::string(spec.substr(4)));
    throw std::runtime_error(std::format(
        "TestRunner::FromSpec: unrecognized runner spec '{}' (expected 'local' or 'cmd:<binary>')", spec));
}

std::optional<TestRunner> TestRunner::FromSpec(std::string_view spec)
{
    return ParseRunnerSpec(spec);
}

TestRunner TestRunner::FromEnv(std::string_view target, TestRunner fallback)
{
    std::string variable = std::format("WENDREL_BUILD_RUNNER_{}", target);
    // Dashes and dots cannot be part of a shell variable name: x86_64-linux-gnu is looked up as
    // WENDREL_BUILD_RUNNER_x86_64_linux_gnu, with its case kept.
    std::ranges::replace(variable, '-', '_');
    std::ranges::replace(variable, '.', '_');
    const char* value = std::getenv(variable.c_str());
    // ParseRunnerSpec returns nullopt only for an empty spec, so ruling that out here is what
    // makes the dereference below valid. A malformed value throws instead of using the fallback.
    if (value == nullptr || *value == '\0') return fallback;
    return *ParseRunnerSpec(value);
}

std::optional<TestRunner> NodeWasiRunner()
{
    std::filesystem::path script;
    try {
        script = GetWendrelBuildHome() / "wasi-runtime" / "node-wasi-runner.mjs";
    } catch (const std::exception&) {
        // Without a build home there is no script to run, which counts as having no Node runner,
        // not as an error.
        return std::nullopt;
    }
    std::error_code error;
    if (!std::filesystem::is_regular_file(script, error)) return std::nullopt;
    return TestRunner{std::format("node {} {{bin}} {{args}}", ShellQuote(script.string())), "node-wasi", "command -v node"};
}

TestRunner WithInstalledWasmRuntime(TestRunner runner)
{
    // Only the bare command matches; "cmd:wasmtime" followed by options keeps the runner the user
    // chose.
    if (runner.name != "cmd:wasmtime") return runner;
    auto installed = [](std::string_view tool) {
        return RunCommandChecked(std::format("command -v {} > /dev/null 2>&1", tool)).exitCode == 0;
    };
    // The probes run once per process, at the first wasmtime runner that gets here, and node is
    // looked for only when wasmtime is absent.
    static const bool useNode = !installed("wasmtime") && installed("node");
    if (!useNode) return runner;
    return NodeWasiRunner().value_or(runner);
}

std::string ShellQuoteHost(std::string_view text)
{
    return ShellQuote(text);
}

std::string LaunchCommand(const TestRunner& runner, std::span<const std::string> args,
                          const std::filesystem::path& exe)
{
    std::string argsText;
    for (std::size_t i = 0; i < args.size(); ++i) {
        if (i > 0) argsText += ' ';
        argsText += ShellQuoteHost(args[i]);
    }
    const std::string bin = exe.string();
    if (runner.commandTemplate.empty()) return std::format("{} {}", ShellQuoteHost(bin), argsText);

    const std::string& text = runner.commandTemplate;
    std::string command;
    // The template is scanned once and inserted text is not scanned again, so a path that contains
    // "{args}" stays as it is.
    for (std::size_t at = 0; at < text.size();) {
        if (text[at] == '{') {
            std::size_t close = text.find('}', at);
            if (close != std::string::npos) {
                std::string_view placeholder(text.data() + at, close - at + 1);
                if (placeholder == "{bin}" || placeholder == "{args}") {
                    command += placeholder == "{bin}" ? ShellWord(bin) : argsText;
                    at = close + 1;
                    continue;
                }
            }
        }
        // A brace that opens no known placeholder is copied alone and the scan resumes just after
        // it: "{{bin}" gives "{" followed by the path.
        command += text[at++];
    }
    return command;
}

} // namespace Wendrel
