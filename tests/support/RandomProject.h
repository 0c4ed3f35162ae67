// A random project for differential build tests (RandomEdits.h makes and edits it).
//
// The project is a library ("wblib", in lib/) and an executable ("app", in app/) that
// depends on it; in its wider shape also a second library ("wblib2", in lib2/) that depends
// on the first and that the executable uses too, and tests declared on each of them (a
// test's main in <folder>/tests/<name>/main.cpp, linked with the libraries it sees). Every
// configuration has named modules, some with partitions, implementation units
// (`module M;`), plain C++ units that import modules, C sources and headers. Every module
// exports a constant (`export constexpr int k_X = ...;`) computed from a literal, the
// constants of what it imports, header macros and a define; implementation units, plain
// units and C sources define functions computed the same way. The program and each test
// print the constants of the modules they import and the values of those functions, so an
// edit anywhere shows in what they print.
//
// The project is the whole truth about the tree: the files, the description of the
// configurations, whether a build must fail, and what the program and the tests print all
// follow from it. Edits change it; Files() renders it again. The same seed gives the same project and
// the same edits on every machine.
//
// Plain C++ with standard headers; include it before `import std;`.
#pragma once
#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <optional>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <utility>
#include <vector>

namespace RandomProject {

namespace fs = std::filesystem;

// splitmix64: the same numbers from the same seed everywhere, unlike the standard
// distributions, whose results depend on the library.
class Rng {
public:
    explicit Rng(std::uint64_t seed) : state(seed) {}
    std::uint64_t Next()
    {
        std::uint64_t z = (state += 0x9e3779b97f4a7c15ULL);
        z = (z ^ (z >> 30)) * 0xbf58476d1ce4e5b9ULL;
        z = (z ^ (z >> 27)) * 0x94d049bb133111ebULL;
        return z ^ (z >> 31);
    }
    int Below(std::size_t n) { return n == 0 ? 0 : static_cast<int>(Next() % n); }
    int Between(int low, int high) { return low + Below(static_cast<std::size_t>(high - low + 1)); }
    bool Chance(int percent) { return Below(100) < percent; }
    template <class T>
    T Pick(const std::vector<T>& items) { return items[static_cast<std::size_t>(Below(items.size()))]; }

private:
    std::uint64_t state;
};

// Reads a count or seed from the environment, with a default.
inline std::uint64_t EnvNumber(const char* name, std::uint64_t fallback)
{
    const char* text = std::getenv(name);
    if (text == nullptr || *text == '\0') return fallback;
    return std::stoull(text);
}

// Which configuration a unit belongs to: the library, the executable, or the second library.
enum class Side { Lib, App, Lib2 };
enum class Kind { Primary, Partition, Implementation, Plain, Main, C, Header, Test };

inline const char* KindName(Kind kind)
{
    switch (kind) {
    case Kind::Primary: return "primary interface";
    case Kind::Partition: return "partition";
    case Kind::Implementation: return "implementation unit";
    case Kind::Plain: return "plain unit";
    case Kind::Main: return "main unit";
    case Kind::C: return "C source";
    case Kind::Header: return "header";
    case Kind::Test: return "test main";
    }
    return "unit";
}

inline const char* SideName(Side side)
{
    switch (side) {
    case Side::Lib: return "lib";
    case Side::Lib2: return "lib2";
    case Side::App: return "app";
    }
    return "app";
}

// Whether units of a configuration see the modules and headers of another: each library
// sees what it depends on, the executable sees everything.
inline bool Sees(Side from, Side to)
{
    switch (from) {
    case Side::Lib: return to == Side::Lib;
    case Side::Lib2: return to != Side::App;
    case Side::App: return true;
    }
    return false;
}

// A test links the libraries its configuration sees, never the executable.
inline bool TestSees(Side declaredOn, Side to)
{
    return to != Side::App && Sees(declaredOn == Side::App ? Side::Lib2 : declaredOn, to);
}

constexpr int kModulus = 10007;

struct Unit {
    int id = 0;
    Kind kind = Kind::Plain;
    Side side = Side::Lib;
    std::string name;         // module name (primary), partition name, file stem or test name
    std::string original;     // the name it was made with; renames add to it
    int renamed = 0;          // how often it was renamed
    int owner = -1;           // the primary of a partition or implementation unit
    int base = 1;             // the literal in the unit's value
    int body = 1;             // what the body of an interface unit's exported function returns
    std::vector<int> imports; // primaries of imported modules
    std::vector<int> partitionImports;
    std::vector<int> headers; // included headers
    bool usesDefine = false;
    bool importsStd = false;
    bool broken = false;      // carries an #error
    bool backendError = false; // an interface unit whose code generation fails, after its module file
    bool slowCodeGeneration = false; // an interface unit with a function that takes long to optimize
    bool missingImport = false; // imports a module nobody provides
    bool alive = true;
};

// One configuration as a project file describes it; paths are relative to the
// configuration's folder and have no extension.
struct ConfigDescription {
    std::string folder;
    std::string name;
    std::vector<std::string> interfaces;
    std::vector<std::string> implementations;
    std::vector<std::string> cFiles;
    std::vector<std::pair<std::string, std::string>> defines;
    std::vector<std::string> linkFlags;
    std::vector<std::string> tests; // declared on the configuration, main in tests/<name>/main
};

struct Description {
    ConfigDescription lib;
    ConfigDescription lib2; // when secondLibrary
    ConfigDescription app;
    bool secondLibrary = false;
    // The executable is given its dependency before its units are discovered, so discovery
    // can bind the imports of the library's modules; otherwise they are left to the compiler.
    bool dependencyFirst = true;
};

// How big the first project is and how its units are wired.
struct Options {
    int libModules = 3;
    int appModules = 2;
    int partitionPercent = 50; // chance that a new module gets partitions
    int libImplementations = 2;
    int appImplementations = 1;
    int libPlain = 1;
    int appPlain = 1;
    int libC = 2;
    int appC = 1;
    int libHeaders = 2;
    int appHeaders = 1;
    int stdPercent = 10;       // chance that a C++ unit imports std
    int maxImports = 2;        // module imports of a new unit
    int mainImportPercent = 60; // chance that main imports a given library module
    // The second library: none of it by default.
    int lib2Modules = 0;
    int lib2Implementations = 0;
    int lib2Plain = 0;
    int lib2C = 0;
    int lib2Headers = 0;
    int testsPerConfiguration = 0;
    // Renames, moves between the libraries, back-end failures and tests come and go.
    bool everyEditKind = false;
};

// The wider shape: two libraries, the second depending on the first, an executable using
// both, tests on each, and every kind of edit.
inline Options TwoLibrariesAndTests(Options options = {})
{
    options.lib2Modules = std::max(2, options.libModules - 1);
    options.lib2Implementations = std::max(1, options.libImplementations);
    options.lib2Plain = std::max(1, options.libPlain);
    options.lib2C = std::max(1, options.libC - 1);
    options.lib2Headers = std::max(1, options.libHeaders - 1);
    options.testsPerConfiguration = 1;
    options.everyEditKind = true;
    return options;
}

// A project small enough to build with real clang after every edit, with some of every kind
// of unit.
inline Options SmallRealProject()
{
    Options options;
    options.libModules = 3;
    options.appModules = 2;
    options.libImplementations = 1;
    options.appImplementations = 1;
    options.libPlain = 1;
    options.appPlain = 1;
    options.libC = 1;
    options.appC = 1;
    options.libHeaders = 2;
    options.appHeaders = 1;
    options.stdPercent = 5;
    return options;
}

// The options of the project with many modules: no partitions, no other units, primary
// interfaces that import other modules.
inline Options ManyModules(int count)
{
    Options options;
    options.libModules = count * 2 / 5;
    options.appModules = count - options.libModules;
    options.partitionPercent = 0;
    options.libImplementations = options.appImplementations = 0;
    options.libPlain = options.appPlain = 0;
    options.libC = options.appC = 0;
    options.libHeaders = options.appHeaders = 0;
    options.stdPercent = 0;
    options.maxImports = 3;
    options.mainImportPercent = 100;
    return options;
}

// The same number of modules over two libraries and the executable, with a test on each.
inline Options ManyModulesInTwoLibraries(int count)
{
    Options options = ManyModules(count);
    options.libModules = count / 3;
    options.lib2Modules = count / 3;
    options.appModules = count - options.libModules - options.lib2Modules;
    options.testsPerConfiguration = 1;
    return options;
}

// What the project is: its units, defines, link flags and the order of its project file,
// and everything that follows from them. Model (RandomEdits.h) makes and changes it.
class Project {
public:
    // ---- What follows from the project ----

    // A build of the program must fail: one of its units carries an #error (or includes a
    // header that does), fails in code generation, or imports a module that nothing
    // provides. Tests are not part of the program's build.
    bool MustFail() const
    {
        for (const Unit& unit : units)
            if (unit.alive && unit.kind != Kind::Header && unit.kind != Kind::Test && Fails(unit)) return true;
        return false;
    }

    // The build of a test must fail: it fails itself, or a unit of a library it links does.
    bool TestMustFail(const Unit& test) const
    {
        if (Fails(test)) return true;
        // A test takes the code of the configuration it is declared on, the executable's
        // too (all but its main), so a unit there that fails fails the test.
        auto builtWith = [&](const Unit& unit) {
            return TestSees(test.side, unit.side) || (unit.side == test.side && unit.id != mainId);
        };
        for (const Unit& unit : units)
            if (unit.alive && unit.kind != Kind::Header && unit.kind != Kind::Test && builtWith(unit) && Fails(unit))
                return true;
        return false;
    }

    // What the program prints, line by line.
    std::string ExpectedOutput() const
    {
        std::map<int, int> memo;
        std::string text = "main=" + std::to_string(Value(mainId, memo)) + "\n";
        text += ImportedLines(units[mainId], memo);
        for (const Unit& unit : units)
            if (unit.alive && (unit.kind == Kind::Plain || unit.kind == Kind::C))
                text += Function(unit) + "=" + std::to_string(Value(unit.id, memo)) + "\n";
        text += "link=" + std::string(linkChoiceB ? "22" : "11") + "\n";
        return text;
    }

    // What a test prints, line by line.
    std::string ExpectedTestOutput(const Unit& test) const
    {
        std::map<int, int> memo;
        std::string text = "test=" + std::to_string(Value(test.id, memo)) + "\n";
        text += ImportedLines(test, memo);
        for (const Unit& unit : units)
            if (unit.alive && (unit.kind == Kind::Plain || unit.kind == Kind::C) && TestSees(test.side, unit.side))
                text += Function(unit) + "=" + std::to_string(Value(unit.id, memo)) + "\n";
        return text;
    }

    // The tests, in the order the project file declares them: the library's, the second
    // library's, the executable's.
    std::vector<const Unit*> Tests() const
    {
        std::vector<const Unit*> found;
        for (Side side : {Side::Lib, Side::Lib2, Side::App})
            for (const Unit& unit : units)
                if (unit.alive && unit.kind == Kind::Test && unit.side == side) found.push_back(&unit);
        return found;
    }

    bool HasSecondLibrary() const { return secondLibrary; }

    Description Describe() const
    {
        Description description;
        description.secondLibrary = secondLibrary;
        description.lib.folder = "lib";
        description.lib.name = "wblib";
        description.lib2.folder = "lib2";
        description.lib2.name = "wblib2";
        description.app.folder = "app";
        description.app.name = "app";
        auto configOf = [&](Side side) -> ConfigDescription& {
            return side == Side::Lib ? description.lib : side == Side::Lib2 ? description.lib2 : description.app;
        };
        for (const Unit& unit : units) {
            if (!unit.alive || unit.kind == Kind::Header) continue;
            ConfigDescription& config = configOf(unit.side);
            std::string stem = fs::path(RelativePath(unit)).stem().string();
            if (unit.kind == Kind::Primary || unit.kind == Kind::Partition) config.interfaces.push_back(stem);
            else if (unit.kind == Kind::C) config.cFiles.push_back(stem);
            else if (unit.kind != Kind::Test) config.implementations.push_back(stem);
        }
        for (const Unit* test : Tests()) configOf(test->side).tests.push_back(test->name);
        description.lib.defines = {{"WB_LIB_SCALE", std::to_string(libScale)}};
        description.lib2.defines = {{"WB_LIB2_SCALE", std::to_string(lib2Scale)}};
        description.app.defines = {{"WB_APP_SCALE", std::to_string(appScale)}};
        for (const std::string& flag : libFlags) description.lib.linkFlags.push_back(flag);
        for (const std::string& flag : appFlags) description.app.linkFlags.push_back(flag);
        std::string choice = std::string("-Wl,--defsym=wb_link_choice=") + (linkChoiceB ? "wb_choice_b" : "wb_choice_a");
        (linkChoiceOnLib ? description.lib : description.app).linkFlags.push_back(choice);
        description.dependencyFirst = dependencyFirst;
        return description;
    }

    // Every source file of the project, by path relative to the tree, with its text.
    std::map<std::string, std::string> Files() const
    {
        std::map<std::string, std::string> files;
        for (const Unit& unit : units)
            if (unit.alive) files[RelativePath(unit)] = Text(unit);
        return files;
    }

    std::size_t AliveUnits() const
    {
        return static_cast<std::size_t>(std::ranges::count_if(units, [](const Unit& unit) { return unit.alive; }));
    }

    // The tree-relative path of a unit's file.
    std::string RelativePath(const Unit& unit) const
    {
        std::string folder = std::string(SideName(unit.side)) + "/";
        switch (unit.kind) {
        case Kind::Primary: return folder + unit.name + ".cppm";
        case Kind::Partition: return folder + units[unit.owner].name + "-" + unit.name + ".cppm";
        case Kind::Header: return folder + "include/" + HeaderName(unit);
        case Kind::C: return folder + unit.name + ".c";
        case Kind::Test: return folder + "tests/" + unit.name + "/main.cpp";
        default: return folder + unit.name + ".cpp";
        }
    }

    const std::vector<Unit>& Units() const { return units; }

protected:
    std::vector<Unit> units;
    int mainId = -1;
    int libScale = 3;
    int appScale = 5;
    int lib2Scale = 4;
    std::set<std::string> libFlags;
    std::set<std::string> appFlags;
    bool linkChoiceB = false;
    bool linkChoiceOnLib = true;
    bool dependencyFirst = true;
    bool secondLibrary = false;

    // ---- Names ----

    static std::string Identifier(std::string text)
    {
        std::ranges::replace(text, '.', '_');
        return text;
    }
    std::string Constant(const Unit& unit) const
    {
        if (unit.kind == Kind::Partition) return "k_" + Identifier(units[unit.owner].name) + "_" + unit.name;
        return "k_" + Identifier(unit.name);
    }
    // An interface unit's exported function whose body alone changes: the module file that
    // importers read stays the same.
    std::string BodyFunction(const Unit& unit) const { return "b" + Constant(unit).substr(1); }
    static std::string Function(const Unit& unit)
    {
        if (unit.kind == Kind::Implementation) return "f_" + unit.name;
        if (unit.kind == Kind::Plain) return "g_" + unit.name;
        return "c_" + unit.name;
    }
    static std::string HeaderName(const Unit& header)
    {
        std::string renamed = header.renamed == 0 ? "" : "_r" + std::to_string(header.renamed);
        return std::string("wb_") + SideName(header.side) + "_h" + std::to_string(header.id) + renamed + ".h";
    }
    static std::string Macro(const Unit& header) { return "WB_H" + std::to_string(header.id); }
    static std::string DefineName(Side side)
    {
        return side == Side::Lib ? "WB_LIB_SCALE" : side == Side::Lib2 ? "WB_LIB2_SCALE" : "WB_APP_SCALE";
    }
    int Scale(Side side) const { return side == Side::Lib ? libScale : side == Side::Lib2 ? lib2Scale : appScale; }

    // How a file on `from`'s side spells an include of `header`: beside it for headers,
    // through include/ for sources, and through the library's include folder (an -I of
    // its consumers' compiles) from another configuration.
    static std::string IncludeSpelling(const Unit& from, const Unit& header)
    {
        if (from.kind == Kind::Header || from.side != header.side) return HeaderName(header);
        return "include/" + HeaderName(header);
    }

    // ---- Values ----

    int Value(int id, std::map<int, int>& memo) const
    {
        if (auto found = memo.find(id); found != memo.end()) return found->second;
        const Unit& unit = units[id];
        long long sum = unit.base;
        for (int imported : unit.imports) sum += Value(imported, memo);
        for (int partition : unit.partitionImports) sum += Value(partition, memo);
        if (unit.kind == Kind::Primary)
            for (int partition : PartitionsOf(id)) sum += Value(partition, memo);
        if (unit.kind == Kind::Implementation) sum += Value(unit.owner, memo);
        for (int header : unit.headers) sum += Value(header, memo);
        if (unit.usesDefine) sum += Scale(unit.side);
        if (unit.importsStd) sum += 1;
        int value = static_cast<int>(sum % kModulus);
        memo[id] = value;
        return value;
    }

    // The terms of a unit's value as source text, in the order Value adds them.
    std::string Expression(const Unit& unit) const
    {
        std::string text = "(" + std::to_string(unit.base);
        for (int imported : unit.imports) text += " + " + Constant(units[imported]);
        for (int partition : unit.partitionImports) text += " + " + Constant(units[partition]);
        if (unit.kind == Kind::Primary)
            for (int partition : PartitionsOf(unit.id)) text += " + " + Constant(units[partition]);
        if (unit.kind == Kind::Implementation) text += " + " + Constant(units[unit.owner]);
        for (int header : unit.headers) text += " + " + Macro(units[header]);
        if (unit.usesDefine) text += " + " + DefineName(unit.side);
        if (unit.importsStd) text += " + static_cast<int>(std::min<long>(1, 2))";
        return text + ") % " + std::to_string(kModulus);
    }

    // The lines a program or test prints for the modules it imports.
    std::string ImportedLines(const Unit& importer, std::map<int, int>& memo) const
    {
        std::string text;
        for (int imported : importer.imports) {
            text += Constant(units[imported]) + "=" + std::to_string(Value(imported, memo)) + "\n";
            text += BodyFunction(units[imported]) + "=" + std::to_string(units[imported].body) + "\n";
            for (const Unit& unit : units)
                if (unit.alive && unit.kind == Kind::Implementation && unit.owner == imported)
                    text += Function(unit) + "=" + std::to_string(Value(unit.id, memo)) + "\n";
        }
        return text;
    }

    // A unit whose own compile fails.
    bool Fails(const Unit& unit) const
    {
        if (unit.broken || unit.missingImport || unit.backendError || IncludesBrokenHeader(unit)) return true;
        return std::ranges::any_of(unit.imports, [&](int imported) { return !units[imported].alive; });
    }

    bool IncludesBrokenHeader(const Unit& unit) const
    {
        for (int header : unit.headers)
            if (units[header].broken || IncludesBrokenHeader(units[header])) return true;
        return false;
    }

    // ---- Rendering ----

    std::string Text(const Unit& unit) const
    {
        std::ostringstream out;
        std::string declaration;
        if (unit.kind == Kind::Primary) declaration = "export " + std::string("module ") + unit.name + ";";
        if (unit.kind == Kind::Partition)
            declaration = "export " + std::string("module ") + units[unit.owner].name + ":" + unit.name + ";";
        if (unit.kind == Kind::Implementation) declaration = std::string("module ") + units[unit.owner].name + ";";

        if (unit.kind == Kind::Header) {
            out << "#pragma once\n";
            for (int header : unit.headers) out << "#include \"" << IncludeSpelling(unit, units[header]) << "\"\n";
            if (unit.broken) out << "#error \"this header is broken on purpose\"\n";
            out << "#define " << Macro(unit) << " " << Expression(unit) << "\n";
            return out.str();
        }
        bool fragment = !declaration.empty() && !unit.headers.empty();
        if (fragment) out << "module;\n";
        for (int header : unit.headers) out << "#include \"" << IncludeSpelling(unit, units[header]) << "\"\n";
        if (!declaration.empty()) out << declaration << "\n";
        if (unit.kind == Kind::C) {
            if (unit.broken) out << "#error \"this source is broken on purpose\"\n";
            out << "int " << Function(unit) << "(void) { return " << Expression(unit) << "; }\n";
            return out.str();
        }
        if (unit.importsStd) out << "import std;\n";
        if (unit.kind == Kind::Primary)
            for (int partition : PartitionsOf(unit.id)) out << "export import :" << units[partition].name << ";\n";
        for (int partition : unit.partitionImports) out << "import :" << units[partition].name << ";\n";
        for (int imported : unit.imports) out << "import " << units[imported].name << ";\n";
        if (unit.missingImport) out << "import WbMissing" << unit.id << ";\n";
        if (unit.broken) out << "#error \"this unit is broken on purpose\"\n";
        switch (unit.kind) {
        case Kind::Primary:
        case Kind::Partition:
            out << "export constexpr int " << Constant(unit) << " = " << Expression(unit) << ";\n";
            // An instruction the assembler does not know fails the compile in code
            // generation, after the module file was written.
            out << "export int " << BodyFunction(unit) << "() { " << (unit.backendError ? "asm(\"wb_backend_error\"); " : "")
                << "return " << unit.body << "; } // body\n";
            if (unit.slowCodeGeneration) out << SlowFunction(unit);
            if (unit.kind == Kind::Primary)
                for (const Unit& other : units)
                    if (other.alive && other.kind == Kind::Implementation && other.owner == unit.id)
                        out << "export int " << Function(other) << "();\n";
            break;
        case Kind::Implementation:
            out << "int " << Function(unit) << "() { return " << Expression(unit) << "; }\n";
            break;
        case Kind::Plain:
            out << "extern \"C\" int " << Function(unit) << "() { return " << Expression(unit) << "; }\n";
            break;
        case Kind::Main: out << MainBody(unit); break;
        case Kind::Test: out << TestBody(unit); break;
        default: break;
        }
        return out.str();
    }

    // A function nobody calls whose loops keep an optimizing compile busy for a tenth of a
    // second or more after its module file is written, and whose parse takes little time:
    // importers then run on that module file while its object is still being made.
    static std::string SlowFunction(const Unit& unit)
    {
        std::ostringstream out;
        out << "int wb_slow_" << unit.id << "(int* a, int n) { // body\n";
        for (int i = 0; i < 30; ++i)
            out << "    for (int i = 0; i < n; ++i) a[(i * " << i + 1 << ") % 64] += a[(i + " << i << ") % 64] * " << i + 3
                << "; // body\n";
        out << "    return a[0]; } // body\n";
        return out.str();
    }

    // The printf lines of the modules a program or test imports.
    std::string ImportedPrints(const Unit& importer) const
    {
        std::ostringstream out;
        for (int imported : importer.imports) {
            out << "    printf(\"" << Constant(units[imported]) << "=%d\\n\", " << Constant(units[imported]) << ");\n";
            out << "    printf(\"" << BodyFunction(units[imported]) << "=%d\\n\", " << BodyFunction(units[imported]) << "());\n";
            for (const Unit& unit : units)
                if (unit.alive && unit.kind == Kind::Implementation && unit.owner == imported)
                    out << "    printf(\"" << Function(unit) << "=%d\\n\", " << Function(unit) << "());\n";
        }
        return out.str();
    }

    std::string MainBody(const Unit& main) const
    {
        std::ostringstream out;
        out << "extern \"C\" int printf(const char*, ...);\n";
        for (const Unit& unit : units)
            if (unit.alive && (unit.kind == Kind::Plain || unit.kind == Kind::C))
                out << "extern \"C\" int " << Function(unit) << "();\n";
        out << "extern \"C\" int wb_choice_a() { return 11; }\n";
        out << "extern \"C\" int wb_choice_b() { return 22; }\n";
        out << "extern \"C\" int wb_link_choice();\n";
        out << "int main()\n{\n";
        out << "    printf(\"main=%d\\n\", " << Expression(main) << ");\n";
        out << ImportedPrints(main);
        for (const Unit& unit : units)
            if (unit.alive && (unit.kind == Kind::Plain || unit.kind == Kind::C))
                out << "    printf(\"" << Function(unit) << "=%d\\n\", " << Function(unit) << "());\n";
        out << "    printf(\"link=%d\\n\", wb_link_choice());\n";
        out << "    return 0;\n}\n";
        return out.str();
    }

    // A test prints what it imports and the functions of the libraries it links. It defines
    // both link choices, since a library's link flags may choose one for it too.
    std::string TestBody(const Unit& test) const
    {
        std::ostringstream out;
        out << "extern \"C\" int printf(const char*, ...);\n";
        for (const Unit& unit : units)
            if (unit.alive && (unit.kind == Kind::Plain || unit.kind == Kind::C) && TestSees(test.side, unit.side))
                out << "extern \"C\" int " << Function(unit) << "();\n";
        out << "extern \"C\" int wb_choice_a() { return 11; }\n";
        out << "extern \"C\" int wb_choice_b() { return 22; }\n";
        out << "int main()\n{\n";
        out << "    printf(\"test=%d\\n\", " << Expression(test) << ");\n";
        out << ImportedPrints(test);
        for (const Unit& unit : units)
            if (unit.alive && (unit.kind == Kind::Plain || unit.kind == Kind::C) && TestSees(test.side, unit.side))
                out << "    printf(\"" << Function(unit) << "=%d\\n\", " << Function(unit) << "());\n";
        out << "    return 0;\n}\n";
        return out.str();
    }

    // ---- Graph queries ----

    std::vector<int> AliveOf(Kind kind, std::optional<Side> side = std::nullopt) const
    {
        std::vector<int> found;
        for (const Unit& unit : units)
            if (unit.alive && unit.kind == kind && (!side || unit.side == *side)) found.push_back(unit.id);
        return found;
    }

    std::vector<int> PartitionsOf(int primary) const
    {
        std::vector<int> found;
        for (const Unit& unit : units)
            if (unit.alive && unit.kind == Kind::Partition && unit.owner == primary) found.push_back(unit.id);
        return found;
    }

    // Modules sort library first, then the second library, then the executable, and by
    // creation within each; interface units import only modules that sort before their own,
    // so the graph stays acyclic.
    static long Rank(const Unit& primary)
    {
        long base = primary.side == Side::Lib ? 0L : primary.side == Side::Lib2 ? 1'000'000L : 2'000'000L;
        return base + primary.id;
    }

    int ModuleOf(const Unit& unit) const { return unit.kind == Kind::Primary ? unit.id : unit.owner; }

    // Whether a unit may use what belongs to a configuration.
    static bool UnitSees(const Unit& unit, Side side)
    {
        return unit.kind == Kind::Test ? TestSees(unit.side, side) : Sees(unit.side, side);
    }

    // The modules `unit` may import without forming a cycle.
    std::vector<int> ImportableModules(const Unit& unit) const
    {
        std::vector<int> found;
        for (const Unit& module : units) {
            if (!module.alive || module.kind != Kind::Primary) continue;
            if (!UnitSees(unit, module.side)) continue;
            if (std::ranges::contains(unit.imports, module.id)) continue;
            if (unit.kind == Kind::Primary || unit.kind == Kind::Partition) {
                if (Rank(module) >= Rank(units[ModuleOf(unit)])) continue;
            } else if (unit.kind == Kind::Implementation && module.id == unit.owner) {
                continue;
            } else if (unit.kind != Kind::Plain && unit.kind != Kind::Main && unit.kind != Kind::Implementation &&
                       unit.kind != Kind::Test) {
                continue;
            }
            found.push_back(module.id);
        }
        return found;
    }

    // Sibling partitions `unit` may import: earlier ones for a partition, any for an
    // implementation unit of the module.
    std::vector<int> ImportablePartitions(const Unit& unit) const
    {
        std::vector<int> found;
        if (unit.kind != Kind::Partition && unit.kind != Kind::Implementation) return found;
        for (int partition : PartitionsOf(unit.owner)) {
            if (partition == unit.id || std::ranges::contains(unit.partitionImports, partition)) continue;
            if (unit.kind == Kind::Partition && partition > unit.id) continue;
            found.push_back(partition);
        }
        return found;
    }

    // Tests include no headers: what they see of a library is its modules.
    std::vector<int> IncludableHeaders(const Unit& unit) const
    {
        std::vector<int> found;
        if (unit.kind == Kind::Test) return found;
        for (const Unit& header : units) {
            if (!header.alive || header.kind != Kind::Header) continue;
            if (!Sees(unit.side, header.side)) continue;
            if (unit.kind == Kind::Header && header.id >= unit.id) continue;
            if (std::ranges::contains(unit.headers, header.id)) continue;
            found.push_back(header.id);
        }
        return found;
    }

    static bool IsCxx(const Unit& unit)
    {
        return unit.kind != Kind::C && unit.kind != Kind::Header;
    }

    std::vector<int> AliveWhere(const std::function<bool(const Unit&)>& keep) const
    {
        std::vector<int> found;
        for (const Unit& unit : units)
            if (unit.alive && keep(unit)) found.push_back(unit.id);
        return found;
    }

    std::string Where(const Unit& unit) const { return RelativePath(unit); }

    bool HasImporters(int module) const
    {
        return std::ranges::any_of(units, [&](const Unit& unit) {
            return unit.alive && std::ranges::contains(unit.imports, module);
        });
    }
};

// ---- Writing trees ----

// Brings the tree's sources to `files`: writes what changed, removes what is gone (files
// that `previous` had). A rewritten file always gets a new modification time, as a save
// some time after the last build would; files of equal size are rewritten in place.
inline void SyncTree(const fs::path& root, const std::map<std::string, std::string>& files,
                     std::map<std::string, std::string>& previous)
{
    for (const auto& [path, text] : previous)
        if (!files.contains(path)) fs::remove(root / path);
    for (const auto& [path, text] : files) {
        auto old = previous.find(path);
        if (old != previous.end() && old->second == text) continue;
        fs::path file = root / path;
        fs::create_directories(file.parent_path());
        std::error_code missing;
        auto before = fs::last_write_time(file, missing);
        for (int attempt = 0; attempt < 100; ++attempt) {
            std::ofstream(file, std::ios::binary | std::ios::trunc) << text;
            if (missing || fs::last_write_time(file) != before) break;
            std::this_thread::sleep_for(std::chrono::milliseconds(2));
        }
    }
    previous = files;
}

// The project file of the configurations. It takes its folder from the working folder
// rather than from __FILE__, so the compiled project library is the same in every copy of
// the tree.
inline std::string ProjectFile(const Description& description)
{
    auto list = [](const std::vector<std::string>& names) {
        std::string text = "{";
        for (std::size_t i = 0; i < names.size(); ++i) text += (i ? ", \"" : "\"") + names[i] + "\"";
        return text + "}";
    };
    auto config = [&](const std::string& variable, const ConfigDescription& c, bool library) {
        std::string text;
        text += "    " + variable + ".path = root / \"" + c.folder + "\";\n";
        text += "    " + variable + ".name = " + variable + ".outputName = \"" + c.name + "\";\n";
        if (library) text += "    " + variable + ".type = Wendrel::ConfigurationType::Library;\n";
        text += "    " + variable + ".GetInterfacesAndImplementations(Paths(" + list(c.interfaces) + "), Paths(" +
                list(c.implementations) + "));\n";
        for (const std::string& file : c.cFiles)
            text += "    " + variable + ".cFiles.push_back(root / \"" + c.folder + "\" / \"" + file + "\");\n";
        for (const auto& [name, value] : c.defines)
            text += "    " + variable + ".defines.push_back({\"" + name + "\", \"" + value + "\"});\n";
        for (const std::string& flag : c.linkFlags) text += "    " + variable + ".linkFlags.push_back(\"" + flag + "\");\n";
        return text;
    };
    // Dependencies are given before discovery or after it, as the description says.
    auto depend = [&](const std::string& variable, const std::vector<std::string>& on, bool first) {
        std::string text;
        if (description.dependencyFirst == first)
            for (const std::string& dependency : on) text += "    " + variable + ".dependencies.push_back(&" + dependency + ");\n";
        return text;
    };
    auto tests = [&](const std::string& variable, const ConfigDescription& c, const std::string& dependencies) {
        std::string text;
        for (const std::string& name : c.tests)
            text += "    " + variable + ".AddTest(\"" + name + "\", {}, Paths({\"tests/" + name + "/main\"})).Dependencies(" +
                    dependencies + ");\n";
        return text;
    };
    bool anyTests = !description.lib.tests.empty() || !description.lib2.tests.empty() || !description.app.tests.empty();
    std::vector<std::string> appDependencies{"g_library"};
    if (description.secondLibrary) appDependencies.push_back("g_library2");

    std::string text = description.secondLibrary
                           ? "// Two libraries, the second using the first, an executable that uses both, and tests,\n"
                             "// written by a differential test.\n"
                           : "// A library and an executable that uses it, written by a differential test.\n";
    text += "import std;\n"
            "import Wendrel.Build;\n\n"
            "namespace fs = std::filesystem;\n\n"
            "namespace {\n"
            "Wendrel::Configuration g_library;\n";
    if (description.secondLibrary) text += "Wendrel::Configuration g_library2;\n";
    text += "\n"
            "std::vector<fs::path> Paths(std::initializer_list<const char*> names)\n"
            "{\n    return std::vector<fs::path>(names.begin(), names.end());\n}\n";
    if (anyTests)
        text += "\n// wendrel-build test runs the tests of the configuration the project function returns.\n"
                "void MoveTests(Wendrel::Configuration& from, Wendrel::Configuration& into)\n"
                "{\n"
                "    for (Wendrel::Test& test : from.tests) into.tests.push_back(std::move(test));\n"
                "    from.tests.clear();\n"
                "}\n";
    text += "} // namespace\n\n"
            "extern \"C\" Wendrel::Configuration WendrelBuildProject(std::span<const std::string_view>)\n{\n"
            "    fs::path root = fs::current_path();\n"
            "    g_library = Wendrel::Configuration();\n";
    text += config("g_library", description.lib, true);
    if (description.secondLibrary) {
        text += "    g_library2 = Wendrel::Configuration();\n";
        text += depend("g_library2", {"g_library"}, true);
        text += config("g_library2", description.lib2, true);
        text += depend("g_library2", {"g_library"}, false);
    }
    text += "    Wendrel::Configuration app;\n";
    text += depend("app", appDependencies, true);
    text += config("app", description.app, false);
    text += depend("app", appDependencies, false);
    if (anyTests) {
        text += tests("g_library", description.lib, "{&g_library}");
        text += tests("g_library2", description.lib2, "{&g_library2}");
        text += tests("app", description.app, "app.dependencies");
        text += "    MoveTests(g_library, app);\n";
        if (description.secondLibrary) text += "    MoveTests(g_library2, app);\n";
    }
    text += "    return app;\n}\n";
    return text;
}

} // namespace RandomProject
