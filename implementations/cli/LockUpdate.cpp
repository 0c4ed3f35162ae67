// `update`: the git sources of a project fetched anew and their commits moved in the lock file.
module Wendrel.Build;
import std;
import :CommandLine;
import :ExternalCode;

namespace Wendrel {

namespace fs = std::filesystem;

namespace {

// substr stops at the end of the text, so a commit shorter than 12 characters is returned whole.
std::string Short(std::string_view commit) { return std::string(commit.substr(0, 12)); }

// External libraries are fetched by builds; update fetches them itself, without building.
void FetchExternalSources(const Configuration& root)
{
    // Keyed by checkout folder rather than by name, so configurations that resolve a dependency to
    // the same folder fetch it once, while a different folder gets its own fetch.
    std::set<fs::path> fetched;
    for (const Configuration* each : AllConfigurations(root)) {
        for (const ExternalDependency& dependency : each->externalDependencies) {
            std::string name = dependency.name.empty() ? DeriveName(dependency.source) : dependency.name;
            fs::path folder = ExternalCheckoutFolder(dependency, each->target);
            if (folder.empty() || !fetched.insert(folder).second) continue;
            fs::create_directories(folder.parent_path());
            // An empty string means success. The first problem throws, which leaves the remaining
            // sources unfetched.
            if (std::string problem = FetchGit(dependency.source, folder, name, nullptr); !problem.empty())
                throw std::runtime_error(std::format("git fetch for '{}': {}", name, problem));
        }
    }
}

} // namespace

// The names are only checked here, each having to match a change; they do not filter the report,
// which covers every change.
std::string UpdateGitSources(const Configuration& configuration, std::span<const std::string> names)
{
    // Runs before LockChanges is read, so that what the fetch moves can be part of the changes.
    FetchExternalSources(configuration);
    std::vector<LockChange> changes = LockChanges();
    // The tuple holds references into the element, so the lambda must take it by reference; a
    // by-value parameter would leave them dangling.
    std::ranges::sort(changes, {}, [](const LockChange& change) { return std::tie(change.name, change.url); });
    for (const std::string& name : names) {
        bool matched = std::ranges::any_of(changes, [&](const LockChange& change) {
            // A source answers to its recorded name, its full URL, or the name derived from that
            // URL.
            return change.name == name || change.url == name || DeriveName({change.url, "", ""}) == name;
        });
        if (matched) continue;
        std::vector<std::string> known = LockedNames();
        std::string list;
        for (const std::string& each : known) list += (list.empty() ? "" : ", ") + each;
        throw std::runtime_error(std::format("update: no git source named '{}' in the project ({})", name,
                                             list.empty() ? "it has none" : "its git sources: " + list));
    }
    std::string report;
    for (const LockChange& change : changes) {
        if (!report.empty()) report += '\n';
        // An empty `before` means there was no earlier commit to compare, so this case is tested
        // first; otherwise a first lock would read as an update from nothing.
        if (change.before.empty()) report += std::format("Locked {} at {}", change.name, Short(change.after));
        else if (change.before == change.after) report += std::format("{} is up to date at {}", change.name, Short(change.after));
        else report += std::format("Updated {}: {} -> {}", change.name, Short(change.before), Short(change.after));
    }
    return report.empty() ? "No git sources to update" : report;
}

} // namespace Wendrel
