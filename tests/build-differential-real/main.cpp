// Incremental builds against clean builds with real clang, through the wendrel-build
// command: a random project (tests/support/RandomProject.h, RandomEdits.h) with its project.cpp takes
// random edits, and after each one the program that the incremental tree builds must
// print what a fresh copy of the same tree prints (and what the model says it prints),
// or both builds must fail. Also: builds killed at random moments, and cold builds of a
// project of many modules at full parallelism.
//
// Environment (defaults in brackets): WENDREL_DIFF_SEED [20261101], WENDREL_DIFF_REAL_EDITS
// [12], WENDREL_DIFF_KILLS [4], WENDREL_DIFF_COLD_BUILDS [2], WENDREL_DIFF_MODULES [100].
// A failure names the seed and the edit; the same seed and counts replay the edits.
#define DOCTEST_CONFIG_IMPLEMENT_WITH_MAIN
#include <doctest/doctest.h>
#include "../support/Subprocess.h"
#include "../support/RandomEdits.h"
#include <csignal>
#include <sys/prctl.h>
import std;

namespace fs = std::filesystem;
using namespace RandomProject;
using TestSupport::Outcome;

namespace {

std::uint64_t Seed() { return EnvNumber("WENDREL_DIFF_SEED", 20261101); }

fs::path Tool()
{
    fs::path tool = TestSupport::FrontEnd();
    REQUIRE_MESSAGE(fs::exists(tool), "no wendrel-build at " << tool << " (run scripts/bootstrap.sh)");
    return tool;
}

// Orphaned compilers of killed builds become children of this process, so that the test
// can wait for them before it removes their folders.
const bool g_subreaper = ::prctl(PR_SET_CHILD_SUBREAPER, 1) == 0;

// Reaps children that have ended; returns how many are still running.
int ReapOrphans()
{
    int status = 0;
    while (::waitpid(-1, &status, WNOHANG) > 0) {
    }
    int running = 0;
    std::error_code error;
    for (fs::directory_iterator it("/proc", error), end; !error && it != end; it.increment(error)) {
        const fs::directory_entry& entry = *it;
        std::string name = entry.path().filename().string();
        if (name.empty() || !std::isdigit(static_cast<unsigned char>(name[0]))) continue;
        std::string stat = TestSupport::ReadText(entry.path() / "stat");
        std::size_t close = stat.rfind(')');
        if (close == std::string::npos) continue;
        std::istringstream fields(stat.substr(close + 2));
        char state = 0;
        int parent = 0;
        fields >> state >> parent;
        if (parent == ::getpid() && state != 'Z') ++running;
    }
    return running;
}

// Waits up to a minute for orphaned compilers to end.
void WaitForOrphans()
{
    for (int i = 0; i < 600 && ReapOrphans() > 0; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(100));
}

struct Run {
    Outcome outcome;
    double seconds = 0;
    bool Failed() const { return outcome.status != 0; }
};

// Builds and runs the tree's program: `wendrel-build -q -r` in the tree.
Run BuildAndRun(const fs::path& tree, const TestSupport::Environment& environment = {})
{
    auto start = std::chrono::steady_clock::now();
    Run run{TestSupport::RunProgram({Tool().string(), "-q", "-r"}, environment, tree)};
    run.seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    return run;
}

// The build after a killed one: commands that the killed build left running keep its
// folders locked until they end, and wendrel-build waits for them (with -q it would fail
// at once instead). So the tool builds with its normal output first, and then, when that
// succeeded, `-q -r` runs the program, finding nothing left to build.
Run BuildAfterKill(const fs::path& tree, bool& waited)
{
    auto start = std::chrono::steady_clock::now();
    Outcome build = TestSupport::RunProgram({Tool().string()}, {}, tree);
    double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    waited = build.err.contains("waiting for another wendrel-build");
    if (build.status != 0) return Run{build, seconds};
    Run run = BuildAndRun(tree);
    run.seconds += seconds;
    return run;
}

// Compiled project files by the text of project.cpp. The project file takes its folder
// from the working folder, so its library serves every copy; it is taken only from a
// clean copy that compiled it itself.
class ProjectLibraries {
public:
    explicit ProjectLibraries(fs::path folder) : folder(std::move(folder)) { fs::create_directories(this->folder); }
    void Provide(const fs::path& tree, const std::string& projectText) const
    {
        fs::path cached = Entry(projectText);
        if (fs::exists(cached)) {
            fs::create_directories(tree / "build");
            fs::copy_file(cached, tree / "build" / "project.so", fs::copy_options::overwrite_existing);
        }
    }
    void Keep(const fs::path& tree, const std::string& projectText) const
    {
        fs::path cached = Entry(projectText);
        if (!fs::exists(cached) && fs::exists(tree / "build" / "project.so"))
            fs::copy_file(tree / "build" / "project.so", cached);
    }

private:
    fs::path Entry(const std::string& projectText) const
    {
        return folder / std::format("{:016x}.so", std::hash<std::string>{}(projectText));
    }
    fs::path folder;
};

std::map<std::string, std::string> TreeFiles(const Model& model)
{
    std::map<std::string, std::string> files = model.Files();
    files["project.cpp"] = ProjectFile(model.Describe());
    return files;
}

// A clean build: a fresh copy of the sources, built from nothing.
Run CleanBuild(const fs::path& tree, const std::map<std::string, std::string>& files, const ProjectLibraries& libraries)
{
    fs::remove_all(tree);
    std::map<std::string, std::string> none;
    SyncTree(tree, files, none);
    libraries.Provide(tree, files.at("project.cpp"));
    Run run = BuildAndRun(tree);
    libraries.Keep(tree, files.at("project.cpp"));
    return run;
}

void RemoveOutputs(const fs::path& tree)
{
    for (const char* side : {"lib", "app"})
        for (const char* folder : {"build", "bin"}) fs::remove_all(tree / side / folder);
}

std::string Describe(const Run& run)
{
    if (!run.Failed()) return "printed:\n" + run.outcome.out;
    return std::format("failed (status {}): {}{}", run.outcome.status, run.outcome.err, run.outcome.out);
}

// Compares one edit's incremental build with the clean build and with the model, and
// reports what is wrong. Returns false on a mismatch of the incremental build.
struct Tally {
    int mismatches = 0;
    int wrongCleanBuilds = 0;
    int failingStates = 0;
    FaultsByEdit faults;
};

// The kind of edit before a fault, and the order of the project file when it is the one
// that leaves the library's modules to the compiler.
std::string FaultKind(const Model& model)
{
    return model.LastKind() + (model.Describe().dependencyFirst ? "" : " [dependency given after discovery]");
}

bool Compare(const Model& model, const Run& mine, const Run& theirs, const std::string& where, Tally& tally)
{
    bool mustFail = model.MustFail();
    tally.failingStates += mustFail ? 1 : 0;
    bool cleanRight = mustFail ? theirs.Failed() : !theirs.Failed() && theirs.outcome.out == model.ExpectedOutput();
    if (!cleanRight) {
        ++tally.wrongCleanBuilds;
        tally.faults.Add("wrong clean build");
        if (tally.wrongCleanBuilds <= 5)
            FAIL_CHECK(std::format("a clean build is wrong: it {}\nexpected {}\n{}", Describe(theirs),
                                   mustFail ? std::string("a failure") : "to print:\n" + model.ExpectedOutput(), where));
        bool mineRight = mustFail ? mine.Failed() : !mine.Failed() && mine.outcome.out == model.ExpectedOutput();
        if (!mineRight) {
            ++tally.mismatches;
            tally.faults.Add(FaultKind(model));
        }
        return mineRight;
    }
    bool same = mine.Failed() == theirs.Failed() && (mine.Failed() || mine.outcome.out == theirs.outcome.out);
    if (!same) {
        ++tally.mismatches;
        tally.faults.Add(FaultKind(model));
        if (tally.mismatches <= 8)
            FAIL_CHECK(std::format("incremental != clean\nthe incremental build {}\nthe clean build {}\n{}", Describe(mine),
                                   Describe(theirs), where));
    }
    return same;
}

std::string Where(const Model& model, std::uint64_t seed, int edit, const std::vector<std::string>& log,
                  const std::string& counts)
{
    return std::format("seed {} edit {}{}\nlast edits:\n{}replay: WENDREL_DIFF_SEED={} {}", seed, edit,
                       model.Describe().dependencyFirst ? "" : " (dependency given after discovery)", LastEdits(log, 6),
                       seed, counts);
}

// Starts the tool in the tree as the leader of a new process group; standard output and
// error are discarded.
pid_t StartBuild(const fs::path& tree)
{
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
    posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
    posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
    posix_spawn_file_actions_addchdir_np(&actions, tree.c_str());
    posix_spawnattr_t attributes;
    posix_spawnattr_init(&attributes);
    posix_spawnattr_setpgroup(&attributes, 0);
    posix_spawnattr_setflags(&attributes, POSIX_SPAWN_SETPGROUP);
    std::string tool = Tool().string();
    std::string quiet = "-q";
    char* argv[] = {tool.data(), quiet.data(), nullptr};
    pid_t pid = -1;
    int spawned = ::posix_spawn(&pid, tool.c_str(), &actions, &attributes, argv, environ);
    posix_spawn_file_actions_destroy(&actions);
    posix_spawnattr_destroy(&attributes);
    REQUIRE_MESSAGE(spawned == 0, "cannot start " << tool << ": " << std::strerror(spawned));
    return pid;
}

} // namespace

TEST_CASE("after every random edit, wendrel-build in the incremental tree prints what a clean build prints")
{
    std::uint64_t seed = Seed();
    int edits = static_cast<int>(EnvNumber("WENDREL_DIFF_REAL_EDITS", 12));
    TestSupport::ScratchDir scratch("diff-real");
    ProjectLibraries libraries(scratch / "project-libraries");
    fs::path tree = scratch / "incremental";
    Model model(seed, SmallRealProject());
    std::map<std::string, std::string> written;
    std::vector<std::string> log{"edit 0: the first project"};
    Tally tally;
    double incrementalSeconds = 0;
    double cleanSeconds = 0;
    auto start = std::chrono::steady_clock::now();

    for (int edit = 0; edit <= edits; ++edit) {
        if (edit > 0) log.push_back(model.RandomEdit());
        std::map<std::string, std::string> files = TreeFiles(model);
        SyncTree(tree, files, written);
        Run mine = BuildAndRun(tree);
        Run theirs = CleanBuild(scratch / "clean", files, libraries);
        incrementalSeconds += mine.seconds;
        cleanSeconds += theirs.seconds;
        std::string where = Where(model, seed, edit, log, std::format("WENDREL_DIFF_REAL_EDITS={}", edit));
        if (!Compare(model, mine, theirs, where, tally)) {
            RemoveOutputs(tree);
            BuildAndRun(tree);
        }
    }
    auto seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    std::string summary = std::format("build-differential-real: seed {}, {} edits ({} in a failing state), {} mismatches, "
                                      "{} wrong clean builds, {:.1f} s (incremental builds {:.1f} s, clean builds {:.1f} s); "
                                      "faults by last edit: {}",
                                      seed, edits, tally.failingStates, tally.mismatches, tally.wrongCleanBuilds, seconds,
                                      incrementalSeconds, cleanSeconds, tally.faults.Text());
    std::println("{}", summary);
    MESSAGE(summary);
    CHECK(tally.mismatches == 0);
    CHECK(tally.wrongCleanBuilds == 0);
}

TEST_CASE("a build killed at any moment, then an edit: the next build prints what a clean build prints")
{
    REQUIRE(g_subreaper);
    std::uint64_t seed = Seed();
    int kills = static_cast<int>(EnvNumber("WENDREL_DIFF_KILLS", 4));
    TestSupport::ScratchDir scratch("diff-kill");
    ProjectLibraries libraries(scratch / "project-libraries");
    fs::path tree = scratch / "incremental";
    Model model(seed + 1, SmallRealProject());
    Rng timing(seed ^ 0x6b696c6cULL);
    std::map<std::string, std::string> written;
    std::vector<std::string> log{"edit 0: the first project"};
    Tally tally;
    int killedRunning = 0;
    int groupKills = 0;
    int waits = 0;
    auto start = std::chrono::steady_clock::now();

    SyncTree(tree, TreeFiles(model), written);
    double lastBuild = BuildAndRun(tree).seconds;

    for (int kill = 1; kill <= kills; ++kill) {
        log.push_back(model.RandomEdit());
        SyncTree(tree, TreeFiles(model), written);
        bool wholeGroup = kill % 2 == 0;
        int delayMs = timing.Between(0, std::max(100, static_cast<int>(lastBuild * 900)));
        pid_t pid = StartBuild(tree);
        std::this_thread::sleep_for(std::chrono::milliseconds(delayMs));
        int status = 0;
        // Until it is reaped, the tool's id (and its group's) cannot be taken by another process.
        bool running = ::waitpid(pid, &status, WNOHANG) == 0;
        if (running) {
            ::kill(wholeGroup ? -pid : pid, SIGKILL);
            ::waitpid(pid, &status, 0);
        }
        killedRunning += running ? 1 : 0;
        groupKills += wholeGroup ? 1 : 0;
        log.push_back(std::format("kill {}: SIGKILL to the {} after {} ms{}", kill, wholeGroup ? "process group" : "tool",
                                  delayMs, running ? "" : " (the build had already ended)"));

        log.push_back(model.RandomEdit());
        std::map<std::string, std::string> files = TreeFiles(model);
        SyncTree(tree, files, written);
        bool waited = false;
        Run mine = BuildAfterKill(tree, waited);
        waits += waited ? 1 : 0;
        lastBuild = mine.seconds;
        Run theirs = CleanBuild(scratch / "clean", files, libraries);
        std::string where = Where(model, seed, model.Edits(), log, std::format("WENDREL_DIFF_KILLS={}", kill));
        if (!Compare(model, mine, theirs, where, tally)) {
            RemoveOutputs(tree);
            BuildAndRun(tree);
        }
        ReapOrphans();
    }
    WaitForOrphans();
    auto seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    std::string summary = std::format("build-differential-real kills: seed {}, {} killed builds ({} of the process group, "
                                      "{} still running when killed, {} next builds waited for left commands), {} mismatches, "
                                      "{} wrong clean builds, {:.1f} s; faults by last edit: {}",
                                      seed, kills, groupKills, killedRunning, waits, tally.mismatches,
                                      tally.wrongCleanBuilds, seconds, tally.faults.Text());
    std::println("{}", summary);
    MESSAGE(summary);
    CHECK(tally.mismatches == 0);
    CHECK(tally.wrongCleanBuilds == 0);
}

TEST_CASE("cold builds of a project of many modules that import each other all succeed at full parallelism")
{
    std::uint64_t seed = Seed();
    int builds = static_cast<int>(EnvNumber("WENDREL_DIFF_COLD_BUILDS", 2));
    int modules = static_cast<int>(EnvNumber("WENDREL_DIFF_MODULES", 100));
    TestSupport::ScratchDir scratch("diff-cold");
    ProjectLibraries libraries(scratch / "project-libraries");
    Model model(seed, ManyModules(modules));
    std::map<std::string, std::string> files = TreeFiles(model);
    int failures = 0;
    double total = 0;
    for (int build = 1; build <= builds; ++build) {
        // WENDREL_BUILD_JOBS unset: as many compilers at once as the machine has cores.
        fs::path tree = scratch / std::format("cold-{}", build);
        std::map<std::string, std::string> none;
        SyncTree(tree, files, none);
        libraries.Provide(tree, files.at("project.cpp"));
        Run run = BuildAndRun(tree, {{"WENDREL_BUILD_JOBS", std::nullopt}});
        libraries.Keep(tree, files.at("project.cpp"));
        total += run.seconds;
        bool right = !run.Failed() && run.outcome.out == model.ExpectedOutput();
        if (!right) {
            ++failures;
            if (failures <= 5)
                FAIL_CHECK(std::format("cold build {} of {} modules (seed {}) {}", build, modules, seed, Describe(run)));
        }
        fs::remove_all(tree);
    }
    std::string summary = std::format("build-differential-real cold: seed {}, {} cold builds of {} modules, {} failed, "
                                      "{:.1f} s",
                                      seed, builds, modules, failures, total);
    std::println("{}", summary);
    MESSAGE(summary);
    CHECK(failures == 0);
}
