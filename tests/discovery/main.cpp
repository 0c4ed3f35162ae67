// Module discovery: small source texts and the module graph or error they give.
// Quoted sources spell "module" as m\157dule, so that scanning this file for its own module
// declarations, as the build does, does not take the quoted text for one.
module;
#define DOCTEST_CONFIG_IMPLEMENT_WITH_MAIN
#include <doctest/doctest.h>
#include "../support/BuildFixtures.h"
// Makes the test an implementation unit of the module, so it can call discovery directly and look
// into the records it fills, without going through the front end.
module Wendrel.Build;
import std;

using namespace Wendrel;
namespace fs = std::filesystem;

namespace {

// A static inside a function is built at its first call. That matters because the initialiser of
// g_ready below already needs the folder, before any test case has asked for it.
TestSupport::TempFolder& Scratch()
{
    static TestSupport::TempFolder folder("discovery");
    return folder;
}

// The initialiser is here for its call: it runs with the globals of this file, so UseFakeToolchain
// has been called with the scratch folder before the test cases start.
const fs::path& g_ready = TestSupport::UseFakeToolchain(Scratch().path);

// A name gives both the file to write and the entry to list. "M-P" is written as M-P.cppm and
// listed as "M-P", while "c.cpp" is written as c.cpp and listed as "c", so discovery has to add
// the extension itself.
struct Source {
    // Without extension, ".cpp" files being implementation units; "interface=" and "impl="
    // entries are listed exactly as written after the prefix. A final '?' leaves the file out.
    std::string name;
    // Written to the file unchanged. It is ignored for a name ending in '?', which is still listed
    // although no file is written for it.
    std::string text;
};

struct Case {
    std::string title;
    std::vector<Source> sources;
    // One line per record: "M Name file <- deps", "P Module:Part <- deps", "I file <- deps"
    // (an implementation's file without ".cpp");
    // or the error.
    std::vector<std::string> expected;
    // Empty means the sources must give the graph in `expected`; otherwise this is the whole
    // message of the exception and `expected` is not looked at. {dir} stands for the folder of the
    // case.
    std::string error;
};

std::string Dependencies(const std::vector<ModulePartition*>& partitions, const std::vector<Module*>& modules,
                         const std::vector<std::pair<Module*, fs::path>>& externals)
{
    std::string text;
    for (ModulePartition* partition : partitions) text += " :" + partition->name;
    for (Module* module : modules) text += " " + module->name;
    for (const auto& [module, pcm] : externals) text += " ext:" + module->name + "@" + pcm.filename().string();
    return text;
}

std::vector<std::string> Describe(const Configuration& configuration)
{
    // The order of the lines is part of what is tested: modules as the configuration holds them,
    // each followed by its partitions, and the implementation units last.
    std::vector<std::string> lines;
    for (const auto& module : configuration.interfaces) {
        // The path is stored without its extension, so filename() and not stem() gives the name:
        // stem() would cut "Dotted.Name" to "Dotted". The default .cppm is left out of the line,
        // so another extension stands out, as in "M Chunk Chunk.ixx <- :Ops".
        lines.push_back("M " + module->name + " " + module->path.filename().string() +
                        (module->extension == ".cppm" ? "" : module->extension) + " <-" +
                        Dependencies(module->partitionDependencies, module->moduleDependencies,
                                     module->externalModuleDependencies));
        // "internal" marks a partition declared without export, such as M:Detail, which discovery
        // keeps beside the exported ones of its module.
        for (const auto& partition : module->partitions)
            lines.push_back("P " + module->name + ":" + partition->name + (partition->internal ? " internal" : "") + " <-" +
                            Dependencies(partition->partitionDependencies, partition->moduleDependencies,
                                         partition->externalModuleDependencies));
    }
    for (const Implementation& unit : configuration.implementations) {
        // Here .cpp is the silent default. A unit listed among the interfaces keeps its .cppm in
        // the line, as in "I M.cppm <- N".
        std::string extension = unit.extension == ".cpp" ? "" : unit.extension;
        lines.push_back("I " + unit.path.filename().string() + extension + " <-" +
                        Dependencies(unit.partitionDependencies, unit.moduleDependencies, unit.externalModuleDependencies));
    }
    return lines;
}

// A dependency configuration that provides the module Dep (and Shared, as does Deeper).
struct Dependencies_ {
    // dep keeps a pointer to the member deeper, so this object has to outlive the configurations
    // that use it, and a copy's dep would still point into the original.
    Configuration dep;
    Configuration deeper;
    Dependencies_(const fs::path& root)
    {
        // \157 is the octal code of the letter o, so the file on disk contains the plain keyword.
        // An octal escape stops after three digits; a hexadecimal one would also swallow the d
        // that follows, as d is a hexadecimal digit.
        TestSupport::WriteText(root / "dep" / "Dep.cppm", "export m\157dule Dep;\n");
        TestSupport::WriteText(root / "dep" / "Shared.cppm", "export m\157dule Shared;\n");
        TestSupport::WriteText(root / "deeper" / "Shared.cppm", "export m\157dule Shared;\n");
        TestSupport::WriteText(root / "deeper" / "Deep.cppm", "export m\157dule Deep;\n");
        // The path is set before the sources are passed, because the relative names "Shared" and
        // "Deep" are looked up under it.
        deeper.path = root / "deeper";
        deeper.name = "deeper";
        deeper.type = ConfigurationType::Library;
        std::vector<fs::path> deeperSources{"Shared", "Deep"};
        deeper.GetInterfacesAndImplementations(deeperSources, {});
        dep.path = root / "dep";
        dep.name = "dep";
        dep.type = ConfigurationType::Library;
        // Makes Deep reachable from a configuration that lists just dep: its import is found by
        // going through dep to deeper.
        dep.dependencies = {&deeper};
        std::vector<fs::path> depSources{"Dep", "Shared"};
        dep.GetInterfacesAndImplementations(depSources, {});
    }
};

const std::vector<Case> kCases = {
    {"primary and partitions in any order, imports resolved after all partitions exist",
     {{"M-B", "export m\157dule M:B;\nimport :A;\n"}, {"M", "export m\157dule M;\nexport import :A;\n"},
      {"M-A", "export m\157dule M:A;\nimport :B;\nimport :B;\n"}},
     {"M M M <- :A", "P M:B <- :A", "P M:A <- :B :B"}},
    {"a primary interface imports its partitions, its configuration's modules and its dependencies' modules",
     {{"M", "export m\157dule M;\nimport std;\nimport Dep;\nexport import :P;\nimport N;\nimport :Q;\n"},
      {"M-P", "export m\157dule M:P;\n"}, {"M-Q", "export m\157dule M:Q;\n"}, {"N", "export m\157dule N;\n"}},
     {"M M M <- :P :Q N ext:Dep@Dep.pcm", "P M:P <-", "P M:Q <-", "M N N <-"}},
    {"implementation units: m\157dule M; depends on M; m\157dule M:impl; listed with them is an internal partition",
     {{"M", "export m\157dule M;\n"}, {"M-P", "export m\157dule M:P;\n"},
      {"a.cpp", "m\157dule M;\nimport :P;\nimport std;\n"}, {"b.cpp", "m\157dule M:impl;\nimport :P;\n"},
      {"c.cpp", "import M;\nimport std;\nimport :P;\n"}},
     {"M M M <-", "P M:P <-", "P M:impl internal <- :P", "I a <- :P M", "I c <- M"}},
    {"an internal partition listed as an interface is precompiled for the units of its module",
     {{"M", "export m\157dule M;\nimport :Detail;\n"}, {"M-Detail", "m\157dule M:Detail;\nimport :P;\n"},
      {"M-P", "export m\157dule M:P;\n"}, {"u.cpp", "m\157dule M;\nimport :Detail;\n"}},
     {"M M M <- :Detail", "P M:Detail internal <- :P", "P M:P <-", "I u <- :Detail M"}},
    {"comments hide imports, on one line and over several lines",
     {{"M", "export m\157dule M;\n"}, {"N", "export m\157dule N;\n"}, {"O", "export m\157dule O;\n"},
      {"M-P", "export m\157dule M:P;\n// import N;\n/* import O; */\n/*\nimport N;\n*/\nint x; // a /* b\nimport O;\n"}},
     {"M M M <-", "P M:P <- O", "M N N <-", "M O O <-"}},
    {"a block comment ends at its end even when it contains //",
     {{"M", "export m\157dule M;\n"}, {"N", "export m\157dule N;\n"}, {"M-P", "export m\157dule M:P;\n/* x // */ import N;\n"}},
     {"M M M <-", "P M:P <- N", "M N N <-"}},
    {"string literals, raw strings and header units are not imports",
     {{"M", "export m\157dule M;\nconst char* s = \"import N;\";\nimport <vector>;\n"}, {"N", "export m\157dule N;\n"},
      {"u.cpp", "m\157dule M;\nauto r = R\"x(\nimport N;\n)x\";\nimport \"n.h\";\n"}},
     {"M M M <-", "M N N <-", "I u <- M"}},
    {"imports from dependencies, depth first; own modules win; unknown names pass",
     {{"M", "export m\157dule M;\n"}, {"Dep", "export m\157dule Dep;\n"},
      {"M-P", "export m\157dule M:P;\nimport Dep;\nimport Shared;\nimport Deep;\nimport std;\nimport fmt.core;\n"}},
     {"M M M <-", "P M:P <- Dep ext:Shared@Shared.pcm ext:Deep@Deep.pcm", "M Dep Dep <-"}},
    {"a blank before the semicolon and line breaks inside a declaration",
     {{"M", "export m\157dule M ;\n"}, {"M-P", "export\nm\157dule M\n:\nP;\n"}}, {"M M M <-", "P M:P <-"}},
    {"an implementation file that does not exist is named as listed",
     {{"M", "export m\157dule M;\n"}, {"missing.cpp?", ""}}, {},
     "implementation 'missing' of the configuration in {dir}: no such file: {dir}/missing.cpp"},
    {"interfaces and implementations named with the extensions real projects use",
     {{"interface=Chunk.ixx", "export m\157dule Chunk;\nimport :Ops;\n"},
      {"interface=Chunk-Ops.mpp", "export m\157dule Chunk:Ops;\n"},
      {"interface=geo/hull.cpp", "export m\157dule Geo.Hull;\nimport std.compat;\n"},
      {"interface=Dotted.Name.cxx", "export m\157dule Dotted.Name;\n"},
      {"interface=Cc.cc", "export m\157dule Cc;\n"},
      {"interface=Plain.cppm", "export m\157dule Plain;\n"},
      {"impl=test/array.cc", "import Geo.Hull;\nimport Chunk;\n"},
      {"impl=run.cxx", "m\157dule Chunk;\n"}},
     {"M Chunk Chunk.ixx <- :Ops", "P Chunk:Ops <-", "M Geo.Hull hull.cpp <-", "M Dotted.Name Dotted.Name.cxx <-",
      "M Cc Cc.cc <-", "M Plain Plain <-", "I array.cc <- Geo.Hull Chunk", "I run.cxx <- Chunk"}},
    {"an entry without a known extension gets the default one, also when it has dots",
     {{"Wendrel.Build-Part", "export m\157dule Wendrel.Build:Part;\n"}, {"Wendrel.Build", "export m\157dule Wendrel.Build;\n"}},
     {"M Wendrel.Build Wendrel.Build <-", "P Wendrel.Build:Part <-"}},
    {"an interface asked for without its extension names the file looked for",
     {{"interface=Ixx.ixx", "export m\157dule Ixx;\n"}, {"Ixx?", ""}}, {},
     "interface 'Ixx' of the configuration in {dir}: no such file: {dir}/Ixx.cppm (there is {dir}/Ixx.ixx: list it as "
     "'Ixx.ixx')"},
    {"an interface asked for with the wrong extension names the one there is",
     {{"interface=Geo.cppm", "export m\157dule Geo;\n"}, {"interface=Geo.ixx?", ""}}, {},
     "interface 'Geo.ixx' of the configuration in {dir}: no such file: {dir}/Geo.ixx (there is {dir}/Geo.cppm: list "
     "it as 'Geo.cppm')"},
    {"a partition whose module is unknown",
     {{"M-P", "export m\157dule Other:P;\n"}}, {}, "Module Other not found, referenced in {dir}/M-P.cppm"},
    {"an interface without a declaration",
     {{"M", "export m\157dule M\n"}}, {}, "No module declaration found in {dir}/M.cppm"},
    {"an implementation unit listed as an interface is an implementation unit",
     {{"N", "export m\157dule N;\n"}, {"M", "m\157dule N;\n"}}, {"M N N <-", "I M.cppm <- N"}},
    {"a partition imported by its module's name from another unit is refused: it is internal to that module",
     {{"M", "export m\157dule M;\n"}, {"M-P", "m\157dule M:P;\n"}, {"c.cpp", "import M:P;\n"}}, {},
     "{dir}/c.cpp imports M:P, but the partition P is internal to the module M: only units of M can import it "
     "(import M instead)"},
    {"a unit of a module that imports its own partition by the module's name is told how to write it",
     {{"M", "export m\157dule M;\nimport M:P;\n"}, {"M-P", "export m\157dule M:P;\n"}}, {},
     "{dir}/M.cppm imports its own module's partition as M:P; write import :P;"},
    {"a declaration inside a comment does not count",
     {{"M", "// export m\157dule M;\n/*\nexport m\157dule M;\n*/\n"}}, {}, "No module declaration found in {dir}/M.cppm"},
    {"a missing interface file", {{"Nope.cppm?", ""}}, {},
     "interface 'Nope' of the configuration in {dir}: no such file: {dir}/Nope.cppm"},
    {"a missing interface named with its extension", {{"interface=src/Geo-Hul.ixx?", ""}}, {},
     "interface 'src/Geo-Hul.ixx' of the configuration in {dir}: no such file: {dir}/src/Geo-Hul.ixx"},
    {"a partition imports a partition its module lacks",
     {{"M", "export m\157dule M;\n"}, {"M-P", "export m\157dule M:P;\nimport :Q;\n"}}, {},
     "imported partition M:Q not found, referenced in {dir}/M-P.cppm"},
    {"a primary interface imports a partition it lacks",
     {{"M", "export m\157dule M;\nexport import :Q;\n"}}, {},
     "imported partition M:Q not found, referenced in {dir}/M.cppm"},
    {"an implementation unit imports a partition its module lacks",
     {{"M", "export m\157dule M;\n"}, {"u.cpp", "m\157dule M;\nimport :Q;\n"}}, {},
     "imported partition M:Q not found, referenced in {dir}/u.cpp"},
    {"an implementation unit of a module of no configuration known yet is left to the build, which looks for it "
     "among the dependencies (a test of a library's internals)",
     {{"u.cpp", "m\157dule Nobody;\nimport :Inner;\n"}}, {"I u <-"}},
    {"two files declaring one module are refused, naming both",
     {{"a/M", "export m\157dule M;\n"}, {"b/M", "export m\157dule M;\n"}}, {},
     "module M is declared by two files of the configuration in {dir}: {dir}/a/M.cppm and {dir}/b/M.cppm"},
    {"two files declaring one partition are refused, naming both",
     {{"M", "export m\157dule M;\n"}, {"M-P", "export m\157dule M:P;\n"}, {"old/M-P", "m\157dule M:P;\n"}}, {},
     "partition M:P is declared by two files of the configuration in {dir}: {dir}/M-P.cppm and {dir}/old/M-P.cppm"},
    {"the same file listed twice is one unit",
     {{"M", "export m\157dule M;\nimport :P;\n"}, {"M-P", "export m\157dule M:P;\n"}, {"M?", ""}, {"M-P?", ""}},
     {"M M M <- :P", "P M:P <-"}},
};

} // namespace

TEST_CASE("discovery turns sources into the module graph, or names what is wrong")
{
    fs::path root = Scratch().path;
    // Built once for all cases, as they just read from it. It must live until the loop ends, since
    // each configuration points to its dep.
    Dependencies_ dependencies(root);
    int index = 0;
    for (const Case& c : kCases) {
        CAPTURE(c.title);
        // A folder per case, case-0, case-1 and so on, keeps the files of one case from being
        // found by another, as many of them reuse names like M.cppm.
        fs::path dir = root / std::format("case-{}", index++);
        std::vector<fs::path> interfaces;
        std::vector<fs::path> implementations;
        for (const Source& source : c.sources) {
            // The mark is cut off and the entry still listed, which serves two purposes.
            // "missing.cpp?" names a file that does not exist, while "M?" after "M" lists the file
            // already written a second time without overwriting it with an empty text.
            bool missing = source.name.ends_with('?');
            std::string name = missing ? source.name.substr(0, source.name.size() - 1) : source.name;
            // The prefixes are tested before the extensions: "interface=geo/hull.cpp" ends in .cpp
            // and would otherwise be listed as an implementation unit.
            if (name.starts_with("interface=")) {
                // 10 is the length of "interface=". The extension stays in the listed entry, so
                // discovery gets "Chunk.ixx" as a project would write it.
                name = name.substr(10);
                interfaces.emplace_back(name);
            } else if (name.starts_with("impl=")) {
                name = name.substr(5);
                implementations.emplace_back(name);
            } else if (name.ends_with(".cpp")) {
                // The entry loses its extension but `name` keeps it for the file: "a.cpp" is
                // listed as "a" and written as a.cpp.
                implementations.emplace_back(name.substr(0, name.size() - 4));
            } else if (name.ends_with(".cppm")) {
                interfaces.emplace_back(name.substr(0, name.size() - 5));
            } else {
                interfaces.emplace_back(name);
                // Added after the entry was listed, so "M" is what discovery sees and M.cppm is
                // what lies on disk. A dotted name such as "Wendrel.Build" takes this way too, as
                // it ends in neither known extension.
                name += ".cppm";
            }
            if (!missing) TestSupport::WriteText(dir / name, source.text);
        }
        Configuration configuration;
        configuration.path = dir;
        // deeper is not listed here, so a module found in it was reached through dep.
        configuration.dependencies = {&dependencies.dep};
        if (c.error.empty()) {
            configuration.GetInterfacesAndImplementations(interfaces, implementations);
            // Joining the lines into one string makes a single comparison cover content, order and
            // number of records, and a failure shows both graphs complete.
            auto join = [](const std::vector<std::string>& lines) {
                std::string text;
                for (const std::string& line : lines) text += line + "; ";
                return text;
            };
            CHECK(join(Describe(configuration)) == join(c.expected));
        } else {
            std::string expected = c.error;
            // Replaces one marker per round, since a message can hold several: the one about
            // Ixx.ixx has three. The folder is made absolute and normalised because the messages
            // name paths in that form.
            for (std::size_t at; (at = expected.find("{dir}")) != std::string::npos;)
                expected.replace(at, 5, fs::absolute(dir).lexically_normal().string());
            // Compares the full text of the message, not a part of it, and requires a
            // std::runtime_error as well.
            CHECK_THROWS_WITH_AS(configuration.GetInterfacesAndImplementations(interfaces, implementations),
                                 expected.c_str(), std::runtime_error);
        }
    }
}

TEST_CASE("paths are absolute and normalised; an external import names the dependency's .pcm")
{
    // A subfolder of its own, so these files do not mix with those of the case folders or with the
    // dep and deeper folders written there.
    fs::path root = Scratch().path / "paths";
    TestSupport::WriteText(root / "src" / "M.cppm", "export m\157dule M;\n");
    TestSupport::WriteText(root / "src" / "M-P.cppm", "export m\157dule M:P;\nimport Dep;\n");
    Dependencies_ dependencies(root);
    Configuration configuration;
    // Nothing here creates "sub". The system would refuse to open sub/../src/M.cppm through a
    // missing folder, so the entries work only if ".." is resolved in the text of the path first.
    configuration.path = root / "sub";
    configuration.dependencies = {&dependencies.dep};
    // Two spellings that lead to the same src folder: one plain, one with a leading "./" that has
    // to vanish from the stored path.
    std::vector<fs::path> interfaces{"../src/M", "./../src/M-P"};
    configuration.GetInterfacesAndImplementations(interfaces, {});
    fs::path src = fs::absolute(root / "src").lexically_normal();
    // A partition is kept under its module and not counted here, so two files give one interface.
    // REQUIRE stops the case before the indexing below could run past the end.
    REQUIRE(configuration.interfaces.size() == 1);
    // The stored path has no extension, so it is compared with src/M and not src/M.cppm.
    CHECK(configuration.interfaces[0]->path == src / "M");
    // Refers to the record itself and not to its slot in the list, so it can still be compared by
    // address after another partition is added. at() throws if the partition was not attached.
    auto& partition = *configuration.interfaces[0]->partitions.at(0);
    CHECK(partition.path == src / "M-P");
    REQUIRE(partition.externalModuleDependencies.size() == 1);
    // The path comes from the dependency's own PcmDir(), not from the importing configuration.
    // Just the name is tested: discovery is the only step run here.
    CHECK(partition.externalModuleDependencies[0].second == dependencies.dep.PcmDir() / "Dep.pcm");

    // doctest runs the test case from the top for each subcase, so both start with a fresh
    // configuration that holds M and M:P alone.
    SUBCASE("a later call attaches partitions to modules of an earlier call")
    {
        TestSupport::WriteText(root / "src" / "M-Q.cppm", "export m\157dule M:Q;\nimport :P;\n");
        std::vector<fs::path> more{"../src/M-Q"};
        // Passes M-Q alone. Its module M and the partition :P it imports have to be found among
        // the records of the first call.
        configuration.GetInterfacesAndImplementations(more, {});
        REQUIRE(configuration.interfaces[0]->partitions.size() == 2);
        // Comparing addresses shows that the import leads to the existing record of :P and not to
        // a second one made by the later call.
        CHECK(configuration.interfaces[0]->partitions[1]->partitionDependencies.at(0) == &partition);
    }
    SUBCASE("records made before a failure stay")
    {
        TestSupport::WriteText(root / "src" / "Bad.cppm", "nothing here\n");
        // The order matters: N is valid and comes before Bad, whose text has no module
        // declaration, so N is already recorded when the call throws.
        std::vector<fs::path> more{"../src/N", "../src/Bad"};
        TestSupport::WriteText(root / "src" / "N.cppm", "export m\157dule N;\n");
        CHECK_THROWS(configuration.GetInterfacesAndImplementations(more, {}));
        // The two are M from the first call and N from the failed one. A caller that catches the
        // error therefore finds the configuration partly extended, not rolled back.
        CHECK(configuration.interfaces.size() == 2);
    }
}
