// A virtual disk and a fake command runner for the build engine, so that a graph, a set of
// edits and the steps that must run are checked in milliseconds, without processes or files.
// Include after `import std;` and the engine's partitions (:Record, :Graph), in a unit of
// Wendrel.Build.
#pragma once

namespace TestSupport {

// Files in memory with stamps the test controls: every write happens at the clock's time,
// and the clock moves on by a millisecond after each write unless frozen, so what a build
// looks at is settled unless a test says otherwise.
class VirtualDisk final : public Wendrel::Disk {
public:
    struct File {
        std::string content;
        std::int64_t mtime = 0;
        std::int64_t ctime = 0;
        std::uint64_t inode = 0;
    };

    std::int64_t clock = 1'000'000'000'000;
    bool frozen = false;
    // Times kept in whole seconds, as on a file system without room for nanoseconds; the
    // clock itself keeps its nanoseconds.
    bool wholeSeconds = false;
    std::map<std::string, File> files;
    std::uint64_t nextInode = 1;

    void Write(const std::string& path, std::string content)
    {
        File& file = files[path];
        if (file.inode == 0) file.inode = nextInode++;
        file.content = std::move(content);
        file.mtime = file.ctime = FileTime(clock);
        Advance();
    }
    // Sets the times without changing the content (the status-change time moves, as it does).
    void Touch(const std::string& path, std::int64_t mtime)
    {
        File& file = files.at(path);
        file.mtime = FileTime(mtime);
        file.ctime = FileTime(clock);
        Advance();
    }
    std::int64_t FileTime(std::int64_t time) const { return wholeSeconds ? time - time % 1'000'000'000 : time; }
    void Advance(std::int64_t by = 1'000'000)
    {
        if (!frozen) clock += by;
    }

    Wendrel::FileStamp Stat(const std::string& path) override
    {
        auto it = files.find(path);
        if (it == files.end()) return {};
        return {it->second.mtime, it->second.ctime, it->second.content.size(), it->second.inode, true};
    }
    std::int64_t Now() override { return clock; }
    Wendrel::ContentDigest Digest(const std::string& path) override
    {
        auto it = files.find(path);
        return it == files.end() ? 0 : Wendrel::DigestOfText(it->second.content);
    }
    std::string Read(const std::string& path) override
    {
        auto it = files.find(path);
        return it == files.end() ? std::string() : it->second.content;
    }
    bool SameContent(const std::string& one, const std::string& other) override
    {
        auto a = files.find(one);
        auto b = files.find(other);
        return a != files.end() && b != files.end() && a->second.content == b->second.content;
    }
    std::string Rename(const std::string& from, const std::string& to) override
    {
        auto it = files.find(from);
        if (it == files.end()) return "no such file: " + from;
        files[to] = it->second;
        files.erase(it);
        return {};
    }
    void Remove(const std::string& path) override { files.erase(path); }
    void MakeFolders(const std::string&) override {}
};

// Runs the commands the engine gives it on the virtual disk: "make <output> <mode> <inputs>
// [dep <depfile> <headers>]" writes the output from the inputs (mode "all": all of them;
// "first": the first line of each, as a module file keeps a unit's interface and not its
// bodies), and the dependency file naming the headers, whose content goes into the output too.
// "fail <text>" prints the text and fails. Jobs finish in the order they started; the order
// is logged.
class FakeRunner final : public Wendrel::CommandRunner {
public:
    explicit FakeRunner(VirtualDisk& disk, std::size_t slots = 4) : disk(disk), slots(slots) {}

    std::vector<std::string> started;
    std::size_t mostAtOnce = 0;
    // "start N", "ready <path>" and "end N" for step N, in the order the builder heard them.
    std::vector<std::string> events;
    // When set, a job with early outputs announces each once its command ran, and ends only
    // after the jobs started before it have had their turn.
    bool announceEarly = false;

    std::size_t Slots() const override { return slots; }
    void Start(Wendrel::Job job) override
    {
        started.push_back(job.command);
        events.push_back(std::format("start {}", job.step));
        pending.push_back({std::move(job), std::nullopt});
        mostAtOnce = std::max(mostAtOnce, pending.size());
    }
    Wendrel::JobEvent Wait() override
    {
        if (!news.empty()) {
            Wendrel::JobEvent event = std::move(news.front());
            news.pop_front();
            events.push_back("ready " + event.path);
            return event;
        }
        Pending next = std::move(pending.front());
        pending.pop_front();
        if (next.ended) return End(std::move(*next.ended));
        Wendrel::JobEvent event = Run(next.job);
        if (!announceEarly || next.job.early.empty() || event.exitCode != 0 || event.upToDate) return End(std::move(event));
        for (const std::string& path : next.job.early)
            news.push_back({.kind = Wendrel::JobEvent::Kind::OutputReady, .step = next.job.step, .path = path});
        pending.push_back({std::move(next.job), std::move(event)});
        return Wait();
    }

private:
    struct Pending {
        Wendrel::Job job;
        std::optional<Wendrel::JobEvent> ended;
    };

    Wendrel::JobEvent End(Wendrel::JobEvent event)
    {
        events.push_back(std::format("end {}", event.step));
        return event;
    }

    Wendrel::JobEvent Run(const Wendrel::Job& job)
    {
        Wendrel::JobEvent event;
        event.step = job.step;
        if (job.stillNeeded && !job.stillNeeded()) {
            event.upToDate = true;
            return event;
        }
        if (job.action) {
            event.output = job.action();
            event.exitCode = event.output.empty() ? 0 : 1;
            return event;
        }
        // The build cache, when the job has one, answers first and keeps what succeeded.
        Wendrel::RunThroughCache(job, event, [&](Wendrel::JobEvent& ran) { Execute(job.command, ran); });
        return event;
    }

    void Execute(const std::string& command, Wendrel::JobEvent& event)
    {
        std::vector<std::string> words;
        for (auto word : std::views::split(std::string_view(command), ' '))
            if (!word.empty()) words.emplace_back(std::string_view(word.begin(), word.end()));
        if (words.empty()) return;
        if (words[0] == "fail") {
            event.exitCode = 1;
            event.output = command.substr(5) + "\n";
            return;
        }
        std::string output = words.at(1);
        bool firstLines = words.at(2) == "first";
        std::string content = "made:";
        std::size_t i = 3;
        for (; i < words.size() && words[i] != "dep"; ++i) {
            std::string text = disk.Read(words[i]);
            content += firstLines ? text.substr(0, text.find('\n')) : text;
            content += ";";
        }
        if (i < words.size()) {
            std::string depfile = words.at(i + 1);
            std::string rule = output + ":";
            for (std::size_t h = i + 2; h < words.size(); ++h) {
                rule += " " + words[h];
                content += disk.Read(words[h]) + ";";
            }
            disk.Write(depfile, rule + "\n");
        }
        disk.Write(output, content);
    }

    VirtualDisk& disk;
    std::size_t slots;
    std::deque<Pending> pending;
    std::deque<Wendrel::JobEvent> news;
};

// The builder's news, kept: which lines opened and closed, how many were planned and skipped.
struct RecordingStatus final : Wendrel::BuildStatus {
    std::size_t planned = 0;
    std::size_t skipped = 0;
    std::size_t abandoned = 0;
    std::vector<std::string> lines;
    void Planned(std::size_t steps) override { planned += steps; }
    void Started(const std::string& label) override { lines.push_back(label); }
    void Finished(const std::string&) override {}
    void Skipped() override { ++skipped; }
    void Abandoned(std::size_t steps) override { abandoned += steps; }
};

} // namespace TestSupport
