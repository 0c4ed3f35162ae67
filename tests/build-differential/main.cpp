// Incremental builds against clean builds, with a fake compiler, in process: a random
// project (tests/support/RandomProject.h, RandomEdits.h) takes random edits; after every edit the
// incremental tree is built again and a fresh copy of the same sources is built from
// nothing, and the two programs must be the same file, or both builds must fail. In the
// two-library shape the tests are built and run too, and each must give what it gives in
// the fresh copy.
//
// The fake compiler (tests/support/FakeClang.h) resolves imports as clang does and writes
// outputs whose content is a digest of everything the real output depends on, so a stale
// output anywhere shows as a different program; a share of its compiles pause between the
// module file and the object, so importers run on the module file meanwhile.
//
// Environment (defaults in brackets): WENDREL_DIFF_SEED [20261101], WENDREL_DIFF_EDITS
// [200], WENDREL_DIFF_SHAPE [both: one-library with that count, two-libraries with 40],
// WENDREL_DIFF_PAUSE_PERCENT [20] and WENDREL_DIFF_PAUSE_MS [60] for the paused compiles.
// A failure names the seed and the edit; the same seed and count replay it.
// Quoted module code spells "module" as m\157dule, so that scanning this file for its own
// declarations does not take the quoted text for one.
module;
#define DOCTEST_CONFIG_IMPLEMENT_WITH_MAIN
#include <doctest/doctest.h>
#include "../support/BuildFixtures.h"
#include "../support/RandomEdits.h"
#include "../support/StdoutCapture.h"
#include "../support/FakeClang.h"
module Wendrel.Build;
import std;

namespace fs = std::filesystem;
using namespace RandomProject;

namespace {

TestSupport::TempFolder& Scratch()
{
    static TestSupport::TempFolder folder("build-differential");
    return folder;
}

fs::path EarlyReadsFolder() { return Scratch().path / "early"; }

// Points the library at the fake compiler; done before anything resolves the compiler. A
// share of its one-pass compiles pause after the module file (WENDREL_DIFF_PAUSE_PERCENT,
// default 20, for WENDREL_DIFF_PAUSE_MS, default 60), so that importers run on it while
// the compile goes on.
bool UseFakeClang()
{
    fs::path dir = Scratch().path;
    fs::path script = TestSupport::WriteFakeClang(dir);
    if (script.empty()) return false;
    fs::create_directories(EarlyReadsFolder());
    ::setenv("WENDREL_CXX", script.c_str(), 1);
    ::setenv("WENDREL_CC", script.c_str(), 1);
    ::setenv("WENDREL_AR", script.c_str(), 1);
    ::setenv("LIBCXX_DIR", (dir / "libcxx").c_str(), 1);
    ::setenv("XDG_CACHE_HOME", (dir / "cache").c_str(), 1);
    ::setenv("WENDREL_FAKE_PAUSE_PERCENT", std::to_string(EnvNumber("WENDREL_DIFF_PAUSE_PERCENT", 20)).c_str(), 1);
    ::setenv("WENDREL_FAKE_PAUSE_MS", std::to_string(EnvNumber("WENDREL_DIFF_PAUSE_MS", 60)).c_str(), 1);
    ::setenv("WENDREL_FAKE_PAUSE_SEED", std::to_string(EnvNumber("WENDREL_DIFF_SEED", 20261101)).c_str(), 1);
    ::setenv("WENDREL_FAKE_EARLY_DIR", EarlyReadsFolder().c_str(), 1);
    Wendrel::Progress::SetVerbosity(Wendrel::Progress::Verbosity::Quiet);
    return true;
}

const bool g_fakeReady = UseFakeClang();

// How many importers have read a module file while the compile that wrote it was paused.
std::size_t EarlyReads()
{
    return TestSupport::ReadLines(EarlyReadsFolder() / "early-reads.log").size();
}

void Describe(const ConfigDescription& description, const fs::path& root, Wendrel::Configuration& configuration)
{
    configuration.path = root / description.folder;
    configuration.name = configuration.outputName = description.name;
    std::vector<fs::path> interfaces(description.interfaces.begin(), description.interfaces.end());
    std::vector<fs::path> implementations(description.implementations.begin(), description.implementations.end());
    configuration.GetInterfacesAndImplementations(interfaces, implementations);
    for (const std::string& file : description.cFiles) configuration.cFiles.push_back(root / description.folder / file);
    for (const auto& [name, value] : description.defines) configuration.defines.push_back({name, value});
    configuration.linkFlags = description.linkFlags;
}

void DeclareTests(const ConfigDescription& description, Wendrel::Configuration& on,
                  const std::vector<Wendrel::Configuration*>& dependencies, Wendrel::Configuration& into)
{
    for (const std::string& name : description.tests)
        on.AddTest(name, {}, {fs::path("tests") / name / "main"}).Dependencies(dependencies);
    if (&on == &into) return;
    for (Wendrel::Test& test : on.tests) into.tests.push_back(std::move(test));
    on.tests.clear();
}

struct Outcome {
    std::string error; // empty when the build succeeded
    std::string program;
    // Each test's result: "passed: <what it printed>", "failed (exit N): ..." or "not built".
    std::map<std::string, std::string> tests;
};

std::string TestVerdict(const Wendrel::TestResult& result)
{
    if (result.status == Wendrel::TestStatus::Passed) return "passed: " + result.output;
    if (result.exitCode == -1) return "not built";
    return std::format("failed (status {}, exit {}): {}", static_cast<int>(result.status), result.exitCode, result.output);
}

// Builds and runs the tests as `wendrel-build test` does, its report kept out of the log.
std::map<std::string, std::string> RunTestsOf(Wendrel::Configuration& app)
{
    std::map<std::string, std::string> verdicts;
    if (app.tests.empty()) return verdicts;
    StdoutCapture capture;
    Wendrel::RunTestsOptions options;
    Wendrel::TestSummary summary = Wendrel::RunTests(app, options, {});
    capture.Text();
    for (const Wendrel::TestResult& result : summary.results) verdicts[result.name] = TestVerdict(result);
    return verdicts;
}

// Builds the tree as a project load followed by a build and a test run would: the
// configurations are made anew from the description, in the project file's order.
Outcome BuildTree(const fs::path& root, const Description& description)
{
    Wendrel::Configuration lib;
    Wendrel::Configuration lib2;
    Wendrel::Configuration app;
    Outcome outcome;
    try {
        Describe(description.lib, root, lib);
        lib.type = Wendrel::ConfigurationType::Library;
        std::vector<Wendrel::Configuration*> appDependencies{&lib};
        if (description.secondLibrary) {
            if (description.dependencyFirst) lib2.dependencies = {&lib};
            Describe(description.lib2, root, lib2);
            lib2.type = Wendrel::ConfigurationType::Library;
            lib2.dependencies = {&lib};
            appDependencies.push_back(&lib2);
        }
        if (description.dependencyFirst) app.dependencies = appDependencies;
        Describe(description.app, root, app);
        app.dependencies = appDependencies;
        DeclareTests(description.lib, lib, {&lib}, app);
        DeclareTests(description.lib2, lib2, {&lib2}, app);
        DeclareTests(description.app, app, appDependencies, app);

        outcome.error = Wendrel::Build(app).error;
        if (outcome.error.empty()) {
            outcome.program = TestSupport::ReadText(Wendrel::OutputPath(app));
            if (outcome.program.empty()) outcome.error = "the build succeeded but left no program";
        }
        outcome.tests = RunTestsOf(app);
    } catch (const std::exception& exception) {
        outcome.error = std::string("the build threw: ") + exception.what();
    }
    return outcome;
}

const char* const kSides[] = {"lib", "lib2", "app"};

// The fake compiler's outputs below the build and bin folders, by tree-relative path.
std::map<std::string, std::string> Outputs(const fs::path& root)
{
    std::map<std::string, std::string> found;
    for (const char* side : kSides)
        for (const char* folder : {"build", "bin"}) {
            std::error_code error;
            for (fs::recursive_directory_iterator it(root / side / folder, error), end; !error && it != end;
                 it.increment(error)) {
                if (!it->is_regular_file()) continue;
                std::string text = TestSupport::ReadText(it->path());
                for (const char* head : {"pcm ", "object ", "archive ", "#!/bin/sh\necho 'program "})
                    if (text.starts_with(head)) found[it->path().lexically_relative(root).string()] = text;
            }
        }
    return found;
}

// Names the outputs in which the two trees differ, the stale ones first.
std::string DifferingOutputs(const fs::path& incremental, const fs::path& clean)
{
    std::map<std::string, std::string> mine = Outputs(incremental);
    std::map<std::string, std::string> theirs = Outputs(clean);
    std::string stale;
    std::string extra;
    for (const auto& [path, text] : mine) {
        auto other = theirs.find(path);
        if (other == theirs.end()) extra += "  only in the incremental tree: " + path + "\n";
        else if (other->second != text) stale += "  differs: " + path + "\n";
    }
    for (const auto& [path, text] : theirs)
        if (!mine.contains(path)) extra += "  only in the clean tree: " + path + "\n";
    return stale + extra;
}

// The kind of edit before a fault, and the order of the project file when it is the one
// that leaves the library's modules to the compiler.
std::string FaultKind(const Model& model)
{
    return model.LastKind() + (model.Describe().dependencyFirst ? "" : " [dependency given after discovery]");
}

void RemoveOutputs(const fs::path& root)
{
    for (const char* side : kSides)
        for (const char* folder : {"build", "bin"}) fs::remove_all(root / side / folder);
}

// What the model says of the tests: the ones that cannot be built, and that every test
// is there.
std::string WrongTests(const Model& model, const Outcome& outcome)
{
    std::string wrong;
    std::vector<const Unit*> tests = model.Tests();
    for (const Unit* test : tests) {
        auto found = outcome.tests.find(test->name);
        if (found == outcome.tests.end()) {
            wrong += "  " + test->name + " was not run\n";
            continue;
        }
        bool notBuilt = found->second == "not built";
        if (notBuilt != model.TestMustFail(*test))
            wrong += "  " + test->name + (notBuilt ? " was not built, although it is sound\n"
                                                   : ": " + found->second + ", although it cannot be built\n");
    }
    if (outcome.tests.size() != tests.size()) wrong += std::format("  {} tests ran, {} are declared\n", outcome.tests.size(), tests.size());
    return wrong;
}

std::string TestDifferences(const Outcome& mine, const Outcome& theirs)
{
    std::string text;
    for (const auto& [name, verdict] : theirs.tests) {
        auto found = mine.tests.find(name);
        if (found == mine.tests.end()) text += "  " + name + " did not run in the incremental tree\n";
        else if (found->second != verdict)
            text += std::format("  {}: incremental {:?}, clean {:?}\n", name, found->second, verdict);
    }
    for (const auto& [name, verdict] : mine.tests)
        if (!theirs.tests.contains(name)) text += "  " + name + " ran only in the incremental tree\n";
    return text;
}

struct Tally {
    int mismatches = 0;
    int wrongCleanBuilds = 0;
    int failingStates = 0;
    FaultsByEdit faults;
};

// Edits the model's project again and again; after each edit the incremental tree and a
// clean copy are built and their programs and tests compared, with each other and with
// what the model says must fail.
std::size_t RunEdits(const std::string& shape, std::uint64_t seed, int edits)
{
    fs::path incremental = Scratch().path / shape / "incremental";
    fs::path clean = Scratch().path / shape / "clean";
    Model model(seed, ShapeOptions(shape, Options{}));
    std::map<std::string, std::string> written;
    std::vector<std::string> log{"edit 0: the first project"};
    Tally tally;
    std::size_t earlyBefore = EarlyReads();
    auto start = std::chrono::steady_clock::now();

    for (int edit = 0; edit <= edits; ++edit) {
        if (edit > 0) log.push_back(model.RandomEdit());
        std::map<std::string, std::string> files = model.Files();
        Description description = model.Describe();
        SyncTree(incremental, files, written);
        Outcome mine = BuildTree(incremental, description);

        fs::remove_all(clean);
        std::map<std::string, std::string> none;
        SyncTree(clean, files, none);
        Outcome theirs = BuildTree(clean, description);

        bool mustFail = model.MustFail();
        tally.failingStates += mustFail ? 1 : 0;
        std::string where = std::format("shape {}, seed {} edit {} ({} units{})\nlast edits:\n{}replay: "
                                        "WENDREL_DIFF_SHAPE={} WENDREL_DIFF_SEED={} WENDREL_DIFF_EDITS={}",
                                        shape, seed, edit, model.AliveUnits(),
                                        description.dependencyFirst ? "" : ", dependency given after discovery",
                                        LastEdits(log, 6), shape, seed, edit);
        std::string wrongTests = WrongTests(model, theirs);
        if (theirs.error.empty() == mustFail || !wrongTests.empty()) {
            // The clean build itself is wrong: units ran before what they import, or a
            // broken unit was not compiled. The incremental build can then only be held
            // to whether it fails.
            ++tally.wrongCleanBuilds;
            tally.faults.Add("wrong clean build");
            if (tally.wrongCleanBuilds <= 8)
                FAIL_CHECK(std::format("a clean build {}{}{}\n{}",
                                       theirs.error.empty() == mustFail
                                           ? (mustFail ? "succeeded although the project is broken"
                                                       : "failed although the project is sound: ")
                                           : "ran its tests wrongly:\n",
                                       theirs.error.empty() == mustFail && !mustFail ? theirs.error : std::string(),
                                       wrongTests, where));
            if (mine.error.empty() == mustFail || !WrongTests(model, mine).empty()) {
                ++tally.mismatches;
                tally.faults.Add(FaultKind(model));
            }
            continue;
        }
        std::string testDifferences = TestDifferences(mine, theirs);
        bool same = mine.error.empty() == theirs.error.empty() && mine.program == theirs.program && testDifferences.empty();
        if (!same) {
            ++tally.mismatches;
            tally.faults.Add(FaultKind(model));
            std::string kind = !mine.error.empty() && theirs.error.empty() ? "the incremental build failed: " + mine.error
                               : mine.error.empty() && !theirs.error.empty()
                                   ? "the incremental build succeeded, the clean build failed: " + theirs.error
                               : mine.program != theirs.program ? "the programs differ"
                                                                 : "the tests differ:\n" + testDifferences;
            if (tally.mismatches <= 8)
                FAIL_CHECK(std::format("incremental != clean: {}\n{}\n{}", kind, where, DifferingOutputs(incremental, clean)));
            // Start the next edit from a tree that a clean build made, so that every
            // mismatch counted is a fault of its own.
            RemoveOutputs(incremental);
            BuildTree(incremental, description);
        }
    }
    auto seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    std::size_t earlyReads = EarlyReads() - earlyBefore;
    std::string summary = std::format("build-differential: seed {}, shape {}, {} edits ({} in a failing state), {} mismatches, "
                                      "{} wrong clean builds, {} reads of a module file while its compile went on, {:.1f} s; "
                                      "{} units at the end; faults by last edit: {}",
                                      seed, shape, edits, tally.failingStates, tally.mismatches, tally.wrongCleanBuilds,
                                      earlyReads, seconds, model.AliveUnits(), tally.faults.Text());
    std::println("{}", summary);
    MESSAGE(summary);
    CHECK(tally.mismatches == 0);
    CHECK(tally.wrongCleanBuilds == 0);
    return earlyReads;
}

} // namespace

TEST_CASE("after every random edit, the incremental build equals a clean build of the same tree")
{
    REQUIRE_MESSAGE(g_fakeReady, "python3 is needed for the fake compiler (scripts/setup.sh installs it)");
    std::uint64_t seed = EnvNumber("WENDREL_DIFF_SEED", 20261101);
    std::size_t earlyReads = 0;
    int edits = 0;
    for (const ShapeRun& run : ShapeRuns("WENDREL_DIFF_EDITS", 200, 40)) {
        earlyReads += RunEdits(run.shape, seed, run.count);
        edits += run.count;
    }
    // Paused compiles must have had importers running on their module files, or the runs
    // did not test what they are for. Counted over all the runs: on a busy machine a short
    // run may miss every pause.
    if (EnvNumber("WENDREL_DIFF_PAUSE_PERCENT", 20) > 0 && edits >= 20) CHECK(earlyReads > 0);
}
