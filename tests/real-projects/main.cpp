// Projects in the shape of real module projects, built and tested through the front end with
// real clang as their users build them: tests that see the code they test and its settings,
// one run for the program and its tests, command tests over the program, several executables,
// files a command makes, warnings fatal only in the project's own code, a dependency's include
// folders as it declares them, and a CMake library found where its build put it.
module;
#define DOCTEST_CONFIG_IMPLEMENT_WITH_MAIN
#include <doctest/doctest.h>
#include "../support/Subprocess.h"
// This is an implementation unit of the module under test, so the module's own declarations are
// visible without an import. The doctest header stays in the global module fragment above because
// its macros cannot come through an import. The macro defined there also generates main, so no
// other source linked into this program may define it again.
module Wendrel.Build;
import std;

using namespace TestSupport;
namespace fs = std::filesystem;

namespace {

// Runs the front end in the given folder and returns its exit status, standard output and standard
// error unchecked, so each caller decides what counts as success. Pass an environment only when
// the suite's cache must not be used, as the CMake test does.
Outcome Build(const fs::path& folder, std::vector<std::string> args = {}, const Environment& environment = SuiteCache())
{
    return RunFrontEnd(folder, std::move(args), environment);
}

// Source text with "@module" for the keyword, so that this file's own scan sees no module
// declaration in it.
std::string Source(std::string text)
{
    // The replacement starts without '@', so searching again from the same position cannot match
    // it and the loop ends. For example, in "export @module Lib;" the match at 7 gives "export
    // module Lib;", and the next search finds nothing.
    for (std::size_t at = text.find("@module"); at != std::string::npos; at = text.find("@module", at))
        text.replace(at, 7, "module");
    return text;
}

// Text without "@module" passes through unchanged, so this also serves for ordinary sources. Any
// module declaration written from this file has to go through here, since "@module" is not C++.
void Write(const fs::path& file, const std::string& text) { WriteText(file, Source(text)); }

// A project file whose function body is body; `here` is the project's folder and `app` the
// configuration it returns (an executable named app).
void WriteProject(const fs::path& root, const std::string& globals, const std::string& body)
{
    // The template is a std::format string, so its own braces are doubled. The globals and the
    // body are arguments, which format copies as they are, so callers write single braces in them.
    // The body is placed after the standard arguments are applied and just before the return, so
    // it can read `query`, and what it sets on `app` comes last.
    WriteText(root / "project.cpp", std::format(R"cpp(import std;
import Wendrel.Build;
namespace fs = std::filesystem;
{}
extern "C" Wendrel::Configuration WendrelBuildProject(std::span<const std::string_view> args)
{{
    fs::path here = fs::path(__FILE__).parent_path();
    Wendrel::Configuration app;
    app.path = here;
    app.name = app.outputName = "app";
    Wendrel::ArgQuery query = Wendrel::ApplyStandardArgs(app, args);
    for (std::string_view arg : args) Wendrel::UseArgument(arg);
{}
    return app;
}}
)cpp", globals, body));
}

// A module Mistakes of an interface, a partition :Words and two implementation units, and a
// main that prints its words: the shape of a program whose tests call into its modules.
void WriteMistakes(const fs::path& root)
{
    // The interface re-exports :Words, so a file that imports only Mistakes can call both Count
    // and Word. Neither function has a body in an interface: a program that uses them links only
    // if words.cpp and count.cpp are linked in too, which is what the tests below depend on.
    Write(root / "src" / "Mistakes.cppm", "export @module Mistakes;\nexport import :Words;\n"
                                          "export namespace Mistakes { int Count(); }\n");
    Write(root / "src" / "Mistakes-Words.cppm", "export @module Mistakes:Words;\n"
                                                "export namespace Mistakes { const char* Word(int at); }\n");
    // The misspelt words are the data that tests compare with, so they must stay as they are:
    // Word(0) is "teh" and any other index gives "recieve".
    Write(root / "src" / "words.cpp", "@module Mistakes;\nnamespace Mistakes {\n"
                                      "const char* Word(int at) { return at == 0 ? \"teh\" : \"recieve\"; }\n}\n");
    Write(root / "src" / "count.cpp", "@module Mistakes;\nnamespace Mistakes { int Count() { return 2; } }\n");
    // With Count() at 2 this prints "teh" and "recieve" on separate lines, the exact output that
    // the test of several executables expects from app.
    Write(root / "src" / "main.cpp", "import std;\nimport Mistakes;\n"
                                     "int main() { for (int i = 0; i < Mistakes::Count(); ++i) std::println(\"{}\", Mistakes::Word(i)); }\n");
}

// Paths are relative to the project's folder and have no extension. The list includes src/main, so
// this text suits an executable; the library case spells out its own lists without it.
const std::string kMistakesSources = R"cpp(    std::vector<fs::path> interfaces = {"src/Mistakes", "src/Mistakes-Words"};
    std::vector<fs::path> implementations = {"src/main", "src/words", "src/count"};
    app.GetInterfacesAndImplementations(interfaces, implementations);
)cpp";

// The exit status is 0 only if both calls give the right answer. Calling one function from each
// implementation unit makes the link fail if either unit is left out.
const std::string kWordsTest = "import std;\nimport Mistakes;\n"
                               "int main() { return Mistakes::Count() == 2 && std::string_view(Mistakes::Word(1)) == \"recieve\" ? 0 : 1; }\n";

} // namespace

// The test program has a main of its own, as has the executable it tests. Two definitions of main
// cannot be linked together, so the executable case also shows that the program's main stays out
// of the test while its other units go in.
TEST_CASE("a test declared on an executable or a library gets its code, partitions and implementation units too")
{
    struct Case {
        const char* name;
        const char* type;
    };
    for (Case c : {Case{"executable", "Executable"}, Case{"library", "Library"}}) {
        CAPTURE(c.name);
        // The folder is created inside the loop, so the library case starts from nothing and
        // cannot pass on what the executable case built.
        ScratchDir scratch("real-tested-code");
        fs::path root = scratch.Path();
        WriteMistakes(root);
        // The project file declares the test by name alone; its source is found at
        // tests/<name>/main.cpp.
        Write(root / "tests" / "words" / "main.cpp", kWordsTest);
        std::string body = kMistakesSources + "    app.AddTest(\"words\");\n";
        // The library lists no src/main. That file is still on disk from WriteMistakes but takes
        // no part in the build.
        if (std::string_view(c.type) == "Library")
            body = "    app.type = Wendrel::ConfigurationType::Library;\n" +
                   std::string("    std::vector<fs::path> interfaces = {\"src/Mistakes\", \"src/Mistakes-Words\"};\n"
                               "    std::vector<fs::path> implementations = {\"src/words\", \"src/count\"};\n"
                               "    app.GetInterfacesAndImplementations(interfaces, implementations);\n"
                               "    app.AddTest(\"words\");\n");
        WriteProject(root, "", body);
        Outcome tested = Build(root, {"test"});
        CHECK_MESSAGE(tested.status == 0, tested.out, tested.err);
        // The leading newline pins the whole summary line, so a count such as "11 passed" would
        // not match.
        CHECK(tested.out.ends_with("\n1 passed\n"));
    }
}

TEST_CASE("the project that new makes keeps its test working when partitions and implementation units are added")
{
    ScratchDir scratch("real-new");
    // Everything after this edits files that the command creates, so the case stops here if it
    // fails.
    REQUIRE(Build(scratch.Path(), {"new", "typo-finder"}).status == 0);
    fs::path root = scratch / "typo-finder";
    // What a user does next: a partition of the module, an implementation unit, both listed.
    Write(root / "src" / "TypoFinder-Words.cppm", "export @module TypoFinder:Words;\n"
                                                  "export namespace TypoFinder { int WordCount(); }\n");
    Write(root / "src" / "words.cpp", "@module TypoFinder;\nnamespace TypoFinder { int WordCount() { return 7; } }\n");
    std::string project = ReadText(root / "project.cpp");
    // Replaces the first occurrence in the project text held in memory. The REQUIRE stops the case
    // when the generated file no longer contains the expected text; without it, npos would reach
    // std::string::replace, which throws.
    auto replace = [&](std::string_view from, std::string_view to) {
        std::size_t at = project.find(from);
        REQUIRE(at != std::string::npos);
        project.replace(at, from.size(), to);
    };
    // The braces are part of the pattern, so it matches only a list with this single entry. If the
    // generated project file comes to list its sources differently, these two patterns must change
    // with it.
    replace("{\"src/TypoFinder\"}", "{\"src/TypoFinder\", \"src/TypoFinder-Words\"}");
    replace("{\"src/main\"}", "{\"src/main\", \"src/words\"}");
    WriteText(root / "project.cpp", project);
    std::string module = ReadText(root / "src" / "TypoFinder.cppm");
    // In a module unit the imports come before other declarations, so the new import goes directly
    // in front of an existing one. Since it is an export import, the test sees WordCount by
    // importing TypoFinder alone.
    std::size_t at = module.find("import std;\n");
    REQUIRE(at != std::string::npos);
    module.insert(at, "export import :Words;\n");
    WriteText(root / "src" / "TypoFinder.cppm", module);
    std::string test = ReadText(root / "tests" / "unit" / "main.cpp");
    // The generated test is kept and only added to. The initialiser calls WordCount, whose body is
    // in words.cpp, so the test program cannot link unless the new implementation unit reaches it.
    WriteText(root / "tests" / "unit" / "main.cpp", test + "\nstatic int g_words = TypoFinder::WordCount();\n");

    Outcome built = Build(root, {"-q"});
    CHECK_MESSAGE(built.status == 0, built.err);
    Outcome tested = Build(root, {"test"});
    CHECK_MESSAGE(tested.status == 0, tested.out, tested.err);
    CHECK(tested.out.ends_with("\n1 passed\n"));
}

TEST_CASE("a test takes the defines and compile flags of the configuration it tests, and can add its own")
{
    ScratchDir scratch("real-flags");
    fs::path root = scratch.Path();
    WriteMistakes(root);
    // Each macro arrives by a different route: FLAVOUR from the configuration's defines,
    // FROM_FLAGS from its compile flags and OWN from the test itself. The preprocessor reads an
    // undefined name in #if as 0, so a missing setting fails like a wrong one: without the flag, 0
    // != 3 holds and the #error stops the compile.
    Write(root / "tests" / "flags" / "main.cpp",
          "#if FLAVOUR != 2 || FROM_FLAGS != 3 || OWN != 4\n#error the configuration's settings did not reach the test\n#endif\n"
          "int main() { return 0; }\n");
    WriteProject(root, "", kMistakesSources + R"cpp(    app.defines.push_back({"FLAVOUR", "2"});
    app.compileFlags.push_back("-DFROM_FLAGS=3");
    app.AddTest("flags").Define("OWN", "4");
)cpp");
    Outcome tested = Build(root, {"test"});
    CHECK_MESSAGE(tested.status == 0, tested.out, tested.err);
}

TEST_CASE("one run builds the program and its tests: after test or build, the other has nothing left to build")
{
    ScratchDir scratch("real-one-run");
    fs::path root = scratch.Path();
    WriteMistakes(root);
    Write(root / "tests" / "words" / "main.cpp", kWordsTest);
    WriteProject(root, "", kMistakesSources + "    app.AddTest(\"words\");\n");

    Outcome tested = Build(root, {"test"});
    REQUIRE_MESSAGE(tested.status == 0, tested.out, tested.err);
    // The test command was the first run in this folder, so this line shows that it links the
    // program as well as the test.
    CHECK(tested.out.contains("Linking app\n"));
    Outcome afterTest = Build(root, {"-q"});
    CHECK_MESSAGE(afterTest.status == 0, afterTest.err);
    // A quiet build with nothing left to do prints nothing, so any output here means some work was
    // repeated.
    CHECK(afterTest.out == "");

    // An interface edit: one build, then the tests only run.
    Write(root / "src" / "Mistakes-Words.cppm", "export @module Mistakes:Words;\n"
                                                "export namespace Mistakes { const char* Word(int at); int Unused(); }\n");
    Outcome built = Build(root);
    REQUIRE_MESSAGE(built.status == 0, built.err);
    CAPTURE(built.out);
    // The test's main imports Mistakes, which re-exports the edited partition, so it has to be
    // compiled again. A plain build does that already. The added Unused has no body, which is
    // harmless because nothing calls it.
    CHECK(built.out.contains("Compiling main.cpp for words"));
    Outcome rerun = Build(root, {"test"});
    CHECK_MESSAGE(rerun.status == 0, rerun.out, rerun.err);
    // The plain build before this had to finish the test program too. Had it left out the compile
    // or the link, one of these lines would show up now.
    CHECK_FALSE(rerun.out.contains("Compiling"));
    CHECK_FALSE(rerun.out.contains("Linking"));
    CHECK(rerun.out.ends_with("\n1 passed\n"));

    // --no-tests leaves the tests' programs out; the next test run links them.
    Write(root / "src" / "count.cpp", "@module Mistakes;\nnamespace Mistakes { int Count() { return 2; } int Extra() { return 0; } }\n");
    // Extra changes the contents of count.cpp without changing what the program does. Both
    // programs contain that unit, so both are out of date, and the output shows which of them this
    // run links.
    Outcome programOnly = Build(root, {"--no-tests"});
    CHECK_MESSAGE(programOnly.status == 0, programOnly.err);
    CAPTURE(programOnly.out);
    CHECK(programOnly.out.contains("Linking app"));
    CHECK_FALSE(programOnly.out.contains("Linking words"));
    Outcome linked = Build(root, {"test"});
    CHECK_MESSAGE(linked.status == 0, linked.out, linked.err);
    CHECK(linked.out.contains("Linking words"));
}

namespace {

// An interpreter in small: it reads a script (its argument, or its standard input), prints each
// line upper-cased and exits with 65 when a line says "error"; it prints the folder it runs in
// for a line "where".
void WriteInterpreter(const fs::path& root)
{
    // The interface only declares Loud and its body is in loud.cpp, so this program too needs its
    // implementation unit to link.
    Write(root / "src" / "Shout.cppm", "export @module Shout;\nimport std;\n"
                                       "export namespace Shout { std::string Loud(std::string line); }\n");
    // Only letters change, so the arithmetic script "1 + 2" comes out as it went in. The cast to
    // unsigned char is needed because std::toupper is undefined for negative values other than
    // EOF.
    Write(root / "src" / "loud.cpp",
          "@module Shout;\nimport std;\nnamespace Shout {\n"
          "std::string Loud(std::string line) { for (char& c : line) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c))); return line; }\n}\n");
    // Lines are handled one at a time, so output from before an "error" line is printed before the
    // exit with 65. A script that cannot be opened exits with 66, which keeps a wrong path
    // distinct from an intended failure. Reaching the end of the input exits with 0.
    Write(root / "src" / "main.cpp",
          "import std;\nimport Shout;\n"
          "int main(int argc, char** argv) {\n"
          "    std::ifstream file;\n    if (argc > 1) file.open(argv[1]);\n"
          "    std::istream& in = argc > 1 ? static_cast<std::istream&>(file) : std::cin;\n"
          "    if (argc > 1 && !file) { std::println(std::cerr, \"cannot open {}\", argv[1]); return 66; }\n"
          "    for (std::string line; std::getline(in, line);) {\n"
          "        if (line == \"error\") { std::println(std::cerr, \"error on purpose\"); return 65; }\n"
          "        if (line == \"where\") { std::println(\"{}\", std::filesystem::current_path().filename().string()); continue; }\n"
          "        std::println(\"{}\", Shout::Loud(line));\n"
          "    }\n}\n");
    WriteText(root / "scripts" / "hello.txt", "hello\nworld\n");
    WriteText(root / "scripts" / "hello.expected", "HELLO\nWORLD\n");
    WriteText(root / "scripts" / "arith" / "add.txt", "1 + 2\n");
    WriteText(root / "scripts" / "arith" / "add.expected", "1 + 2\n");
    WriteText(root / "scripts" / "wrong.txt", "one\ntwo\n");
    WriteText(root / "scripts" / "wrong.expected", "ONE\nTOO\n");
    WriteText(root / "scripts" / "fails.txt", "a\nerror\n");
    WriteText(root / "scripts" / "where.txt", "where\n");
}

const std::string kInterpreterSources = R"cpp(    std::vector<fs::path> interfaces = {"src/Shout"};
    std::vector<fs::path> implementations = {"src/main", "src/loud"};
    app.GetInterfacesAndImplementations(interfaces, implementations);
)cpp";

} // namespace

TEST_CASE("command tests: output compared with a file, an input, an exit status, a folder, names with '/'")
{
    // The folder's name is part of the test: the "where" script prints the last component of the
    // working folder, and where/project expects "lox".
    ScratchDir scratch("real-command-tests");
    fs::path root = scratch / "lox";
    WriteInterpreter(root);
    fs::create_directories(root / "elsewhere");
    // Five tests are declared on every run. The two meant to fail appear only with their own
    // argument, so a plain test run can pass. The script path of where/elsewhere begins with ".."
    // because the program opens it from the working folder, not the project's. The arith test
    // passes no argument, so the program reads its input from standard input.
    WriteProject(root, "", kInterpreterSources + R"cpp(    app.AddCommandTest("scripts/hello", {"scripts/hello.txt"}).ExpectOutputFile("scripts/hello.expected");
    app.AddCommandTest("scripts/arith/add").Input("scripts/arith/add.txt").ExpectOutputFile("scripts/arith/add.expected");
    app.AddCommandTest("exit/65", {"scripts/fails.txt"}).ExpectExit(65);
    app.AddCommandTest("where/project", {"scripts/where.txt"}).ExpectOutput("lox\n");
    app.AddCommandTest("where/elsewhere", {"../scripts/where.txt"}).WorkingFolder("elsewhere").ExpectOutput("elsewhere\n");
    if (query.Has("--wrong")) app.AddCommandTest("scripts/wrong", {"scripts/wrong.txt"}).ExpectOutputFile("scripts/wrong.expected");
    if (query.Has("--unexpected-exit")) app.AddCommandTest("exit/0", {"scripts/fails.txt"});
)cpp");

    // Started from a folder below the project's, the tests run in the project's.
    Outcome passing = Build(root / "scripts", {"test"});
    CHECK_MESSAGE(passing.status == 0, passing.out, passing.err);
    CHECK(passing.out.ends_with("\n5 passed\n"));

    // --wrong makes the project file declare the failing test, and the last argument names the
    // test to run.
    Outcome wrong = Build(root, {"test", "--wrong", "scripts/wrong"});
    CHECK(wrong.status == 1);
    CHECK(wrong.out.contains("output differs from " + (root / "scripts" / "wrong.expected").string() + " at line 2:\n"));
    CHECK(wrong.out.contains("expected \"TOO\""));
    CHECK(wrong.out.contains("printed  \"TWO\""));

    // exit/0 runs a script that exits with 65 and sets no expected status, so it fails, which
    // shows that a command test expects 0 unless told otherwise. The message that the program
    // wrote to standard error must appear in the front end's standard output.
    Outcome unexpected = Build(root, {"test", "--unexpected-exit", "exit/0"});
    CHECK(unexpected.status == 1);
    CHECK(unexpected.out.contains("error on purpose"));
    // The '/' in the test's name becomes a folder, so the log of exit/0 is 0.log inside exit.
    CHECK(fs::exists(root / "build" / "test-logs" / "exit" / "0.log"));
}

TEST_CASE("test names are checked when declared")
{
    struct Case {
        const char* name;
        const char* why;
    };
    // The names are pasted into a string literal in the project file. "tab\\there" therefore
    // reaches it as tab\there, and the compiler of the project file turns that into a real tab.
    // "twice" is valid by itself and fails because the loop's project file has already declared it
    // once.
    const Case cases[] = {
        {"a//b", "none of them may be empty"},
        {"../up", "none of them may be empty, \\\".\\\" or \\\"..\\\""},
        {"trailing/", "none of them may be empty"},
        {"tab\\there", "a control character"},
        {"twice", "declared twice"},
    };
    ScratchDir scratch("real-test-names");
    fs::path root = scratch.Path();
    WriteInterpreter(root);
    for (const Case& c : cases) {
        CAPTURE(c.name);
        WriteProject(root, "", kInterpreterSources + std::format("    app.AddCommandTest(\"twice\");\n    app.AddCommandTest(\"{}\");\n", c.name));
        Outcome declared = Build(root, {"test"});
        CHECK(declared.status != 0);
        CHECK(declared.err.contains("test name"));
        // Only the first 12 characters of the reason are looked for: "none of them", "a control
        // ch" or "declared twi". A reason shorter than that is compared whole.
        CHECK(declared.err.contains(std::string(c.why).substr(0, 12)));
        // The refusal has to come from the check of the name, not from a later failure to create a
        // file with that name.
        CHECK_FALSE(declared.err.contains("cannot open output file"));
    }
    // A program test with a '/' in its name builds its program and log in folders of that name.
    Write(root / "tests" / "group" / "one" / "main.cpp", "int main() { return 0; }\n");
    WriteProject(root, "", kInterpreterSources + "    app.AddTest(\"group/one\");\n");
    Outcome grouped = Build(root, {"test"});
    CHECK_MESSAGE(grouped.status == 0, grouped.out, grouped.err);
    CHECK(grouped.out.contains("group/one"));
}

TEST_CASE("several executables in one project: built in one run, -r NAME chooses, a bare -r lists them")
{
    ScratchDir scratch("real-outputs");
    fs::path root = scratch.Path();
    WriteMistakes(root);
    // The tool calls into Mistakes but has no module sources of its own, which is why the project
    // file below makes it depend on app. The hello example imports only std and needs no such
    // dependency.
    Write(root / "tools" / "count.cpp", "import std;\nimport Mistakes;\nint main() { std::println(\"{} words\", Mistakes::Count()); }\n");
    Write(root / "examples" / "hello.cpp", "import std;\nint main() { std::println(\"hello example\"); }\n");
    WriteProject(root, "", kMistakesSources + R"cpp(    Wendrel::Configuration& tool = app.AddOutput("count-words");
    tool.dependencies.push_back(&app);
    std::vector<fs::path> none;
    std::vector<fs::path> toolMain = {"tools/count"};
    tool.GetInterfacesAndImplementations(none, toolMain);
    Wendrel::Configuration& example = app.AddOutput("hello");
    std::vector<fs::path> exampleMain = {"examples/hello"};
    example.GetInterfacesAndImplementations(none, exampleMain);
)cpp");

    Outcome built = Build(root);
    REQUIRE_MESSAGE(built.status == 0, built.err);
    for (const char* name : {"Linking app", "Linking count-words", "Linking hello"}) CHECK(built.out.contains(name));

    struct Case {
        std::vector<std::string> args;
        int status;
        std::string out;
        std::string err;
    };
    // With -q only the program's own output is left, so out is compared exactly. err is only
    // searched for, and an empty string is found in any text, so the first three rows say nothing
    // about standard error. The last row fixes the order of the names: app first, then the added
    // outputs as declared.
    const Case cases[] = {
        {{"-q", "-r", "count-words"}, 0, "2 words\n", ""},
        {{"-q", "-r", "hello"}, 0, "hello example\n", ""},
        {{"-q", "run", "app"}, 0, "teh\nrecieve\n", ""},
        {{"-q", "-r"}, 1, "", "-r: the project builds several executables: app, count-words, hello; name the one to run (-r <name>)"},
    };
    for (const Case& c : cases) {
        CAPTURE(c.args);
        Outcome ran = Build(root, c.args);
        CHECK_MESSAGE(ran.status == c.status, ran.err);
        CHECK(ran.out == c.out);
        CHECK(ran.err.contains(c.err));
    }
}

TEST_CASE("files a command makes: a header and a source, made again when their input changes, a failure is the build's")
{
    ScratchDir scratch("real-commands");
    fs::path root = scratch.Path();
    WriteText(root / "VERSION", "1.0\n");
    // This source cannot compile or link on its own: version.h and the body of Answer exist only
    // once the commands have run, so the commands must come before the compile that needs them.
    WriteText(root / "src" / "main.cpp", "#include \"version.h\"\nimport std;\nint Answer();\n"
                                         "int main() { std::println(\"{} {}\", VERSION, Answer()); }\n");
    // The shell's $(cat VERSION) drops the final newline, so "1.0" in VERSION becomes #define
    // VERSION "1.0" in the header. build/gen/answer is listed as an implementation although no
    // such file exists when the project is first loaded. The include folder is built from `here`,
    // so it is an absolute path.
    WriteProject(root, "", R"cpp(    app.commands.push_back({.command = "mkdir -p build/gen && printf '#define VERSION \"%s\"\\n' $(cat VERSION) > build/gen/version.h",
                            .inputs = {"VERSION"}, .outputs = {"build/gen/version.h"}});
    app.commands.push_back({.command = "mkdir -p build/gen && echo 'int Answer() { return 42; }' > build/gen/answer.cpp",
                            .inputs = {}, .outputs = {"build/gen/answer.cpp"}, .label = "Writing the answer"});
    if (query.Has("--failing"))
        app.commands.push_back({.command = "echo 'the generator broke' >&2; exit 3", .inputs = {}, .outputs = {"build/gen/never"}});
    app.compileFlags.push_back("-I" + (here / "build/gen").string());
    std::vector<fs::path> none;
    std::vector<fs::path> implementations = {"src/main", "build/gen/answer"};
    app.GetInterfacesAndImplementations(none, implementations);
)cpp");

    Outcome first = Build(root, {"-r"});
    REQUIRE_MESSAGE(first.status == 0, first.err);
    CHECK(first.out.contains("Writing the answer"));
    CHECK(first.out.ends_with("1.0 42\n"));

    Outcome again = Build(root);
    CHECK_MESSAGE(again.status == 0, again.err);
    CHECK(again.out == "");

    WriteText(root / "VERSION", "2.0\n");
    Outcome changed = Build(root, {"-r"});
    CHECK_MESSAGE(changed.status == 0, changed.err);
    // VERSION is an input of the first command only, so the second must not run again. The new
    // header still has to cause main.cpp to be recompiled, which the "2.0" in the next check
    // proves.
    CHECK_FALSE(changed.out.contains("Writing the answer"));
    CHECK(changed.out.ends_with("2.0 42\n"));

    Outcome failing = Build(root, {"--failing"});
    // The command exits with 3, but the build reports its own status, 1, and passes on what the
    // command wrote to standard error.
    CHECK(failing.status == 1);
    CHECK(failing.err.contains("the generator broke"));
}

TEST_CASE("warnings fail the project's own code, not code from elsewhere, and not when the configuration says so")
{
    // -Wreturn-type is on by default, as in the upstream code that stopped a build.
    const std::string warning = "int Fallible(int x) { if (x) return 1; }\n";
    struct Case {
        const char* name;
        const char* args;
        int status;
    };
    // args holds words separated by spaces, which the loop splits before the run: "--own
    // --lenient" becomes two arguments.
    const Case cases[] = {
        {"own code", "--own", 1},
        {"own code, warningsAreErrors = false", "--own --lenient", 0},
        {"a source outside the project's folder", "--upstream", 0},
    };
    ScratchDir scratch("real-warnings");
    fs::path root = scratch / "app";
    // main needs one definition of Fallible. own.cpp and the upstream file both supply it, so each
    // case must select exactly one of them. Listing both would define it twice, and listing
    // neither would leave it undefined.
    Write(root / "src" / "main.cpp", "int Fallible(int);\nint main() { return Fallible(1) - 1; }\n");
    Write(root / "src" / "own.cpp", warning);
    Write(scratch / "upstream" / "fallible.cpp", warning);
    // An interface that imports an internal partition of its module: valid code, no warning.
    Write(root / "src" / "Parts.cppm", "export @module Parts;\nimport :Detail;\nexport int Part() { return Detail(); }\n");
    Write(root / "src" / "Parts-Detail.cppm", "@module Parts:Detail;\nint Detail() { return 0; }\n");
    // The upstream source is reached through the parent of `here`, so it lies beside the project's
    // folder and not below it. That position is what makes its code count as code from elsewhere.
    WriteProject(root, "", R"cpp(    std::vector<fs::path> interfaces = {"src/Parts", "src/Parts-Detail"};
    std::vector<fs::path> implementations = {"src/main"};
    if (query.Has("--own")) implementations.push_back("src/own");
    if (query.Has("--upstream")) implementations.push_back(here.parent_path() / "upstream/fallible");
    if (query.Has("--lenient")) app.warningsAreErrors = false;
    app.GetInterfacesAndImplementations(interfaces, implementations);
)cpp");
    for (const Case& c : cases) {
        CAPTURE(c.name);
        std::vector<std::string> args;
        for (auto word : std::views::split(std::string_view(c.args), ' ')) args.emplace_back(std::string_view(word));
        Outcome built = Build(root, args);
        CHECK_MESSAGE(built.status == c.status, built.out, built.err);
        // The warning must be shown in the passing cases too: it stops being fatal but is not
        // silenced. Both streams are searched, so the test does not depend on which one carries
        // it.
        CHECK((built.out + built.err).contains("-Wreturn-type"));
        CHECK_FALSE((built.out + built.err).contains("-Wimport-implementation-partition-unit-in-interface-unit"));
    }
}

TEST_CASE("a dependency gives the include folders it declares, after the consumer's own")
{
    ScratchDir scratch("real-include-folders");
    fs::path root = scratch.Path();
    // A library that keeps a copy of a test framework in third_party, and the project that
    // asks for another version of it.
    WriteText(root / "lib" / "include" / "lib.h", "inline int LibValue() { return 5; }\n");
    WriteText(root / "lib" / "third_party" / "framework" / "include" / "framework.h", "#define FRAMEWORK_VERSION 1\n");
    Write(root / "lib" / "Lib.cppm", "@module;\n#include \"include/lib.h\"\nexport @module Lib;\nexport int Value() { return LibValue(); }\n");
    WriteText(root / "framework-17" / "include" / "framework.h", "#define FRAMEWORK_VERSION 17\n");
    // The static_assert turns a wrong search order into a compile error: if the library's copy
    // came first, FRAMEWORK_VERSION would be 1. At run time, Value() through the module and
    // LibValue() through the header give 5 + 5 = 10, so exit status 0 shows that both routes work.
    Write(root / "src" / "main.cpp", "#include <framework.h>\n#include <lib.h>\nimport Lib;\n"
                                     "static_assert(FRAMEWORK_VERSION == 17, \"the dependency's copy came first\");\n"
                                     "int main() { return Value() + LibValue() == 10 ? 0 : 1; }\n");
    // Without includeDirs the library gives every folder named include below it; with them,
    // the ones it lists. Either way the consumer's own come first.
    for (const char* declared : {"", "    g_library.includeDirs = {\"include\"};\n"}) {
        CAPTURE(declared);
        // The library is a global of the project file because app.dependencies stores its address,
        // which must stay valid after the function returns. Assigning a fresh Configuration first
        // clears whatever an earlier call left in it.
        WriteProject(root, "Wendrel::Configuration g_library;\n", R"cpp(    g_library = Wendrel::Configuration();
    g_library.path = here / "lib";
    g_library.outputFolder = here;
    g_library.name = g_library.outputName = "lib";
    g_library.type = Wendrel::ConfigurationType::Library;
)cpp" + std::string(declared) + R"cpp(    std::vector<fs::path> libraryInterfaces = {"Lib"};
    std::vector<fs::path> none;
    g_library.GetInterfacesAndImplementations(libraryInterfaces, none);
    app.dependencies.push_back(&g_library);
    app.compileFlags.push_back("-isystem " + (here / "framework-17/include").string());
    std::vector<fs::path> implementations = {"src/main"};
    app.GetInterfacesAndImplementations(none, implementations);
)cpp");
        Outcome built = Build(root, {"-q", "-r"});
        CHECK_MESSAGE(built.status == 0, built.out, built.err);
    }
}

namespace {

// git refuses to commit without an author and a committer, so both are given here and the test
// does not rely on the machine's git settings.
Environment GitIdentity(const fs::path& cache)
{
    return {{"XDG_CACHE_HOME", cache.string()},           {"GIT_AUTHOR_NAME", "test"},
            {"GIT_COMMITTER_NAME", "test"},               {"GIT_AUTHOR_EMAIL", "test@example.com"},
            {"GIT_COMMITTER_EMAIL", "test@example.com"}};
}

} // namespace

TEST_CASE("a CMake library that its build puts in build/lib is linked from there, and again when it changes")
{
    ScratchDir scratch("real-cmake-lib");
    // The std module comes from the suite's cache; the external's checkout goes into this one.
    fs::path cache = scratch / "cache";
    fs::path shared = RepoRoot() / "out" / "cache" / "wendrel.build";
    fs::create_directories(cache / "wendrel.build");
    // Only folders ending in "-native" are linked, so the scratch cache shares those and keeps
    // everything else to itself. They are links, not copies: a write below them would land in the
    // suite's cache. The iterator throws if the suite's cache folder does not exist yet.
    for (const fs::directory_entry& entry : fs::directory_iterator(shared))
        if (entry.path().filename().string().ends_with("-native"))
            fs::create_directory_symlink(entry.path(), cache / "wendrel.build" / entry.path().filename());
    Environment environment = GitIdentity(cache);

    // Named as the system's own libgtest.a, which is built for another standard library.
    fs::path repo = scratch / "fake-gtest";
    // The archive goes to lib below CMake's build folder, not to the build folder itself, so the
    // project's plain "gtest" has to be resolved there.
    WriteText(repo / "CMakeLists.txt", "cmake_minimum_required(VERSION 3.13)\nproject(fakegtest CXX)\n"
                                       "set(CMAKE_ARCHIVE_OUTPUT_DIRECTORY ${CMAKE_BINARY_DIR}/lib)\n"
                                       "add_library(gtest STATIC src/gtest.cpp)\n");
    WriteText(repo / "include" / "fake_gtest.h", "int FakeGtestValue();\n");
    WriteText(repo / "src" / "gtest.cpp", "int FakeGtestValue() { return 1; }\n");
    // The order matters: the repository must exist before files are staged, and they must be
    // staged before the commit that the build checks out. The branch is named so that git's
    // configured default has no effect.
    for (const char* step : {"init -q -b main", "add -A", "commit -q -m initial"}) {
        Outcome ran = RunProgram({"/bin/sh", "-c", "git -C '" + repo.string() + "' " + step}, environment);
        REQUIRE_MESSAGE(ran.status == 0, step, ": ", ran.err);
    }

    fs::path root = scratch / "app";
    Write(root / "src" / "main.cpp", "#include <fake_gtest.h>\nimport std;\nint main() { std::println(\"{}\", FakeGtestValue()); }\n");
    // This body passes through std::format itself to receive the repository's path, so its braces
    // are doubled here, unlike in the other tests. WriteProject then inserts the result as an
    // argument, so they are not reduced a second time.
    WriteProject(root, "", std::format(R"cpp(    app.externalDependencies.push_back({{.name = "fake-gtest", .source = {{.url = "{}"}},
                                        .buildSystem = Wendrel::ExternalBuildSystem::CMake,
                                        .includeDirs = {{"include"}}, .libs = {{"gtest"}}}});
    std::vector<fs::path> none;
    std::vector<fs::path> implementations = {{"src/main"}};
    app.GetInterfacesAndImplementations(none, implementations);
)cpp", repo.string()));

    Outcome first = Build(root, {"-q", "-r"}, environment);
    CHECK_MESSAGE(first.status == 0, first.err);
    CHECK(first.out == "1\n");

    WriteText(repo / "src" / "gtest.cpp", "int FakeGtestValue() { return 2; }\n");
    // The external is taken from git, so the edit has to be committed before an update can pick it
    // up.
    Outcome committed = RunProgram({"/bin/sh", "-c", "git -C '" + repo.string() + "' commit -q -a -m change"}, environment);
    REQUIRE(committed.status == 0);
    // The lock file keeps the commit the first build took until update moves it.
    Outcome updated = Build(root, {"-q", "update", "fake-gtest"}, environment);
    REQUIRE_MESSAGE(updated.status == 0, updated.err);
    Outcome second = Build(root, {"-q", "-r"}, environment);
    CHECK_MESSAGE(second.status == 0, second.err);
    // main.cpp has not changed, so "2" can appear only if the library was rebuilt from the new
    // commit and the program linked against it again.
    CHECK(second.out == "2\n");
}
