// The build graph's files and steps, and the records that keep what each step made.
module Wendrel.Build;
import std;
import :Record;
import :Cache;
import :Graph;

namespace Wendrel {

// Keeps the build's files and steps under dense numeric ids, finds the record that covers a path,
// and runs a job with its result cache around it. A file's id is its index in both paths and
// producers, so the two grow together here, and a path seen before gives back its first id. Add
// then claims output ids for a step. RecordBook guards its folder map with a mutex, while Graph
// takes no lock of its own.
NodeId Graph::File(std::string_view path)
{
    if (auto it = nodes.find(path); it != nodes.end()) return it->second;
    auto id = static_cast<NodeId>(paths.size());
    const std::string& kept = paths.emplace_back(path);
    nodes.emplace(kept, id);
    producers.push_back(kNoStep);
    return id;
}

// Unlike File, a lookup here adds nothing: an unknown path gives nullopt.
std::optional<NodeId> Graph::Find(std::string_view path) const
{
    if (auto it = nodes.find(path); it != nodes.end()) return it->second;
    return std::nullopt;
}

StepId Graph::Add(Step step)
{
    auto id = static_cast<StepId>(steps.size());
    // Every output is checked before one is claimed, so a throw leaves producers and steps as they
    // were.
    for (NodeId output : step.outputs) {
        if (producers[output] == kNoStep) continue;
        const Step& other = steps[producers[output]];
        throw std::runtime_error(std::format("two steps make {}: {} and {}", paths[output],
                                             other.label.empty() ? other.name : other.label,
                                             step.label.empty() ? step.name : step.label));
    }
    for (NodeId output : step.outputs) producers[output] = id;
    steps.push_back(std::move(step));
    return id;
}

void RecordBook::AddRoot(const std::string& folder, const std::filesystem::path& recordFile)
{
    std::lock_guard lock(mutex);
    if (!roots.contains(folder)) roots.emplace(folder, std::make_shared<BuildRecord>(recordFile));
}

void RecordBook::AddAlias(const std::string& folder, const std::string& rootFolder)
{
    std::lock_guard lock(mutex);
    // The alias shares the root's record instead of opening another. A root not yet added makes
    // this do nothing, so AddRoot must come first.
    if (auto it = roots.find(rootFolder); it != roots.end() && !roots.contains(folder)) roots.emplace(folder, it->second);
}

// The '/' test keeps folder /a/b from claiming /a/bc/x.o, while /a/b/x.o matches. A path under no
// folder gets the memory record.
BuildRecord& RecordBook::For(std::string_view path)
{
    std::lock_guard lock(mutex);
    // Longest folder first: the first one that holds the path is the nearest.
    for (const auto& [folder, record] : roots)
        if (path.size() > folder.size() && path.starts_with(folder) && path[folder.size()] == '/') return *record;
    return memory;
}

void RunThroughCache(const Job& job, JobEvent& event, const std::function<void(JobEvent&)>& run)
{
    if (job.cache == nullptr || !job.cacheQuery) return run(event);
    // However the job ends, steps that wait for its key hear it.
    struct SettleOnExit {
        const Job& job;
        JobEvent& event;
        ~SettleOnExit()
        {
            if (job.keySlot) job.keySlot->Settle(event.cacheKey);
        }
    } settle{job, event};
    CacheAnswer answer = job.cache->Fetch(*job.cacheQuery);
    if (answer.hit) {
        event.cached = true;
        event.exitCode = 0;
        event.output = std::move(answer.printed);
        event.cacheKey = std::move(answer.key);
        // A hit reports the time kept with the answer, not the time the fetch took.
        event.durationMs = answer.durationMs;
        return;
    }
    auto started = std::chrono::steady_clock::now();
    run(event);
    // With printedFails set, exit code 0 plus printed text counts as failure, and a failed or
    // interrupted run is not stored.
    bool succeeded = event.exitCode == 0 && !event.interrupted && (event.output.empty() || !job.printedFails);
    if (!succeeded) return;
    auto took = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - started);
    event.cacheKey = job.cache->Store(*job.cacheQuery, answer, event.output, static_cast<std::uint32_t>(took.count()));
}

// An aliased record appears once per folder, with the same pointer, which the book still owns.
std::vector<std::pair<std::string, BuildRecord*>> RecordBook::Roots()
{
    std::lock_guard lock(mutex);
    std::vector<std::pair<std::string, BuildRecord*>> all;
    for (const auto& [folder, record] : roots) all.emplace_back(folder, record.get());
    return all;
}

} // namespace Wendrel
