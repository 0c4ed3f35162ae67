// Edits saved while a build runs, with real clang through the wendrel-build command: a random
// project (tests/support/RandomProject.h, RandomEdits.h) whose project file takes its defines
// from a header it includes. Each round makes an edit, starts a build, saves a second edit
// while that build runs (in every third round both edits are to the project file or its
// header, and the second lands while the project file compiles), lets the build end, and then
// the first build started after the save must print what a clean build of the same tree
// prints (and what the model says), or both must fail.
//
// Environment (defaults in brackets): WENDREL_EDIT_SEED [20261207], WENDREL_EDIT_ROUNDS [3],
// WENDREL_EDIT_ROOT [a scratch folder]: the folder the incremental tree is made in.
// scripts/edits-during-builds.sh runs many rounds on an ext4 image with one-second times.
#define DOCTEST_CONFIG_IMPLEMENT_WITH_MAIN
#include <doctest/doctest.h>
#include "../support/Subprocess.h"
#include "../support/RandomEdits.h"
#include <sys/stat.h>
#include <sys/wait.h>
import std;

namespace fs = std::filesystem;
using namespace RandomProject;
using TestSupport::Outcome;

namespace {

// The tree of the model, with a project file that takes the values of its defines from
// project-values.h, which it includes: an edit of a define is an edit of that header alone.
std::map<std::string, std::string> TreeFiles(const Model& model)
{
    std::map<std::string, std::string> files = model.Files();
    Description description = model.Describe();
    std::string project = ProjectFile(description);
    std::string header = "// The values of the project's defines.\n";
    for (const ConfigDescription* config : {&description.lib, &description.app}) {
        for (const auto& [name, value] : config->defines) {
            std::string literal = std::format("{{\"{}\", \"{}\"}}", name, value);
            std::size_t at = project.find(literal);
            REQUIRE(at != std::string::npos);
            project.replace(at, literal.size(), std::format("{{\"{}\", {}_VALUE}}", name, name));
            header += std::format("#define {}_VALUE \"{}\"\n", name, value);
        }
    }
    files["project.cpp"] = "#include \"project-values.h\"\n" + project;
    files["project-values.h"] = header;
    return files;
}

struct Run {
    Outcome outcome;
    bool Failed() const { return outcome.status != 0; }
};

std::vector<std::string> Tool(std::initializer_list<std::string> args)
{
    std::vector<std::string> argv{TestSupport::FrontEnd().string()};
    argv.insert(argv.end(), args);
    return argv;
}

Run BuildAndRun(const fs::path& tree)
{
    return Run{TestSupport::RunProgram(Tool({"-q", "-r"}), TestSupport::SuiteCache(), tree)};
}

Run CleanBuild(const fs::path& tree, const std::map<std::string, std::string>& files)
{
    fs::remove_all(tree);
    std::map<std::string, std::string> none;
    SyncTree(tree, files, none);
    return BuildAndRun(tree);
}

std::string Describe(const Run& run)
{
    if (!run.Failed()) return "printed:\n" + run.outcome.out;
    return std::format("failed (status {}): {}{}", run.outcome.status, run.outcome.err, run.outcome.out);
}

// Whether the incremental build is as the clean one (and the clean one as the model says).
bool Same(const Model& model, const Run& mine, const Run& clean)
{
    bool cleanRight = model.MustFail() ? clean.Failed() : !clean.Failed() && clean.outcome.out == model.ExpectedOutput();
    CHECK_MESSAGE(cleanRight, "a clean build is wrong: it " << Describe(clean));
    return mine.Failed() == clean.Failed() && (mine.Failed() || mine.outcome.out == clean.outcome.out);
}

// Whether the file system under folder keeps times in whole seconds: a file written now has
// an mtime without nanoseconds (tried a few times, as a write may land on a whole second).
bool WholeSecondTimes(const fs::path& folder)
{
    fs::path probe = folder / ".time-probe";
    bool whole = true;
    for (int i = 0; i < 3 && whole; ++i) {
        TestSupport::WriteText(probe, std::to_string(i));
        struct stat info {};
        whole = ::stat(probe.c_str(), &info) == 0 && info.st_mtim.tv_nsec == 0;
        std::this_thread::sleep_for(std::chrono::milliseconds(7));
    }
    fs::remove(probe);
    return whole;
}

} // namespace

TEST_CASE("an edit saved while a build runs is built by the next build, the project file's and its header's too")
{
    std::uint64_t seed = EnvNumber("WENDREL_EDIT_SEED", 20261207);
    int rounds = static_cast<int>(EnvNumber("WENDREL_EDIT_ROUNDS", 3));
    TestSupport::ScratchDir scratch("edits-during-builds");
    const char* root = std::getenv("WENDREL_EDIT_ROOT");
    fs::path base = root != nullptr && *root != '\0' ? fs::path(root) : scratch.Path();
    fs::path tree = base / std::format("incremental-{}", ::getpid());
    fs::remove_all(tree);
    bool wholeSeconds = WholeSecondTimes(base);

    Model model(seed, SmallRealProject());
    Rng timing(seed ^ 0x5eed);
    std::map<std::string, std::string> written;
    std::vector<std::string> log{"edit 0: the first project"};
    SyncTree(tree, TreeFiles(model), written);
    REQUIRE_MESSAGE(!BuildAndRun(tree).Failed(), "the first project does not build");

    int savedDuring = 0;
    int savedDuringProjectCompile = 0;
    int projectSaves = 0;
    int mismatches = 0;
    double buildSeconds = 2.0;
    auto start = std::chrono::steady_clock::now();
    for (int round = 1; round <= rounds; ++round) {
        bool projectRound = round % 3 == 1;
        // The first edit gives the build something to do: the project file itself when the
        // save is to land while it compiles.
        log.push_back(projectRound ? model.ProjectFileEdit() : model.RandomEdit());
        SyncTree(tree, TreeFiles(model), written);
        auto started = std::chrono::steady_clock::now();
        TestSupport::BackgroundProgram build(Tool({"-q"}), TestSupport::SuiteCache(), tree);
        // The save to the project file waits for its compile to start and lands a moment into it;
        // other saves land anywhere in a build.
        const std::string projectFile = (tree / "project.cpp").string();
        if (projectRound) {
            auto limit = std::chrono::steady_clock::now() + std::chrono::seconds(20);
            while (TestSupport::ProcessesMentioning(projectFile).empty() && !build.Wait(std::chrono::milliseconds(0)) &&
                   std::chrono::steady_clock::now() < limit)
                std::this_thread::sleep_for(std::chrono::milliseconds(5));
        }
        int windowMs = projectRound ? 500 : static_cast<int>(buildSeconds * 1000);
        std::this_thread::sleep_for(std::chrono::milliseconds(timing.Between(0, std::max(100, windowMs))));
        log.push_back(projectRound ? model.ProjectFileEdit() : model.RandomEdit());
        bool compilingProject = !TestSupport::ProcessesMentioning(projectFile).empty();
        bool running = !build.Wait(std::chrono::milliseconds(0));
        SyncTree(tree, TreeFiles(model), written);
        projectSaves += projectRound ? 1 : 0;
        savedDuring += running ? 1 : 0;
        savedDuringProjectCompile += running && projectRound && compilingProject ? 1 : 0;
        REQUIRE(build.Wait(std::chrono::minutes(10)));
        buildSeconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count();

        std::map<std::string, std::string> files = TreeFiles(model);
        Run mine = BuildAndRun(tree);
        Run clean = CleanBuild(scratch / "clean", files);
        if (!Same(model, mine, clean)) {
            ++mismatches;
            if (mismatches <= 5)
                FAIL_CHECK(std::format("incremental != clean after round {} (seed {}; the save {} the build)\n"
                                       "the incremental build {}\nthe clean build {}\nlast edits:\n{}",
                                       round, seed, running ? "landed during" : "came after", Describe(mine),
                                       Describe(clean), LastEdits(log, 4)));
            // Start the next round from a tree that builds as it should.
            for (const char* side : {"lib", "app"})
                for (const char* folder : {"build", "bin"}) fs::remove_all(tree / side / folder);
            BuildAndRun(tree);
        }
    }
    double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    std::string summary = std::format(
        "edits-during-builds: seed {}, {} rounds on {} ({}): {} of {} saves landed during a build, {} of the {} saves "
        "to the project file or its header while it compiled; {} mismatches, {:.0f} s",
        seed, rounds, base.string(), wholeSeconds ? "whole-second times" : "fine times", savedDuring, rounds,
        savedDuringProjectCompile, projectSaves, mismatches, seconds);
    std::println("{}", summary);
    MESSAGE(summary);
    CHECK(mismatches == 0);
    if (root != nullptr && *root != '\0') fs::remove_all(tree);
}
