// The command runner of real builds: a fixed set of worker threads, one per job slot, each
// running one job at a time (a command through /bin/sh, or an action in process) and telling
// the builder when it is done. These threads and the signal thread are all the threads a
// build has.
module Wendrel.Build;
import std;
import :Record;
import :Graph;
import :Toolkit;

namespace Wendrel {

namespace {

class ProcessRunner final : public CommandRunner {
public:
    explicit ProcessRunner(std::size_t slots) : slots(std::max<std::size_t>(slots, 1)) {}

    ~ProcessRunner() override
    {
        {
            std::lock_guard lock(mutex);
            stopping = true;
        }
        wake.notify_all();
        for (std::thread& worker : workers) worker.join();
    }

    std::size_t Slots() const override { return slots; }

    void Start(Job job) override
    {
        {
            std::lock_guard lock(mutex);
            jobs.push_back(std::move(job));
            // Workers start when there is first work for them, so a run with nothing to do
            // starts none.
            if (workers.size() < slots && jobs.size() > idle) workers.emplace_back([this] { Work(); });
        }
        wake.notify_one();
    }

    JobEvent Wait() override
    {
        std::unique_lock lock(mutex);
        done.wait(lock, [&] { return !events.empty(); });
        JobEvent event = std::move(events.front());
        events.pop_front();
        return event;
    }

private:
    // Tells the builder that an early output of a running job is complete.
    void Announce(StepId step, const std::string& path)
    {
        {
            std::lock_guard lock(mutex);
            events.push_back({.kind = JobEvent::Kind::OutputReady, .step = step, .path = path});
        }
        done.notify_one();
    }

    JobEvent Execute(Job& job)
    {
        JobEvent event;
        event.step = job.step;
        auto started = std::chrono::steady_clock::now();
        try {
            if (InterruptSignal() != 0) {
                event.interrupted = true;
                event.exitCode = 128 + InterruptSignal();
                return event;
            }
            // Another process may be making the same file of a folder both use (the cache).
            if (!job.lockFolder.empty()) event.held = std::make_shared<CacheLock>(job.lockFolder);
            if (job.stillNeeded && !job.stillNeeded()) {
                event.upToDate = true;
            } else if (job.action) {
                event.output = job.action();
                event.exitCode = event.output.empty() ? 0 : 1;
            } else if (!job.early.empty()) {
                // One early output is watched: the module file a compile writes first.
                const std::string& early = job.early.front();
                CommandResult result = RunBuildCommand(job.command, early, [&] { Announce(job.step, early); });
                event.exitCode = result.exitCode;
                event.output = std::move(result.output);
            } else {
                CommandResult result = RunBuildCommand(job.command);
                event.exitCode = result.exitCode;
                event.output = std::move(result.output);
            }
        } catch (const std::exception& exception) {
            event.exitCode = 1;
            event.threw = true;
            event.output = exception.what();
        }
        if (InterruptSignal() != 0) event.interrupted = true;
        event.durationMs = static_cast<std::uint32_t>(std::chrono::duration_cast<std::chrono::milliseconds>(
                                                          std::chrono::steady_clock::now() - started)
                                                          .count());
        return event;
    }

    void Work()
    {
        std::unique_lock lock(mutex);
        for (;;) {
            ++idle;
            wake.wait(lock, [&] { return stopping || !jobs.empty(); });
            --idle;
            if (jobs.empty()) return;
            Job job = std::move(jobs.front());
            jobs.pop_front();
            lock.unlock();
            JobEvent event = Execute(job);
            lock.lock();
            events.push_back(std::move(event));
            done.notify_one();
        }
    }

    std::size_t slots;
    std::mutex mutex;
    std::condition_variable wake;
    std::condition_variable done;
    std::deque<Job> jobs;
    std::deque<JobEvent> events;
    std::vector<std::thread> workers;
    std::size_t idle = 0;
    bool stopping = false;
};

} // namespace

std::unique_ptr<CommandRunner> MakeProcessRunner(std::size_t slots)
{
    return std::make_unique<ProcessRunner>(slots);
}

} // namespace Wendrel
