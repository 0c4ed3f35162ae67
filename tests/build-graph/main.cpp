// The build engine on its own: a graph of steps, a virtual disk and a fake runner, and for
// each case a script of edits and builds with the steps each build must start. No process
// runs and no file is written, so every case runs in milliseconds.
module;
#define DOCTEST_CONFIG_IMPLEMENT_WITH_MAIN
#include <doctest/doctest.h>
module Wendrel.Build;
import std;
import :Record;
import :Graph;

#include "../support/VirtualBuild.h"

using namespace Wendrel;
using namespace TestSupport;

namespace {

// Splits at single spaces and drops the empty pieces, so indentation and double spaces do not
// matter. The words are copies and do not depend on the line.
std::vector<std::string> Words(std::string_view line)
{
    std::vector<std::string> words;
    for (auto word : std::views::split(line, ' '))
        if (!word.empty()) words.emplace_back(std::string_view(word.begin(), word.end()));
    return words;
}

// "name[!] output [first] <- inputs [| dep headers]": `!` writes the output under a temporary
// name that replaces it only when the bytes differ; `first` makes it from the first line of
// each input; the headers are named by a dependency file.
struct StepSpec {
    std::string name;
    std::string output;
    bool replaceWhenChanged = false;
    bool firstLines = false;
    std::vector<std::string> inputs;
    std::vector<std::string> headers;
    // This goes into the step's identity but not into its command. "flag A -O2" therefore makes A
    // run again while the fake runner is given the same command and produces the same bytes, so L
    // has no reason to start.
    std::string extraFlag;
    bool failing = false;
};

// "M! /out/m.pcm first <- /src/m.cppm" gives the name M with replaceWhenChanged set, the output
// /out/m.pcm, firstLines set and one input. A line that is too short makes at() throw, and a
// missing arrow fails the REQUIRE, so a mistyped step cannot slip through half read.
StepSpec ParseStep(std::string_view line)
{
    std::vector<std::string> words = Words(line);
    StepSpec spec;
    spec.name = words.at(0);
    if (spec.name.ends_with('!')) {
        spec.replaceWhenChanged = true;
        spec.name.pop_back();
    }
    spec.output = words.at(1);
    std::size_t i = 2;
    if (words.at(i) == "first") {
        spec.firstLines = true;
        ++i;
    }
    REQUIRE(words.at(i) == "<-");
    bool headers = false;
    // Words go to the inputs until a "|" is met; the word after it is skipped and the rest are
    // headers.
    for (++i; i < words.size(); ++i) {
        if (words[i] == "|") {
            headers = true;
            ++i; // "dep"
            continue;
        }
        (headers ? spec.headers : spec.inputs).push_back(words[i]);
    }
    return spec;
}

// What a test keeps between its builds, as a project does: the files and the record.
struct World {
    VirtualDisk disk;
    RecordBook records;
    std::vector<StepSpec> specs;
    std::size_t slots = 4;
    // This adds up over all builds of a script, whereas status, started and outcome describe the
    // last build only.
    int futureWarnings = 0;
    RecordingStatus status;
    std::vector<std::string> started;
    BuildOutcome outcome;

    // For "A /out/a.o <- /src/a.c | dep /src/a.h" the command is "make /out/a.o all /src/a.c dep
    // /out/a.o.d /src/a.h". The headers are in it so that the runner can put them in the
    // dependency file; they are not among the step's inputs, so the builder can learn of them only
    // from that file.
    std::string Command(const StepSpec& spec) const
    {
        if (spec.failing) return "fail " + spec.name + " broke";
        std::string command = std::format("make {} {}", spec.replaceWhenChanged ? spec.output + ".new" : spec.output,
                                          spec.firstLines ? "first" : "all");
        for (const std::string& input : spec.inputs) command += " " + input;
        if (!spec.headers.empty()) {
            command += " dep " + spec.output + ".d";
            for (const std::string& header : spec.headers) command += " " + header;
        }
        return command;
    }

    // A run: a fresh graph, stat cache and builder over the same disk and records.
    void Build(bool keepGoing = false)
    {
        Graph graph;
        StatCache stats(disk);
        stats.onFuture = [&](const std::string&, std::int64_t) { ++futureWarnings; };
        FakeRunner runner(disk, slots);
        // A new status for each build keeps the planned and skipped checks from seeing earlier
        // counts.
        status = RecordingStatus();
        std::map<std::string, std::string> names; // command -> step name
        for (const StepSpec& spec : specs) {
            Step step;
            step.name = step.label = spec.name;
            std::string command = Command(spec);
            names[command] = spec.name;
            // The command is part of the identity, so failing and healing a step changes its
            // identity as well as what it runs.
            step.identity = StringHash(command + spec.extraFlag);
            // The lambda keeps its own copy, because the builder calls it after this turn of the
            // loop has ended.
            step.command = [command] { return command; };
            step.outputs = {graph.File(spec.output)};
            for (const std::string& input : spec.inputs) step.inputs.push_back(graph.File(input));
            if (!spec.headers.empty()) step.depfile = spec.output + ".d";
            if (spec.replaceWhenChanged) step.writtenAs = spec.output + ".new";
            graph.Add(std::move(step));
        }
        Builder builder(graph, records, stats, disk, runner, &status);
        // With no targets named, the run covers the whole graph.
        outcome = builder.Run({}, keepGoing);
        started.clear();
        // Turns commands back into step names, in the order they started. Outputs are unique and
        // failing commands carry the step's name, so no two steps share a command; at() throws if
        // the runner was given one that no step made.
        for (const std::string& command : runner.started) started.push_back(names.at(command));
    }

    StepSpec& Spec(const std::string& name)
    {
        auto it = std::ranges::find(specs, name, &StepSpec::name);
        REQUIRE(it != specs.end());
        return *it;
    }
};

// Script lines are split at real line breaks, so file contents with several lines are written with
// a backslash and an n. The search resumes one past the newline just put in.
std::string Unescape(std::string text)
{
    for (std::size_t at = text.find("\\n"); at != std::string::npos; at = text.find("\\n", at + 1)) text.replace(at, 2, "\n");
    return text;
}

// Returns what follows the given number of words, with its inner spaces kept, or an empty string
// if the line ends sooner. For "write /src/a.c 1" and 2 words, the position moves from 0 to 6 and
// then to 15, which leaves "1".
std::string Rest(std::string_view line, std::size_t words)
{
    std::size_t at = 0;
    for (std::size_t i = 0; i < words; ++i) {
        at = line.find(' ', at);
        if (at == std::string_view::npos) return {};
        at = line.find_first_not_of(' ', at);
    }
    return Unescape(std::string(line.substr(at)));
}

void RunScript(World& world, std::string_view script)
{
    for (auto range : std::views::split(script, '\n')) {
        std::string_view line(range.begin(), range.end());
        // On a blank line the search returns npos; the min turns that into the line's length, so
        // the line becomes empty and is skipped.
        line.remove_prefix(std::min(line.find_first_not_of(' '), line.size()));
        if (line.empty() || line.starts_with('#')) continue;
        CAPTURE(line);
        std::vector<std::string> words = Words(line);
        const std::string& verb = words[0];
        if (verb == "write") {
            world.disk.Write(words.at(1), Rest(line, 2));
        } else if (verb == "touch") {
            world.disk.Touch(words.at(1), world.disk.clock);
        } else if (verb == "restore") {
            // The same size and time as before, other bytes: only the status change shows it.
            std::int64_t mtime = world.disk.files.at(words.at(1)).mtime;
            // Writing gives the file a new time, so the old time has to be read before this and
            // put back after it.
            world.disk.Write(words.at(1), Rest(line, 2));
            world.disk.Touch(words.at(1), mtime);
        } else if (verb == "future") {
            world.disk.Touch(words.at(1), world.disk.clock + 3600'000'000'000);
        } else if (verb == "remove") {
            world.disk.Remove(words.at(1));
        } else if (verb == "seconds") {
            world.disk.wholeSeconds = true;
        } else if (verb == "freeze") {
            world.disk.frozen = true;
        } else if (verb == "thaw") {
            world.disk.frozen = false;
            // Moves the clock on so that later looks at a file no longer fall in the tick of its
            // last write. The script with whole seconds uses thaw without a freeze, for this step
            // alone.
            world.disk.Advance(2'000'000'000);
        } else if (verb == "fail" || verb == "heal") {
            world.Spec(words.at(1)).failing = verb == "fail";
        } else if (verb == "flag") {
            world.Spec(words.at(1)).extraFlag = words.at(2);
        } else if (verb == "slots") {
            world.slots = std::stoul(words.at(1));
        } else if (verb == "build" || verb == "build!" || verb == "keepgoing!") {
            // "build" expects success, and both verbs with "!" expect failure. With one slot and A
            // failing, "build! A" shows that B is not started after the failure, while "keepgoing!
            // A B" shows that B still runs; L needs A and starts in neither.
            world.Build(verb == "keepgoing!");
            std::vector<std::string> expected(words.begin() + 1, words.end());
            // With several slots the order of starts is not fixed, so both lists are sorted before
            // they are compared. A bare "build" has an empty list and so demands that nothing
            // starts.
            std::vector<std::string> sortedStarted = world.started;
            std::ranges::sort(sortedStarted);
            std::ranges::sort(expected);
            CAPTURE(world.outcome.error);
            CHECK(std::format("{}", sortedStarted) == std::format("{}", expected));
            CHECK(world.outcome.succeeded == (verb == "build"));
        } else if (verb == "order") {
            // Here the order is the point, so nothing is sorted; it is fixed only with one slot.
            // C1 has three steps of work in its chain and goes before X with one; after C2, X and
            // C3 are level and X is expected first.
            world.Build();
            std::vector<std::string> expected(words.begin() + 1, words.end());
            CHECK(world.started == expected);
        } else if (verb == "planned") {
            CHECK(world.status.planned == std::stoul(words.at(1)));
        } else if (verb == "skipped") {
            CHECK(world.status.skipped == std::stoul(words.at(1)));
        } else if (verb == "warnings") {
            CHECK(world.futureWarnings == std::stoi(words.at(1)));
        } else if (verb == "content") {
            // With sources 1 and 2, A makes "made:1;" and B "made:2;". L writes "made:" and then
            // each input followed by a semicolon, which gives "made:made:1;;made:2;;".
            CHECK(world.disk.Read(words.at(1)) == Rest(line, 2));
        } else {
            // A misspelt verb must fail the case; skipped silently, it would take its check with
            // it.
            FAIL("unknown script line");
        }
    }
}

struct Case {
    std::string title;
    std::string steps;
    std::string script;
};

// This has to be defined above kCases, which copies it during static initialization; within one
// source file that runs from top to bottom.
const std::string kTwoObjects = R"(
    A /out/a.o <- /src/a.c
    B /out/b.o <- /src/b.c
    L /out/app <- /out/a.o /out/b.o
)";

// In the module file case, editing only the body changes m.cppm, which M and O read. M writes the
// first line, "interface", to its temporary name, finds the bytes it had before and leaves
// /out/m.pcm alone. So three steps are planned, U is skipped and two start. Changing the first
// line lets the change through to U.
const Case kCases[] = {
    {"a cold build starts every step, one with nothing changed starts none", kTwoObjects, R"(
        write /src/a.c 1
        write /src/b.c 2
        build A B L
        planned 3
        build
        planned 0
    )"},
    {"an edit starts the steps that read it and what reads their outputs, no others", kTwoObjects, R"(
        write /src/a.c 1
        write /src/b.c 2
        build A B L
        write /src/a.c 3
        build A L
        write /src/b.c 22
        build B L
    )"},
    {"a touch without a change starts nothing; bytes changed with size and time restored start the step",
     kTwoObjects, R"(
        write /src/a.c 1
        write /src/b.c 2
        build A B L
        touch /src/a.c
        build
        restore /src/a.c 9
        build A L
        build
    )"},
    {"a module file made again with the same bytes leaves what imports it alone", R"(
        M! /out/m.pcm first <- /src/m.cppm
        U /out/u.o <- /src/u.cpp /out/m.pcm
        O /out/m.o <- /src/m.cppm
    )", R"(
        write /src/m.cppm interface\nbody 1
        write /src/u.cpp u
        build M U O
        write /src/m.cppm interface\nbody 2
        build M O
        planned 3
        skipped 1
        write /src/m.cppm interface 2\nbody 2
        build M U O
        build
    )"},
    {"a changed command starts its step again; the same bytes coming out stop there", kTwoObjects, R"(
        write /src/a.c 1
        write /src/b.c 2
        build A B L
        flag A -O2
        build A
        build
    )"},
    {"a missing or changed output starts the step that makes it; the same bytes made again stop there",
     kTwoObjects, R"(
        write /src/a.c 1
        write /src/b.c 2
        build A B L
        remove /out/a.o
        build A
        write /out/app edited by hand
        build L
        content /out/app made:made:1;;made:2;;
    )"},
    {"a failed step keeps nothing and starts again next time; the first failure stops the others", R"(
        A /out/a.o <- /src/a.c
        B /out/b.o <- /src/b.c
        L /out/app <- /out/a.o /out/b.o
    )", R"(
        slots 1
        write /src/a.c 1
        write /src/b.c 2
        fail A
        build! A
        keepgoing! A B
        heal A
        build A L
        build
    )"},
    {"a file written again in the tick it was looked at is looked at by its content next time", kTwoObjects, R"(
        freeze
        write /src/a.c 1
        write /src/b.c 2
        build A B L
        write /src/a.c 5
        build A L
        thaw
        build
    )"},
    {"with times in whole seconds, a same-size save in the second it was looked at is looked at by its content",
     kTwoObjects, R"(
        seconds
        write /src/a.c 1
        write /src/b.c 2
        build A B L
        write /src/a.c 5
        build A L
        thaw
        build
        write /src/b.c 6
        build B L
    )"},
    {"a file from the future is judged by its content: it starts nothing again while unchanged", kTwoObjects, R"(
        write /src/a.c 1
        write /src/b.c 2
        build A B L
        write /src/a.c 3
        future /src/a.c
        build A L
        build
        build
        # one warning in each build while the clock is behind
        warnings 3
    )"},
    {"the headers a dependency file names are inputs", R"(
        A /out/a.o <- /src/a.c | dep /src/a.h
        L /out/app <- /out/a.o
    )", R"(
        write /src/a.c 1
        write /src/a.h h
        build A L
        write /src/a.h h2
        build A L
        touch /src/a.h
        build
        remove /src/a.h
        write /src/a.c 1 again
        build A L
    )"},
    {"with one slot the longest chain of work starts first", R"(
        X /out/x <- /src/x
        C1 /out/c1 <- /src/c
        C2 /out/c2 <- /out/c1
        C3 /out/c3 <- /out/c2
    )", R"(
        slots 1
        write /src/x x
        write /src/c c
        order C1 C2 X C3
    )"},
};

} // namespace

TEST_CASE("a graph, edits, and the steps each build starts")
{
    for (const Case& c : kCases) {
        CAPTURE(c.title);
        // A new world for each case means an empty disk and an empty record, so the cases do not
        // depend on their order.
        World world;
        for (auto range : std::views::split(std::string_view(c.steps), '\n')) {
            std::string_view line(range.begin(), range.end());
            line.remove_prefix(std::min(line.find_first_not_of(' '), line.size()));
            if (!line.empty()) world.specs.push_back(ParseStep(line));
        }
        RunScript(world, c.script);
    }
}

TEST_CASE("a later run of the same builder builds only the steps added since; those done stay done")
{
    VirtualDisk disk;
    RecordBook records;
    StatCache stats(disk);
    FakeRunner runner(disk);
    Graph graph;
    Builder builder(graph, records, stats, disk, runner);
    disk.Write("/src/a", "a");
    auto add = [&](std::string name, std::string output, std::vector<std::string> inputs) {
        Step step;
        step.name = step.label = name;
        std::string command = "make " + output + " all";
        for (const std::string& input : inputs) command += " " + input;
        step.identity = StringHash(command);
        step.command = [command] { return command; };
        step.outputs = {graph.File(output)};
        for (const std::string& input : inputs) step.inputs.push_back(graph.File(input));
        return graph.Add(std::move(step));
    };
    StepId first = add("first", "/out/first", {"/src/a"});
    // The span over a single id limits the run to that step.
    CHECK(builder.Run(std::span(&first, 1)).ran == 1);
    // This step is added after a run has finished, and its input is an output of that run.
    StepId second = add("second", "/out/second", {"/out/first"});
    BuildOutcome outcome = builder.Run({});
    // ran counts this run only, while the runner's list goes on growing over both, hence 1 here
    // and 2 below.
    CHECK(outcome.ran == 1);
    CHECK(runner.started.size() == 2);
    CHECK(builder.State(first) == StepState::Ran);
    CHECK(builder.State(second) == StepState::Ran);
    // The clash is found when the step is added, before any run, and the message names both steps.
    CHECK_THROWS_WITH_AS(add("again", "/out/first", {}), "two steps make /out/first: first and again", std::runtime_error);
}

// The runner has eight slots, so anything that keeps steps apart here comes from afterAny or from
// the pool and not from a lack of slots.
TEST_CASE("steps that wait for any end of another run after it even when it fails; a pool bounds its steps")
{
    VirtualDisk disk;
    RecordBook records;
    StatCache stats(disk);
    FakeRunner runner(disk, 8);
    Graph graph;
    Builder builder(graph, records, stats, disk, runner);
    auto add = [&](int i, bool chained, std::string pool) {
        Step step;
        step.name = std::format("test{}", i);
        std::string command = i == 1 ? std::string("fail test1") : std::format("make out/t{} all", i);
        step.identity = StringHash(command);
        step.command = [command] { return command; };
        step.outputs = {graph.File(std::format("out/t{}", i))};
        step.always = true;
        step.pool = std::move(pool);
        step.poolSize = 2;
        // Step ids count up from 0 in the order of adding, so the graph's size less one is the
        // step added just before. Steps of a chain must therefore be added one after another.
        if (chained && i > 0) step.afterAny = {static_cast<StepId>(graph.Size() - 1)};
        return graph.Add(std::move(step));
    };
    std::vector<StepId> chain;
    for (int i = 0; i < 4; ++i) chain.push_back(add(i, true, ""));
    // Keeping going is needed: without it the failure of test1 would stop the run before test2 and
    // test3 could show that they accept any end.
    BuildOutcome outcome = builder.Run(chain, true);
    CHECK_FALSE(outcome.succeeded);
    CHECK(runner.started == std::vector<std::string>{"make out/t0 all", "fail test1", "make out/t2 all", "make out/t3 all"});
    CHECK(runner.mostAtOnce == 1);
    CHECK(outcome.failed == std::vector<StepId>{chain[1]});
    // Only the step that failed is reported, its name first and then its output; the steps after
    // it were not held back, so no line speaks of them.
    CHECK(outcome.error == "test1:\ntest1\n");

    // The runner's list and peak carry over between runs and would spoil the counts below.
    runner.started.clear();
    runner.mostAtOnce = 0;
    std::vector<StepId> pooled;
    for (int i = 4; i < 10; ++i) pooled.push_back(add(i, false, "tests"));
    // The same builder's earlier failure does not count against this run, which covers only the
    // six pooled steps.
    CHECK(builder.Run(pooled).succeeded);
    CHECK(runner.started.size() == 6);
    CHECK(runner.mostAtOnce == 2);
}

TEST_CASE("a module file announced before its compile ends starts its importers then; the same bytes leave them alone")
{
    VirtualDisk disk;
    RecordBook records;
    disk.Write("/src/m", "interface 1\nbody 1\n");
    // One compile makes the module file (from the interface line) and the object (from all).
    auto run = [&] {
        // The graph and stat cache are new in each run, while the disk and the records are outside
        // the lambda. That is what lets a second run find nothing to do.
        Graph graph;
        StatCache stats(disk);
        FakeRunner runner(disk);
        runner.announceEarly = true;
        Step module;
        module.name = "m";
        // An action has no command text to hash, so the identity is a fixed number; edits reach
        // the step through its input.
        module.identity = 1;
        // The module file gets only the first line, under its temporary name, and the object gets
        // the whole text. An edit to the body thus changes the object but not the module file.
        module.action = [&disk] {
            std::string text = disk.Read("/src/m");
            disk.Write("/out/m.pcm.new", text.substr(0, text.find('\n')));
            disk.Write("/out/m.o", text);
            return std::string();
        };
        module.outputs = {graph.File("/out/m.pcm"), graph.File("/out/m.o")};
        module.inputs = {graph.File("/src/m")};
        module.writtenAs = "/out/m.pcm.new";
        // Names the output that others may use as soon as it is announced; the object is not
        // listed, so what reads it waits for the end of the step.
        module.early = {graph.File("/out/m.pcm")};
        graph.Add(std::move(module));
        auto add = [&](std::string name, std::string output, std::vector<std::string> inputs) {
            Step step;
            step.name = std::move(name);
            std::string command = "make " + output + " all";
            for (const std::string& input : inputs) command += " " + input;
            step.identity = StringHash(command);
            step.command = [command] { return command; };
            step.outputs = {graph.File(output)};
            for (const std::string& input : inputs) step.inputs.push_back(graph.File(input));
            graph.Add(std::move(step));
        };
        // The importer reads the module file alone and can start early; the link reads both
        // objects and has to wait for both steps to end.
        add("importer", "/out/u.o", {"/out/m.pcm"});
        add("link", "/out/app", {"/out/m.o", "/out/u.o"});
        Builder builder(graph, records, stats, disk, runner);
        CHECK(builder.Run().succeeded);
        return runner.events;
    };
    using Events = std::vector<std::string>;
    // The numbers are step ids in the order of adding: 0 the module, 1 the importer, 2 the link.
    // Step 1 starts between the announcement and the end of step 0, and step 2 only after both
    // have ended.
    CHECK(run() == Events{"start 0", "ready /out/m.pcm.new", "start 1", "end 0", "end 1", "start 2", "end 2"});
    CHECK(disk.Read("/out/m.pcm") == "interface 1");
    // The temporary file must be gone once its bytes have taken the place of the final name.
    CHECK_FALSE(disk.Stat("/out/m.pcm.new").exists);
    CHECK(run().empty());
    // The clock moves on first, so the edit gets a later time than anything the last run looked
    // at.
    disk.Advance(2'000'000'000);
    disk.Write("/src/m", "interface 1\nbody 2\n");
    // The announced module file is again "interface 1", so step 1 does not start. The object holds
    // "body 2" now, so the link does.
    CHECK(run() == Events{"start 0", "ready /out/m.pcm.new", "end 0", "start 2", "end 2"});
    disk.Advance(2'000'000'000);
    disk.Write("/src/m", "interface 2\nbody 2\n");
    CHECK(run() == Events{"start 0", "ready /out/m.pcm.new", "start 1", "end 0", "end 1", "start 2", "end 2"});
    CHECK(disk.Read("/out/u.o") == "made:interface 2;");
}
