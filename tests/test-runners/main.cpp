// Runner choice by target, runner specs from the command line and the environment, and
// the launch command a runner builds.
module;
#define DOCTEST_CONFIG_IMPLEMENT_WITH_MAIN
#include <doctest/doctest.h>
#include <cstdlib>
// Checks the text rules behind running a test program: how a target triple maps to a launch
// template, how a spec string or an environment variable replaces that choice, how the template
// becomes a shell command, and how name globs match. The cases are mainly tables of input and
// expected output, and the runners they name are not started. One case does hand a built command
// to the shell, to show that the quoting survives there. The environment case changes variables of
// its own process, so its steps depend on their order.
module Wendrel.Build;
import std;
import :Testing;

using namespace Wendrel;

namespace {

TestRunner RunnerFor(std::string target, std::string sysroot = "")
{
    Configuration configuration;
    configuration.target = std::move(target);
    configuration.sysroot = std::move(sysroot);
    return TestRunner::ForTarget(configuration);
}

// Rebuilds the full exception text around the spec exactly as given, so a check also notices a
// spec that was trimmed or altered before being reported.
std::string SpecError(std::string_view spec)
{
    return std::format("TestRunner::FromSpec: unrecognized runner spec '{}' (expected 'local' or 'cmd:<binary>')", spec);
}

} // namespace

TEST_CASE("the default runner follows the target triple")
{
    // The table holds only on this host: the row equal to it expects the local runner, while
    // x86_64-unknown-linux-gnu, which differs just in the vendor, expects qemu-x86_64. On another
    // host the case ends here instead of reporting misleading rows.
    REQUIRE(HostTarget() == "x86_64-pc-linux-gnu");
    struct Case {
        std::string target;
        std::string sysroot;
        std::string commandTemplate;
        std::string name;
        std::string probe;
    };
    // For the Linux rows, the text before the first dash picks the emulator: aarch64-linux-gnu
    // gives qemu-aarch64, i686 turns into i386, and "-linux-" has nothing there and leaves a bare
    // "qemu-". WebAssembly needs a wasi part, so plain wasm32 and the emscripten triple stay
    // local. A sysroot changes the template alone; the probe still asks for qemu-i386, not for
    // env.
    const Case cases[] = {
        {"x86_64-pc-linux-gnu", "", "", "local", ""},
        {"x86_64-w64-mingw32", "", "wine {bin} {args}", "wine", "command -v wine"},
        {"x86_64-pc-windows-msvc", "", "wine {bin} {args}", "wine", "command -v wine"},
        {"i686-w64-mingw32", "", "wine {bin} {args}", "wine", "command -v wine"},
        {"wasm32-wasi", "", "wasmtime {bin} {args}", "cmd:wasmtime", "command -v wasmtime"},
        {"wasm32-wasip1", "", "wasmtime {bin} {args}", "cmd:wasmtime", "command -v wasmtime"},
        {"wasm64-wasi", "", "wasmtime {bin} {args}", "cmd:wasmtime", "command -v wasmtime"},
        {"wasm32", "", "", "local", ""},
        {"wasm32-unknown-emscripten", "", "", "local", ""},
        {"aarch64-linux-gnu", "", "qemu-aarch64 {bin} {args}", "cmd:qemu-aarch64", "command -v qemu-aarch64"},
        {"x86_64-unknown-linux-gnu", "", "qemu-x86_64 {bin} {args}", "cmd:qemu-x86_64", "command -v qemu-x86_64"},
        {"i686-pc-linux-gnu", "", "qemu-i386 {bin} {args}", "cmd:qemu-i386", "command -v qemu-i386"},
        {"armv7-linux-gnueabihf", "", "qemu-armv7 {bin} {args}", "cmd:qemu-armv7", "command -v qemu-armv7"},
        {"i686-linux-gnu", "/sysroots/i686", "env QEMU_LD_PREFIX=/sysroots/i686 qemu-i386 {bin} {args}",
         "cmd:qemu-i386", "command -v qemu-i386"},
        {"aarch64-apple-darwin", "", "", "local", ""},
        {"-linux-", "", "qemu- {bin} {args}", "cmd:qemu-", "command -v qemu-"},
    };
    for (const Case& c : cases) {
        CAPTURE(c.target);
        TestRunner runner = RunnerFor(c.target, c.sysroot);
        CHECK(runner.commandTemplate == c.commandTemplate);
        CHECK(runner.name == c.name);
        CHECK(runner.probe == c.probe);
        // A runner is local exactly when its template is empty, so the two must not drift apart
        // for any row.
        CHECK(runner.IsLocal() == c.commandTemplate.empty());
    }
}

TEST_CASE("Windows triples are recognised by their vendor or environment")
{
    CHECK(TargetIsWindows("x86_64-w64-mingw32"));
    CHECK(TargetIsWindows("x86_64-pc-windows-msvc"));
    CHECK(TargetIsWindows("aarch64-windows"));
    CHECK_FALSE(TargetIsWindows("x86_64-pc-linux-gnu"));
    CHECK_FALSE(TargetIsWindows("wasm32-wasi"));
}

TEST_CASE("runner specs")
{
    // An empty spec is no error but yields no runner, which leaves the choice to the caller;
    // "cmd:" with nothing after it throws, as checked below.
    CHECK_FALSE(TestRunner::FromSpec("").has_value());

    std::optional<TestRunner> local = TestRunner::FromSpec("local");
    REQUIRE(local.has_value());
    CHECK(local->name == "local");
    CHECK(local->IsLocal());
    CHECK(local->probe.empty());

    std::optional<TestRunner> wine = TestRunner::FromSpec("cmd:wine");
    REQUIRE(wine.has_value());
    CHECK(wine->name == "cmd:wine");
    CHECK(wine->commandTemplate == "wine {bin} {args}");
    CHECK(wine->probe == "command -v wine");

    // Everything after "cmd:" is taken untrimmed and may hold several words, so the leading blank
    // shows up in both the name and the template.
    std::optional<TestRunner> spaced = TestRunner::FromSpec("cmd: env A=1 qemu");
    REQUIRE(spaced.has_value());
    CHECK(spaced->name == "cmd: env A=1 qemu");
    CHECK(spaced->commandTemplate == " env A=1 qemu {bin} {args}");

    // Matching is exact: case counts, blanks are not trimmed, and "wine" is refused even though a
    // built-in runner has that name.
    for (std::string_view bad : {"cmd:", "Local", "wine", " local", "cmd"}) {
        CAPTURE(bad);
        CHECK_THROWS_WITH_AS(TestRunner::FromSpec(bad), SpecError(bad).c_str(), std::runtime_error);
    }
}

TEST_CASE("the environment names a runner per target")
{
    // The variable's name is a fixed prefix plus the target with dashes and dots turned into
    // underscores, so wasm32-wasi.preview1 ends in wasm32_wasi_preview1.
    const char* variable = "WENDREL_BUILD_RUNNER_wasm32_wasi_preview1";
    ::unsetenv(variable);
    CHECK(TestRunner::FromEnv("wasm32-wasi.preview1", TestRunner::Wine()).name == "wine");

    ::setenv(variable, "", 1);
    // A variable that is set but empty counts as unset, so the fallback in the second argument
    // comes back.
    CHECK(TestRunner::FromEnv("wasm32-wasi.preview1", TestRunner::Wine()).name == "wine");

    ::setenv(variable, "cmd:my-wasm-runner", 1);
    TestRunner runner = TestRunner::FromEnv("wasm32-wasi.preview1", TestRunner::Wine());
    CHECK(runner.name == "cmd:my-wasm-runner");
    CHECK(runner.commandTemplate == "my-wasm-runner {bin} {args}");

    ::setenv(variable, "local", 1);
    CHECK(TestRunner::FromEnv("wasm32-wasi.preview1", TestRunner::Wine()).IsLocal());

    ::setenv(variable, "wasmtime", 1);
    // A bad value throws the same message as a bad spec instead of quietly using the fallback.
    CHECK_THROWS_WITH_AS(TestRunner::FromEnv("wasm32-wasi.preview1", TestRunner::Local()),
                         SpecError("wasmtime").c_str(), std::runtime_error);
    ::unsetenv(variable);

    // Letters keep their case in the variable's name.
    ::setenv("WENDREL_BUILD_RUNNER_x86_64_w64_mingw32", "cmd:wine64", 1);
    CHECK(TestRunner::FromEnv("x86_64-w64-mingw32", TestRunner::Local()).name == "cmd:wine64");
    ::unsetenv("WENDREL_BUILD_RUNNER_x86_64_w64_mingw32");
}

TEST_CASE("launch commands")
{
    const std::vector<std::string> args = {"--fast", "a b"};
    const std::vector<std::string> none;
    const std::vector<std::string> quoted = {"a\"b"};
    struct Case {
        TestRunner runner;
        const std::vector<std::string>* args;
        std::string expected;
    };
    // An empty template puts the program path in quotes, while {bin} in a template is replaced by
    // the bare path. {args} becomes the quoted arguments joined by blanks, or nothing, which
    // leaves the blank before it: "wine bin/t.exe ". Unknown or unclosed placeholders are copied
    // as they stand, a repeated {args} is filled each time, and a template without it drops the
    // arguments.
    const Case cases[] = {
        {TestRunner::Wine(), &args, R"(wine bin/t.exe "--fast" "a b")"},
        {TestRunner::Local(), &args, R"("bin/t.exe" "--fast" "a b")"},
        {TestRunner::Local(), &none, R"("bin/t.exe" )"},
        {TestRunner{}, &none, R"("bin/t.exe" )"},
        {TestRunner::Wine(), &none, "wine bin/t.exe "},
        {TestRunner::Local(), &quoted, R"("bin/t.exe" "a\"b")"},
        {TestRunner{"run {bin} {other} {args}", "x", ""}, &args, R"(run bin/t.exe {other} "--fast" "a b")"},
        {TestRunner{"run {bin}", "x", ""}, &args, "run bin/t.exe"},
        {TestRunner{"echo {args}", "x", ""}, &args, R"(echo "--fast" "a b")"},
        {TestRunner{"x { {bin} {bin", "x", ""}, &none, "x { bin/t.exe {bin"},
        {TestRunner{"{args}{bin}{args}", "x", ""}, &quoted, R"("a\"b"bin/t.exe"a\"b")"},
    };
    for (const Case& c : cases) {
        CAPTURE(c.runner.commandTemplate);
        CHECK(LaunchCommand(c.runner, *c.args, "bin/t.exe") == c.expected);
    }
}

TEST_CASE("quoted arguments reach the program as one word each, unexpanded")
{
    // The first argument is printf's format, which printf repeats for the six that follow. A split
    // word would add a bracket pair, an expansion would change the text, and the empty argument
    // must still give "[]".
    const std::vector<std::string> args = {"[%s]", "a b", "$HOME", "x\"y", "`id`", "back\\slash", ""};
    std::string command = LaunchCommand(TestRunner::Local(), args, "/usr/bin/printf");
    CommandResult result = RunCommandChecked(command);
    CHECK(result.exitCode == 0);
    CHECK(result.output == "[a b][$HOME][x\"y][`id`][back\\slash][]");
    CHECK(ShellQuoteHost("main") == "\"main\"");
    CHECK(ShellQuoteHost("") == "\"\"");
}

TEST_CASE("name globs")
{
    struct Case {
        std::string_view name;
        std::string_view filter;
        bool matches;
    };
    // A star takes any run of characters, even none, a question mark takes exactly one, and the
    // whole name must be used up. Some rows need a star to try again further on: for "m*ss*pi" the
    // first p of "mississippi" is followed by another p, so the second star has to grow until the
    // final "pi".
    const Case cases[] = {
        {"UnitMath", "Unit*", true},  {"Unit", "Unit*", true},      {"MyUnit", "Unit*", false},
        {"radio1", "*io?", true},     {"radio", "*io?", false},     {"unitmath", "Unit*", false},
        {"", "", true},               {"", "*", true},              {"", "**", true},
        {"", "?", false},             {"a", "", false},             {"abc", "a?c", true},
        {"abc", "a*c", true},         {"abc", "*b*", true},         {"abcd", "a*c", false},
        {"mississippi", "m*ss*pi", true}, {"mississippi", "m*ss*ps", false},
        {"xaxb", "*a*b", true},       {"ab", "*a", false},          {"aXbXc", "a*b*c", true},
        {"a*", "a*", true},           {"math", "math", true},       {"math", "mat", false},
    };
    for (const Case& c : cases) {
        CAPTURE(c.name);
        CAPTURE(c.filter);
        CHECK(GlobMatch(c.name, c.filter) == c.matches);
    }
}
