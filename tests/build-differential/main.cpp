// Incremental builds against clean builds, with a fake compiler, in process: a random
// project (tests/support/RandomProject.h, RandomEdits.h) takes random edits; after every edit the
// incremental tree is built again and a fresh copy of the same sources is built from
// nothing, and the two programs must be the same file, or both builds must fail.
//
// The fake compiler is a python3 script standing in for clang++, clang and llvm-ar. It
// resolves imports as clang does, needs the module files of indirect imports, follows
// #include "...", writes -MD -MF depfiles, and writes outputs whose content is a digest of
// everything the real output depends on, paths left out. So a stale output anywhere
// shows as a different program, and a unit compiled before what it imports fails.
//
// Environment: WENDREL_DIFF_SEED (default 20261101), WENDREL_DIFF_EDITS (default 200).
// A failure names the seed and the edit; the same seed and count replay it.
// Quoted module code spells "module" as m\157dule, so that scanning this file for its own
// declarations does not take the quoted text for one.
module;
#define DOCTEST_CONFIG_IMPLEMENT_WITH_MAIN
#include <doctest/doctest.h>
#include "../support/BuildFixtures.h"
#include "../support/RandomEdits.h"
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

// Points the library at the fake compiler; done before anything resolves the compiler.
bool UseFakeClang()
{
    fs::path dir = Scratch().path;
    fs::path script = TestSupport::WriteFakeClang(dir);
    if (script.empty()) return false;
    ::setenv("WENDREL_CXX", script.c_str(), 1);
    ::setenv("WENDREL_CC", script.c_str(), 1);
    ::setenv("WENDREL_AR", script.c_str(), 1);
    ::setenv("LIBCXX_DIR", (dir / "libcxx").c_str(), 1);
    ::setenv("XDG_CACHE_HOME", (dir / "cache").c_str(), 1);
    Wendrel::Progress::SetVerbosity(Wendrel::Progress::Verbosity::Quiet);
    return true;
}

const bool g_fakeReady = UseFakeClang();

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

struct Outcome {
    std::string error; // empty when the build succeeded
    std::string program;
};

// Builds the tree as a project load followed by one run would: the configurations are
// made anew from the description.
Outcome BuildTree(const fs::path& root, const Description& description)
{
    Wendrel::Configuration lib;
    Wendrel::Configuration app;
    Outcome outcome;
    try {
        Describe(description.lib, root, lib);
        lib.type = Wendrel::ConfigurationType::Library;
        if (description.dependencyFirst) app.dependencies = {&lib};
        Describe(description.app, root, app);
        app.dependencies = {&lib};
        
        
        outcome.error = Wendrel::Build(app).error;
        if (outcome.error.empty()) {
            outcome.program = TestSupport::ReadText(Wendrel::OutputPath(app));
            if (outcome.program.empty()) outcome.error = "the build succeeded but left no program";
        }
    } catch (const std::exception& exception) {
        outcome.error = std::string("the build threw: ") + exception.what();
    }
    return outcome;
}

// The fake compiler's outputs below the build and bin folders, by tree-relative path.
std::map<std::string, std::string> Outputs(const fs::path& root)
{
    std::map<std::string, std::string> found;
    for (const char* side : {"lib", "app"})
        for (const char* folder : {"build", "bin"}) {
            std::error_code error;
            for (fs::recursive_directory_iterator it(root / side / folder, error), end; !error && it != end;
                 it.increment(error)) {
                if (!it->is_regular_file()) continue;
                std::string text = TestSupport::ReadText(it->path());
                for (const char* head : {"pcm ", "object ", "archive ", "program "})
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
    for (const char* side : {"lib", "app"})
        for (const char* folder : {"build", "bin"}) fs::remove_all(root / side / folder);
}

} // namespace

TEST_CASE("after every random edit, the incremental build equals a clean build of the same tree")
{
    REQUIRE_MESSAGE(g_fakeReady, "python3 is needed for the fake compiler (scripts/setup.sh installs it)");
    std::uint64_t seed = EnvNumber("WENDREL_DIFF_SEED", 20261101);
    int edits = static_cast<int>(EnvNumber("WENDREL_DIFF_EDITS", 200));
    fs::path incremental = Scratch().path / "incremental";
    fs::path clean = Scratch().path / "clean";
    Model model(seed, Options{});
    std::map<std::string, std::string> written;
    std::vector<std::string> log{"edit 0: the first project"};
    int mismatches = 0;
    int wrongCleanBuilds = 0;
    int failingStates = 0;
    FaultsByEdit faults;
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
        failingStates += mustFail ? 1 : 0;
        std::string where = std::format("seed {} edit {} ({} units{})\nlast edits:\n{}replay: WENDREL_DIFF_SEED={} "
                                        "WENDREL_DIFF_EDITS={}",
                                        seed, edit, model.AliveUnits(),
                                        description.dependencyFirst ? "" : ", dependency given after discovery",
                                        LastEdits(log, 6), seed, edit);
        if (theirs.error.empty() == mustFail) {
            // The clean build itself is wrong: units ran before what they import, or a
            // broken unit was not compiled. The incremental build can then only be held
            // to whether it fails.
            ++wrongCleanBuilds;
            faults.Add("wrong clean build");
            if (wrongCleanBuilds <= 8)
                FAIL_CHECK(std::format("a clean build {}{}\n{}",
                                       mustFail ? "succeeded although the project is broken"
                                                : "failed although the project is sound: ",
                                       mustFail ? std::string() : theirs.error, where));
            if (mine.error.empty() == mustFail) {
                ++mismatches;
                faults.Add(FaultKind(model));
            }
            continue;
        }
        bool same = mine.error.empty() == theirs.error.empty() && mine.program == theirs.program;
        if (!same) {
            ++mismatches;
            faults.Add(FaultKind(model));
            std::string kind = !mine.error.empty() && theirs.error.empty() ? "the incremental build failed: " + mine.error
                               : mine.error.empty() && !theirs.error.empty()
                                   ? "the incremental build succeeded, the clean build failed: " + theirs.error
                                   : "the programs differ";
            if (mismatches <= 8)
                FAIL_CHECK(std::format("incremental != clean: {}\n{}\n{}", kind, where,
                                       DifferingOutputs(incremental, clean)));
            // Start the next edit from a tree that a clean build made, so that every
            // mismatch counted is a fault of its own.
            RemoveOutputs(incremental);
            BuildTree(incremental, description);
        }
    }
    auto seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    std::string summary = std::format("build-differential: seed {}, {} edits ({} in a failing state), {} mismatches, "
                                      "{} wrong clean builds, {:.1f} s; {} units at the end; faults by last edit: {}",
                                      seed, edits, failingStates, mismatches, wrongCleanBuilds, seconds,
                                      model.AliveUnits(), faults.Text());
    std::println("{}", summary);
    MESSAGE(summary);
    CHECK(mismatches == 0);
    CHECK(wrongCleanBuilds == 0);
}
