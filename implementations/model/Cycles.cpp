// Cycle detection before a build starts any thread: configurations that depend on
// themselves, and interface units whose imports lead back to themselves, would otherwise
// wait for each other for ever.
module Wendrel.Build;
import std;
import :Model;

namespace Wendrel {

namespace {

// Depth-first search with the path kept on a stack; returns the chain from the first
// node met twice on the path back to itself.
template <class Node, class Successors>
std::optional<std::vector<Node>> FindCycle(const std::vector<Node>& roots, Successors successors)
{
    enum class State { Open, Done };
    std::unordered_map<Node, State> states;
    std::vector<Node> path;
    std::optional<std::vector<Node>> found;
    auto visit = [&](auto& self, Node node) -> bool {
        if (auto it = states.find(node); it != states.end()) {
            if (it->second == State::Done) return false;
            auto start = std::ranges::find(path, node);
            found = std::vector<Node>(start, path.end());
            found->push_back(node);
            return true;
        }
        states.emplace(node, State::Open);
        path.push_back(node);
        for (Node next : successors(node))
            if (self(self, next)) return true;
        path.pop_back();
        states[node] = State::Done;
        return false;
    };
    for (Node root : roots)
        if (visit(visit, root)) return found;
    return std::nullopt;
}

template <class Node, class Describe>
std::string DescribeChain(std::string_view what, const std::vector<Node>& chain, Describe describe)
{
    std::string text(what);
    for (std::size_t i = 0; i < chain.size(); ++i) {
        text += i == 0 ? ": " : " -> ";
        text += describe(chain[i], i + 1 < chain.size());
    }
    return text;
}

// A unit of the import graph: a module's primary interface or one of its partitions.
struct Unit {
    const Module* module = nullptr;
    const ModulePartition* partition = nullptr;
    bool operator==(const Unit&) const = default;
};

struct UnitHash {
    std::size_t operator()(const Unit& unit) const
    {
        return std::hash<const void*>()(unit.module) ^ (std::hash<const void*>()(unit.partition) << 1);
    }
};

} // namespace

std::string FindDependencyCycle(const Configuration& configuration)
{
    using Node = const Configuration*;
    auto cycle = FindCycle<Node>({&configuration}, [](Node node) {
        return std::vector<Node>(node->dependencies.begin(), node->dependencies.end());
    });
    if (!cycle) return {};
    return DescribeChain("dependency cycle", *cycle, [](Node node, bool withPath) {
        std::string name = node->name.empty() ? node->outputName : node->name;
        return withPath ? std::format("{} ({})", name, node->path.string()) : name;
    });
}

std::string FindImportCycle(const Configuration& configuration)
{
    // Ids index a table of units so that the search works on plain integers.
    std::vector<Unit> units;
    std::unordered_map<Unit, std::size_t, UnitHash> ids;
    auto idOf = [&](Unit unit) {
        auto [it, added] = ids.emplace(unit, units.size());
        if (added) units.push_back(unit);
        return it->second;
    };
    std::vector<std::size_t> roots;
    for (const std::unique_ptr<Module>& module : configuration.interfaces) roots.push_back(idOf({module.get(), nullptr}));
    auto successors = [&](std::size_t id) {
        Unit unit = units[id];
        std::vector<std::size_t> next;
        auto add = [&](const auto& imports) {
            for (const ModulePartition* imported : imports.partitionDependencies) next.push_back(idOf({unit.module, imported}));
            for (const Module* imported : imports.moduleDependencies) next.push_back(idOf({imported, nullptr}));
        };
        if (unit.partition == nullptr) add(*unit.module);
        else add(*unit.partition);
        return next;
    };
    // Partitions that nothing imports are searched too.
    for (const std::unique_ptr<Module>& module : configuration.interfaces)
        for (const std::unique_ptr<ModulePartition>& partition : module->partitions)
            roots.push_back(idOf({module.get(), partition.get()}));
    auto cycle = FindCycle<std::size_t>(roots, successors);
    if (!cycle) return {};
    return DescribeChain("import cycle", *cycle, [&](std::size_t id, bool withPath) {
        Unit unit = units[id];
        std::string name = unit.partition ? std::format("{}:{}", unit.module->name, unit.partition->name) : unit.module->name;
        const auto& path = unit.partition ? unit.partition->path : unit.module->path;
        const auto& extension = unit.partition ? unit.partition->extension : unit.module->extension;
        return withPath ? std::format("{} ({}{})", name, path.string(), extension) : name;
    });
}

} // namespace Wendrel
