// The builder with a build cache in memory, on a virtual disk with a fake runner: what a hit
// writes and records, whom it releases, what the cache is asked with, and what it is given.
module;
#define DOCTEST_CONFIG_IMPLEMENT_WITH_MAIN
#include <doctest/doctest.h>
module Wendrel.Build;
import std;
import :Record;
import :Cache;
import :Graph;

#include "../support/VirtualBuild.h"

using namespace Wendrel;
using namespace TestSupport;

namespace {

// Keeps outputs by a digest of the command and of each input: the maker's key for a file a
// step made, else the file's content. Every question and every store is logged.
class MemoryCache final : public BuildCache {
public:
    explicit MemoryCache(VirtualDisk& disk) : disk(disk) {}

    struct Entry {
        std::vector<std::string> contents;
        std::string printed;
    };
    std::map<std::string, Entry> entries;
    std::vector<CacheQuery> asked;
    std::vector<std::string> stored;

    std::string KeyOf(const CacheQuery& query) const
    {
        std::string text = query.command;
        for (const CacheQuery::Input& input : query.inputs)
            text += "\n" + input.path + " " + (input.producerKey.empty() ? disk.Read(input.path) : input.producerKey);
        return Sha256Hex(text);
    }

    CacheAnswer Fetch(const CacheQuery& query) override
    {
        asked.push_back(query);
        CacheAnswer answer;
        auto it = entries.find(KeyOf(query));
        if (it == entries.end()) return answer;
        for (std::size_t i = 0; i < query.outputs.size(); ++i)
            disk.Write(i == 0 && !query.writtenAs.empty() ? query.writtenAs : query.outputs[i], it->second.contents[i]);
        answer.hit = true;
        answer.key = it->first;
        answer.printed = it->second.printed;
        return answer;
    }

    std::string Store(const CacheQuery& query, const CacheAnswer&, std::string_view printed, std::uint32_t) override
    {
        Entry entry{{}, std::string(printed)};
        for (std::size_t i = 0; i < query.outputs.size(); ++i) {
            std::string path = i == 0 && disk.Stat(query.writtenAs).exists ? query.writtenAs : query.outputs[i];
            entry.contents.push_back(disk.Read(path));
        }
        std::string key = KeyOf(query);
        entries[key] = entry;
        stored.push_back(query.outputs.front());
        return key;
    }

private:
    VirtualDisk& disk;
};

struct CachedLines final : BuildStatus {
    std::vector<std::string> cached;
    void Planned(std::size_t) override {}
    void Started(const std::string&) override {}
    void Finished(const std::string&) override {}
    void Cached(const std::string& label) override { cached.push_back(label); }
    void Skipped() override {}
    void Abandoned(std::size_t) override {}
};

// A checkout: its disk and record. The module "a" is made from the first line of its source
// (its interface) under a temporary name; "b" imports it; "app" links b.
struct Checkout {
    VirtualDisk disk;
    RecordBook records;
    std::vector<std::string> started;
    BuildOutcome outcome;
    CachedLines status;
    bool failingB = false;
    // "a" releases "b" at its module file, before its job ends.
    bool releaseEarly = false;

    explicit Checkout(const std::string& source)
    {
        disk.Write("/src/a", source);
        disk.Write("/src/b", "b\n");
    }

    void Build(BuildCache& cache)
    {
        Graph graph;
        StatCache stats(disk);
        FakeRunner runner(disk);
        runner.announceEarly = releaseEarly;
        status = CachedLines();
        auto add = [&](std::string name, std::string output, std::vector<std::string> inputs, bool firstLines,
                       bool replace) {
            Step step;
            step.name = step.label = name;
            std::string command = std::format("make {} {}", replace ? output + ".new" : output, firstLines ? "first" : "all");
            for (const std::string& input : inputs) command += " " + input;
            if (name == "b" && failingB) command = "fail b broke";
            step.identity = StringHash(command);
            step.command = [command] { return command; };
            step.outputs = {graph.File(output)};
            for (const std::string& input : inputs) step.inputs.push_back(graph.File(input));
            if (replace) step.writtenAs = output + ".new";
            if (replace && releaseEarly) step.early = {step.outputs.front()};
            step.cacheable = true;
            graph.Add(std::move(step));
        };
        add("a", "/out/a.pcm", {"/src/a"}, true, true);
        add("b", "/out/b.o", {"/out/a.pcm", "/src/b"}, false, false);
        add("app", "/out/app", {"/out/b.o"}, false, false);
        Builder builder(graph, records, stats, disk, runner, &status, &cache);
        outcome = builder.Run();
        started.clear();
        for (const std::string& command : runner.started) started.push_back(command.substr(0, command.find(' ', 5)));
    }

    std::string KeyRecordedFor(const std::string& output)
    {
        std::optional<RecordEntry> entry = records.For(output).Find(output);
        return entry ? entry->value : std::string();
    }
};

using Names = std::vector<std::string>;

} // namespace

TEST_CASE("a hit writes the outputs as the command would, is recorded with its key and releases what reads it")
{
    Checkout first("interface 1\nbody 1\n");
    MemoryCache cache(first.disk);
    first.Build(cache);
    REQUIRE(first.outcome.succeeded);
    CHECK(first.started.size() == 3);
    CHECK(cache.stored == Names{"/out/a.pcm", "/out/b.o", "/out/app"});
    CHECK(first.outcome.cached == 0);

    // Another checkout with the same sources: nothing runs, everything comes from the cache.
    Checkout second("interface 1\nbody 1\n");
    MemoryCache shared(second.disk);
    shared.entries = cache.entries;
    second.Build(shared);
    REQUIRE(second.outcome.succeeded);
    CHECK(second.outcome.cached == 3);
    CHECK(second.outcome.ran == 3);
    CHECK(second.status.cached == Names{"a", "b", "app"});
    CHECK(second.disk.Read("/out/app") == first.disk.Read("/out/app"));
    CHECK_FALSE(second.disk.Stat("/out/a.pcm.new").exists);
    CHECK(second.KeyRecordedFor("/out/a.pcm").size() == 64);
    // The importer is asked by the key of the step that made the module file, not its bytes.
    REQUIRE(shared.asked.size() == 3);
    CHECK(shared.asked[1].inputs.front().producerKey == second.KeyRecordedFor("/out/a.pcm"));
    CHECK(shared.asked[0].writtenAs == "/out/a.pcm.new");

    // What is current is not asked again.
    shared.asked.clear();
    second.Build(shared);
    CHECK(second.started.empty());
    CHECK(shared.asked.empty());

    // A body edit gives the module file the same bytes: made again, it leaves the importer
    // alone, which is not even looked up.
    second.disk.Advance(2'000'000'000);
    second.disk.Write("/src/a", "interface 1\nbody 2\n");
    second.Build(shared);
    CHECK(second.started == Names{"make /out/a.pcm.new"});
    CHECK(shared.asked.size() == 1);
    CHECK(second.outcome.cached == 0);

    // An importer that must run again is keyed by its current maker's key from the record.
    second.disk.Remove("/out/b.o");
    shared.asked.clear();
    second.Build(shared);
    REQUIRE(shared.asked.size() >= 1);
    CHECK(shared.asked[0].inputs.front().producerKey == second.KeyRecordedFor("/out/a.pcm"));
    CHECK(second.outcome.succeeded);
}

TEST_CASE("only a step that succeeded is given to the cache")
{
    Checkout checkout("interface 1\n");
    checkout.failingB = true;
    MemoryCache cache(checkout.disk);
    checkout.Build(cache);
    CHECK_FALSE(checkout.outcome.succeeded);
    CHECK(cache.stored == Names{"/out/a.pcm"});
    CHECK(checkout.KeyRecordedFor("/out/b.o").empty());
}

TEST_CASE("an importer released at its maker's module file is keyed by the maker's key, as after a hit")
{
    Checkout first("interface 1\nbody 1\n");
    first.releaseEarly = true;
    MemoryCache cache(first.disk);
    first.Build(cache);
    REQUIRE(first.outcome.succeeded);
    REQUIRE(cache.asked.size() == 3);
    CHECK(cache.asked[1].inputs.front().producerKey == first.KeyRecordedFor("/out/a.pcm"));

    // Elsewhere the maker comes from the cache; the importer is asked by the same key and hits.
    Checkout second("interface 1\nbody 1\n");
    second.releaseEarly = true;
    MemoryCache shared(second.disk);
    shared.entries = cache.entries;
    second.Build(shared);
    REQUIRE(second.outcome.succeeded);
    CHECK(second.status.cached == Names{"a", "b", "app"});
}
