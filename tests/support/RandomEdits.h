// Random edits of the random project of RandomProject.h: a project made from a seed, and
// edits of every kind (constants in every kind of unit and header, same-size ones too,
// function bodies of interface units,
// imports added and removed without cycles, units, C sources and headers added and
// removed, defines, link flags, the order of the project file, failing edits and their
// repairs). Edits never depend on build results, so a seed replays the same sequence.
//
// Plain C++ with standard headers; include it before `import std;`.
#pragma once
#include <stdexcept>
#include "RandomProject.h"

namespace RandomProject {

// The random project with its edits: made from a seed and options, changed one random
// edit at a time.
class Model : public Project {
public:
    Model(std::uint64_t seed, Options options) : rng(seed), options(options)
    {
        // The second library's units come between the first library's and the executable's,
        // so the executable's modules may import them from the start.
        secondLibrary = options.lib2Modules > 0;
        for (int i = 0; i < options.libHeaders; ++i) NewHeader(Side::Lib);
        for (int i = 0; i < options.lib2Headers; ++i) NewHeader(Side::Lib2);
        for (int i = 0; i < options.appHeaders; ++i) NewHeader(Side::App);
        for (int i = 0; i < options.libModules; ++i) NewModule(Side::Lib, true);
        for (int i = 0; i < options.lib2Modules; ++i) NewModule(Side::Lib2, true);
        for (int i = 0; i < options.appModules; ++i) NewModule(Side::App, true);
        for (int i = 0; i < options.libImplementations; ++i) NewImplementation(Side::Lib);
        for (int i = 0; i < options.lib2Implementations; ++i) NewImplementation(Side::Lib2);
        for (int i = 0; i < options.appImplementations; ++i) NewImplementation(Side::App);
        for (int i = 0; i < options.libPlain; ++i) NewPlain(Side::Lib);
        for (int i = 0; i < options.lib2Plain; ++i) NewPlain(Side::Lib2);
        for (int i = 0; i < options.appPlain; ++i) NewPlain(Side::App);
        for (int i = 0; i < options.libC; ++i) NewC(Side::Lib);
        for (int i = 0; i < options.lib2C; ++i) NewC(Side::Lib2);
        for (int i = 0; i < options.appC; ++i) NewC(Side::App);
        Unit& main = Add(Kind::Main, Side::App, "main");
        for (const Unit& module : units)
            if (module.kind == Kind::Primary && (module.side == Side::App || rng.Chance(options.mainImportPercent)))
                main.imports.push_back(module.id);
        if (main.imports.empty()) main.imports.push_back(AliveOf(Kind::Primary).front());
        mainId = main.id;
        for (Side side : Sides())
            for (int i = 0; i < options.testsPerConfiguration; ++i) NewTest(side);
        initialUnits = AliveUnits();
    }

    // Applies one random edit and says what it did. Edits never depend on build results,
    // so a seed replays the same sequence.
    std::string RandomEdit()
    {
        ++editCount;
        std::erase_if(pending, [&](const Pending& entry) { return !StillBroken(entry); });
        if (!pending.empty() && (rng.Chance(50) || editCount - pending.front().since >= 3)) return Repair();
        if (options.everyEditKind) return AnyKindOfEdit();
        for (int attempt = 0; attempt < 100; ++attempt) {
            int roll = rng.Below(100);
            // Units come and go, but the project keeps about the size it started with.
            std::size_t alive = AliveUnits();
            if (roll >= 62 && roll < 72 && alive * 5 < initialUnits * 4) roll -= 10;
            else if (roll >= 51 && roll < 62 && alive * 2 > initialUnits * 3) roll += 11;
            std::optional<std::string> done;
            if (roll < 17) done = EditConstant();
            else if (roll < 24) done = EditBody();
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

    // An edit that changes the module file of an interface that others import, so that
    // a build runs importers on it: a new constant in a library module that others import.
    // The module also gets (or keeps) a function that is slow to optimize, so that its
    // importers run while its object is still being made.
    std::string EditImportedInterface()
    {
        ++editCount;
        std::vector<int> imported = AliveWhere([&](const Unit& unit) {
            return unit.kind == Kind::Primary && unit.side != Side::App && HasImporters(unit.id);
        });
        if (imported.empty()) return RandomEdit();
        Unit& unit = units[rng.Pick(imported)];
        unit.slowCodeGeneration = true;
        int old = unit.base;
        while (unit.base == old) unit.base = rng.Between(1, 99999);
        return Numbered("constant: imported interface", "constant of " + Where(unit) + " " + std::to_string(old) + " -> " +
                                                            std::to_string(unit.base));
    }

    // Applies one random edit of what the project file describes: a define, a link flag or the
    // order of the project file (for runs that edit the project file more often than others).
    std::string ProjectFileEdit()
    {
        ++editCount;
        int roll = rng.Below(100);
        if (roll < 50) return *ChangeDefine();
        if (roll < 85) return *ChangeLinkFlags();
        return *ToggleDependencyOrder();
    }

    int Edits() const { return editCount; }
    // What the last edit was, without the names: "constant: header (same size)".
    const std::string& LastKind() const { return lastKind; }

private:
    struct Pending {
        int unit;
        int since;
        enum { Broken, MissingImport, Dangling, Backend } what;
    };

    Rng rng;
    Options options;
    std::size_t initialUnits = 0;
    int editCount = 0;
    std::string lastKind = "the first project";
    std::vector<Pending> pending;

    static constexpr const char* kHarmlessFlags[] = {"-Wl,-z,now", "-lm", "-Wl,--build-id=sha1"};

    // ---- Creating units ----

    Unit& Add(Kind kind, Side side, std::string name)
    {
        Unit unit;
        unit.id = static_cast<int>(units.size());
        unit.kind = kind;
        unit.side = side;
        unit.name = std::move(name);
        unit.original = unit.name;
        unit.base = rng.Between(1, 9999);
        units.push_back(unit);
        return units.back();
    }

    std::vector<Side> Sides() const
    {
        if (secondLibrary) return {Side::Lib, Side::Lib2, Side::App};
        return {Side::Lib, Side::App};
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
        units[id].usesDefine = units[id].kind != Kind::Header && units[id].kind != Kind::Test && rng.Chance(30);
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
        std::string prefix = side == Side::Lib ? "Lib" : side == Side::Lib2 ? "Lib2x" : "App";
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

    // A test imports at least one module, so that it reads module files.
    int NewTest(Side side)
    {
        int id = Add(Kind::Test, side, "wbtest" + std::to_string(units.size())).id;
        Wire(id);
        std::vector<int> modules = ImportableModules(units[id]);
        if (units[id].imports.empty() && !modules.empty()) units[id].imports.push_back(rng.Pick(modules));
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

    // A function body of an interface unit: its object changes, the module file its
    // importers read does not.
    std::optional<std::string> EditBody()
    {
        std::vector<int> interfaces =
            AliveWhere([](const Unit& unit) { return unit.kind == Kind::Primary || unit.kind == Kind::Partition; });
        if (interfaces.empty()) return std::nullopt;
        Unit& unit = units[rng.Pick(interfaces)];
        int old = unit.body;
        bool sameSize = rng.Chance(50);
        if (sameSize) unit.body = SameSize(rng, old);
        else
            while (unit.body == old) unit.body = rng.Between(1, 99999);
        return Numbered("function body: " + std::string(KindName(unit.kind)) + (sameSize ? " (same size)" : ""),
                        "function body of " + Where(unit) + " " + std::to_string(old) + " -> " + std::to_string(unit.body));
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
            bool keepsOne = unit.kind == Kind::Main || unit.kind == Kind::Test;
            return IsCxx(unit) && (!unit.imports.empty() || !unit.partitionImports.empty()) &&
                   !(keepsOne && unit.imports.size() <= 1 && unit.partitionImports.empty());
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
        std::vector<int> candidates =
            AliveWhere([](const Unit& unit) { return unit.kind != Kind::Header && unit.kind != Kind::Test; });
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

    std::optional<std::string> RemoveUnit()
    {
        std::vector<int> candidates = AliveWhere([&](const Unit& unit) {
            if (unit.kind == Kind::Main) return false;
            // Each configuration keeps a test.
            if (unit.kind == Kind::Test && AliveOf(Kind::Test, unit.side).size() <= 1) return false;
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
        Side side = secondLibrary ? rng.Pick(Sides()) : rng.Chance(50) ? Side::Lib : Side::App;
        int& value = side == Side::Lib ? libScale : side == Side::Lib2 ? lib2Scale : appScale;
        int old = value;
        // Few values, so that builds often come back to a variant folder (defines name it)
        // that earlier builds filled before the sources changed.
        while (value == old) value = rng.Between(0, 4);
        return Numbered("define changed", DefineName(side) + " " + std::to_string(old) + " -> " + std::to_string(value));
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

    // ---- The wider shape's edits ----

    // Every kind of edit, the wider shape's included: units renamed and moved between the
    // libraries, tests added and removed, code generation failing after the module file.
    std::string AnyKindOfEdit()
    {
        for (int attempt = 0; attempt < 100; ++attempt) {
            int roll = rng.Below(100);
            // Units come and go, but the project keeps about the size it started with.
            std::size_t alive = AliveUnits();
            bool small = alive * 5 < initialUnits * 4;
            bool large = alive * 2 > initialUnits * 3;
            std::optional<std::string> done;
            if (roll < 14) done = EditConstant();
            else if (roll < 20) done = EditBody();
            else if (roll < 29) done = AddImport();
            else if (roll < 36) done = RemoveImport();
            else if (roll < 40) done = ToggleInclude();
            else if (roll < 43) done = ToggleDefineUse();
            else if (roll < 45) done = ToggleStd();
            else if (roll < 62) done = large ? RemoveUnit() : small || roll < 54 ? AddAnyUnit() : RemoveUnit();
            else if (roll < 68) done = RenameUnit();
            else if (roll < 74) done = MoveUnit();
            else if (roll < 79) done = ChangeDefine();
            else if (roll < 85) done = ChangeLinkFlags();
            else if (roll < 87) done = ToggleDependencyOrder();
            else done = Break();
            if (done) return *done;
        }
        return *EditConstant();
    }

    std::optional<std::string> AddAnyUnit()
    {
        Side side = rng.Pick(Sides());
        int roll = rng.Below(7);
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
        } else if (roll == 5) {
            id = NewHeader(side);
            std::vector<int> includers = AliveWhere([&](const Unit& unit) {
                return unit.id != id && std::ranges::contains(IncludableHeaders(unit), id);
            });
            if (!includers.empty()) units[rng.Pick(includers)].headers.push_back(id);
        } else {
            id = NewTest(side);
        }
        if (id < 0) return std::nullopt;
        return Numbered("new: " + std::string(KindName(units[id].kind)), "new " + std::string(KindName(units[id].kind)) + " " +
                                                                             Where(units[id]));
    }

    // A new name for a unit: its file, and for modules, partitions, functions and tests the
    // name that importers, callers and the project file use.
    std::optional<std::string> RenameUnit()
    {
        std::vector<int> candidates = AliveWhere([](const Unit& unit) { return unit.kind != Kind::Main; });
        if (candidates.empty()) return std::nullopt;
        Unit& unit = units[rng.Pick(candidates)];
        std::string before = Where(unit);
        ++unit.renamed;
        if (unit.kind != Kind::Header) unit.name = unit.original + "r" + std::to_string(unit.renamed);
        return Numbered("renamed: " + std::string(KindName(unit.kind)), "renamed " + std::string(KindName(unit.kind)) + " " +
                                                                            before + " -> " + Where(unit));
    }

    // The units that move with a module: its partitions and implementation units.
    std::vector<int> GroupOf(int module) const
    {
        std::vector<int> group{module};
        for (const Unit& unit : units)
            if (unit.alive && unit.owner == module) group.push_back(unit.id);
        return group;
    }

    // Whether the units of `group` may go to the other library and stay acyclic, seen by
    // everything that uses them, and seeing everything they use.
    bool MayMove(const std::vector<int>& group, Side to) const
    {
        auto inGroup = [&](int id) { return std::ranges::contains(group, id); };
        const Unit& first = units[group.front()];
        bool module = first.kind == Kind::Primary;
        if (module && AliveOf(Kind::Primary, first.side).size() <= 2) return false;
        for (int id : group) {
            const Unit& unit = units[id];
            for (int imported : unit.imports)
                if (!Sees(to, units[imported].side)) return false;
            for (int header : unit.headers)
                if (!Sees(to, units[header].side)) return false;
            // Interfaces import only modules that sort before their own.
            if (module && (unit.kind == Kind::Primary || unit.kind == Kind::Partition))
                for (int imported : unit.imports)
                    if (units[imported].side == to && imported > first.id) return false;
        }
        if (!module) return true;
        for (const Unit& user : units) {
            if (!user.alive || inGroup(user.id) || !std::ranges::contains(user.imports, first.id)) continue;
            if (!UnitSees(user, to)) return false;
            bool interface = user.kind == Kind::Primary || user.kind == Kind::Partition;
            if (interface && units[ModuleOf(user)].side == to && ModuleOf(user) < first.id) return false;
        }
        return true;
    }

    // A module (with its partitions and implementation units), a plain unit or a C source
    // goes from one library to the other.
    std::optional<std::string> MoveUnit()
    {
        if (!secondLibrary) return std::nullopt;
        // Modules move less often than they could be chosen: most of them have users that
        // keep them where they are. Most moves are of a module when one may move.
        bool module = rng.Chance(70);
        auto movable = [&](const Unit& unit, bool modules) {
            bool kind = modules ? unit.kind == Kind::Primary : unit.kind == Kind::Plain || unit.kind == Kind::C;
            if (!kind || unit.side == Side::App) return false;
            return MayMove(modules ? GroupOf(unit.id) : std::vector<int>{unit.id},
                           unit.side == Side::Lib ? Side::Lib2 : Side::Lib);
        };
        std::vector<int> candidates = AliveWhere([&](const Unit& unit) { return movable(unit, module); });
        if (candidates.empty()) candidates = AliveWhere([&](const Unit& unit) { return movable(unit, !module); });
        if (candidates.empty()) return std::nullopt;
        int id = rng.Pick(candidates);
        std::string before = Where(units[id]);
        Side to = units[id].side == Side::Lib ? Side::Lib2 : Side::Lib;
        for (int member : units[id].kind == Kind::Primary ? GroupOf(id) : std::vector<int>{id}) units[member].side = to;
        return Numbered("moved to the other library: " + std::string(KindName(units[id].kind)),
                        "moved " + std::string(KindName(units[id].kind)) + " " + before + " -> " + Where(units[id]));
    }

    // An interface unit whose code generation fails: its module file is written first, so
    // importers may already have started on it.
    std::optional<std::string> BreakCodeGeneration()
    {
        std::vector<int> candidates = AliveWhere([](const Unit& unit) {
            return (unit.kind == Kind::Primary || unit.kind == Kind::Partition) && !unit.backendError;
        });
        if (candidates.empty()) return std::nullopt;
        int id = rng.Pick(candidates);
        units[id].backendError = true;
        pending.push_back({id, editCount, Pending::Backend});
        return Numbered("failing edit: code generation", Where(units[id]) + " fails in code generation");
    }

    // ---- Failures and their repairs ----

    std::optional<std::string> Break()
    {
        int roll = rng.Below(options.everyEditKind ? 4 : 3);
        if (roll == 3) return BreakCodeGeneration();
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
        case Pending::Backend: return unit.alive && unit.backendError;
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
        case Pending::Backend:
            unit.backendError = false;
            return Numbered("repair", "repaired " + Where(unit) + " (its code generation succeeds again)");
        }
        return Numbered("repair", "nothing to repair");
    }
};

// ---- Shapes of a run ----

inline constexpr const char* kOneLibrary = "one-library";
inline constexpr const char* kTwoLibraries = "two-libraries";

// The options of a shape: `base` as it is for one library, widened for two libraries and tests.
inline Options ShapeOptions(const std::string& shape, Options base)
{
    return shape == kTwoLibraries ? TwoLibrariesAndTests(base) : base;
}

struct ShapeRun {
    std::string shape;
    int count = 0;
};

// The shapes to run and their counts. WENDREL_DIFF_SHAPE names one ("one-library" or
// "two-libraries"), run with the count in `variable`; unset, the one-library shape runs with
// that count and the two-library shape with `wideCount`, as the suite runs them.
inline std::vector<ShapeRun> ShapeRuns(const char* variable, int count, int wideCount)
{
    const char* chosen = std::getenv("WENDREL_DIFF_SHAPE");
    int given = static_cast<int>(EnvNumber(variable, static_cast<std::uint64_t>(count)));
    if (chosen == nullptr || *chosen == '\0') return {{kOneLibrary, given}, {kTwoLibraries, wideCount}};
    std::string shape = chosen;
    if (shape != kOneLibrary && shape != kTwoLibraries)
        throw std::invalid_argument("WENDREL_DIFF_SHAPE is '" + shape + "'; the shapes are one-library and two-libraries");
    return {{shape, given}};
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
