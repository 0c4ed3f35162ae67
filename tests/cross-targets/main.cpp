// Cross targets through the front end: a module project with `import std` built for
// aarch64-linux-gnu against the arm64 sysroot that scripts/setup.sh unpacks, its test run
// under qemu-aarch64 and the program run with -r; the generic processor a foreign target gets
// instead of "native"; what a missing C library says; and WebAssembly -r honouring the runner
// settings, with Node's WASI when no runtime is installed.
module;
#define DOCTEST_CONFIG_IMPLEMENT_WITH_MAIN
#include <doctest/doctest.h>
#include "../support/Subprocess.h"
// As an implementation unit of Wendrel.Build, the test sees the module's own declarations without
// importing it, exported or not. The textual includes stay above this line, in the global module
// fragment, so that what they declare is not attached to the module.
module Wendrel.Build;
import std;

using namespace TestSupport;
namespace fs = std::filesystem;

namespace {

// The name "cross" set here is what later checks look for: in the message about the missing C
// library and in the path of cross.wasm. The entries src/Arch and src/main are relative to
// app.path, the folder this text is written to.
const std::string kProject = R"cpp(import std;
import Wendrel.Build;

extern "C" Wendrel::Configuration WendrelBuildProject(std::span<const std::string_view> args)
{
    Wendrel::Configuration app;
    app.path = std::filesystem::path(__FILE__).parent_path();
    app.name = app.outputName = "cross";
    Wendrel::ApplyStandardArgs(app, args);
    std::vector<std::filesystem::path> interfaces = {"src/Arch"}, implementations = {"src/main"};
    app.GetInterfacesAndImplementations(interfaces, implementations);
    std::vector<std::filesystem::path> tested = {app.path / "src/Arch"};
    app.AddTest("arch", tested);
    return app;
}
)cpp";

fs::path Arm64Sysroot() { return RepoRoot() / "build" / "third-party" / "sysroot-aarch64-linux-gnu"; }

// The folder and its files are made at the first call and shared by the test cases, so what one
// front-end run leaves there is present for the next. If writing throws, `written` stays
// uninitialised and the next call writes again.
const ScratchDir& Project()
{
    static ScratchDir folder("cross");
    static bool written = [] {
        WriteText(folder / "project.cpp", kProject);
        // The branch is picked by macros the compiler predefines for its target, so the name
        // printed at run time tells what the module was really compiled for, whatever the command
        // line claimed.
        WriteText(folder / "src" / "Arch.cppm", "export module Arch;\nimport std;\nexport namespace Arch {\n"
                                               "std::string Name()\n{\n#if defined(__aarch64__)\n    return \"aarch64\";\n"
                                               "#elif defined(__wasm__)\n    return \"wasm\";\n#else\n    return \"other\";\n"
                                               "#endif\n}\n}\n");
        // Prints its first argument and returns its second as the exit status. With "hi 3" on
        // aarch64 it prints "aarch64 hi" and exits with 3, which shows that arguments go in and
        // the status comes out through the runner.
        WriteText(folder / "src" / "main.cpp", "import std;\nimport Arch;\nint main(int argc, char** argv)\n{\n"
                                               "    std::println(\"{} {}\", Arch::Name(), argc > 1 ? argv[1] : \"-\");\n"
                                               "    return argc > 2 ? std::atoi(argv[2]) : 0;\n}\n");
        // Both foreign targets exit with 0 and "other" with 1, so a test built for neither of them
        // is reported as failed.
        WriteText(folder / "tests" / "arch" / "main.cpp",
                  "import std;\nimport Arch;\nint main() { std::println(\"{}\", Arch::Name()); return Arch::Name() == "
                  "\"aarch64\" || Arch::Name() == \"wasm\" ? 0 : 1; }\n");
        return true;
    }();
    REQUIRE(written);
    return folder;
}

std::string CompileDatabase(const fs::path& folder) { return ReadText(folder / "compile_commands.json"); }

// The entries of a compile database, one text each.
std::vector<std::string> DatabaseEntries(const std::string& database)
{
    std::vector<std::string> entries;
    // An entry begins at a line holding two blanks and a brace, so the split depends on the
    // indentation of the database. Text without such a line gives an empty list.
    for (std::size_t at = database.find("\n  {"); at != std::string::npos;) {
        // Searching from at + 1 steps over the marker just found. After the last entry the result
        // is npos, which makes substr take the rest of the text and ends the loop.
        std::size_t next = database.find("\n  {", at + 1);
        entries.push_back(database.substr(at, next == std::string::npos ? std::string::npos : next - at));
        at = next;
    }
    return entries;
}

} // namespace

TEST_CASE("aarch64 Linux: built against the arm64 sysroot with import std, tested under qemu, run with -r")
{
    // The marker file is a precondition: without the sysroot the case stops here instead of
    // failing later with compiler errors.
    REQUIRE_MESSAGE(fs::exists(Arm64Sysroot() / ".unpacked"), "scripts/setup.sh unpacks the arm64 sysroot");
    const ScratchDir& folder = Project();
    std::vector<std::string> target = {"--target=aarch64-linux-gnu", "--sysroot=" + Arm64Sysroot().string()};

    std::vector<std::string> test = {"-q", "test"};
    test.insert(test.end(), target.begin(), target.end());
    Outcome tested = RunFrontEnd(folder.Path(), test);
    CHECK_MESSAGE(tested.status == 0, tested.out, tested.err);
    CHECK(tested.out.contains("arch (cmd:qemu-aarch64)"));
    CHECK(tested.out.ends_with("\n1 passed\n"));

    std::vector<std::string> run = {"-q", "-r"};
    run.insert(run.end(), target.begin(), target.end());
    // What follows "--" is for the program, so "hi" becomes its argv[1] and "3" its argv[2].
    run.insert(run.end(), {"--", "hi", "3"});
    Outcome ran = RunFrontEnd(folder.Path(), run);
    // 3 is the program's own status, passed on by the front end, and not an error of the build.
    CHECK(ran.status == 3);
    CHECK(ran.out == "aarch64 hi\n");
    CHECK(ran.err == "");
    // The output is an aarch64 program, and nothing was tuned for this machine's processor.
    // Only the project file, loaded on this machine, is compiled for it (with the std module
    // it imports); every entry for the project's own sources is for aarch64, untuned.
    std::string database = CompileDatabase(folder.Path());
    // The loop below skips host entries and would pass on a list made of them alone; this check
    // demands the foreign target at least once.
    CHECK(database.contains("--target=aarch64-linux-gnu"));
    for (const std::string& entry : DatabaseEntries(database)) {
        CAPTURE(entry);
        // The closing quote and comma match the end of a JSON string, so a path counts only where
        // it ends in that file name.
        bool loading = entry.contains("project.cpp\",") || entry.contains("/std.cppm\",") || entry.contains("/std.compat.cppm\",");
        // The std module is needed for both machines, so its file name does not tell which one an
        // entry is for. An entry that mentions aarch64 is checked like the project's own sources.
        bool host = loading && !entry.contains("aarch64");
        if (host) continue;
        CHECK(entry.contains("--target=aarch64-linux-gnu"));
        CHECK_FALSE(entry.contains("-march=native"));
    }
}

TEST_CASE("a foreign target without its C library says which packages provide it")
{
    const ScratchDir& folder = Project();
    // An existing but empty folder, so the sysroot path itself is valid and just the library is
    // absent.
    ScratchDir empty("empty-sysroot");
    Outcome missing = RunFrontEnd(folder.Path(), {"-q", "--target=aarch64-linux-gnu", "--sysroot=" + empty.Path().string()});
    CHECK(missing.status == 1);
    // starts_with demands that nothing is printed before this message. The text inside the
    // parentheses is left to the loop below, which looks for the names one by one.
    CHECK_MESSAGE(missing.err.starts_with(std::format("target 'aarch64-linux-gnu' of 'cross': the sysroot {} has no C library (",
                                                      empty.Path().string())),
                  missing.err);
    for (std::string_view package : {"libc6-dev-arm64-cross", "libc6-dev:arm64", "libc++-22-dev:arm64", "--sysroot="})
        CHECK_MESSAGE(missing.err.contains(package), package);
    CHECK(missing.out == "");
}

TEST_CASE("WebAssembly -r honours --runner= and WENDREL_BUILD_RUNNER_<target>, else finds Node's WASI")
{
    const ScratchDir& folder = Project();
    ScratchDir tools("runner-tools");
    fs::path log = tools / "runner.log";
    WriteScript(tools / "runner", std::format("echo \"runner $*\" > {}\n", Wendrel::ShellQuote(log.string())));
    std::string runner = "cmd:" + (tools / "runner").string();
    const std::vector<std::string> wasm = {"-q", "-r", "--target=wasm32-wasip1"};
    struct Case {
        std::vector<std::string> args;
        Environment environment;
    };
    Environment fromEnvironment = SuiteCache();
    // The dash of wasm32-wasip1 becomes an underscore, as a shell variable name cannot hold one.
    fromEnvironment["WENDREL_BUILD_RUNNER_wasm32_wasip1"] = runner;
    Environment overridden = fromEnvironment;
    // The command false exits with 1, so the case that sets both passes only if --runner= wins
    // over the environment.
    overridden["WENDREL_BUILD_RUNNER_wasm32_wasip1"] = "cmd:false";
    std::vector<std::string> withRunner = wasm;
    withRunner.push_back("--runner=" + runner);
    // The three cases are the option alone, the variable alone, and both with the variable naming
    // a failing command.
    for (const Case& c : {Case{withRunner, SuiteCache()}, Case{wasm, fromEnvironment}, Case{withRunner, overridden}}) {
        CAPTURE(c.args.size());
        // Without this, a run that never reached the runner could pass on the log of the case
        // before it. On the first round there is no file, which remove accepts.
        fs::remove(log);
        std::vector<std::string> args = c.args;
        args.insert(args.end(), {"--", "x"});
        Outcome ran = RunFrontEnd(folder.Path(), args, c.environment);
        CHECK_MESSAGE(ran.status == 0, ran.err);
        // regex_match has to cover the whole log: one line with an absolute path to cross.wasm,
        // then the argument x.
        CHECK(std::regex_match(ReadText(log), std::regex("runner /[^ ]*/cross\\.wasm x\n")));
    }

    // No wasmtime or wasmer on this machine: Node's WASI through the runner installed in the home.
    REQUIRE(Wendrel::RunCommandChecked("command -v node").exitCode == 0);
    REQUIRE_MESSAGE(Wendrel::RunCommandChecked("command -v wasmtime || command -v wasmer").exitCode != 0,
                    "this case needs a machine without wasmtime and wasmer, as Debian has none");
    std::vector<std::string> args = wasm;
    // Neither the option nor the variable is passed here, so the front end has to choose a runner
    // itself.
    args.insert(args.end(), {"--", "node", "4"});
    Outcome node = RunFrontEnd(folder.Path(), args);
    CHECK(node.status == 4);
    CHECK(node.out == "wasm node\n");
    Outcome tested = RunFrontEnd(folder.Path(), {"-q", "test", "--target=wasm32-wasip1"});
    CHECK_MESSAGE(tested.status == 0, tested.out);
    // The chosen runner is visible in this label; the run above shows just the program's output
    // and status.
    CHECK(tested.out.contains("arch (node-wasi)"));
}
