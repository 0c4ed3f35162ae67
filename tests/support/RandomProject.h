// A random project for differential build tests, and random edits of it.
//
// The project is a library ("wblib", in lib/) and an executable ("app", in app/) that
// depends on it. Both have named modules, some with partitions, implementation units
// (`module M;`), plain C++ units that import modules, C sources and headers. Every module
// exports a constant (`export constexpr int k_X = ...;`) computed from a literal, the
// constants of what it imports, header macros and a define; implementation units, plain
// units and C sources define functions computed the same way. The program prints the
// constants of the modules it imports and the values of those functions, so an edit
// anywhere shows in what it prints.
//
// The model is the whole truth about the tree: the files, the description of the two
// configurations, whether a build must fail, and what the program prints all follow from
// it. Edits change the model; Files() renders it again. The same seed gives the same
// project and the same edits on every machine.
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

enum class Side { Lib, App };
enum class Kind { Primary, Partition, Implementation, Plain, Main, C, Header };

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
    }
    return "unit";
}

constexpr int kModulus = 10007;

struct Unit {
    int id = 0;
    Kind kind = Kind::Plain;
    Side side = Side::Lib;
    std::string name;         // module name (primary), partition name, or file stem
    int owner = -1;           // the primary of a partition or implementation unit
    int base = 1;             // the literal in the unit's value
    std::vector<int> imports; // primaries of imported modules
    std::vector<int> partitionImports;
    std::vector<int> headers; // included headers
    bool usesDefine = false;
    bool importsStd = false;
    bool broken = false;      // carries an #error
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
};

struct Description {
    ConfigDescription lib;
    ConfigDescription app;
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
};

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

class Model {
public:
    Model(std::uint64_t seed, Options options) : rng(seed), options(options)
    {
        for (int i = 0; i < options.libHeaders; ++i) NewHeader(Side::Lib);
        for (int i = 0; i < options.appHeaders; ++i) NewHeader(Side::App);
        for (int i = 0; i < options.libModules; ++i) NewModule(Side::Lib, true);
        for (int i = 0; i < options.appModules; ++i) NewModule(Side::App, true);
        for (int i = 0; i < options.libImplementations; ++i) NewImplementation(Side::Lib);
        for (int i = 0; i < options.appImplementations; ++i) NewImplementation(Side::App);
        for (int i = 0; i < options.libPlain; ++i) NewPlain(Side::Lib);
        for (int i = 0; i < options.appPlain; ++i) NewPlain(Side::App);
        for (int i = 0; i < options.libC; ++i) NewC(Side::Lib);
        for (int i = 0; i < options.appC; ++i) NewC(Side::App);
        Unit& main = Add(Kind::Main, Side::App, "main");
        for (const Unit& module : units)
            if (module.kind == Kind::Primary && (module.side == Side::App || rng.Chance(options.mainImportPercent)))
                main.imports.push_back(module.id);
        if (main.imports.empty()) main.imports.push_back(AliveOf(Kind::Primary).front());
        mainId = main.id;
        initialUnits = AliveUnits();
    }

    // ---- What the model says ----

    // A build of this state must fail: a unit carries an #error (or includes a header that
    // does), or imports a module that nothing provides.
    bool MustFail() const
    {
        for (const Unit& unit : units) {
            if (!unit.alive || unit.kind == Kind::Header) continue;
            if (unit.broken || unit.missingImport || IncludesBrokenHeader(unit)) return true;
            for (int imported : unit.imports)
                if (!units[imported].alive) return true;
        }
        return false;
    }

    // What the program prints, line by line.
    std::string ExpectedOutput() const
    {
        std::map<int, int> memo;
        std::string text = "main=" + std::to_string(Value(mainId, memo)) + "\n";
        const Unit& main = units[mainId];
        for (int imported : main.imports) {
            text += Constant(units[imported]) + "=" + std::to_string(Value(imported, memo)) + "\n";
            for (const Unit& unit : units)
                if (unit.alive && unit.kind == Kind::Implementation && unit.owner == imported)
                    text += Function(unit) + "=" + std::to_string(Value(unit.id, memo)) + "\n";
        }
        for (const Unit& unit : units)
            if (unit.alive && (unit.kind == Kind::Plain || unit.kind == Kind::C))
                text += Function(unit) + "=" + std::to_string(Value(unit.id, memo)) + "\n";
        text += "link=" + std::string(linkChoiceB ? "22" : "11") + "\n";
        return text;
    }

    Description Describe() const
    {
        Description description;
        description.lib.folder = "lib";
        description.lib.name = "wblib";
        description.app.folder = "app";
        description.app.name = "app";
        for (const Unit& unit : units) {
            if (!unit.alive || unit.kind == Kind::Header) continue;
            ConfigDescription& config = unit.side == Side::Lib ? description.lib : description.app;
            std::string stem = fs::path(RelativePath(unit)).stem().string();
            if (unit.kind == Kind::Primary || unit.kind == Kind::Partition) config.interfaces.push_back(stem);
            else if (unit.kind == Kind::C) config.cFiles.push_back(stem);
            else config.implementations.push_back(stem);
        }
        description.lib.defines = {{"WB_LIB_SCALE", std::to_string(libScale)}};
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

    // ---- Edits ----

    // Applies one random edit and says what it did. Edits never depend on build results,
    // so a seed replays the same sequence.
    std::string RandomEdit()
    {
        ++editCount;
        std::erase_if(pending, [&](const Pending& entry) { return !StillBroken(entry); });
        if (!pending.empty() && (rng.Chance(50) || editCount - pending.front().since >= 3)) return Repair();
        for (int attempt = 0; attempt < 100; ++attempt) {
            int roll = rng.Below(100);
            // Units come and go, but the project keeps about the size it started with.
            std::size_t alive = AliveUnits();
            if (roll >= 62 && roll < 72 && alive * 5 < initialUnits * 4) roll -= 10;
            else if (roll >= 51 && roll < 62 && alive * 2 > initialUnits * 3) roll += 11;
            std::optional<std::string> done;
            if (roll < 24) done = EditConstant();
            else if (roll < 34) done = AddImport();
            else if (roll < 42) done = RemoveImport();
            else if (roll < 46) done = ToggleInclude();
            else if (roll < 49) done = ToggleDefineUse();
            else if (roll < 51) done = ToggleStd();
            else if (roll < 62) done = AddUnit();
            else if (roll < 72) done = RemoveUnit();
            else if (roll < 80) done = ChangeDefine();
            else if (roll < 88) done = ChangeLinkFlags();
            else if (roll < 90) done = ToggleDependencyOrder();
            else done = Break();
            if (done) return *done;
        }
        return *EditConstant();
    }

    int Edits() const { return editCount; }
    // What the last edit was, without the names: "constant: header (same size)".
    const std::string& LastKind() const { return lastKind; }

    // The tree-relative path of a unit's file.
    std::string RelativePath(const Unit& unit) const
    {
        std::string folder = unit.side == Side::Lib ? "lib/" : "app/";
        switch (unit.kind) {
        case Kind::Primary: return folder + unit.name + ".cppm";
        case Kind::Partition: return folder + units[unit.owner].name + "-" + unit.name + ".cppm";
        case Kind::Header: return folder + "include/" + HeaderName(unit);
        case Kind::C: return folder + unit.name + ".c";
        default: return folder + unit.name + ".cpp";
        }
    }

    const std::vector<Unit>& Units() const { return units; }

private:
    struct Pending {
        int unit;
        int since;
        enum { Broken, MissingImport, Dangling } what;
    };

    Rng rng;
    Options options;
    std::vector<Unit> units;
    int mainId = -1;
    std::size_t initialUnits = 0;
    int editCount = 0;
    std::string lastKind = "the first project";
    int libScale = 3;
    int appScale = 5;
    std::set<std::string> libFlags;
    std::set<std::string> appFlags;
    bool linkChoiceB = false;
    bool linkChoiceOnLib = true;
    bool dependencyFirst = true;
    std::vector<Pending> pending;

    static constexpr const char* kHarmlessFlags[] = {"-Wl,-z,now", "-lm", "-Wl,--build-id=sha1"};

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
    static std::string Function(const Unit& unit)
    {
        if (unit.kind == Kind::Implementation) return "f_" + unit.name;
        if (unit.kind == Kind::Plain) return "g_" + unit.name;
        return "c_" + unit.name;
    }
    static std::string HeaderName(const Unit& header)
    {
        return std::string("wb_") + (header.side == Side::Lib ? "lib" : "app") + "_h" + std::to_string(header.id) + ".h";
    }
    static std::string Macro(const Unit& header) { return "WB_H" + std::to_string(header.id); }
    static std::string DefineName(Side side) { return side == Side::Lib ? "WB_LIB_SCALE" : "WB_APP_SCALE"; }

    // How a file on `from`'s side spells an include of `header`: beside it for headers,
    // through include/ for sources, and through the library's include folder (an -I of
    // the executable's compiles) from the executable's side.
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
        if (unit.usesDefine) sum += unit.side == Side::Lib ? libScale : appScale;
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
        default: break;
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
        for (int imported : main.imports) {
            out << "    printf(\"" << Constant(units[imported]) << "=%d\\n\", " << Constant(units[imported]) << ");\n";
            for (const Unit& unit : units)
                if (unit.alive && unit.kind == Kind::Implementation && unit.owner == imported)
                    out << "    printf(\"" << Function(unit) << "=%d\\n\", " << Function(unit) << "());\n";
        }
        for (const Unit& unit : units)
            if (unit.alive && (unit.kind == Kind::Plain || unit.kind == Kind::C))
                out << "    printf(\"" << Function(unit) << "=%d\\n\", " << Function(unit) << "());\n";
        out << "    printf(\"link=%d\\n\", wb_link_choice());\n";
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

    // Modules sort library first, then by creation; interface units import only modules
    // that sort before their own, so the graph stays acyclic.
    static long Rank(const Unit& primary) { return (primary.side == Side::App ? 1'000'000L : 0L) + primary.id; }

    int ModuleOf(const Unit& unit) const { return unit.kind == Kind::Primary ? unit.id : unit.owner; }

    // The modules `unit` may import without forming a cycle.
    std::vector<int> ImportableModules(const Unit& unit) const
    {
        std::vector<int> found;
        for (const Unit& module : units) {
            if (!module.alive || module.kind != Kind::Primary) continue;
            if (unit.side == Side::Lib && module.side == Side::App) continue;
            if (std::ranges::contains(unit.imports, module.id)) continue;
            if (unit.kind == Kind::Primary || unit.kind == Kind::Partition) {
                if (Rank(module) >= Rank(units[ModuleOf(unit)])) continue;
            } else if (unit.kind == Kind::Implementation && module.id == unit.owner) {
                continue;
            } else if (unit.kind != Kind::Plain && unit.kind != Kind::Main && unit.kind != Kind::Implementation) {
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

    std::vector<int> IncludableHeaders(const Unit& unit) const
    {
        std::vector<int> found;
        for (const Unit& header : units) {
            if (!header.alive || header.kind != Kind::Header) continue;
            if (unit.side == Side::Lib && header.side == Side::App) continue;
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

    // ---- Creating units ----

    Unit& Add(Kind kind, Side side, std::string name)
    {
        Unit unit;
        unit.id = static_cast<int>(units.size());
        unit.kind = kind;
        unit.side = side;
        unit.name = std::move(name);
        unit.base = rng.Between(1, 9999);
        units.push_back(unit);
        return units.back();
    }

    // Gives a new unit random imports, headers and uses of the define.
    void Wire(int id)
    {
        int imports = rng.Between(0, options.maxImports);
        for (int i = 0; i < imports; ++i) {
            std::vector<int> candidates = ImportableModules(units[id]);
            if (candidates.empty()) break;
            units[id].imports.push_back(rng.Pick(candidates));
        }
        if (rng.Chance(50)) {
            std::vector<int> siblings = ImportablePartitions(units[id]);
            if (!siblings.empty()) units[id].partitionImports.push_back(rng.Pick(siblings));
        }
        if (rng.Chance(35)) {
            std::vector<int> headers = IncludableHeaders(units[id]);
            if (!headers.empty()) units[id].headers.push_back(rng.Pick(headers));
        }
        units[id].usesDefine = units[id].kind != Kind::Header && rng.Chance(30);
        units[id].importsStd = IsCxx(units[id]) && rng.Chance(options.stdPercent);
    }

    int NewHeader(Side side)
    {
        int id = Add(Kind::Header, side, "").id;
        Wire(id);
        return id;
    }

    int NewModule(Side side, bool mayHavePartitions)
    {
        int number = static_cast<int>(units.size());
        std::string prefix = side == Side::Lib ? "Lib" : "App";
        std::string name = rng.Chance(30) ? prefix + ".Part" + std::to_string(number) : prefix + std::to_string(number);
        int id = Add(Kind::Primary, side, name).id;
        Wire(id);
        if (mayHavePartitions && rng.Chance(options.partitionPercent)) {
            int count = rng.Between(1, 2);
            for (int i = 0; i < count; ++i) NewPartition(id);
        }
        return id;
    }

    int NewPartition(int primary)
    {
        int id = Add(Kind::Partition, units[primary].side, "P" + std::to_string(units.size())).id;
        units[id].owner = primary;
        Wire(id);
        return id;
    }

    int NewImplementation(Side side)
    {
        std::vector<int> modules = AliveOf(Kind::Primary, side);
        if (modules.empty()) return -1;
        int id = Add(Kind::Implementation, side, "unit" + std::to_string(units.size())).id;
        units[id].owner = rng.Pick(modules);
        Wire(id);
        return id;
    }

    int NewPlain(Side side)
    {
        int id = Add(Kind::Plain, side, "plain" + std::to_string(units.size())).id;
        Wire(id);
        return id;
    }

    int NewC(Side side)
    {
        int id = Add(Kind::C, side, "csrc" + std::to_string(units.size())).id;
        Wire(id);
        return id;
    }

    // ---- The edits ----

    std::string Numbered(std::string kind, const std::string& text)
    {
        lastKind = std::move(kind);
        return "edit " + std::to_string(editCount) + ": " + text;
    }

    static int SameSize(Rng& rng, int value)
    {
        int low = 1;
        for (std::size_t digits = std::to_string(value).size(); digits > 1; --digits) low *= 10;
        int high = low * 10 - 1;
        for (int attempt = 0; attempt < 20; ++attempt) {
            int next = rng.Between(low, high);
            if (next != value) return next;
        }
        return value == high ? low : value + 1;
    }

    std::optional<std::string> EditConstant()
    {
        const Unit& chosen = units[rng.Pick(AliveWhere([](const Unit&) { return true; }))];
        Unit& unit = units[chosen.id];
        int old = unit.base;
        bool sameSize = rng.Chance(50);
        if (sameSize) unit.base = SameSize(rng, old);
        else
            while (unit.base == old) unit.base = rng.Between(1, 99999);
        return Numbered("constant: " + std::string(KindName(unit.kind)) + (sameSize ? " (same size)" : ""), "constant of " + Where(unit) + " (" + KindName(unit.kind) + ") " + std::to_string(old) + " -> " +
                        std::to_string(unit.base) + (sameSize ? " (same size)" : ""));
    }

    std::optional<std::string> AddImport()
    {
        std::vector<int> importers = AliveWhere([&](const Unit& unit) {
            return IsCxx(unit) && (!ImportableModules(unit).empty() || !ImportablePartitions(unit).empty());
        });
        if (importers.empty()) return std::nullopt;
        Unit& unit = units[rng.Pick(importers)];
        std::vector<int> partitions = ImportablePartitions(unit);
        std::vector<int> modules = ImportableModules(unit);
        if (!partitions.empty() && (modules.empty() || rng.Chance(40))) {
            int partition = rng.Pick(partitions);
            unit.partitionImports.push_back(partition);
            return Numbered("partition import added", Where(unit) + " (" + KindName(unit.kind) + ") imports :" + units[partition].name);
        }
        int module = rng.Pick(modules);
        unit.imports.push_back(module);
        return Numbered("module import added: " + std::string(KindName(unit.kind)), Where(unit) + " (" + KindName(unit.kind) + ") imports " + units[module].name);
    }

    std::optional<std::string> RemoveImport()
    {
        std::vector<int> importers = AliveWhere([&](const Unit& unit) {
            return IsCxx(unit) && (!unit.imports.empty() || !unit.partitionImports.empty()) &&
                   !(unit.kind == Kind::Main && unit.imports.size() <= 1 && unit.partitionImports.empty());
        });
        if (importers.empty()) return std::nullopt;
        Unit& unit = units[rng.Pick(importers)];
        if (!unit.partitionImports.empty() && (unit.imports.empty() || rng.Chance(40))) {
            int index = rng.Below(unit.partitionImports.size());
            int partition = unit.partitionImports[static_cast<std::size_t>(index)];
            unit.partitionImports.erase(unit.partitionImports.begin() + index);
            return Numbered("partition import removed", Where(unit) + " (" + KindName(unit.kind) + ") no longer imports :" + units[partition].name);
        }
        int index = rng.Below(unit.imports.size());
        int module = unit.imports[static_cast<std::size_t>(index)];
        if (!units[module].alive) return std::nullopt; // dangling imports are left to their repair
        unit.imports.erase(unit.imports.begin() + index);
        return Numbered("module import removed", Where(unit) + " (" + KindName(unit.kind) + ") no longer imports " + units[module].name);
    }

    std::optional<std::string> ToggleInclude()
    {
        Unit& unit = units[rng.Pick(AliveWhere([](const Unit&) { return true; }))];
        if (!unit.headers.empty() && rng.Chance(50)) {
            int index = rng.Below(unit.headers.size());
            int header = unit.headers[static_cast<std::size_t>(index)];
            unit.headers.erase(unit.headers.begin() + index);
            return Numbered("include removed", Where(unit) + " no longer includes " + HeaderName(units[header]));
        }
        std::vector<int> headers = IncludableHeaders(unit);
        if (headers.empty()) return std::nullopt;
        int header = rng.Pick(headers);
        unit.headers.push_back(header);
        return Numbered("include added: " + std::string(KindName(unit.kind)), Where(unit) + " (" + KindName(unit.kind) + ") includes " + HeaderName(units[header]));
    }

    std::optional<std::string> ToggleDefineUse()
    {
        std::vector<int> candidates = AliveWhere([](const Unit& unit) { return unit.kind != Kind::Header; });
        Unit& unit = units[rng.Pick(candidates)];
        unit.usesDefine = !unit.usesDefine;
        return Numbered("use of a define toggled", Where(unit) + (unit.usesDefine ? " uses " : " no longer uses ") + DefineName(unit.side));
    }

    std::optional<std::string> ToggleStd()
    {
        if (options.stdPercent == 0) return std::nullopt;
        Unit& unit = units[rng.Pick(AliveWhere(IsCxx))];
        unit.importsStd = !unit.importsStd;
        return Numbered("import std toggled", Where(unit) + (unit.importsStd ? " imports std" : " no longer imports std"));
    }

    std::optional<std::string> AddUnit()
    {
        Side side = rng.Chance(55) ? Side::Lib : Side::App;
        int roll = rng.Below(6);
        int id = -1;
        if (roll == 0) {
            id = NewModule(side, false);
            if (rng.Chance(50)) units[mainId].imports.push_back(id);
        } else if (roll == 1) {
            std::vector<int> modules = AliveOf(Kind::Primary, side);
            if (modules.empty()) return std::nullopt;
            id = NewPartition(rng.Pick(modules));
        } else if (roll == 2) {
            id = NewImplementation(side);
        } else if (roll == 3) {
            id = NewPlain(side);
        } else if (roll == 4) {
            id = NewC(side);
        } else {
            id = NewHeader(side);
            std::vector<int> includers = AliveWhere([&](const Unit& unit) {
                return unit.id != id && std::ranges::contains(IncludableHeaders(unit), id);
            });
            if (!includers.empty()) units[rng.Pick(includers)].headers.push_back(id);
        }
        if (id < 0) return std::nullopt;
        return Numbered("new: " + std::string(KindName(units[id].kind)), "new " + std::string(KindName(units[id].kind)) + " " + Where(units[id]) +
                        (units[id].kind == Kind::Primary && std::ranges::contains(units[mainId].imports, id)
                             ? ", imported by main"
                             : ""));
    }

    // Kills a unit with what belongs to it: a module's partitions and implementation
    // units. References from elsewhere are dropped unless `keepImporters`.
    void Kill(int id, bool keepImporters)
    {
        units[id].alive = false;
        if (units[id].kind == Kind::Primary)
            for (Unit& unit : units)
                if (unit.alive && unit.owner == id) Kill(unit.id, false);
        for (Unit& unit : units) {
            if (!keepImporters) std::erase(unit.imports, id);
            std::erase(unit.partitionImports, id);
            std::erase(unit.headers, id);
        }
    }

    bool HasImporters(int module) const
    {
        return std::ranges::any_of(units, [&](const Unit& unit) {
            return unit.alive && std::ranges::contains(unit.imports, module);
        });
    }

    std::optional<std::string> RemoveUnit()
    {
        std::vector<int> candidates = AliveWhere([&](const Unit& unit) {
            if (unit.kind == Kind::Main) return false;
            if (unit.kind == Kind::Primary) {
                // Keep two modules on each side and main's last import.
                if (AliveOf(Kind::Primary, unit.side).size() <= 2) return false;
                if (units[mainId].imports.size() == 1 && units[mainId].imports.front() == unit.id) return false;
            }
            return true;
        });
        if (candidates.empty()) return std::nullopt;
        int id = rng.Pick(candidates);
        Kind kind = units[id].kind;
        std::string what = std::string(KindName(kind)) + " " + Where(units[id]);
        Kill(id, false);
        return Numbered("removed: " + std::string(KindName(kind)), "removed " + what);
    }

    std::optional<std::string> ChangeDefine()
    {
        bool lib = rng.Chance(50);
        int& value = lib ? libScale : appScale;
        int old = value;
        // Few values, so that builds often come back to a variant folder (defines name it)
        // that earlier builds filled before the sources changed.
        while (value == old) value = rng.Between(0, 4);
        return Numbered("define changed", std::string(lib ? "WB_LIB_SCALE " : "WB_APP_SCALE ") + std::to_string(old) + " -> " +
                        std::to_string(value));
    }

    std::optional<std::string> ChangeLinkFlags()
    {
        int roll = rng.Below(3);
        if (roll == 0) {
            linkChoiceB = !linkChoiceB;
            return Numbered("link choice changed", std::string("the link chooses ") + (linkChoiceB ? "wb_choice_b" : "wb_choice_a"));
        }
        if (roll == 1) {
            linkChoiceOnLib = !linkChoiceOnLib;
            return Numbered("link choice flag moved", std::string("the link choice flag moves to the ") + (linkChoiceOnLib ? "library" : "executable"));
        }
        bool lib = rng.Chance(50);
        std::set<std::string>& flags = lib ? libFlags : appFlags;
        std::string flag = kHarmlessFlags[rng.Below(std::size(kHarmlessFlags))];
        bool added = flags.insert(flag).second;
        if (!added) flags.erase(flag);
        return Numbered("link flag added or removed", std::string(added ? "link flag " : "no link flag ") + flag + " on the " + (lib ? "library" : "executable"));
    }

    std::optional<std::string> ToggleDependencyOrder()
    {
        dependencyFirst = !dependencyFirst;
        return Numbered("project file order changed",
                        std::string("the project file gives the executable its dependency ") +
                            (dependencyFirst ? "before" : "after") + " discovering its units");
    }

    // ---- Failures and their repairs ----

    std::optional<std::string> Break()
    {
        int roll = rng.Below(3);
        if (roll == 0) {
            std::vector<int> candidates = AliveWhere([](const Unit& unit) { return !unit.broken; });
            if (candidates.empty()) return std::nullopt;
            int id = rng.Pick(candidates);
            units[id].broken = true;
            pending.push_back({id, editCount, Pending::Broken});
            return Numbered("failing edit: #error", Where(units[id]) + " (" + KindName(units[id].kind) + ") breaks with an #error");
        }
        if (roll == 1) {
            std::vector<int> candidates = AliveWhere([](const Unit& unit) { return IsCxx(unit) && !unit.missingImport; });
            if (candidates.empty()) return std::nullopt;
            int id = rng.Pick(candidates);
            units[id].missingImport = true;
            pending.push_back({id, editCount, Pending::MissingImport});
            return Numbered("failing edit: missing import", Where(units[id]) + " (" + KindName(units[id].kind) + ") imports a module nobody provides");
        }
        // A module leaves the project while units still import it: the build must fail,
        // its old .pcm must not be found.
        std::vector<int> modules = AliveWhere([&](const Unit& unit) {
            return unit.kind == Kind::Primary && HasImporters(unit.id) && AliveOf(Kind::Primary, unit.side).size() > 2;
        });
        if (modules.empty()) return std::nullopt;
        int id = rng.Pick(modules);
        Kill(id, true);
        pending.push_back({id, editCount, Pending::Dangling});
        return Numbered("failing edit: module removed while imported", "removed " + std::string(KindName(units[id].kind)) + " " + Where(units[id]) +
                        " while units still import it");
    }

    bool StillBroken(const Pending& entry) const
    {
        const Unit& unit = units[entry.unit];
        switch (entry.what) {
        case Pending::Broken: return unit.alive && unit.broken;
        case Pending::MissingImport: return unit.alive && unit.missingImport;
        case Pending::Dangling: return HasImporters(entry.unit);
        }
        return false;
    }

    std::string Repair()
    {
        std::size_t index = static_cast<std::size_t>(rng.Below(pending.size()));
        Pending entry = pending[index];
        pending.erase(pending.begin() + static_cast<std::ptrdiff_t>(index));
        Unit& unit = units[entry.unit];
        switch (entry.what) {
        case Pending::Broken:
            unit.broken = false;
            return Numbered("repair", "repaired " + Where(unit) + " (its #error is gone)");
        case Pending::MissingImport:
            unit.missingImport = false;
            return Numbered("repair", "repaired " + Where(unit) + " (no import of a missing module)");
        case Pending::Dangling:
            for (Unit& importer : units) std::erase(importer.imports, entry.unit);
            return Numbered("repair", "repaired the importers of the removed " + unit.name);
        }
        return Numbered("repair", "nothing to repair");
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

// The project file of the two configurations. It takes its folder from the working
// folder rather than from __FILE__, so the compiled project library is the same in every
// copy of the tree.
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
    std::string text = "// A library and an executable that uses it, written by a differential test.\n"
                       "import std;\n"
                       "import Wendrel.Build;\n\n"
                       "namespace fs = std::filesystem;\n\n"
                       "namespace {\n"
                       "Wendrel::Configuration g_library;\n\n"
                       "std::vector<fs::path> Paths(std::initializer_list<const char*> names)\n"
                       "{\n    return std::vector<fs::path>(names.begin(), names.end());\n}\n"
                       "} // namespace\n\n"
                       "extern \"C\" Wendrel::Configuration WendrelBuildProject(std::span<const std::string_view>)\n{\n"
                       "    fs::path root = fs::current_path();\n"
                       "    g_library = Wendrel::Configuration();\n";
    text += config("g_library", description.lib, true);
    text += "    Wendrel::Configuration app;\n";
    if (description.dependencyFirst) text += "    app.dependencies.push_back(&g_library);\n";
    text += config("app", description.app, false);
    if (!description.dependencyFirst) text += "    app.dependencies.push_back(&g_library);\n";
    text += "    return app;\n}\n";
    return text;
}

// Counts of faults by the kind of edit that preceded them, for the summary line.
class FaultsByEdit {
public:
    void Add(const std::string& kind) { ++counts[kind]; }
    std::string Text() const
    {
        std::string text;
        for (const auto& [kind, count] : counts) text += (text.empty() ? "" : "; ") + kind + ": " + std::to_string(count);
        return text.empty() ? "none" : text;
    }

private:
    std::map<std::string, int> counts;
};

// The edits so far, one a line, for failure messages.
inline std::string LastEdits(const std::vector<std::string>& edits, std::size_t count)
{
    std::string text;
    std::size_t start = edits.size() > count ? edits.size() - count : 0;
    for (std::size_t i = start; i < edits.size(); ++i) text += "  " + edits[i] + "\n";
    return text;
}

} // namespace RandomProject
