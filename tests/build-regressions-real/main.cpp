// Incremental builds with clang and the wendrel-build front end give what a clean build
// gives, the way users met the contrary: modules whose primary interfaces import each
// other, edited headers, edited project files, module files not named after their modules,
// units with the same file name, and compile_commands.json.
// Quoted sources spell "module" as m\157dule, so that scanning this file for its own module
// declarations, as the build does, does not take the quoted text for one.
module;
#define DOCTEST_CONFIG_IMPLEMENT_WITH_MAIN
#include <doctest/doctest.h>
#include "../support/Subprocess.h"
// Each case writes a small project's sources and a rendered project.cpp into its own scratch
// folder, runs the front end on it as a separate program, and compares exit status and output with
// exact expected values. An edit is made by writing a file again and building once more in the
// same folder, so the second build meets whatever the first left behind. The programs print
// constants taken from their sources, headers and modules, so a stale object or module file shows
// up as an old number.
module Wendrel.Build;
import std;

namespace fs = std::filesystem;
using TestSupport::Environment;
using TestSupport::Outcome;

namespace {

// A project below a scratch folder, built with the bootstrapped front end; the std module
// and the system's own modules are precompiled once into a cache kept between runs.
struct Project {
    // Must stay above root: members are initialised in declaration order, and root takes its value
    // from scratch.
    TestSupport::ScratchDir scratch{"regressions-real"};
    fs::path root = scratch.Path();

    void Write(const fs::path& relative, const std::string& text) const { TestSupport::WriteText(root / relative, text); }

    // The environment is taken by value because the entries added here must not reach the caller's
    // copy, which a case may pass to several builds.
    Outcome Tool(const std::vector<std::string>& args, Environment changes = {}) const
    {
        changes.emplace("XDG_CACHE_HOME", (TestSupport::RepoRoot() / "out" / "test-cache").string());
        // These entries hold std::nullopt instead of a string, which keeps "no value" distinct
        // from an empty one.
        for (const char* tool : {"WENDREL_CXX", "WENDREL_CC", "WENDREL_AR", "LIBCXX_DIR"})
            changes.emplace(tool, std::nullopt);
        std::vector<std::string> argv{TestSupport::FrontEnd().string()};
        argv.insert(argv.end(), args.begin(), args.end());
        return TestSupport::RunProgram(argv, changes, root);
    }

    // Builds quietly and runs the program; its output is the outcome's standard output.
    Outcome BuildAndRun(const Environment& changes = {}) const { return Tool({"-q", "-r"}, changes); }

    // Removes the outputs but keeps the sources, project.cpp and the module cache, which lies
    // under the repository's out folder. fs::remove_all does not treat a missing folder as an
    // error, so this also works after a build that failed before creating bin.
    void Clean() const
    {
        fs::remove_all(root / "build");
        fs::remove_all(root / "bin");
    }
};

// What project.cpp lists; paths are relative to the project folder, without extension.
struct ProjectFile {
    std::vector<std::string> interfaces;
    std::vector<std::string> implementations;
    // Without extension too: "src/util" stands for src/util.c.
    std::vector<std::string> cSources;
    // Unlike the other lists these are not paths; they are rendered as they stand.
    std::vector<std::string> linkFlags;
};

// Turns a list into the inside of a C++ initialiser: the items src/A and src/B become "src/A",
// "src/B", and an empty list becomes empty text, which still renders as a valid {}. Nothing is
// escaped, so items must not contain quotes or backslashes.
std::string Quoted(const std::vector<std::string>& items)
{
    std::string text;
    for (const std::string& item : items) text += std::format("{}\"{}\"", text.empty() ? "" : ", ", item);
    return text;
}

// The raw string is a std::format pattern, so a literal brace is doubled and {{{}}} yields a list
// inside one pair of braces. The arguments fill the placeholders in order: interfaces,
// implementations, C source statements, link flags.
std::string Render(const ProjectFile& file)
{
    // Holds whole statements, each with its own line end, because the placeholder sits directly
    // before the linkFlags line. Without C sources it vanishes and that line remains intact.
    std::string cSources;
    for (const std::string& source : file.cSources)
        cSources += std::format("    app.cFiles.push_back(app.path / \"{}\");\n", source);
    return std::format(R"(import std;
import Wendrel.Build;

extern "C" Wendrel::Configuration WendrelBuildProject(std::span<const std::string_view> args)
{{
    Wendrel::Configuration app;
    app.path = std::filesystem::path(__FILE__).parent_path();
    app.name = "app";
    app.outputName = "app";
    Wendrel::ApplyStandardArgs(app, args);
    std::vector<std::filesystem::path> interfaces = {{{}}};
    std::vector<std::filesystem::path> implementations = {{{}}};
    app.GetInterfacesAndImplementations(interfaces, implementations);
{}    app.linkFlags = {{{}}};
    return app;
}}
)",
                       Quoted(file.interfaces), Quoted(file.implementations), cSources, Quoted(file.linkFlags));
}

// Programs print through the C library: importing std costs every compile a second or two,
// and only the first case is about modules that import std.
const std::string kPrintf = "extern \"C\" int printf(const char*, ...);\n";

// Uses CHECK rather than REQUIRE so that a wrong status and wrong output are both reported, and
// returns the verdict so that the caller decides whether going on makes sense. The comparison is
// exact, including the final newline.
bool CheckRuns(const Outcome& outcome, const std::string& expected)
{
    CHECK_MESSAGE(outcome.status == 0, outcome.err);
    CHECK(outcome.out == expected);
    return outcome.status == 0 && outcome.out == expected;
}

// Reads the "file" and "command" fields of every entry of a compile_commands.json.
std::vector<std::pair<std::string, std::string>> ReadCompileDatabase(const std::string& text)
{
    // A small scanner, not a full JSON parser: strings are taken alternately as key and value, and
    // punctuation other than a closing brace is skipped. It therefore relies on flat objects whose
    // values are all strings; a number or an array as a value would shift the pairing.
    std::vector<std::pair<std::string, std::string>> entries;
    std::map<std::string, std::string> fields;
    std::size_t at = 0;
    // Expects at to be on the opening quote and leaves it just past the closing one, so the outer
    // loop does not take the closing quote for the start of another string.
    auto readString = [&] {
        std::string value;
        for (++at; at < text.size() && text[at] != '"'; ++at) {
            if (text[at] != '\\') {
                value += text[at];
                continue;
            }
            char escaped = text[++at];
            // Escapes not named in this chain, such as \" and \\, stand for the character after
            // the backslash.
            if (escaped == 'n') value += '\n';
            else if (escaped == 't') value += '\t';
            else if (escaped == 'r') value += '\r';
            else if (escaped == 'u') {
                value += static_cast<char>(std::stoi(text.substr(at + 1, 4), nullptr, 16));
                at += 4;
            } else value += escaped;
        }
        ++at;
        return value;
    };
    std::string key;
    while (at < text.size()) {
        char c = text[at];
        if (c == '"') {
            std::string value = readString();
            // An empty key means that the next string is a key. Storing a value empties it again,
            // which makes the strings alternate.
            if (key.empty()) key = value;
            else fields[std::exchange(key, "")] = value;
        } else if (c == '}') {
            // A field that the entry lacks comes out as empty text. Clearing the map keeps one
            // entry's fields from leaking into the next.
            entries.emplace_back(fields["file"], fields["command"]);
            fields.clear();
            ++at;
        } else {
            ++at;
        }
    }
    return entries;
}

} // namespace

// The imports form a chain from main through A, B and C to D, and each constant adds one to the
// next: 2 in D gives 3, 4 and then 5 in A.
TEST_CASE("modules whose primary interfaces import each other build cold at full parallelism and follow edits")
{
    Project project;
    project.Write("src/A.cppm", "export m\157dule A;\nimport std;\nimport B;\nexport constexpr int kA = kB + 1;\n");
    project.Write("src/B.cppm", "export m\157dule B;\nimport std;\nimport C;\nexport constexpr int kB = kC + 1;\n");
    project.Write("src/C.cppm", "export m\157dule C;\nimport std;\nimport D;\nexport constexpr int kC = kD + 1;\n");
    project.Write("src/D.cppm", "export m\157dule D;\nimport std;\nexport constexpr int kD = 2;\n");
    project.Write("src/main.cpp", "import std;\nimport A;\nint main() { std::println(\"{}\", kA); }\n");
    // The interfaces are listed with importers before what they import, so the listed order is not
    // a usable build order.
    project.Write("project.cpp",
                  Render({.interfaces = {"src/A", "src/B", "src/C", "src/D"}, .implementations = {"src/main"}}));
    // Eight jobs exceed the five sources, so the import order, not the job count, has to hold a
    // compile back.
    Environment parallel{{"WENDREL_BUILD_JOBS", "8"}};
    if (!CheckRuns(project.BuildAndRun(parallel), "5\n")) return;

    // Only the far end of the chain changes. Printing 43, that is 40 + 3, requires C, B, A and
    // main to be compiled again although their own text is unchanged.
    project.Write("src/D.cppm", "export m\157dule D;\nimport std;\nexport constexpr int kD = 40;\n");
    CheckRuns(project.BuildAndRun(parallel), "43\n");
}

// Each of the three printed numbers comes from a different header, reached through a C source, a
// module partition and an implementation unit in turn.
TEST_CASE("editing an included header rebuilds what includes it")
{
    Project project;
    project.Write("src/App.cppm", "export m\157dule App;\nexport import :Config;\n");
    project.Write("src/App-Config.cppm", "m\157dule;\n#include \"config.h\"\nexport m\157dule App:Config;\n"
                                         "export namespace app { constexpr int kConfig = CONFIG_VALUE; }\n");
    project.Write("src/config.h", "#define CONFIG_VALUE 10\n");
    project.Write("src/main.cpp", "#include \"main.h\"\nimport App;\nextern \"C\" int twice(int);\n" + kPrintf +
                                  "int main() { printf(\"%d %d %d\\n\", twice(1), app::kConfig, MAIN_OFFSET); }\n");
    project.Write("src/main.h", "#define MAIN_OFFSET 100\n");
    project.Write("src/util.c", "#include \"util.h\"\nint twice(int x) { return FACTOR * x; }\n");
    project.Write("src/util.h", "#define FACTOR 2\n");
    project.Write("project.cpp", Render({.interfaces = {"src/App", "src/App-Config"},
                                         .implementations = {"src/main"},
                                         .cSources = {"src/util"}}));
    if (!CheckRuns(project.BuildAndRun(), "2 10 100\n")) return;

    // The edits pile up in one project, so each expected line differs from the previous one in a
    // single number, and the other two show that earlier edits are still in effect.
    auto edit = [&](const std::string& what, const char* header, const char* text, const char* expected) {
        INFO(what);
        project.Write(header, text);
        CheckRuns(project.BuildAndRun(), expected);
    };
    edit("a header of a C source", "src/util.h", "#define FACTOR 3\n", "3 10 100\n");
    // This edit has the longest way to go: the value is compiled into the partition's module file,
    // App re-exports the partition, and main.cpp uses the constant without including the header.
    edit("a header in the global module fragment of a partition", "src/config.h", "#define CONFIG_VALUE 20\n",
         "3 20 100\n");
    edit("a header of an implementation unit", "src/main.h", "#define MAIN_OFFSET 200\n", "3 20 200\n");
}

// Each edit takes away something the program still needs or asks for a library that does not
// exist, so a clean build fails. The danger is an incremental build that succeeds on leftover
// module files, objects or an old program.
TEST_CASE("after an edit of project.cpp, an incremental build ends as a clean build does")
{
    const ProjectFile before{.interfaces = {"src/Geo", "src/Geo-Vec", "src/Geo-Len", "src/Extra"},
                             .implementations = {"src/main"},
                             .cSources = {"src/util"}};
    struct Case {
        std::string what;
        std::function<void(ProjectFile&)> edit;
        std::string touched; // a source edited as well, if any
    };
    const Case cases[] = {
        {"a partition removed from the interface list",
         [](ProjectFile& file) { std::erase(file.interfaces, "src/Geo-Len"); }},
        // main.cpp is compiled again and must not find the .pcm of the module that is gone.
        {"a module removed from the interface list, still imported",
         [](ProjectFile& file) { std::erase(file.interfaces, "src/Extra"); }, "src/main.cpp"},
        {"a C source removed", [](ProjectFile& file) { file.cSources.clear(); }},
        {"a link flag added", [](ProjectFile& file) { file.linkFlags.push_back("-lwendrel_regress_no_such_library"); }},
    };
    for (const Case& each : cases) {
        CAPTURE(each.what);
        // A fresh project for each edit, so that no outputs from the previous one can influence
        // the result.
        Project project;
        project.Write("src/Geo.cppm", "export m\157dule Geo;\nexport import :Vec;\nexport import :Len;\n");
        project.Write("src/Geo-Vec.cppm", "export m\157dule Geo:Vec;\nexport constexpr int kVec = 3;\n");
        project.Write("src/Geo-Len.cppm", "export m\157dule Geo:Len;\nexport constexpr int kLen = 4;\n");
        project.Write("src/Extra.cppm", "export m\157dule Extra;\nexport constexpr int kExtra = 5;\n");
        project.Write("src/main.cpp", "import Geo;\nimport Extra;\nextern \"C\" int twice(int);\n" + kPrintf +
                                      "int main() { printf(\"%d %d %d %d\\n\", kVec, kLen, kExtra, twice(21)); }\n");
        project.Write("src/util.c", "int twice(int x) { return 2 * x; }\n");
        project.Write("project.cpp", Render(before));
        // Moves on to the next edit instead of leaving the test, since the edits are independent
        // of each other.
        if (!CheckRuns(project.BuildAndRun(), "3 4 5 42\n")) continue;

        ProjectFile after = before;
        each.edit(after);
        project.Write("project.cpp", Render(after));
        // The appended comment changes the file's content but not its meaning, so any difference
        // in the result comes from the project edit.
        if (!each.touched.empty())
            project.Write(each.touched, TestSupport::ReadText(project.root / each.touched) + "// edited\n");
        // This build must run before Clean, while the outputs of the first build are still there;
        // the clean build then serves as the reference.
        Outcome incremental = project.BuildAndRun();
        project.Clean();
        Outcome clean = project.BuildAndRun();
        // Guards the comparison itself: if an edit no longer broke the build, two successful
        // builds would agree and the case would prove nothing.
        CHECK_MESSAGE(clean.status != 0, "the case expects a clean build to fail: " << clean.out);
        // The same status, and the same output or the same error.
        CHECK_MESSAGE(incremental.status == clean.status,
                      "incremental: " << incremental.out << incremental.err << "\nclean: " << clean.err);
        CHECK(incremental.out == clean.out);
        // The closing line counts the steps each build ran, which a clean build has more of.
        auto uncounted = [](const std::string& err) {
            // Turns "build failed: 1 of 3 steps failed" into "build failed: 1 failed". The number
            // of failures is kept and still has to match; text without such a line passes through
            // unchanged.
            return std::regex_replace(err, std::regex(R"(build failed: (\d+) of \d+ steps? failed)"), "build failed: $1 failed");
        };
        CHECK(uncounted(incremental.err) == uncounted(clean.err));
    }
}

// No file name here matches its module, so the import of Util can be tied to helpers.cppm only
// through the declaration inside that file, and likewise Geo:Vec to vector-math.cppm.
TEST_CASE("module files need not be named after their modules")
{
    Project project;
    project.Write("src/geometry.cppm", "export m\157dule Geo;\nexport import :Vec;\n");
    project.Write("src/vector-math.cppm", "export m\157dule Geo:Vec;\nexport constexpr int kVec = 3;\n");
    project.Write("src/helpers.cppm", "export m\157dule Util;\nexport constexpr int kUtil = 4;\n");
    project.Write("src/main.cpp",
                  "import Geo;\nimport Util;\n" + kPrintf + "int main() { printf(\"%d %d\\n\", kVec, kUtil); }\n");
    project.Write("project.cpp", Render({.interfaces = {"src/geometry", "src/vector-math", "src/helpers"},
                                         .implementations = {"src/main"}}));
    CheckRuns(project.BuildAndRun(), "3 4\n");
}

// Objects named after the bare file name would collide, one impl or util replacing the other. The
// four functions return different numbers, so the output also shows that each call reached its own
// definition.
TEST_CASE("implementation units and C sources with the same file name in different folders")
{
    Project project;
    project.Write("src/App.cppm", "export m\157dule App;\nexport int A();\nexport int B();\n");
    project.Write("src/a/impl.cpp", "m\157dule App;\nint A() { return 1; }\n");
    project.Write("src/b/impl.cpp", "m\157dule App;\nint B() { return 2; }\n");
    project.Write("src/a/util.c", "int c1(void) { return 3; }\n");
    project.Write("src/b/util.c", "int c2(void) { return 4; }\n");
    project.Write("src/main.cpp", "import App;\nextern \"C\" int c1();\nextern \"C\" int c2();\n" + kPrintf +
                                  "int main() { printf(\"%d %d %d %d\\n\", A(), B(), c1(), c2()); }\n");
    project.Write("project.cpp", Render({.interfaces = {"src/App"},
                                         .implementations = {"src/a/impl", "src/b/impl", "src/main"},
                                         .cSources = {"src/a/util", "src/b/util"}}));
    CheckRuns(project.BuildAndRun(), "1 2 3 4\n");
}

TEST_CASE("compile_commands.json holds the commands the build runs; failing to write it is only a warning")
{
    Project project;
    project.Write("src/App.cppm", "export m\157dule App;\nexport import :Part;\n");
    project.Write("src/App-Part.cppm", "export m\157dule App:Part;\nexport constexpr int kPart = 7;\n");
    project.Write("src/main.cpp", "import App;\nextern \"C\" int twice(int);\n" + kPrintf +
                                  "int main() { printf(\"%d\\n\", twice(kPart)); }\n");
    project.Write("src/util.c", "int twice(int x) { return 2 * x; }\n");
    project.Write("project.cpp", Render({.interfaces = {"src/App", "src/App-Part"},
                                         .implementations = {"src/main"},
                                         .cSources = {"src/util"}}));
    Outcome verbose = project.Tool({"-v"});
    // Stops the case here, because everything below reads what a successful build leaves behind.
    REQUIRE_MESSAGE(verbose.status == 0, verbose.err);
    std::set<std::string> echoed;
    // Dropping the "$ " prefix leaves the bare command, which can then be compared character by
    // character with the database's command field.
    for (const std::string& line : TestSupport::Lines(verbose.out))
        if (line.starts_with("$ ")) echoed.insert(line.substr(2));

    std::string database = TestSupport::ReadText(project.root / "compile_commands.json");
    std::set<std::string> listed;
    for (const auto& [file, command] : ReadCompileDatabase(database)) {
        fs::path source = fs::path(file).lexically_normal();
        // Entries for files outside the project's src folder are not this case's concern. A source
        // listed with a relative path would be skipped here too, and then be missed by the set
        // comparison below.
        if (source.parent_path() != project.root / "src") continue;
        listed.insert(source.filename().string());
        CAPTURE(file);
        CHECK_MESSAGE(echoed.contains(command), "not a command the build ran: " << command);
    }
    // Needed besides the loop's checks, which would all pass on an empty database.
    CHECK(listed == std::set<std::string>{"App.cppm", "App-Part.cppm", "main.cpp", "util.c"});

    fs::remove(project.root / "compile_commands.json");
    // A folder now occupies the file's name, so the file cannot be written there. Unlike removed
    // permissions, this also stops a build running as root.
    fs::create_directory(project.root / "compile_commands.json");
    // Gives the build something to compile while the result stays the same: twice(7) is 14 either
    // way.
    project.Write("src/util.c", "int twice(int x) { return x + x; }\n");
    Outcome blocked = project.Tool({"-q", "-r"});
    CHECK_MESSAGE(blocked.status == 0, blocked.err);
    CHECK(blocked.out == "14\n");
    // The warning has to appear even in a quiet build; only the file name is checked, which leaves
    // its wording free.
    CHECK(blocked.err.contains("compile_commands.json"));
}
