// The top-level configuration of the run, and finding a library by name in its tree.
module Wendrel.Build;
import std;

namespace Wendrel {

namespace {

std::atomic<Configuration*> g_parentProject{nullptr};

// Depth-first, pre-order; visited cuts cycles and shared sub-trees. An ordered set: the
// installed libc++ runtime lacks the out-of-line hash that std::hash needs here.
Configuration* FindLibInTree(Configuration* configuration, std::string_view name,
                             std::set<Configuration*>& visited)
{
    if (configuration == nullptr || !visited.insert(configuration).second) return nullptr;
    if (configuration->name == name) return configuration;
    for (Configuration* dependency : configuration->dependencies)
        if (Configuration* found = FindLibInTree(dependency, name, visited)) return found;
    return nullptr;
}

} // namespace

void SetParentProject(Configuration* configuration)
{
    g_parentProject.store(configuration);
}

Configuration* ParentProject()
{
    return g_parentProject.load();
}

Configuration* ParentLib(std::string_view name)
{
    Configuration* parent = g_parentProject.load();
    if (parent == nullptr) throw std::runtime_error(std::format("Wendrel::ParentLib('{}'): no parent project set", name));
    std::set<Configuration*> visited;
    if (Configuration* found = FindLibInTree(parent, name, visited)) return found;
    throw std::runtime_error(std::format("Wendrel::ParentLib('{}'): not found in parent project '{}'", name, parent->name));
}

} // namespace Wendrel
