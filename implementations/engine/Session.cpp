// The session of a run: its graph, records, stat cache, runner and builder, and the values
// the records keep (scans, probe answers).
module;
#include <cstdio>
module Wendrel.Build;
import std;
import :Toolkit;
import :Record;
import :Cache;
import :Graph;
import :Session;

namespace Wendrel {

namespace {

// The session of each thread: the command line's on its thread; a call on a thread of its
// own (several builds at once through the API) opens its own.
thread_local Session* t_current = nullptr;

} // namespace

// The builder's news on the progress display: a counted line per step that runs.
class Session::Progress final : public BuildStatus {
public:
    void Planned(std::size_t steps) override { Wendrel::Progress::Expect(static_cast<int>(steps)); }
    void Started(const std::string& label) override
    {
        ++started;
        open[label].push_back(std::make_unique<Wendrel::Progress::Task>(label));
    }
    void Finished(const std::string& label) override
    {
        auto it = open.find(label);
        if (it == open.end() || it->second.empty()) return;
        it->second.pop_back();
        if (it->second.empty()) open.erase(it);
    }
    void Cached(const std::string& label) override
    {
        if (auto it = open.find(label); it != open.end() && !it->second.empty())
            Wendrel::Progress::ShowAsCached(*it->second.back());
    }
    void Skipped() override { Wendrel::Progress::Skip(); }
    void Idle() override { Wendrel::Progress::Heartbeat(); }
    void Abandoned(std::size_t steps) override { Wendrel::Progress::Unexpect(static_cast<int>(steps)); }
    void Printed(const std::string& text) override
    {
        Wendrel::Progress::Clear();
        std::fflush(stdout);
        std::fwrite(text.data(), 1, text.size(), stderr);
        if (!text.ends_with('\n')) std::fputc('\n', stderr);
    }

    std::size_t started = 0;

private:
    std::unordered_map<std::string, std::vector<std::unique_ptr<Wendrel::Progress::Task>>> open;
};

namespace {

// The file a failed step is known by: the first source it read (a compile's), else what it was
// to make (a link's output).
std::string FileOfStep(const Graph& graph, StepId id)
{
    const Step& step = graph.At(id);
    for (NodeId input : step.inputs)
        if (graph.Producer(input) == kNoStep) return graph.Path(input);
    if (!step.outputs.empty()) return graph.Path(step.outputs.front());
    return step.label.empty() ? step.name : step.label;
}

} // namespace

void WarnClockSkew(const std::string& path, std::int64_t secondsAhead)
{
    Progress::Clear();
    std::fflush(stdout);
    std::println(stderr, "clock skew: {} is {} s in the future", path, secondsAhead);
}

// The process runner, made when the first job starts: a session that only recalls values
// (a probe, a scan) starts no thread and asks nothing of the job settings.
class LazyRunner final : public CommandRunner {
public:
    std::size_t Slots() const override { return Runner().Slots(); }
    void Start(Job job) override { Runner().Start(std::move(job)); }
    JobEvent Wait() override { return Runner().Wait(); }
    std::optional<JobEvent> WaitFor(std::chrono::milliseconds limit) override { return Runner().WaitFor(limit); }
    void Rest() override
    {
        if (runner) runner->Rest();
    }

private:
    CommandRunner& Runner() const
    {
        if (!runner) runner = MakeProcessRunner(static_cast<std::size_t>(BuildProcessLimit()));
        return *runner;
    }
    mutable std::unique_ptr<CommandRunner> runner;
};

Session::Session()
    : disk(RealDisk()), stats(disk), status(std::make_unique<Progress>()), runner(std::make_unique<LazyRunner>()),
      cache(MakeBuildCache()), builder(graph, records, stats, disk, *runner, status.get(), cache.get())
{
    stats.onFuture = WarnClockSkew;
    previous = std::exchange(t_current, this);
}

Session::~Session()
{
    Close();
}

void Session::Close()
{
    if (std::exchange(closed, true)) return;
    t_current = previous;
    for (const auto& [folder, record] : records.Roots()) record->Compact();
    runner.reset();
    std::lock_guard lock(foldersMutex);
    folders.clear();
}

Session* Session::Current()
{
    return t_current;
}

StepId Session::Add(Step step)
{
    if (!step.outputs.empty()) {
        StepId existing = graph.Producer(step.outputs.front());
        if (existing != kNoStep && graph.At(existing).identity == step.identity) return existing;
    }
    return graph.Add(std::move(step));
}

void Session::RestRunner()
{
    runner->Rest();
}

BuildOutcome Session::Run(std::span<const StepId> targets, bool keepGoing)
{
    if (beforeRun) beforeRun();
    BuildOutcome outcome = builder.Run(targets, keepGoing);
    for (const StepFailure& failure : outcome.failures) failedFiles.push_back(FileOfStep(graph, failure.step));
    return outcome;
}

std::size_t Session::StepsRun() const
{
    return std::max(static_cast<const Progress&>(*status).started, failedFiles.size());
}

void Session::HoldFolder(const std::filesystem::path& folder)
{
    std::string key = std::filesystem::absolute(folder).lexically_normal().string();
    std::lock_guard lock(foldersMutex);
    if (folders.contains(key)) return;
    folders.emplace(key, std::make_unique<BuildFolderLock>(folder));
}

std::optional<std::string> Session::Recall(BuildRecord& record, const std::string& key, std::uint64_t identity,
                                           std::span<const std::string> inputs,
                                           const std::function<std::optional<std::string>()>& compute, bool byStamp)
{
    std::shared_ptr<const StoredEntry> entry = record.Lookup(key);
    std::optional<RecordEntry> restamped;
    std::string why = "no record";
    std::vector<std::string_view> inputViews(inputs.begin(), inputs.end());
    if (entry && EntryIsCurrent(*entry, identity, inputViews, stats, &restamped, &why)) {
        if (restamped) record.Record(*restamped);
        return entry->value;
    }
    if (Explaining()) std::println(stderr, "explain: {}: {}", key, why);
    // The inputs as they are before the value is made, so a change while it is made shows.
    RecordEntry fresh;
    fresh.identity = identity;
    fresh.outputs.push_back({key, FileStamp{}, 0, true, false});
    for (const std::string& input : inputs)
        fresh.inputs.push_back(byStamp ? RecordedFile{input, stats.Get(input).stamp, 0, true, false}
                                       : RecordInput(input, false, stats));
    std::optional<std::string> value = compute();
    if (!value) return std::nullopt;
    fresh.value = *value;
    record.Record(fresh);
    return value;
}

SessionAdoption::SessionAdoption(Session* session) : previous(std::exchange(t_current, session)) {}

SessionAdoption::~SessionAdoption()
{
    t_current = previous;
}

SessionScope::SessionScope() : session(Session::Current())
{
    if (session == nullptr) {
        own = std::make_unique<Session>();
        session = own.get();
    }
}

SessionScope::~SessionScope()
{
    if (!own || !leaveToExit) return;
    own->Close();
    (void)own.release();
}

} // namespace Wendrel
