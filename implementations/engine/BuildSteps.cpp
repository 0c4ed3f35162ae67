// Deciding which steps of a build must run, running them in dependency order on a few
// workers, and recording what each output was made from.
module Wendrel.Build;
import std;
import :Model;
import :Record;
import :Steps;
import :Toolkit;

namespace Wendrel {

namespace fs = std::filesystem;

bool FailBuild(std::atomic<bool>& failed, std::string& error, std::string text)
{
    bool expected = false;
    if (!failed.compare_exchange_strong(expected, true)) return false;
    error = std::move(text);
    return true;
}

std::string AbsolutePath(const fs::path& path)
{
    // Most paths are absolute and normal already; only the others pay for normalising.
    const std::string& text = path.native();
    bool plain = text.starts_with('/') && !text.contains("//") && !text.contains("/./") && !text.contains("/../") &&
                 !text.ends_with("/.") && !text.ends_with("/..") && (text.size() == 1 || !text.ends_with('/'));
    if (plain) return text;
    return fs::absolute(path).lexically_normal().string();
}

std::string CommandText(const BuildStep& step)
{
    return step.command.empty() && step.makeCommand ? step.makeCommand() : step.command;
}

namespace {

std::uint64_t CommandHash(const BuildStep& step)
{
    return step.commandHash != 0 ? step.commandHash : StringHash(step.command);
}

// The step's entry exists, its command is the same, and its output and every input it was
// made from look exactly as they did then. The command names every source and module file a
// step reads, so a step that reads something new has a new command.
bool IsCurrent(const BuildStep& step, StepContext& context)
{
    return context.record.IsUnchanged(step.output, CommandHash(step),
                                      [&](const std::string& path) { return context.stats.GetKept(path).stamp; });
}

void RemoveQuietly(const std::string& path)
{
    if (path.empty()) return;
    std::error_code ignored;
    fs::remove(path, ignored);
}

bool SameContent(const std::string& one, const std::string& other)
{
    std::error_code error;
    auto size = fs::file_size(one, error);
    if (error || size != fs::file_size(other, error) || error) return false;
    return ReadFileText(one) == ReadFileText(other);
}

// Moves what the command wrote into place, unless the output already holds the same bytes:
// then the output keeps its stamp, and what reads it stays current.
std::string TakeWrittenOutput(const BuildStep& step)
{
    if (!fs::exists(step.writtenAs))
        return std::format("{} did not write {}: {}\n", step.name.empty() ? step.task : step.name, step.writtenAs,
                           CommandText(step));
    if (SameContent(step.writtenAs, step.output)) {
        RemoveQuietly(step.writtenAs);
        return {};
    }
    std::error_code error;
    fs::rename(step.writtenAs, step.output, error);
    if (error) return std::format("cannot move {} to {}: {}\n", step.writtenAs, step.output, error.message());
    return {};
}

std::string ReadAndRemove(const std::string& file)
{
    std::string text = ReadFileText(file);
    RemoveQuietly(file);
    return text;
}

// The stamp to record for an input people edit: a file whose mtime is not before the moment
// its stamp was taken may have been written again in the same clock tick without a new
// stamp, so it is recorded as unknown and rebuilds its output next time.
FileStamp Trusted(const StatCache::Seen& seen)
{
    if (seen.stamp.exists && seen.stamp.mtime >= seen.takenAt) return FileStamp::Unknown();
    return seen.stamp;
}

// What a failed command printed, under the name of the file it compiled, so that the
// failures of several units read apart. A command that succeeded but printed something
// printed warnings only, which fail the build too; the note says so and how to silence one.
std::string CommandFailure(const BuildStep& step, const CommandResult& result)
{
    if (result.output.empty())
        return std::format("{} failed with exit status {} and printed nothing: {}\n",
                           step.name.empty() ? step.task : step.name, result.exitCode, CommandText(step));
    std::string subject = step.sources.size() == 1 ? step.sources.front() : step.task.empty() ? step.name : step.task;
    std::string text = std::format("{}:\n{}", subject, result.output);
    if (!text.ends_with('\n')) text += '\n';
    if (result.exitCode == 0)
        text += std::format("{}: the compiler printed only warnings, and warnings are errors in wendrel-build builds: "
                            "fix them, or silence one by adding its -Wno-<name> flag (the name in brackets after "
                            "the warning) to compileFlags\n",
                            subject);
    return text;
}

// Runs the steps of a plan on a few worker threads, each step once the steps it waits for
// are done. When more steps are ready than workers, the one with the longest chain of steps
// waiting behind it goes first, and precompiles before other steps of the same chain length.
// A step chosen only because a step it waits for had to run is looked at again when its turn
// comes: when what that step made is unchanged, it stays as it is.
class StepScheduler {
public:
    StepScheduler(const std::vector<BuildStep>& steps, const std::vector<bool>& chosen, StepContext& context,
                  const std::function<void()>& modulesReady)
        : steps(steps), chosen(chosen), context(context), modulesReady(modulesReady), waiting(steps.size(), 0),
          dependents(steps.size()),
          taskParts(steps.size(), 0), tasks(steps.size()), chain(steps.size(), 0)
    {
        for (std::size_t i = 0; i < steps.size(); ++i) {
            if (!chosen[i]) continue;
            std::set<std::size_t> prerequisites(steps[i].after.begin(), steps[i].after.end());
            for (std::size_t before : prerequisites) {
                if (!chosen[before]) continue;
                ++waiting[i];
                dependents[before].push_back(i);
            }
            ++taskParts[TaskOwner(i)];
            ++count;
            if (steps[i].urgent) ++urgentLeft;
        }
        for (std::size_t i = 0; i < steps.size(); ++i)
            if (chosen[i]) ChainLength(i);
        for (std::size_t i = 0; i < steps.size(); ++i)
            if (chosen[i] && waiting[i] == 0) MakeReady(i);
    }

    std::size_t Run()
    {
        std::size_t workers = std::min<std::size_t>(count, static_cast<std::size_t>(BuildProcessLimit()));
        if (urgentLeft == 0) AnnounceModules();
        std::vector<std::jthread> threads;
        for (std::size_t i = 0; i < workers; ++i) threads.emplace_back([this] { Work(); });
        threads.clear();
        AnnounceModules();
        // The caller announced every chosen step's task; those that never started (after a
        // failure) leave the total again.
        Progress::Unexpect(ProgressStepsOf(steps, chosen) - static_cast<int>(shown));
        // Steps that wait for each other never become ready; that must not pass for success.
        if (ran < count && !context.failed.load()) {
            std::string waiting;
            for (std::size_t i = 0; i < steps.size(); ++i)
                if (chosen[i] && waiting.size() < 2000 && this->waiting[i] > 0) waiting += "\n  " + steps[i].output;
            FailBuild(context.failed, context.error,
                      std::format("these steps wait for each other (an import cycle?):{}", waiting));
        }
        return ran;
    }

private:
    void AnnounceModules()
    {
        if (announced || !modulesReady) return;
        announced = true;
        modulesReady();
    }

    std::size_t TaskOwner(std::size_t i) const { return steps[i].partOf == BuildStep::kNone ? i : steps[i].partOf; }

    // The number of chosen steps on the longest chain from this one to a step nothing waits
    // for, itself included. Steps that wait for each other count as ending the chain.
    std::size_t ChainLength(std::size_t i)
    {
        constexpr std::size_t kVisiting = std::size_t(-1);
        if (chain[i] == kVisiting) return 0;
        if (chain[i] != 0) return chain[i];
        chain[i] = kVisiting;
        std::size_t longest = 0;
        for (std::size_t next : dependents[i]) longest = std::max(longest, ChainLength(next));
        return chain[i] = longest + 1;
    }

    void MakeReady(std::size_t i)
    {
        std::size_t rank = chain[i] * 2 + (steps[i].urgent ? 1 : 0);
        ready.push({rank, steps.size() - i}); // equal ranks in plan order
    }

    void Work()
    {
        std::unique_lock lock(mutex);
        for (;;) {
            changed.wait(lock, [&] { return !ready.empty() || running == 0; });
            if (ready.empty()) break;
            std::size_t i = steps.size() - ready.top().second;
            ready.pop();
            ++running;
            std::size_t owner = TaskOwner(i);
            lock.unlock();
            bool unchanged = !context.failed.load() && IsCurrent(steps[i], context);
            lock.lock();
            // Steps without a label (copies) are part of a progress step of their caller's.
            if (!unchanged && !tasks[owner] && !steps[owner].task.empty()) {
                tasks[owner] = std::make_unique<Progress::Task>(steps[owner].task);
                ++shown;
            }
            lock.unlock();
            std::string problem = unchanged ? std::string() : Execute(i);
            lock.lock();
            --running;
            if (--taskParts[owner] == 0) tasks[owner].reset();
            if (steps[i].urgent && --urgentLeft == 0) AnnounceModules();
            if (problem.empty()) {
                ++ran;
                for (std::size_t next : dependents[i])
                    if (--waiting[next] == 0) MakeReady(next);
            } else if (FailBuild(context.failed, context.error, problem)) {
                ownsError = true;
            } else if (ownsError && problem != "interrupted") {
                // Steps that were running when the first one failed finish, and their
                // failures are shown too, so one build names every unit to fix.
                context.error += "\n" + problem;
            }
            if (context.failed.load()) ready = {};
            changed.notify_all();
        }
        changed.notify_all();
    }

    std::string Execute(std::size_t i)
    {
        if (context.failed.load()) return {};
        if (InterruptSignal() != 0) return "interrupted";
        const BuildStep& step = steps[i];
        try {
            return RunStep(step, context);
        } catch (const std::exception& exception) {
            return std::format("{} threw: {}", step.name.empty() ? step.task : step.name, exception.what());
        }
    }

    const std::vector<BuildStep>& steps;
    const std::vector<bool>& chosen;
    StepContext& context;
    const std::function<void()>& modulesReady;
    bool announced = false;
    std::size_t urgentLeft = 0;
    std::mutex mutex;
    std::condition_variable changed;
    // (rank, steps.size() - index): the highest rank first, then the earliest in the plan.
    std::priority_queue<std::pair<std::size_t, std::size_t>> ready;
    std::vector<std::size_t> waiting;
    std::vector<std::vector<std::size_t>> dependents;
    std::vector<std::size_t> taskParts;
    std::vector<std::unique_ptr<Progress::Task>> tasks;
    std::vector<std::size_t> chain;
    std::size_t count = 0;
    std::size_t running = 0;
    std::size_t ran = 0;
    std::size_t shown = 0; // progress steps started
    // Whether the build's error is this scheduler's: then its later failures join it.
    bool ownsError = false;
};

} // namespace

std::vector<bool> StepsToRun(const std::vector<BuildStep>& steps, StepContext& context)
{
    enum class State : std::uint8_t { Unknown, Visiting, Current, Stale };
    std::vector<State> states(steps.size(), State::Unknown);
    auto stale = [&](auto& self, std::size_t i) -> bool {
        if (states[i] == State::Visiting) return true; // a cycle: never trust it
        if (states[i] != State::Unknown) return states[i] == State::Stale;
        states[i] = State::Visiting;
        bool result = false;
        for (std::size_t before : steps[i].after)
            if (self(self, before)) result = true;
        if (!result) result = !IsCurrent(steps[i], context);
        states[i] = result ? State::Stale : State::Current;
        return result;
    };
    std::vector<bool> chosen(steps.size());
    for (std::size_t i = 0; i < steps.size(); ++i) chosen[i] = stale(stale, i);
    return chosen;
}

int ProgressStepsOf(const std::vector<BuildStep>& steps, const std::vector<bool>& chosen)
{
    std::unordered_set<std::size_t> owners;
    for (std::size_t i = 0; i < steps.size(); ++i) {
        if (!chosen[i]) continue;
        std::size_t owner = steps[i].partOf == BuildStep::kNone ? i : steps[i].partOf;
        if (!steps[owner].task.empty()) owners.insert(owner);
    }
    return static_cast<int>(owners.size());
}

std::size_t RunSteps(const std::vector<BuildStep>& steps, const std::vector<bool>& chosen, StepContext& context,
                     const std::function<void()>& modulesReady)
{
    if (std::ranges::none_of(chosen, [](bool each) { return each; })) {
        if (modulesReady) modulesReady();
        return 0;
    }
    return StepScheduler(steps, chosen, context, modulesReady).Run();
}

std::string RunStep(const BuildStep& step, StepContext& context)
{
    StatCache& stats = context.stats;
    std::int64_t started = FileClockNow();
    // Stamps of the sources and of the headers the last build of this output read, taken
    // before the command starts: an edit made while it runs then shows next time.
    std::map<std::string, StatCache::Seen> read;
    for (const std::string& source : step.sources) read.emplace(source, stats.Get(source));
    std::unordered_set<std::string> generated(step.generated.begin(), step.generated.end());
    if (std::optional<RecordEntry> previous = context.record.Find(step.output))
        for (const RecordedInput& input : previous->inputs)
            if (!generated.contains(input.path)) read.emplace(input.path, stats.Get(input.path));

    if (step.action) {
        if (std::string problem = step.action(); !problem.empty()) {
            RemoveQuietly(step.output);
            return problem;
        }
    } else {
        // The folder of a further output (whole module files) is made when it is first needed.
        if (!step.sideOutput.empty()) fs::create_directories(fs::path(step.sideOutput).parent_path());
        CommandResult result = RunBuildCommand(CommandText(step), context.inheritedLock);
        if (result.exitCode != 0 || !result.output.empty()) {
            // What a failed command left is not kept: the next build runs it again.
            for (const std::string* left : {&step.output, &step.depfile, &step.writtenAs, &step.sideOutput})
                RemoveQuietly(*left);
            if (InterruptSignal() != 0) return "interrupted";
            return CommandFailure(step, result);
        }
    }
    if (!step.writtenAs.empty()) {
        if (std::string problem = TakeWrittenOutput(step); !problem.empty()) {
            RemoveQuietly(step.output);
            RemoveQuietly(step.depfile);
            return problem;
        }
    }
    FileStamp output = stats.Refresh(step.output);
    if (!output.exists) {
        RemoveQuietly(step.depfile);
        return std::format("{} did not write {}: {}\n", step.name.empty() ? step.task : step.name, step.output,
                           CommandText(step));
    }

    FileStamp side;
    if (!step.sideOutput.empty()) {
        side = stats.Refresh(step.sideOutput);
        if (!side.exists) {
            RemoveQuietly(step.depfile);
            return std::format("{} did not write {}: {}\n", step.name.empty() ? step.task : step.name,
                               step.sideOutput, CommandText(step));
        }
    }
    std::vector<std::string> sources = step.sources;
    if (!step.depfile.empty()) {
        for (const std::string& listed : ParseDepfile(ReadAndRemove(step.depfile))) {
            std::string path = AbsolutePath(listed);
            if (path == step.output || path == step.sideOutput || path == step.writtenAs || generated.contains(path) ||
                std::ranges::contains(sources, path))
                continue;
            sources.push_back(path);
            // A header first seen now is stamped after the command; one written since the
            // command started carries an mtime at or after that moment and counts as unknown.
            read.try_emplace(path, StatCache::Seen{StampOf(path), started});
        }
    }
    RecordEntry entry{CommandHash(step), output, {}};
    for (const std::string& source : sources) entry.inputs.push_back({source, Trusted(read.at(source))});
    for (const std::string& input : step.generated) entry.inputs.push_back({input, stats.Get(input).stamp});
    if (!step.sideOutput.empty()) entry.inputs.push_back({step.sideOutput, side});
    context.record.Record(step.output, entry);
    return {};
}

BuildStep CopyStep(const fs::path& source, const fs::path& destination, bool generatedSource)
{
    BuildStep step;
    std::string from = AbsolutePath(source);
    std::string to = AbsolutePath(destination);
    step.name = std::format("Copying {}", source.filename().string());
    step.command = std::format("copy {} {}", ShellQuote(from), ShellQuote(to));
    step.output = to;
    (generatedSource ? step.generated : step.sources).push_back(from);
    step.action = [from, to] {
        try {
            fs::create_directories(fs::path(to).parent_path());
            CopyFileAtomically(from, to);
        } catch (const std::exception& exception) {
            return std::string(exception.what());
        }
        return std::string();
    };
    return step;
}

} // namespace Wendrel
