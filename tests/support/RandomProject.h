// A random project for differential build tests (RandomEdits.h makes and edits it).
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
// The project is the whole truth about the tree: the files, the description of the two
// configurations, whether a build must fail, and what the program prints all follow from
// it. Edits change it; Files() renders it again. The same seed gives the same project and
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
    int body = 1;             // what the body of an interface unit's exported function returns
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

// What the project is: its units, defines, link flags and the order of its project file,
// and everything that follows from them. Model (RandomEdits.h) makes and changes it.
class Project {
public:
    // ---- What follows from the project ----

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
            text += BodyFunction(units[imported]) + "=" + std::to_string(units[imported].body) + "\n";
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

protected:
    std::vector<Unit> units;
    int mainId = -1;
    int libScale = 3;
    int appScale = 5;
    std::set<std::string> libFlags;
    std::set<std::string> appFlags;
    bool linkChoiceB = false;
    bool linkChoiceOnLib = true;
    bool dependencyFirst = true;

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
            out << "export int " << BodyFunction(unit) << "() { return " << unit.body << "; } // body\n";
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
            out << "    printf(\"" << BodyFunction(units[imported]) << "=%d\\n\", " << BodyFunction(units[imported]) << "());\n";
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

} // namespace RandomProject
