// The run: one build graph with its records, stat cache, command runner and builder. The
// command line opens a session for its whole run; loading project files, discovery, fetching
// and building add their steps to it and run them through its one builder. A call that finds
// no session open opens one for itself.
module Wendrel.Build:Session;
import std;
import :Platform;
import :Toolkit;
import :Record;
import :Cache;
import :Graph;

namespace Wendrel {

class Session {
public:
    Session();
    ~Session();
    Session(const Session&) = delete;
    Session& operator=(const Session&) = delete;

    // The session open now, or nothing.
    static Session* Current();

    Graph& Steps() { return graph; }
    RecordBook& Records() { return records; }
    StatCache& Stats() { return stats; }
    Disk& Files() { return disk; }

    // Adds a step. A step whose first output another step of the run makes already, with the
    // same identity, is that step (work several configurations share, such as the std module);
    // with another identity it is an error naming both.
    StepId Add(Step step);
    // Runs the steps and what they need, each once per session; going on after a failure
    // with every step that does not need the failed one.
    BuildOutcome Run(std::span<const StepId> targets, bool keepGoing = false);
    // Called at the start of every Run, with the steps planned so far (watch learns from it
    // what a build reads before the build ends).
    void BeforeEachRun(std::function<void()> call) { beforeRun = std::move(call); }
    StepState State(StepId step) const { return builder.State(step); }
    // Ends the runner's threads while it has nothing to do (before work on a thread of its
    // own, such as a project function); the next step starts them again.
    void RestRunner();

    // What the closing line of a failed run tells: the steps that ran with a progress line of
    // their own (the failed ones among them) and, for each step that failed, the file it
    // compiled (else the file it was to make), in the order they failed.
    std::size_t StepsRun() const;
    const std::vector<std::string>& FailedFiles() const { return failedFiles; }

    // Holds the lock of a build folder for the rest of the session; once per folder.
    void HoldFolder(const std::filesystem::path& folder);

    // Ends the session's work: the records are compacted, the runner's threads end and the
    // folder locks are released. What stays is memory only. The destructor closes too.
    void Close();

    // A value the record decides on, as a step's output is: the value kept under key in record
    // while its identity and its inputs are as they were, else what compute gives (nothing
    // when it failed, which is then not kept). Inputs byStamp are known by their stamps alone
    // (a compiler's binary, not worth reading).
    std::optional<std::string> Recall(BuildRecord& record, const std::string& key, std::uint64_t identity,
                                      std::span<const std::string> inputs,
                                      const std::function<std::optional<std::string>()>& compute, bool byStamp = false);

private:
    class Progress;
    Disk& disk;
    Graph graph;
    RecordBook records;
    StatCache stats;
    std::unique_ptr<BuildStatus> status;
    std::unique_ptr<CommandRunner> runner;
    // The shared build cache WENDREL_BUILD_CACHE names, or nothing.
    std::unique_ptr<BuildCache> cache;
    Builder builder;
    std::mutex foldersMutex;
    std::map<std::string, std::unique_ptr<BuildFolderLock>> folders;
    Session* previous = nullptr;
    std::vector<std::string> failedFiles;
    std::function<void()> beforeRun;
    bool closed = false;
};

// While alive, this thread works in the given session (a project function runs on a thread
// of its own, in the run's session).
class SessionAdoption {
public:
    explicit SessionAdoption(Session* session);
    ~SessionAdoption();
    SessionAdoption(const SessionAdoption&) = delete;
    SessionAdoption& operator=(const SessionAdoption&) = delete;

private:
    Session* previous;
};

// The session open now, or one opened for as long as the scope lives.
class SessionScope {
public:
    SessionScope();
    Session& operator*() { return *session; }
    Session* operator->() { return session; }
    // For a process about to exit: a session this scope opened is closed at the scope's end
    // and its memory is left for the process's end to reclaim, which is faster than freeing
    // a big graph piece by piece.
    void LeaveMemoryToExit() { leaveToExit = true; }
    ~SessionScope();
    SessionScope(const SessionScope&) = delete;
    SessionScope& operator=(const SessionScope&) = delete;

private:
    std::unique_ptr<Session> own;
    Session* session;
    bool leaveToExit = false;
};

// The clock-skew warning, once per file and run: "clock skew: <file> is N s in the future".
void WarnClockSkew(const std::string& path, std::int64_t secondsAhead);

} // namespace Wendrel
