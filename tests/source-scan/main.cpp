// The source scanner, case by case from cases.txt beside this file: each case is a source
// text and the declaration and imports it must give.
module;
#define DOCTEST_CONFIG_IMPLEMENT_WITH_MAIN
#include <doctest/doctest.h>
// Checks ScanModuleSource against cases read from a text file. ReadCases turns the file into Case
// values, Describe renders a scan in the line form the expected parts are written in, and the
// first test compares the two lists exactly, order included. The second test ignores the expected
// lines: it feeds the scanner every prefix of the same sources and checks properties that need no
// known answer.
module Wendrel.Build;
import std;
import :Scanning;

using namespace Wendrel;
namespace fs = std::filesystem;

namespace {

struct Case {
    std::string name;
    int line = 0;
    std::string source;
    std::vector<std::string> expected;
};

fs::path CasesFile()
{
    fs::path beside = fs::path(__FILE__).parent_path() / "cases.txt";
    // __FILE__ may be a relative path, which only resolves from the folder the compiler ran in.
    // WENDREL_REPO then supplies the root; an absolute path ignores the variable.
    if (const char* repo = std::getenv("WENDREL_REPO"); repo != nullptr && beside.is_relative())
        return fs::path(repo) / beside;
    return beside;
}

std::string Unescaped(std::string line)
{
    // The search restarts at the front after each replacement and still ends, because every
    // replacement is shorter than its marker. "a<TAB>b<SP>" becomes a, tab, b, space.
    for (auto [from, to] : {std::pair{"<CR>", "\r"}, std::pair{"<TAB>", "\t"}, std::pair{"<SP>", " "}})
        for (std::size_t at; (at = line.find(from)) != std::string::npos;) line.replace(at, std::strlen(from), to);
    return line;
}

std::vector<Case> ReadCases(const fs::path& file)
{
    std::ifstream in(file);
    if (!in) FAIL(std::format("cannot read {}", file.string()));
    std::vector<Case> cases;
    enum { Outside, Source, Expect } part = Outside;
    bool finalBreak = true;
    int number = 0;
    for (std::string line; std::getline(in, line);) {
        ++number;
        if (line.starts_with("=== ")) {
            cases.push_back({line.substr(4), number});
            part = Outside;
        } else if (!cases.empty() && (line == "--- source" || line == "--- source, no final line break")) {
            part = Source;
            finalBreak = line == "--- source";
        } else if (!cases.empty() && line == "--- expect") {
            // Every source line was stored with a "\n", so a case without a final line break loses
            // the last one here, once the whole source is known. The empty check matters because
            // pop_back on an empty string is undefined.
            if (!finalBreak && !cases.back().source.empty()) cases.back().source.pop_back();
            part = Expect;
        } else if (part == Source) {
            cases.back().source += Unescaped(line) + "\n";
        } else if (part == Expect && !line.empty()) {
            cases.back().expected.push_back(line);
        } else {
            // Blank lines in an expect part also land here and are skipped. Comments with # work
            // only before a part begins: in a source part the line is source text, in an expect
            // part it is an expected line.
            if (!line.empty() && !line.starts_with('#')) FAIL(std::format("{}:{}: stray line", file.string(), number));
        }
    }
    return cases;
}

std::vector<std::string> Describe(const SourceScan& scan)
{
    auto qualified = [&] { return scan.moduleName + ":" + scan.partitionName; };
    std::vector<std::string> lines;
    switch (scan.kind) {
    case ModuleUnitKind::None: lines.push_back("none"); break;
    case ModuleUnitKind::Primary: lines.push_back("primary " + scan.moduleName); break;
    case ModuleUnitKind::Partition: lines.push_back("partition " + qualified()); break;
    case ModuleUnitKind::Implementation: lines.push_back("implementation " + scan.moduleName); break;
    case ModuleUnitKind::ImplementationPartition: lines.push_back("implementation partition " + qualified()); break;
    }
    if (scan.globalModuleFragment) lines.push_back("global module fragment");
    for (const ScannedImport& import : scan.imports)
        lines.push_back(std::format("{}import {}{}", import.exported ? "export " : "", import.partition ? ":" : "",
                                    import.name));
    return lines;
}

std::string Joined(const std::vector<std::string>& lines)
{
    std::string text;
    for (const std::string& line : lines) text += "\n    " + line;
    return text;
}

} // namespace

TEST_CASE("every case of cases.txt scans to its expected declaration and imports")
{
    std::vector<Case> cases = ReadCases(CasesFile());
    REQUIRE_FALSE(cases.empty());
    for (const Case& c : cases) {
        std::vector<std::string> actual = Describe(ScanModuleSource(c.source));
        // FAIL_CHECK records the mismatch and goes on, so one run reports every case that differs.
        if (actual != c.expected)
            FAIL_CHECK(std::format("case \"{}\" (cases.txt:{})\n  expected:{}\n  got:{}", c.name, c.line,
                                   Joined(c.expected), Joined(actual)));
    }
}

// A source cut anywhere leaves comments, literals and declarations open; scanning must
// still end and give a consistent answer.
TEST_CASE("every prefix of every case scans, and a whole case scans the same way twice")
{
    for (const Case& c : ReadCases(CasesFile())) {
        CAPTURE(c.name);
        for (std::size_t length = 0; length <= c.source.size(); ++length) {
            SourceScan scan = ScanModuleSource(std::string_view(c.source).substr(0, length));
            CHECK((scan.kind == ModuleUnitKind::None) == scan.moduleName.empty());
        }
        CHECK(ScanModuleSource(c.source) == ScanModuleSource(c.source));
    }
}
