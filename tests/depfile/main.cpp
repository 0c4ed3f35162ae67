// The dependency-file reader, driven by the cases in cases.txt beside this file.
module;
#define DOCTEST_CONFIG_IMPLEMENT_WITH_MAIN
#include <doctest/doctest.h>
module Wendrel.Build;
import std;
import :Record;

namespace fs = std::filesystem;

namespace {

// The name is more than a title: when it contains "windows", the lines of the text get CRLF ends.
struct Case {
    std::string name;
    std::string text;
    std::vector<std::string> expected;
};

fs::path CasesFile()
{
    // WENDREL_REPO comes first; the fallback needs the source path recorded at compile time to be
    // still valid from the current folder.
    if (const char* repo = std::getenv("WENDREL_REPO")) return fs::path(repo) / "tests" / "depfile" / "cases.txt";
    return fs::path(__FILE__).parent_path() / "cases.txt";
}

std::string Unescape(std::string line, bool windowsEnds)
{
    // Ends because the tab put in never forms a new marker. The line end stripped by getline is
    // added back below.
    for (std::size_t at; (at = line.find("<TAB>")) != std::string::npos;) line.replace(at, 5, "\t");
    return line + (windowsEnds ? "\r\n" : "\n");
}

std::vector<Case> ReadCases()
{
    std::ifstream in(CasesFile());
    REQUIRE_MESSAGE(in.is_open(), "cannot read " << CasesFile().string());
    std::vector<Case> cases;
    // A case runs from "== name" through its text to "--", then lists expected paths up to an
    // empty line. Empty lines before "--" belong to the text.
    enum class Part { Outside, Text, Expected } part = Part::Outside;
    for (std::string line; std::getline(in, line);) {
        // Tested before the parts, so such a line opens a new case even inside a text.
        if (line.starts_with("== ")) {
            cases.push_back({line.substr(3), {}, {}});
            part = Part::Text;
        } else if (part == Part::Text && line == "--") {
            part = Part::Expected;
        } else if (part == Part::Text) {
            cases.back().text += Unescape(line, cases.back().name.contains("windows"));
        } else if (part == Part::Expected) {
            if (line.empty()) part = Part::Outside;
            else cases.back().expected.push_back(line);
        }
    }
    return cases;
}

} // namespace

TEST_CASE("dependency files are read as the compilers write them")
{
    std::vector<Case> cases = ReadCases();
    // Keeps a file that was cut short or misread from passing with few cases or none.
    REQUIRE(cases.size() > 10);
    for (const Case& c : cases) {
        CAPTURE(c.name);
        CHECK(Wendrel::ParseDepfile(c.text) == c.expected);
    }
}

TEST_CASE("clang's own dependency file of a path with blanks reads back as the paths it names")
{
    fs::path dir = fs::temp_directory_path() / std::format("wendrel-depfile-{}", ::getpid());
    fs::create_directories(dir / "a b");
    std::ofstream(dir / "a b" / "x$.h") << "#define X 1\n";
    std::ofstream(dir / "a b" / "main.c") << "#include \"x$.h\"\nint main(void) { return X - 1; }\n";
    fs::path source = dir / "a b" / "main.c";
    fs::path depfile = dir / "out.d";
    // -MD writes the dependency file as a side effect of compiling, and -MF says where.
    Wendrel::CommandResult result = Wendrel::RunCommandChecked(
        std::format("{} -c {} -MD -MF {} -o {}", Wendrel::CCompilerCommand(), Wendrel::ShellQuote(source.string()),
                    Wendrel::ShellQuote(depfile.string()), Wendrel::ShellQuote((dir / "out.o").string())));
    REQUIRE_MESSAGE(result.exitCode == 0, result.output);
    std::ifstream in(depfile);
    std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    std::vector<std::string> listed = Wendrel::ParseDepfile(text);
    CHECK(std::ranges::contains(listed, source.string()));
    CHECK(std::ranges::contains(listed, (dir / "a b" / "x$.h").string()));
    fs::remove_all(dir);
}
