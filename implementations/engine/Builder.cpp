// The builder: plans a run over the graph (which steps may run, in which order), then runs
// them through the command runner, looking at each ready step against its record, and writes
// each step's record entry as soon as it is done.
module;
#include <cstdio>
module Wendrel.Build;
import std;
import :Record;
import :Cache;
import :Graph;

namespace Wendrel {

namespace {

constexpr std::int8_t kUnknown = -1;

// The steps a step waits for: the makers of what it reads, and those it is told to wait for.
std::vector<StepId> Prerequisites(const Graph& graph, StepId id)
{
    const Step& step = graph.At(id);
    std::vector<StepId> found;
    for (NodeId input : step.inputs)
        if (StepId maker = graph.Producer(input); maker != kNoStep && maker != id) found.push_back(maker);
    for (StepId other : step.after)
        if (other != id) found.push_back(other);
    std::ranges::sort(found);
    auto [first, last] = std::ranges::unique(found);
    found.erase(first, last);
    return found;
}

// The steps that make what step id reads, sorted, each with whether all id reads of it are
// files it makes early; one pass over the inputs.
std::vector<std::pair<StepId, bool>> MakersRead(const Graph& graph, StepId id)
{
    std::vector<std::pair<StepId, bool>> reads;
    for (NodeId input : graph.At(id).inputs)
        if (StepId maker = graph.Producer(input); maker != kNoStep)
            reads.emplace_back(maker, std::ranges::contains(graph.At(maker).early, input));
    // Sorted, a maker's reads that are not early come first: the first of each maker tells.
    std::ranges::sort(reads);
    auto [first, last] = std::ranges::unique(reads, {}, &std::pair<StepId, bool>::first);
    reads.erase(first, last);
    return reads;
}

// Whether step id waits for before only through files before makes early (its module file):
// then it may start as soon as those are complete, before before ends. `makers` is
// MakersRead(graph, id).
bool ReadsOnlyEarlyOutputs(const Graph& graph, StepId id, StepId before,
                           std::span<const std::pair<StepId, bool>> makers)
{
    if (graph.At(before).early.empty() || std::ranges::contains(graph.At(id).after, before)) return false;
    auto it = std::ranges::lower_bound(makers, before, {}, &std::pair<StepId, bool>::first);
    return it != makers.end() && it->first == before && it->second;
}

StepId OwnerOf(const Graph& graph, StepId id)
{
    StepId owner = graph.At(id).progressOwner;
    return owner == kNoStep ? id : owner;
}

std::string Subject(const Step& step)
{
    return step.label.empty() ? step.name : step.label;
}

} // namespace

namespace {

// About a second of compiling for every 20 KB of source text: a rough guess, only for ordering
// the first build's work. With the step's share for the module files it reads, it orders
// units within about one per cent of their true durations on the benchmark's projects.
std::uint64_t CompileEstimateFromSize(std::uint64_t bytes) { return std::min<std::uint64_t>(bytes, 20'000'000) / 20; }

} // namespace

Builder::Builder(Graph& graph, RecordBook& records, StatCache& stats, Disk& disk, CommandRunner& runner,
                 BuildStatus* status, BuildCache* cache)
    : graph(graph), records(records), stats(stats), disk(disk), runner(runner), status(status), cache(cache)
{
}

// The key in the build cache of the step that made a file: known when the step ran or came
// from the cache in this session, or, for a step that was current, from its record entry.
std::string Builder::CacheKeyOf(StepId maker)
{
    if (maker >= cacheKeys.size()) return {};
    if (!cacheKeys[maker].empty() || states[maker] != StepState::Current || !graph.At(maker).cacheable)
        return cacheKeys[maker];
    const std::string& key = graph.Path(graph.At(maker).outputs.front());
    if (std::shared_ptr<const StoredEntry> entry = records.For(key).Lookup(key); entry && entry->value.size() == 64)
        cacheKeys[maker] = entry->value;
    return cacheKeys[maker];
}

std::shared_ptr<const CacheQuery> Builder::CacheQueryOf(StepId id)
{
    const Step& step = graph.At(id);
    auto query = std::make_shared<CacheQuery>();
    query->command = step.command();
    for (NodeId output : step.outputs) query->outputs.push_back(graph.Path(output));
    query->writtenAs = step.writtenAs;
    query->depfile = step.depfile;
    for (const std::string& input : DeclaredInputs(id)) {
        std::optional<NodeId> node = graph.Find(input);
        StepId maker = node ? graph.Producer(*node) : kNoStep;
        CacheQuery::Input asked{input, maker == kNoStep ? std::string() : CacheKeyOf(maker), nullptr};
        // A maker that released this step early and is still running: its key comes later.
        if (asked.producerKey.empty() && maker != kNoStep && pendingKeys[maker]) {
            if (std::optional<std::string> settled = pendingKeys[maker]->Peek()) asked.producerKey = *settled;
            else asked.pending = pendingKeys[maker];
        }
        query->inputs.push_back(std::move(asked));
    }
    return query;
}

std::vector<std::string> Builder::DeclaredInputs(StepId id)
{
    const Step& step = graph.At(id);
    std::vector<std::string> inputs;
    for (NodeId input : step.inputs) inputs.push_back(graph.Path(input));
    if (step.lateInputs)
        for (std::string& late : step.lateInputs()) inputs.push_back(std::move(late));
    return inputs;
}

std::vector<std::string> Builder::InputsOf(StepId id)
{
    const Step& step = graph.At(id);
    std::vector<std::string> inputs;
    if (step.outputs.empty()) return inputs;
    const std::string& key = graph.Path(step.outputs.front());
    if (std::shared_ptr<const StoredEntry> entry = records.For(key).Lookup(key))
        for (const StoredFile& input : entry->Inputs()) inputs.push_back(*input.path);
    return inputs;
}

// Looked at again with the record as it is on disk now and the outputs stamped anew: another
// build may have made them meanwhile. Runs on a runner's thread, with the folder's lock held.
bool Builder::IsCurrentNow(StepId id)
{
    const Step& step = graph.At(id);
    const std::string& key = graph.Path(step.outputs.front());
    BuildRecord& record = records.For(key);
    record.Reload();
    for (NodeId output : step.outputs) stats.Refresh(graph.Path(output));
    return IsCurrent(id);
}

bool Builder::IsCurrent(StepId id)
{
    const Step& step = graph.At(id);
    auto stale = [&](std::string_view why) {
        if (Explaining()) std::println(stderr, "explain: {}: {}", Subject(step), why);
        return false;
    };
    if (step.always) return stale("it runs at every build");
    if (step.outputs.empty()) return false;
    const std::string& key = graph.Path(step.outputs.front());
    BuildRecord& record = records.For(key);
    std::shared_ptr<const StoredEntry> entry = record.Lookup(key);
    if (entry == nullptr) return stale("no record of " + key);
    // The declared inputs, looked at where the graph keeps them.
    std::vector<std::string> late = step.lateInputs ? step.lateInputs() : std::vector<std::string>();
    std::vector<std::string_view> inputs;
    inputs.reserve(step.inputs.size() + late.size());
    for (NodeId input : step.inputs) inputs.push_back(graph.Path(input));
    inputs.insert(inputs.end(), late.begin(), late.end());
    std::optional<RecordEntry> restamped;
    std::string why;
    if (!EntryIsCurrent(*entry, step.identity, inputs, stats, &restamped, &why)) return stale(why);
    // Files whose stamps changed with their content the same: the entry takes the new stamps,
    // so the next build need not read them again.
    if (restamped) record.Record(*restamped);
    return true;
}

Job Builder::Prepare(StepId id)
{
    const Step& step = graph.At(id);
    // What the step reads, stamped (and people's files digested) before it starts: a file
    // changed while it runs then shows as changed next time. The inputs its last run found
    // through its dependency file are taken now as well.
    std::vector<RecordedFile> read;
    std::unordered_set<std::string> taken;
    for (const std::string& input : DeclaredInputs(id)) {
        std::optional<NodeId> node = graph.Find(input);
        bool generated = node && graph.Producer(*node) != kNoStep;
        if (taken.insert(input).second) read.push_back(RecordInput(input, generated, stats));
    }
    if (!step.outputs.empty()) {
        const std::string& key = graph.Path(step.outputs.front());
        if (std::shared_ptr<const StoredEntry> previous = records.For(key).Lookup(key))
            for (const StoredFile& input : previous->Inputs())
                if (!input.generated && taken.insert(*input.path).second)
                    read.push_back(RecordInput(*input.path, false, stats));
    }
    before[id] = std::move(read);
    startedAt[id] = disk.Now();
    // A command may not make the folder of what it writes; an action makes what it needs (a
    // clone must not find its folder there already).
    if (!step.action)
        for (NodeId output : step.outputs) disk.MakeFolders(std::filesystem::path(graph.Path(output)).parent_path().string());
    Job job;
    job.step = id;
    if (step.action) job.action = step.action;
    else if (step.command) job.command = step.command();
    job.lockFolder = step.lockFolder;
    if (!step.lockFolder.empty() && !step.always && !step.outputs.empty())
        job.stillNeeded = [this, id] { return !IsCurrentNow(id); };
    // The runner watches the file the command writes: for a first output written under
    // another name, that name.
    for (NodeId early : step.early)
        job.early.push_back(early == step.outputs.front() && !step.writtenAs.empty() ? step.writtenAs : graph.Path(early));
    if (cache != nullptr && step.cacheable && !step.action && step.command && !step.outputs.empty()) {
        job.cache = cache;
        job.cacheQuery = CacheQueryOf(id);
        job.printedFails = step.printedFails;
        job.keySlot = pendingKeys[id] = std::make_shared<PendingKey>();
    }
    return job;
}

std::string Builder::FailureText(StepId id, const JobEvent& event)
{
    const Step& step = graph.At(id);
    if (event.threw) return std::format("{} threw: {}\n", step.name, event.output);
    std::string command = step.command ? step.command() : std::string();
    if (event.output.empty())
        return std::format("{} failed with exit status {} and printed nothing: {}\n", Subject(step), event.exitCode,
                           command);
    if (step.action) return event.output.ends_with('\n') ? event.output : event.output + "\n";
    // The failure under the name of the file the step compiled, so several read apart.
    std::string subject = step.subject.empty() ? Subject(step) : step.subject;
    for (NodeId input : step.inputs)
        if (step.subject.empty() && graph.Producer(input) == kNoStep) {
            subject = graph.Path(input);
            break;
        }
    std::string text = std::format("{}:\n{}", subject, event.output);
    if (!text.ends_with('\n')) text += '\n';
    if (event.exitCode == 0)
        text += std::format("{}: the compiler printed only warnings, and warnings are errors in wendrel-build builds: "
                            "fix them, or silence one by adding its -Wno-<name> flag (the name in brackets after "
                            "the warning) to compileFlags (warningsAreErrors = false shows them without failing)\n",
                            subject);
    return text;
}

// The first output, written under another name, takes its place unless it holds the same
// bytes. Returns the failure text, empty on success.
std::string Builder::Publish(StepId id)
{
    const Step& step = graph.At(id);
    published[id] = true;
    if (step.writtenAs.empty()) return {};
    const std::string& output = graph.Path(step.outputs.front());
    if (!disk.Stat(step.writtenAs).exists) {
        std::string command = step.command ? step.command() : std::string();
        return std::format("{} did not write {}: {}\n", Subject(step), step.writtenAs, command);
    }
    if (disk.SameContent(step.writtenAs, output)) disk.Remove(step.writtenAs);
    else if (std::string problem = disk.Rename(step.writtenAs, output); !problem.empty())
        return problem + "\n";
    stats.Refresh(output);
    return {};
}

// An early output of a running step is complete: once all of them are, the steps that read
// only those start. A first output written under another name takes its place now.
void Builder::OutputReady(const JobEvent& event, std::vector<StepId>& ready)
{
    StepId id = event.step;
    const Step& step = graph.At(id);
    std::optional<NodeId> node = event.path == step.writtenAs && !step.writtenAs.empty() ? step.outputs.front()
                                                                                       : graph.Find(event.path);
    if (!node || !std::ranges::contains(step.early, *node) || earlyReleased[id]) return;
    if (*node == step.outputs.front() && !published[id]) {
        if (!Publish(id).empty()) return; // the step's end reports it
    } else {
        stats.Refresh(event.path);
    }
    if (++announced[id] < step.early.size()) return;
    earlyReleased[id] = true;
    for (StepId next : earlyDependents[id])
        if (--waitingFor[next] == 0) ready.push_back(next);
}

// Records what a finished step made; returns the failure text, empty on success.
std::string Builder::Complete(StepId id, const JobEvent& event)
{
    const Step& step = graph.At(id);
    // What a failed step left is not kept; a first output written under another name is the
    // previous one still, which its record entry describes.
    auto discard = [&] {
        for (std::size_t i = step.writtenAs.empty() ? 0 : 1; i < step.outputs.size(); ++i)
            disk.Remove(graph.Path(step.outputs[i]));
        disk.Remove(step.writtenAs);
        disk.Remove(step.depfile);
    };
    bool printedFailure = !event.output.empty() && (step.printedFails || step.action);
    if (event.interrupted || event.exitCode != 0 || printedFailure) {
        discard();
        return event.interrupted ? std::string("interrupted") : FailureText(id, event);
    }
    if (!event.output.empty() && status) status->Printed(event.output);
    std::string command = step.command ? step.command() : std::string();
    if (!published[id]) {
        if (std::string problem = Publish(id); !problem.empty()) {
            discard();
            return problem;
        }
    }
    // A step that makes no file (running a test) keeps no entry.
    if (step.outputs.empty()) return {};
    RecordEntry entry;
    entry.identity = step.identity;
    entry.durationMs = event.durationMs;
    // A cached step's key, for the steps that read what it made.
    entry.value = event.cacheKey;
    cacheKeys[id] = event.cacheKey;
    for (NodeId output : step.outputs) {
        const std::string& path = graph.Path(output);
        FileStamp stamp = stats.Refresh(path);
        if (!stamp.exists) {
            discard();
            return std::format("{} did not write {}: {}\n", Subject(step), path, command);
        }
        entry.outputs.push_back({path, stamp, 0, true, false});
    }
    std::vector<RecordedFile>& read = before[id];
    std::unordered_set<std::string> known;
    for (const RecordedFile& output : entry.outputs) known.insert(output.path);
    known.insert(step.writtenAs);
    std::vector<std::string> declared = DeclaredInputs(id);
    std::unordered_set<std::string> wanted(declared.begin(), declared.end());
    std::vector<RecordedFile> searched;
    if (!step.depfile.empty()) {
        std::vector<std::string> listedFiles;
        for (const std::string& listed : ParseDepfile(disk.Read(step.depfile))) {
            std::string path = listed.starts_with('/') ? listed
                                                       : std::filesystem::absolute(listed).lexically_normal().string();
            if (!known.contains(path)) wanted.insert(path);
            listedFiles.push_back(std::move(path));
        }
        // A folder is recorded by its listing as it is now: the build's own new folders beside
        // the sources must not make the step run again, and the names decide, not the time.
        for (const std::string& folder : IncludeSearchFolders(listedFiles, command))
            if (!wanted.contains(folder)) searched.push_back(RecordInput(folder, false, stats));
        disk.Remove(step.depfile);
    }
    for (RecordedFile& input : read)
        if (wanted.erase(input.path) > 0 && !known.contains(input.path)) entry.inputs.push_back(std::move(input));
    // Inputs first seen now: one changed since the step started may hold what the step did not
    // read, so it is recorded as unknown and the step runs again next time.
    for (const std::string& path : wanted) {
        if (known.contains(path)) continue;
        StatCache::Seen seen = stats.Get(path);
        std::optional<NodeId> node = graph.Find(path);
        bool generated = node && graph.Producer(*node) != kNoStep;
        if (generated) entry.inputs.push_back(RecordInput(path, true, stats));
        else if (MayChangeUnseen(seen.stamp, startedAt[id])) entry.inputs.push_back({path, FileStamp::Unknown(), 0, false, false});
        else entry.inputs.push_back(RecordInput(path, false, stats));
    }
    std::ranges::move(searched, std::back_inserter(entry.inputs));
    std::ranges::sort(entry.inputs, {}, &RecordedFile::path);
    records.For(entry.outputs.front().path).Record(entry);
    before.erase(id);
    return {};
}

void Builder::Release(StepId id, std::vector<StepId>& ready)
{
    for (StepId next : dependents[id])
        if (--waitingFor[next] == 0) ready.push_back(next);
    for (StepId next : anyDependents[id])
        if (--waitingFor[next] == 0) ready.push_back(next);
    if (earlyReleased[id]) return;
    earlyReleased[id] = true;
    for (StepId next : earlyDependents[id])
        if (--waitingFor[next] == 0) ready.push_back(next);
}

// The next news of the runner; while there is none for a second, the status hears that the
// build still waits (a pipe then names what runs).
JobEvent Builder::NextEvent()
{
    if (!status) return runner.Wait();
    for (;;) {
        if (std::optional<JobEvent> event = runner.WaitFor(std::chrono::seconds(1))) return std::move(*event);
        status->Idle();
    }
}

BuildOutcome Builder::Run(std::span<const StepId> targets, bool keepGoing)
{
    std::size_t size = graph.Size();
    states.resize(size, StepState::Waiting);
    waitingFor.assign(size, 0);
    dependents.assign(size, {});
    earlyDependents.assign(size, {});
    anyDependents.assign(size, {});
    announced.assign(size, 0);
    earlyReleased.assign(size, false);
    published.assign(size, false);
    weight.assign(size, 0);
    verdict.assign(size, kUnknown);
    startedAt.resize(size, 0);
    cacheKeys.resize(size);
    pendingKeys.resize(size);
    BuildOutcome outcome;
    // Stats go through opened folders until this build writes: until its first step starts.
    struct FolderWindow {
        StatCache& stats;
        bool writing = false;
        void Write()
        {
            if (!std::exchange(writing, true)) stats.StartWriting();
        }
        ~FolderWindow()
        {
            stats.CloseFolders();
            if (writing) stats.StopWriting();
        }
    } folderWindow{stats};
    stats.OpenFolders();

    // The steps wanted, in an order where each comes after those it waits for.
    std::vector<StepId> order;
    std::vector<std::uint8_t> mark(size, 0); // 1 on the path, 2 placed
    std::vector<StepId> roots(targets.begin(), targets.end());
    if (roots.empty())
        for (StepId id = 0; id < size; ++id) roots.push_back(id);
    std::string cycle;
    // Each wanted step's prerequisites, found once.
    std::vector<std::vector<StepId>> prerequisites(size);
    auto visit = [&](auto& self, StepId id) -> void {
        if (states[id] != StepState::Waiting || mark[id] == 2) return;
        if (mark[id] == 1) {
            if (cycle.empty()) cycle = Subject(graph.At(id));
            return;
        }
        mark[id] = 1;
        prerequisites[id] = Prerequisites(graph, id);
        for (StepId before : prerequisites[id]) self(self, before);
        for (StepId before : graph.At(id).afterAny) self(self, before);
        mark[id] = 2;
        order.push_back(id);
    };
    for (StepId root : roots) visit(visit, root);
    if (!cycle.empty()) {
        outcome.succeeded = false;
        outcome.error = std::format("these steps wait for each other (an import cycle?): {}\n", cycle);
        return outcome;
    }

    // Which may run: those not current, and those that wait for one that may run.
    std::vector<bool> wanted(size, false);
    std::vector<bool> mayRun(size, false);
    for (StepId id : order) wanted[id] = true;
    for (StepId id : order) {
        std::vector<std::pair<StepId, bool>> makers = MakersRead(graph, id);
        for (StepId before : prerequisites[id]) {
            if (!wanted[before]) continue;
            ++waitingFor[id];
            (ReadsOnlyEarlyOutputs(graph, id, before, makers) ? earlyDependents : dependents)[before].push_back(id);
            if (mayRun[before]) mayRun[id] = true;
        }
        for (StepId before : graph.At(id).afterAny) {
            if (!wanted[before]) continue;
            ++waitingFor[id];
            anyDependents[before].push_back(id);
        }
        if (!mayRun[id]) {
            verdict[id] = IsCurrent(id) ? 1 : 0;
            mayRun[id] = verdict[id] == 0;
        }
    }
    // Progress lines: one per owner with a label among the steps that may run.
    std::unordered_map<StepId, std::size_t> partsLeft;
    for (StepId id : order)
        if (mayRun[id] && !graph.At(OwnerOf(graph, id)).label.empty()) ++partsLeft[OwnerOf(graph, id)];
    outcome.planned = partsLeft.size();
    if (status) status->Planned(partsLeft.size());

    // The longest chain of work behind each step, by recorded durations.
    for (StepId id : order | std::views::reverse) {
        std::uint64_t own = graph.At(id).estimateMs;
        const Step& step = graph.At(id);
        if (!step.outputs.empty()) {
            const std::string& key = graph.Path(step.outputs.front());
            if (std::optional<std::uint32_t> recorded = records.For(key).DurationOf(key)) own = *recorded;
            else if (step.estimateFromSource) own += CompileEstimateFromSize(stats.Get(graph.Path(step.inputs.front())).stamp.size);
        }
        std::uint64_t behind = 0;
        for (const auto* list : {&dependents[id], &earlyDependents[id]})
            for (StepId next : *list) behind = std::max(behind, weight[next]);
        weight[id] = own + 1 + behind;
    }

    std::vector<StepId> ready;
    for (StepId id : order)
        if (waitingFor[id] == 0) ready.push_back(id);
    std::unordered_set<StepId> shown; // owners whose progress line is open
    // Owners with a part that ran its command; the line of one whose parts all came from the
    // build cache says so.
    std::unordered_set<StepId> compiled;
    std::unordered_set<StepId> fromCache;
    std::unordered_map<std::string, std::uint32_t> inPool;
    std::size_t running = 0;
    bool stopping = false;
    auto byWeight = [&](StepId a, StepId b) { return weight[a] != weight[b] ? weight[a] < weight[b] : a > b; };
    auto partDone = [&](StepId id) {
        StepId owner = OwnerOf(graph, id);
        auto it = partsLeft.find(owner);
        if (it == partsLeft.end() || --it->second > 0) return;
        if (!status) return;
        if (shown.erase(owner) > 0) {
            if (fromCache.contains(owner) && !compiled.contains(owner)) status->Cached(graph.At(owner).label);
            status->Finished(graph.At(owner).label);
        } else {
            status->Skipped();
        }
    };
    auto block = [&](auto& self, StepId id) -> void {
        for (StepId next : anyDependents[id])
            if (--waitingFor[next] == 0) ready.push_back(next);
        for (const auto* list : {&dependents[id], &earlyDependents[id]})
            for (StepId next : *list) {
                if (states[next] != StepState::Waiting) continue;
                states[next] = StepState::Blocked;
                self(self, next);
            }
    };

    for (;;) {
        while (!stopping && running < runner.Slots() && !ready.empty()) {
            // The heaviest ready step whose pool has room.
            auto best = ready.end();
            for (auto it = ready.begin(); it != ready.end(); ++it) {
                const Step& step = graph.At(*it);
                if (states[*it] == StepState::Waiting && !step.pool.empty() && step.poolSize > 0 &&
                    inPool[step.pool] >= step.poolSize)
                    continue;
                if (best == ready.end() || byWeight(*best, *it)) best = it;
            }
            if (best == ready.end()) break;
            StepId id = *best;
            ready.erase(best);
            if (states[id] != StepState::Waiting) continue;
            // Looked at again when something it waits for ran: what that made may be the same.
            bool current = verdict[id] != kUnknown ? verdict[id] == 1 : IsCurrent(id);
            if (current) {
                states[id] = StepState::Current;
                if (mayRun[id]) partDone(id);
                Release(id, ready);
                continue;
            }
            StepId owner = OwnerOf(graph, id);
            if (status && !graph.At(owner).label.empty() && shown.insert(owner).second)
                status->Started(graph.At(owner).label);
            folderWindow.Write();
            runner.Start(Prepare(id));
            ++running;
            if (!graph.At(id).pool.empty()) ++inPool[graph.At(id).pool];
        }
        if (running == 0) break;
        JobEvent event = NextEvent();
        if (event.kind == JobEvent::Kind::OutputReady) {
            OutputReady(event, ready);
            continue;
        }
        --running;
        StepId id = event.step;
        // Steps released early by this one may wait for its key, whatever the ending.
        if (pendingKeys[id]) pendingKeys[id]->Settle(event.cacheKey);
        if (!graph.At(id).pool.empty()) --inPool[graph.At(id).pool];
        if (event.upToDate) {
            before.erase(id);
            states[id] = StepState::Current;
            if (mayRun[id]) partDone(id);
            Release(id, ready);
            continue;
        }
        std::string problem = Complete(id, event);
        (event.cached ? fromCache : compiled).insert(OwnerOf(graph, id));
        if (problem.empty()) {
            states[id] = StepState::Ran;
            ++outcome.ran;
            if (event.cached) ++outcome.cached;
            partDone(id);
            Release(id, ready);
            continue;
        }
        states[id] = StepState::Failed;
        partDone(id);
        block(block, id);
        bool interrupted = problem == "interrupted";
        if (interrupted) {
            outcome.interrupted = true;
        } else {
            outcome.failed.push_back(id);
            outcome.failures.push_back({id, problem, event.output, event.exitCode});
            // Failures of steps that ran at once read apart, a blank line between them.
            if (!outcome.error.empty()) outcome.error += "\n";
            outcome.error += problem;
        }
        outcome.succeeded = false;
        if (!keepGoing || interrupted) stopping = true;
    }
    // Steps that never started after a failure leave the total again.
    std::size_t abandoned = 0;
    for (const auto& [owner, left] : partsLeft)
        if (left > 0 && !shown.contains(owner)) ++abandoned;
    if (status && abandoned > 0) status->Abandoned(abandoned);
    // A line opened for a step whose later parts could not run is closed too.
    if (status)
        for (StepId owner : shown) status->Finished(graph.At(owner).label);
    bool failed = !outcome.succeeded;
    for (StepId id : order)
        if (states[id] == StepState::Waiting && stopping) states[id] = StepState::Blocked;
    if (!failed && std::ranges::any_of(order, [&](StepId id) { return states[id] == StepState::Waiting; })) {
        outcome.succeeded = false;
        outcome.error += "these steps wait for each other (an import cycle?)\n";
    }
    return outcome;
}

} // namespace Wendrel
