// Values that the system writes into command lines reach the program they are meant for
// as one word, byte for byte, and the shell never runs any of them: defines in a real
// clang build (C++ and C), the target and tuning in the compile commands, tool
// requirements, runner probes and the executable path of a runner template. Plain values
// keep their usual text.
module;
#define DOCTEST_CONFIG_IMPLEMENT_WITH_MAIN
#include <doctest/doctest.h>
#include "../support/BuildFixtures.h"
#include "../support/StdoutCapture.h"
// Sends strings full of shell syntax through the places that build command lines, and checks both
// that each arrives whole and that no part of it was run. Traps supplies the evidence for the
// second point, and HostileValues builds its strings around the paths of a Traps object, so that
// object has to exist first. One case builds and runs a real program that prints its defines;
// others only assemble a command and let Words have the shell split it, or run the launch command
// with printf as the runner. The process environment is set once, while g_realToolchain is
// initialised.
module Wendrel.Build;
import std;
import :Planning;
import :Toolchain;
import :Testing;

#include "../support/GreetProject.h"

using namespace Wendrel;
namespace fs = std::filesystem;

namespace {

// Real clang, with the std module kept in a cache between runs.
const bool g_realToolchain = [] {
    const char* repo = std::getenv("WENDREL_REPO");
    // The conditional makes a std::string of either branch, so a null pointer from getenv never
    // reaches the path constructor. Without WENDREL_REPO the current folder counts as the
    // repository.
    fs::path cache = fs::path(repo ? repo : fs::current_path().string()) / "out" / "test-cache";
    // An existing folder is no error, so later runs find the cache filled by earlier ones.
    fs::create_directories(cache);
    ::setenv("XDG_CACHE_HOME", cache.c_str(), 1);
    ::unsetenv("WENDREL_CXX");
    ::unsetenv("WENDREL_CC");
    ::unsetenv("LIBCXX_DIR");
    // The bool only gives the lambda something to initialise, so that the environment is in place
    // before the test cases run. Compiler overrides set by the caller are gone by then.
    return true;
}();

// A folder the shell would delete and a file it would create if it ran a value.
struct Traps {
    fs::path canary;
    fs::path touched;
    explicit Traps(const fs::path& root) : canary(root / "canary"), touched(root / "touched")
    {
        TestSupport::WriteText(canary / "alive", "still here\n");
    }
    // Both halves are needed: a value that runs rm shows only in the missing canary, and one that
    // runs touch only in the new file.
    bool Untouched() const { return fs::exists(canary / "alive") && !fs::exists(touched); }
};

// The values that must pass untouched: shell syntax of every kind.
std::vector<std::string> HostileValues(const Traps& traps)
{
    // Each value breaks a different kind of careless quoting. The first closes a surrounding
    // double quote and opens another after its command, the second works where there are no
    // quotes, and $(...) and backticks run even inside double quotes. A backslash at the end would
    // escape the closing quote, and the double blank would shrink to one if the shell split the
    // text.
    return {
        std::format("\"; rm -rf {};\"", traps.canary.string()),
        std::format("; rm -rf {}; true", traps.canary.string()),
        std::format("$(touch {})", traps.touched.string()),
        std::format("`touch {}`", traps.touched.string()),
        "back\\slash", "ends with \\", "it's", "'", "say \"hi\"", "\"",
        "two  blanks\tand a tab", "$HOME ${PATH} *", "a=b&c|d<e>f",
    };
}

// The value as the text of a C string literal.
std::string Literal(std::string_view value)
{
    std::string literal = "\"";
    for (char c : value) {
        // Only these two characters would end or change the literal: say "hi" becomes "say
        // \"hi\"". A line break is not handled, so values given to this function must not contain
        // one.
        if (c == '"' || c == '\\') literal += '\\';
        literal += c;
    }
    return literal + '"';
}

// The arguments a command line gives its program: the command with its first word
// replaced by printf, one argument per line.
std::vector<std::string> Words(std::string_view command, std::string_view program)
{
    // Cutting off the program name below is only right if the command really starts with it.
    REQUIRE(command.starts_with(program));
    // The shell itself splits the rest, just as it would for the compiler, and printf repeats its
    // format for every argument. A rest of -D "A=b c" gives the two lines -D and A=b c. Anything
    // left unquoted would really run here, which is why the caller looks at its traps afterwards.
    // An argument with a line break would come back as two words.
    CommandResult result = RunCommandChecked(std::format("printf '%s\\n'{}", command.substr(program.size())));
    REQUIRE(result.exitCode == 0);
    std::vector<std::string> words;
    std::istringstream lines(result.output);
    for (std::string line; std::getline(lines, line);) words.push_back(line);
    return words;
}

bool Has(const std::vector<std::string>& words, std::string_view word)
{
    // Compares whole words, so an option that was split at a blank or joined to its neighbour is
    // not found.
    return std::ranges::find(words, word) != words.end();
}

} // namespace

TEST_CASE("one shell word: plain text stays as it is, anything else is quoted")
{
    struct Case {
        std::string text;
        std::string word;
    };
    // Quoted words use double quotes, with a backslash before each $, backtick, double quote and
    // backslash inside. The empty text must become a pair of quotes, or the argument would
    // disappear from the command. A leading ~ and a * are quoted because the shell would expand
    // them.
    const Case cases[] = {
        {"native", "native"},
        {"x86_64-pc-linux-gnu", "x86_64-pc-linux-gnu"},
        {"/usr/lib/a_b.c,d+e@f%g^h=i:j", "/usr/lib/a_b.c,d+e@f%g^h=i:j"},
        {"", "\"\""},
        {"a b", "\"a b\""},
        {"$(id)", "\"\\$(id)\""},
        {"`id`", "\"\\`id\\`\""},
        {"a\"b\\c", "\"a\\\"b\\\\c\""},
        {"it's", "\"it's\""},
        {"~user", "\"~user\""},
        {"*", "\"*\""},
        {"a;b", "\"a;b\""},
    };
    for (const Case& c : cases) {
        CAPTURE(c.text);
        CHECK(ShellWord(c.text) == c.word);
        // The expected spelling alone does not prove that a shell reads it back, so the word also
        // makes the round trip. The brackets show a split: a b without quotes would print [a][b].
        CommandResult echoed = RunCommandChecked("printf '[%s]' " + ShellWord(c.text));
        CHECK(echoed.output == "[" + c.text + "]");
    }
}

TEST_CASE("defines reach a real compiled C++ and C program byte for byte")
{
    TestSupport::TempFolder scratch("command-quoting");
    Traps traps(scratch.path);
    std::vector<std::string> values = HostileValues(traps);
    // These are not wrapped as literals, so the macros expand to bare tokens. They must hold no
    // comma outside parentheses, because STR passes the expanded text on to STR2, where a comma
    // would start a second argument.
    std::vector<std::string> raw = {std::format("1; rm -rf {}; :", traps.canary.string()),
                                    std::format("$(touch {})", traps.touched.string()),
                                    std::format("`touch {}`", traps.touched.string())};

    // Each value arrives as a string literal V<i>; a few also as plain tokens R<i>, printed
    // through the preprocessor's stringification, which keeps their spelling.
    fs::path root = scratch.path / "project";
    std::string list;
    for (std::size_t i = 0; i < values.size(); ++i) list += std::format("V{}, ", i);
    for (std::size_t i = 0; i < raw.size(); ++i) list += std::format("STR(R{}), ", i);
    // The two macro levels are needed: STR expands R0 before STR2 turns it into a string, whereas
    // a direct #x would give the text "R0". In the format string doubled braces stand for single
    // ones, so a list of "V0, STR(R0), " becomes {V0, STR(R0), }, where the last comma is allowed.
    std::string table = std::format("#define STR2(x) #x\n#define STR(x) STR2(x)\nstatic const char* const values[] = {{{}}};\n", list);
    // The same table is compiled once as C and once as C++, so each value travels through both
    // compile commands. CValue hands the C copy to the C++ program by index.
    TestSupport::WriteText(root / "values.c", table + "const char* CValue(int i) { return values[i]; }\n");
    TestSupport::WriteText(root / "main.cpp", "import std;\n" + table +
                                                  "extern \"C\" const char* CValue(int i);\n"
                                                  "int main() {\n"
                                                  "    for (int i = 0; i < int(std::size(values)); ++i)\n"
                                                  "        std::print(\"c++ {}\\nc {}\\n\", values[i], CValue(i));\n"
                                                  "}\n");

    Configuration app;
    app.path = root;
    app.name = app.outputName = "defines";
    std::vector<fs::path> none;
    std::vector<fs::path> main = {"main"};
    app.GetInterfacesAndImplementations(none, main);
    app.cFiles = {root / "values"};
    // Literal adds the quotes and escapes that belong to the C source; quoting for the shell on
    // top of that is left to the build being tested.
    for (std::size_t i = 0; i < values.size(); ++i) app.defines.push_back({std::format("V{}", i), Literal(values[i])});
    for (std::size_t i = 0; i < raw.size(); ++i) app.defines.push_back({std::format("R{}", i), raw[i]});
    app.defines.push_back({"EMPTY", ""});

    BuildResult built = TestSupport::BuildRun(app);
    REQUIRE_MESSAGE(built.error == "", built.error);
    // Looked at once after the build, whose commands carry the values, and again after the program
    // has run.
    CHECK(traps.Untouched());

    CommandResult run = RunCommandChecked(ShellQuote(OutputPath(app).string()));
    CHECK(run.exitCode == 0);
    std::string expected;
    // Follows the order of the table, first the V values and then the R values, with the C++ line
    // before the C line for each.
    for (const std::string& value : values) expected += std::format("c++ {}\nc {}\n", value, value);
    for (const std::string& value : raw) expected += std::format("c++ {}\nc {}\n", value, value);
    CHECK(run.output == expected);
    CHECK(traps.Untouched());
}

TEST_CASE("a define that a -D option cannot carry is a build error naming it")
{
    TestSupport::TempFolder scratch("command-quoting-break");
    struct Case {
        Define define;
        std::string message;
    };
    // The NUL row gives the length explicitly, as a string made from the bare literal would stop
    // after "a". A carriage return counts as a line break too. Where the name itself holds the
    // break, the message shows it quoted and escaped and so stays on one line.
    const Case cases[] = {
        {{"GREETING", "\"hello\nworld\""},
         "define GREETING cannot be passed to the compiler: its value contains a line break, which a -D option cannot carry"},
        {{"GREETING", "a\rb"},
         "define GREETING cannot be passed to the compiler: its value contains a line break, which a -D option cannot carry"},
        {{"GREETING", std::string("a\0b", 3)},
         "define GREETING cannot be passed to the compiler: its value contains a NUL byte, which a -D option cannot carry"},
        {{"TWO\nLINES", "1"},
         "define \"TWO\\nLINES\" cannot be passed to the compiler: its name contains a line break, which a -D option cannot carry"},
    };
    for (const Case& c : cases) {
        CAPTURE(c.message);
        Configuration app;
        app.path = scratch.path;
        app.name = app.outputName = "broken";
        // The harmless define comes first, so a check of only the first entry would miss the bad
        // one.
        app.defines = {{"FINE", "1"}, c.define};
        CHECK_THROWS_WITH_AS(AssembleCompileCommand(app, StdPcmDir(app)), c.message.c_str(), std::runtime_error);
        // Here the error leaves the build as an exception, unlike a result whose error text is
        // filled in, and with the same message as from assembling the command.
        CHECK_THROWS_WITH_AS(TestSupport::BuildRun(app), c.message.c_str(), std::runtime_error);
    }
}

TEST_CASE("the target, the tuning and the sysroot are one word each in the compile commands")
{
    TestSupport::TempFolder scratch("command-quoting-words");
    Traps traps(scratch.path);
    Configuration app;
    app.path = scratch.path / "app dir";
    app.name = app.outputName = "app";
    app.target = std::format("x86_64-linux-gnu;touch {}", traps.touched.string());
    app.march = std::format("$(touch {})", traps.touched.string());
    app.mtune = "generic tune";
    app.sysroot = "/sys root";
    app.defines = {{"NAME", "two words"}, {"FLAG", ""}};
    // The commands are only assembled and split, never given to a compiler, so a target that does
    // not exist does no harm.
    CompileCommandParts parts = AssembleCompileCommand(app, StdPcmDir(app));
    std::string base = GetBaseCommand(app);
    // Only hyphens change, also those inside the path: x86_64-linux-gnu;touch becomes
    // x86_64_linux_gnu;touch. The semicolon and the blank stay and have to survive in the define's
    // value and name.
    std::string identifier = app.target;
    std::ranges::replace(identifier, '-', '_');

    std::vector<std::string> unit = Words(parts.command, CompilerCommand());
    std::vector<std::string> c = Words(CSourceCommand(app, parts, app.path / "util"), CCompilerCommand());
    // Pointers let one loop check the C++ and the C command without copying the lists.
    for (const auto* words : {&unit, &c}) {
        CHECK(Has(*words, "--target=" + app.target));
        CHECK(Has(*words, "-march=" + app.march));
        CHECK(Has(*words, "-mtune=generic tune"));
        CHECK(Has(*words, "--sysroot=/sys root"));
        CHECK(Has(*words, "NAME=two words"));
        CHECK(Has(*words, "FLAG"));
    }
    // The quotes are part of the expected word, since this define expands to a string literal; the
    // next check wants the same identifier as part of a macro name.
    CHECK(Has(unit, std::format("WENDREL_BUILD_CONFIGURATION_TARGET=\"{}\"", identifier)));
    CHECK(Has(unit, "WENDREL_BUILD_CONFIGURATION_TARGET_" + identifier));
    CHECK(traps.Untouched());

    // Plain values give the usual text.
    Configuration plain;
    plain.path = scratch.path;
    plain.name = plain.outputName = "plain";
    plain.defines = {{"FOO", ""}, {"BAR", "1"}};
    CompileCommandParts plainParts = AssembleCompileCommand(plain, StdPcmDir(plain));
    CHECK(plainParts.command.contains(std::format(" --target={} -march=native -mtune=native -std=c++26", plain.target)));
    // Every flag brings its own leading blank, so the text can be appended to a command directly.
    // An empty value leaves out the equals sign.
    CHECK(plainParts.defineFlags == " -D FOO -D BAR=1");
}

TEST_CASE("tool requirements and runner probes look a name up as one word and run nothing")
{
    TestSupport::TempFolder scratch("command-quoting-tools");
    Traps traps(scratch.path);
    Progress::SetVerbosity(Progress::Verbosity::Quiet);
    std::vector<std::string> names = HostileValues(traps);
    // A line break is allowed here, though not in a define, and must neither split the lookup nor
    // start a second command.
    names.push_back("line\nbreak");

    Configuration configuration;
    configuration.path = scratch.path;
    // One test for each name, numbered so that the names differ. No sources are set, because a
    // requirement that is not met skips the test.
    for (std::size_t i = 0; i < names.size(); ++i) {
        Test test;
        test.config.name = test.config.outputName = std::format("needs{}", i);
        test.requirements = {"tool:" + names[i]};
        configuration.tests.push_back(std::move(test));
    }
    RunTestsOptions options;
    options.target = HostTarget();
    options.jobs = 1;
    TestSummary summary;
    {
        // The braces end this object's life before the checks below, so their reports are not
        // written while it is active.
        StdoutCapture quiet;
        summary = RunTests(configuration, options, {});
    }
    // The loop pairs results and names by index, so it needs one result for each name, in the
    // order the tests were added.
    REQUIRE(summary.results.size() == names.size());
    for (std::size_t i = 0; i < names.size(); ++i) {
        CAPTURE(names[i]);
        CHECK(summary.results[i].status == TestStatus::Skipped);
        CHECK(summary.results[i].output == std::format("tool '{}' not on PATH", names[i]));
    }
    CHECK(traps.Untouched());

    // A runner named by a hostile command is probed by its first word, which is not found,
    // so the command never runs.
    for (const std::string& name : names) {
        CAPTURE(name);
        TestRunner runner = TestRunner::Cmd(name);
        std::string_view text = name;
        // For a text of blanks only, find_first_not_of gives npos, and min turns that into the
        // length, since removing more than the view holds would be undefined.
        text.remove_prefix(std::min(text.find_first_not_of(" \t"), text.size()));
        // Cuts at the first blank or tab, or takes the whole text if there is none. "; rm -rf x;
        // true" is probed as ";" in quotes, and "line\nbreak" stays whole because a line break is
        // not a separator here.
        CHECK(runner.probe == "command -v " + ShellWord(text.substr(0, text.find_first_of(" \t"))));
        CHECK(RunCommandChecked(runner.probe).exitCode != 0);
    }
    CHECK(TestRunner::Cmd("wine").probe == "command -v wine");
    CHECK(TestRunner::Cmd(" env A=1 qemu").probe == "command -v env");
    CHECK(traps.Untouched());

    // A tool whose name has a blank is found when it is there.
    fs::path tools = scratch.path / "tools";
    TestSupport::WriteText(tools / "my tool", "#!/bin/sh\n");
    // The lookup finds only files that may be executed, and a freshly written one need not be.
    fs::permissions(tools / "my tool", fs::perms::owner_all);
    // Kept so that the old value can be put back after the run, as the environment belongs to the
    // whole process. The new folder goes in front of the old list, which leaves the usual tools
    // reachable.
    std::string path = std::getenv("PATH");
    ::setenv("PATH", (tools.string() + ":" + path).c_str(), 1);
    Configuration withTool;
    withTool.path = scratch.path;
    Test lookup;
    lookup.config.name = lookup.config.outputName = "lookup";
    lookup.requirements = {"tool:my tool", "gpu:none"}; // the second one stops it before a build
    withTool.tests.push_back(std::move(lookup));
    {
        StdoutCapture quiet;
        summary = RunTests(withTool, options, {});
    }
    ::setenv("PATH", path.c_str(), 1);
    REQUIRE(summary.results.size() == 1);
    // The complaint about gpu shows that my tool was found: the requirements are taken in order,
    // and a failed lookup would have given the message that the tool is not on PATH.
    CHECK(summary.results[0].output == "unknown require kind 'gpu' (expected tool/file/env)");
}

TEST_CASE("a runner template receives the executable path as one word")
{
    TestSupport::TempFolder scratch("command-quoting-bin");
    Traps traps(scratch.path);
    // No such file is created. The path is only printed, so it can carry a blank and a command at
    // once.
    fs::path exe = scratch.path / "a b" / std::format("$(touch {})", traps.touched.string()) / "t";
    // With printf as the runner, its format is applied to each argument in turn, so the path and
    // "x y" come out as two bracketed parts. A path split at its blank would give more.
    TestRunner printer{"printf [%s] {bin} {args}", "printer", ""};
    std::vector<std::string> args = {"x y"};
    CommandResult result = RunCommandChecked(LaunchCommand(printer, args, exe));
    CHECK(result.output == std::format("[{}][x y]", exe.string()));
    CHECK(traps.Untouched());
    // The template keeps its blank before {args}, so an empty argument list leaves one at the end.
    CHECK(LaunchCommand(TestRunner::Wine(), {}, "bin/t.exe") == "wine bin/t.exe ");

    Configuration cross;
    cross.target = "aarch64-linux-gnu";
    cross.sysroot = "/sys roots/$(touch x)";
    // The sysroot is quoted when the template is made, with a backslash before the $, while {bin}
    // and {args} stay as placeholders until LaunchCommand fills them. The plain path below gets no
    // quotes.
    CHECK(TestRunner::ForTarget(cross).commandTemplate == "env QEMU_LD_PREFIX=\"/sys roots/\\$(touch x)\" qemu-aarch64 {bin} {args}");
    cross.sysroot = "/sysroots/aarch64";
    CHECK(TestRunner::ForTarget(cross).commandTemplate == "env QEMU_LD_PREFIX=/sysroots/aarch64 qemu-aarch64 {bin} {args}");
}
