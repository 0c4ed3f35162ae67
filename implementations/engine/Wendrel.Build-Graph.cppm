// The build graph of a run: files and the steps that make them, and the builder that runs
// what is not current, longest chain of work first, through a command runner. The builder
// decides from the build records alone what is current; it never starts a process itself:
// the runner does, so the builder is tested with a fake runner and a virtual disk.
module Wendrel.Build:Graph;
import std;
import :Platform;
import :Record;
import :Cache;

namespace Wendrel {

using NodeId = std::uint32_t;
using StepId = std::uint32_t;
inline constexpr std::uint32_t kNoStep = std::numeric_limits<std::uint32_t>::max();

// One piece of work of a build: a command, or an action run in process, that makes files.
struct Step {
    // What the step is called in a failure that its command did not print ("Module::Compile",
    // a label) and, with labelSuffix, what the progress display shows while it runs.
    std::string name;
    std::string label;
    // A step that counts as part of another step's progress line (the object compile of an
    // interface unit, after its precompile; one copy of many).
    StepId progressOwner = kNoStep;
    // The step's identity in its record: the hash of its command, or of what its action does
    // with which settings. A step whose identity changed runs again.
    std::uint64_t identity = 0;
    // The command text, made when it is needed (long commands are kept in parts); or, instead,
    // the action, which returns the error text (empty on success).
    std::function<std::string()> command;
    std::function<std::string()> action;
    // The first output is the step's key in its record. Inputs made by other steps wait for
    // them; other inputs are sources. `after` are steps it waits for without reading their
    // files. `lateInputs`, when set, names further inputs once the steps it waits for are done
    // (the libraries an external build left).
    std::vector<NodeId> outputs;
    std::vector<NodeId> inputs;
    std::vector<StepId> after;
    // Steps it starts after, done or not: one that failed or could not run does not stop it.
    std::vector<StepId> afterAny;
    std::function<std::vector<std::string>()> lateInputs;
    // A dependency file the command writes; the files it names are inputs too.
    std::string depfile;
    // Where the command writes the first output instead: the new file replaces the output only
    // when their contents differ, so a step that makes the same bytes again leaves the output's
    // stamp alone and what reads it stays current.
    std::string writtenAs;
    // Outputs of the step that other steps may read before it ends (the module file of a
    // compile); the runner tells when each is complete.
    std::vector<NodeId> early;
    // Runs at every build (a tool that has its own idea of what is current).
    bool always = false;
    // Output printed by a successful command fails the step (a warning fails the build).
    bool printedFails = true;
    // What a failure is reported under; empty: the first source it reads.
    std::string subject;
    // A folder whose lock the step holds while it runs (a cache folder other processes share).
    std::string lockFolder;
    // Steps of one pool run at most poolSize at once (tests, by the test run's job count).
    std::string pool;
    std::uint32_t poolSize = 0;
    // How long the step takes when its record does not say, in milliseconds; a compile
    // (estimateFromSource) adds a share of its first input's size, looked at only then.
    std::uint32_t estimateMs = 100;
    bool estimateFromSource = false;
    // A compile or link whose outputs the build cache may keep and give back: its command and
    // the files it declares and its dependency file names are all it reads.
    bool cacheable = false;
};

// What a runner is asked to do for a step.
struct Job {
    StepId step = kNoStep;
    std::string command;
    std::function<std::string()> action;
    std::string lockFolder;
    // Asked once the folder's lock is held: whether the step must still run (another build
    // may have made its outputs while this one waited for the lock).
    std::function<bool()> stillNeeded;
    std::vector<std::string> early;
    // The build cache to ask before the command runs, and to give its outputs to after it
    // succeeded (nothing when the step is not cached).
    BuildCache* cache = nullptr;
    std::shared_ptr<const CacheQuery> cacheQuery;
    bool printedFails = true;
    // Settled with the step's key when the job ends, for importers released early.
    std::shared_ptr<PendingKey> keySlot;
};

// What a runner tells about a job: an early output complete, or the job ended.
struct JobEvent {
    enum class Kind : std::uint8_t { OutputReady, Finished };
    Kind kind = Kind::Finished;
    StepId step = kNoStep;
    std::string path;
    std::int32_t exitCode = 0;
    // What the command printed, or the action's error text.
    std::string output;
    std::uint32_t durationMs = 0;
    bool interrupted = false;
    // The job found its step current once it held the lock, and ran nothing.
    bool upToDate = false;
    // The job could not be run at all (a command that cannot be started): output says why.
    bool threw = false;
    // The lock of the job's folder, held until the builder has recorded what the job made.
    std::shared_ptr<void> held;
    // The outputs came from the build cache; the step's key in the cache (the command ran, or
    // its outputs came from there), empty when it has none.
    bool cached = false;
    std::string cacheKey;
};

// Runs a job's command through run, with the build cache in front of it when the job has
// one: a hit writes the outputs instead (and sets the event's duration to the compile's), a
// command that succeeded gives its outputs to the cache. For command runners.
void RunThroughCache(const Job& job, JobEvent& event, const std::function<void(JobEvent&)>& run);

// Runs jobs, several at once: the only part of the engine that starts processes and threads.
class CommandRunner {
public:
    virtual ~CommandRunner() = default;
    virtual std::size_t Slots() const = 0;
    virtual void Start(Job job) = 0;
    // Blocks until a running job has news.
    virtual JobEvent Wait() = 0;
    // The same, giving up after limit (nothing then); a runner that cannot time out waits.
    virtual std::optional<JobEvent> WaitFor(std::chrono::milliseconds limit)
    {
        (void)limit;
        return Wait();
    }
    // Ends the threads of a runner that has nothing to do; the next job starts them again.
    virtual void Rest() {}
};

// Runs commands through /bin/sh and actions on a fixed set of worker threads, one per slot.
std::unique_ptr<CommandRunner> MakeProcessRunner(std::size_t slots);

// The files and steps of a run. Each file is made by at most one step.
class Graph {
public:
    NodeId File(std::string_view path);
    const std::string& Path(NodeId node) const { return paths[node]; }
    std::optional<NodeId> Find(std::string_view path) const;
    StepId Producer(NodeId node) const { return node < producers.size() ? producers[node] : kNoStep; }
    // Adds a step; throws when one of its outputs has a producer already, naming both.
    StepId Add(Step step);
    Step& At(StepId id) { return steps[id]; }
    const Step& At(StepId id) const { return steps[id]; }
    std::size_t Size() const { return steps.size(); }

private:
    std::deque<std::string> paths;
    std::unordered_map<std::string_view, NodeId> nodes;
    std::vector<StepId> producers;
    std::deque<Step> steps;
};

// The records of a run, each for the outputs below its folder: a variant's, a project's, a
// cache folder's. Outputs below no folder go to a record in memory.
class RecordBook {
public:
    void AddRoot(const std::string& folder, const std::filesystem::path& recordFile);
    // The same record for another folder (a variant's bin folder keeps its build folder's).
    void AddAlias(const std::string& folder, const std::string& rootFolder);
    BuildRecord& For(std::string_view path);
    // Every record with the folder it keeps.
    std::vector<std::pair<std::string, BuildRecord*>> Roots();

private:
    std::mutex mutex;
    std::map<std::string, std::shared_ptr<BuildRecord>, std::greater<>> roots;
    BuildRecord memory;
};

// What the progress display learns from a builder.
class BuildStatus {
public:
    virtual ~BuildStatus() = default;
    // Steps with a progress line of their own that this run may start (fixed for the run).
    virtual void Planned(std::size_t steps) = 0;
    virtual void Started(const std::string& label) = 0;
    virtual void Finished(const std::string& label) = 0;
    // The line about to finish came from the build cache.
    virtual void Cached(const std::string& label) { (void)label; }
    // A planned step turned out current after all (what it reads came out unchanged).
    virtual void Skipped() = 0;
    // Planned steps that will not run (a failure stopped the run before them).
    virtual void Abandoned(std::size_t steps) = 0;
    // A step's command printed text and succeeded (warnings that do not fail it).
    virtual void Printed(const std::string& text) { (void)text; }
    // The builder has waited a while for running steps, and goes on waiting.
    virtual void Idle() {}
};

enum class StepState : std::uint8_t { Waiting, Current, Ran, Failed, Blocked };

// A step that failed: its failure as the build reports it (what it printed, under the file it
// compiled), what it printed as it printed it, and its exit status.
struct StepFailure {
    StepId step = kNoStep;
    std::string text;
    std::string output;
    std::int32_t exitCode = 0;
};

struct BuildOutcome {
    bool succeeded = true;
    // The failures in the order they happened, and their texts as one.
    std::vector<StepFailure> failures;
    std::string error;
    std::vector<StepId> failed;
    std::size_t ran = 0;
    // Of those, how many the build cache gave.
    std::size_t cached = 0;
    std::size_t planned = 0;
    bool interrupted = false;
};

// Runs the steps of a graph: each step, once every step it waits for is done, is looked at
// against its record; one that is not current runs, and its record entry is written as soon
// as it is done. Among ready steps the one with the longest chain of work behind it (by the
// durations the records keep) goes first. The first failure stops new steps from starting;
// steps that were running finish, and their failures are reported too. A builder keeps what
// it ran, so later runs (more steps added to the graph) build only the new ones.
class Builder {
public:
    Builder(Graph& graph, RecordBook& records, StatCache& stats, Disk& disk, CommandRunner& runner,
            BuildStatus* status = nullptr, BuildCache* cache = nullptr);

    // Runs what the targets need (every step not run yet when there are none). Going on after
    // a failure, every step that does not need the failed one still runs.
    BuildOutcome Run(std::span<const StepId> targets = {}, bool keepGoing = false);
    StepState State(StepId step) const { return step < states.size() ? states[step] : StepState::Waiting; }
    // The inputs a step read, as its latest record entry says (an empty list before it ran).
    std::vector<std::string> InputsOf(StepId step);

private:
    bool IsCurrent(StepId step);
    bool IsCurrentNow(StepId step);
    void Release(StepId step, std::vector<StepId>& ready);
    void OutputReady(const JobEvent& event, std::vector<StepId>& ready);
    std::string Publish(StepId step);
    std::string Complete(StepId step, const JobEvent& event);
    Job Prepare(StepId step);
    std::vector<std::string> DeclaredInputs(StepId step);
    std::string FailureText(StepId step, const JobEvent& event);
    JobEvent NextEvent();
    std::shared_ptr<const CacheQuery> CacheQueryOf(StepId step);
    std::string CacheKeyOf(StepId maker);

    Graph& graph;
    RecordBook& records;
    StatCache& stats;
    Disk& disk;
    CommandRunner& runner;
    BuildStatus* status;
    BuildCache* cache;
    std::vector<StepState> states;
    // The key of each step in the build cache, once known (it ran or came from the cache).
    std::vector<std::string> cacheKeys;
    // Of a cached step that started and has not ended, the key it will have.
    std::vector<std::shared_ptr<PendingKey>> pendingKeys;
    // Per step of the current run: what it waits for, who waits for it, its verdict.
    std::vector<std::uint32_t> waitingFor;
    std::vector<std::vector<StepId>> dependents;
    // Those that read only early outputs of the step: started once they are complete.
    std::vector<std::vector<StepId>> earlyDependents;
    std::vector<std::vector<StepId>> anyDependents;
    std::vector<std::uint32_t> announced;
    std::vector<bool> earlyReleased;
    std::vector<bool> published;
    std::vector<std::uint64_t> weight;
    std::vector<std::int8_t> verdict;
    std::vector<std::int64_t> startedAt;
    std::vector<RecordedFile> noInputs;
    std::unordered_map<StepId, std::vector<RecordedFile>> before;
};

} // namespace Wendrel
