// Incremental builds against clean builds with real clang, through the wendrel-build
// command: a random project (tests/support/RandomProject.h, RandomEdits.h) with its project.cpp takes
// random edits, and after each one the program that the incremental tree builds must
// print what a fresh copy of the same tree prints (and what the model says it prints),
// or both builds must fail; in the two-library shape, `wendrel-build test` must give each
// test the result it gives in the fresh copy, and each test program must print what the
// model says. Also: builds killed at random moments and while importers compile against a
// module file whose compile is still making its object, and cold builds of a project of
// many modules at full parallelism.
//
// Environment (defaults in brackets): WENDREL_DIFF_SEED [20261101], WENDREL_DIFF_REAL_EDITS
// [12], WENDREL_DIFF_KILLS [6], WENDREL_DIFF_COLD_BUILDS [2], WENDREL_DIFF_MODULES [100],
// WENDREL_DIFF_SHAPE [both: one-library with the counts above, two-libraries with a few].
// A failure names the seed and the edit; the same seed and counts replay the edits.
#define DOCTEST_CONFIG_IMPLEMENT_WITH_MAIN
#include <doctest/doctest.h>
#include "../support/Subprocess.h"
#include "../support/RandomEdits.h"
#include <csignal>
#include <poll.h>
#include <sys/inotify.h>
#include <sys/prctl.h>
import std;

namespace fs = std::filesystem;
using namespace RandomProject;
using TestSupport::Outcome;

namespace {

std::uint64_t Seed() { return EnvNumber("WENDREL_DIFF_SEED", 20261101); }

const char* const kSides[] = {"lib", "lib2", "app"};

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

double SecondsSince(std::chrono::steady_clock::time_point start)
{
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

// Runs the tool in the tree with the given arguments.
Run Tool(const fs::path& tree, std::vector<std::string> args, const TestSupport::Environment& environment = {})
{
    auto start = std::chrono::steady_clock::now();
    args.insert(args.begin(), Tool().string());
    Run run{TestSupport::RunProgram(args, environment, tree)};
    run.seconds = SecondsSince(start);
    return run;
}

// What a build of the tree shows: the program's output (`wendrel-build -q -r`) and, when
// the project has tests, each test's result in `wendrel-build -q test`: "passed: <what its
// program prints when run on its own>", "not built", or "<the report's line>: <output>".
struct Observed {
    Run program;
    std::map<std::string, std::string> tests;
    std::string report; // of the test run, for failure messages
    double seconds = 0;
    bool Failed() const { return program.Failed(); }
};

// The report's lines by test: the result line (without its duration) and the output below it.
std::map<std::string, std::string> ReportedResults(const std::string& report)
{
    std::map<std::string, std::string> results;
    std::string* current = nullptr;
    for (const std::string& line : TestSupport::Lines(report)) {
        if (line.starts_with("    ") && current != nullptr) {
            *current += "\n" + line.substr(4);
            continue;
        }
        current = nullptr;
        std::size_t space = line.find(' ');
        if (space == std::string::npos || line.starts_with("    ")) continue;
        std::string symbol = line.substr(0, space);
        if (symbol != "✅" && symbol != "❌" && symbol != "💥" && symbol != "⏱" && symbol != "⏭") continue;
        std::string rest = line.substr(line.find_first_not_of(' ', space));
        std::string name = rest.substr(0, rest.find(' '));
        std::string text = std::regex_replace(line, std::regex(R"( \(\d+ms\))"), "");
        current = &(results[name] = text);
    }
    return results;
}

// The test programs by name, as `wendrel-build list` gives them.
std::map<std::string, fs::path> ListedTests(const fs::path& tree)
{
    std::map<std::string, fs::path> programs;
    for (const std::string& line : TestSupport::Lines(Tool(tree, {"list"}).outcome.out)) {
        if (!line.starts_with("test ")) continue;
        std::size_t separator = line.find("): ");
        if (separator == std::string::npos) continue;
        std::string name = line.substr(5, line.find(' ', 5) - 5);
        fs::path program = line.substr(separator + 3);
        programs[name] = program.is_absolute() ? program : tree / program;
    }
    return programs;
}

std::map<std::string, std::string> TestVerdicts(const fs::path& tree, const std::string& report)
{
    std::map<std::string, std::string> verdicts = ReportedResults(report);
    std::map<std::string, fs::path> programs;
    for (auto& [name, verdict] : verdicts) {
        if (verdict.starts_with("❌") && verdict.contains(" exit -1")) {
            verdict = "not built";
            continue;
        }
        if (!verdict.starts_with("✅")) continue;
        if (programs.empty()) programs = ListedTests(tree);
        auto found = programs.find(name);
        if (found == programs.end()) {
            verdict = "passed, but wendrel-build list does not name its program";
            continue;
        }
        Outcome ran = TestSupport::RunProgram({found->second.string()});
        verdict = ran.status == 0 ? "passed: " + ran.out : std::format("passed, but alone it exits {}", ran.status);
    }
    return verdicts;
}

Observed Observe(const fs::path& tree, const Model& model)
{
    Observed observed;
    observed.program = Tool(tree, {"-q", "-r"});
    observed.seconds = observed.program.seconds;
    if (model.Tests().empty()) return observed;
    Run tests = Tool(tree, {"-q", "test"});
    observed.seconds += tests.seconds;
    observed.report = tests.outcome.out + tests.outcome.err;
    observed.tests = TestVerdicts(tree, tests.outcome.out);
    return observed;
}

// The build after a killed one: commands that the killed build left running keep its
// folders locked until they end, and wendrel-build waits for them (with -q it would fail
// at once instead). So the tool builds with its normal output first, the program and then
// the tests, and then they are looked at, finding nothing left to build.
Observed ObserveAfterKill(const fs::path& tree, const Model& model, bool& waited)
{
    auto start = std::chrono::steady_clock::now();
    waited = Tool(tree, {}).outcome.err.contains("waiting for another wendrel-build");
    if (!model.Tests().empty())
        waited = Tool(tree, {"test"}).outcome.err.contains("waiting for another wendrel-build") || waited;
    Observed observed = Observe(tree, model);
    observed.seconds = SecondsSince(start);
    return observed;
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
Observed CleanBuild(const fs::path& tree, const std::map<std::string, std::string>& files,
                    const ProjectLibraries& libraries, const Model& model)
{
    fs::remove_all(tree);
    std::map<std::string, std::string> none;
    SyncTree(tree, files, none);
    libraries.Provide(tree, files.at("project.cpp"));
    Observed observed = Observe(tree, model);
    libraries.Keep(tree, files.at("project.cpp"));
    return observed;
}

void RemoveOutputs(const fs::path& tree)
{
    for (const char* side : kSides)
        for (const char* folder : {"build", "bin"}) fs::remove_all(tree / side / folder);
}

std::string Describe(const Observed& observed)
{
    const Run& run = observed.program;
    std::string text = !run.Failed() ? "printed:\n" + run.outcome.out
                                     : std::format("failed (status {}): {}{}", run.outcome.status, run.outcome.err,
                                                   run.outcome.out);
    if (!observed.tests.empty() || !observed.report.empty()) {
        text += "\nits tests:\n";
        for (const auto& [name, verdict] : observed.tests) text += "  " + name + ": " + verdict + "\n";
        if (observed.tests.empty()) text += observed.report;
    }
    return text;
}

// What the model says the tests give.
std::map<std::string, std::string> ExpectedTests(const Model& model)
{
    std::map<std::string, std::string> expected;
    for (const Unit* test : model.Tests())
        expected[test->name] = model.TestMustFail(*test) ? "not built" : "passed: " + model.ExpectedTestOutput(*test);
    return expected;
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

bool Right(const Model& model, const Observed& observed)
{
    bool mustFail = model.MustFail();
    bool program = mustFail ? observed.Failed() : !observed.Failed() && observed.program.outcome.out == model.ExpectedOutput();
    return program && observed.tests == ExpectedTests(model);
}

bool Compare(const Model& model, const Observed& mine, const Observed& theirs, const std::string& where, Tally& tally)
{
    bool mustFail = model.MustFail();
    tally.failingStates += mustFail ? 1 : 0;
    if (!Right(model, theirs)) {
        ++tally.wrongCleanBuilds;
        tally.faults.Add("wrong clean build");
        std::string expected = mustFail ? std::string("a failure") : "to print:\n" + model.ExpectedOutput();
        for (const auto& [name, verdict] : ExpectedTests(model)) expected += "\n  " + name + ": " + verdict;
        if (tally.wrongCleanBuilds <= 5)
            FAIL_CHECK(std::format("a clean build is wrong: it {}\nexpected {}\n{}", Describe(theirs), expected, where));
        bool mineRight = Right(model, mine);
        if (!mineRight) {
            ++tally.mismatches;
            tally.faults.Add(FaultKind(model));
        }
        return mineRight;
    }
    bool sameProgram = mine.Failed() == theirs.Failed() && (mine.Failed() || mine.program.outcome.out == theirs.program.outcome.out);
    bool same = sameProgram && mine.tests == theirs.tests;
    if (!same) {
        ++tally.mismatches;
        tally.faults.Add(FaultKind(model));
        if (tally.mismatches <= 8)
            FAIL_CHECK(std::format("incremental != clean\nthe incremental build {}\nthe clean build {}\n{}", Describe(mine),
                                   Describe(theirs), where));
    }
    return same;
}

std::string Where(const Model& model, const std::string& shape, std::uint64_t seed, int edit,
                  const std::vector<std::string>& log, const std::string& counts)
{
    return std::format("shape {}, seed {} edit {}{}\nlast edits:\n{}replay: WENDREL_DIFF_SHAPE={} WENDREL_DIFF_SEED={} {}",
                       shape, seed, edit, model.Describe().dependencyFirst ? "" : " (dependency given after discovery)",
                       LastEdits(log, 6), shape, seed, counts);
}

// Starts the tool in the tree as the leader of a new process group; standard output and
// error are discarded.
pid_t StartBuild(const fs::path& tree, const std::vector<std::string>& args)
{
    int null = ::open("/dev/null", O_WRONLY | O_CLOEXEC);
    std::vector<std::string> argv{Tool().string()};
    argv.insert(argv.end(), args.begin(), args.end());
    pid_t pid = -1;
    int spawned = TestSupport::SpawnProgram(argv, {}, tree, null, null, true, pid);
    ::close(null);
    REQUIRE_MESSAGE(spawned == 0, "cannot start " << argv.front() << ": " << std::strerror(spawned));
    return pid;
}

// Watches a tree's build and bin folders for a module file put in place while its unit's
// object is not yet written: the runner has released the importers while the compile goes
// on to the object. A module folder made during the build is watched from when it appears.
class EarlyModuleWatch {
public:
    explicit EarlyModuleWatch(const fs::path& tree) : fd(::inotify_init1(IN_NONBLOCK | IN_CLOEXEC))
    {
        for (const char* side : kSides)
            for (const char* folder : {"build", "bin"}) {
                fs::path top = tree / side / folder;
                if (!fs::is_directory(top)) continue;
                Watch(top);
                std::error_code error;
                for (const fs::directory_entry& entry : fs::directory_iterator(top, error))
                    if (entry.is_directory()) Watch(entry.path());
            }
    }
    ~EarlyModuleWatch() { ::close(fd); }
    EarlyModuleWatch(const EarlyModuleWatch&) = delete;
    EarlyModuleWatch& operator=(const EarlyModuleWatch&) = delete;

    // Waits for such a module file until the deadline or until the build ends; returns it.
    std::optional<fs::path> Wait(pid_t build, std::chrono::steady_clock::time_point deadline,
                                 fs::file_time_type startedAt)
    {
        alignas(inotify_event) char buffer[8192];
        while (std::chrono::steady_clock::now() < deadline) {
            siginfo_t info{};
            if (::waitid(P_PID, static_cast<id_t>(build), &info, WEXITED | WNOHANG | WNOWAIT) == 0 && info.si_pid == build)
                return std::nullopt;
            pollfd entry{fd, POLLIN, 0};
            if (::poll(&entry, 1, 5) <= 0) continue;
            ssize_t got = ::read(fd, buffer, sizeof buffer);
            for (char* at = buffer; got > 0 && at < buffer + got;) {
                const auto* event = reinterpret_cast<const inotify_event*>(at);
                at += sizeof(inotify_event) + event->len;
                if (event->len == 0) continue;
                fs::path path = folders[event->wd] / event->name;
                if ((event->mask & IN_ISDIR) != 0) {
                    Watch(path);
                    continue;
                }
                if ((event->mask & IN_MOVED_TO) != 0 && path.extension() == ".pcm" && ObjectNotYetWritten(path, startedAt))
                    return path;
            }
        }
        return std::nullopt;
    }

    // Whether the object of the unit whose module file is `pcm` (in build/<variant>/ beside
    // it, or below build/ for a library's module file in bin/) was not written by this build.
    static bool ObjectNotYetWritten(const fs::path& pcm, fs::file_time_type startedAt)
    {
        fs::path variant = pcm.parent_path();
        fs::path object = variant.parent_path().parent_path() / "build" / variant.filename() / pcm.stem();
        object += ".o";
        std::error_code error;
        fs::file_time_type written = fs::last_write_time(object, error);
        return error || written < startedAt;
    }

private:
    void Watch(const fs::path& folder)
    {
        int wd = ::inotify_add_watch(fd, folder.c_str(), IN_MOVED_TO | IN_CREATE | IN_ONLYDIR);
        if (wd >= 0) folders[wd] = folder;
    }

    int fd;
    std::map<int, fs::path> folders;
};

// Compilers running on the module file now: their command lines name it, not as their
// own output.
int ImportersOf(const fs::path& pcm)
{
    int running = 0;
    for (int pid : TestSupport::ProcessesMentioning(pcm.string())) {
        std::string cmdline = TestSupport::ReadText(fs::path("/proc") / std::to_string(pid) / "cmdline");
        std::string program = cmdline.substr(0, cmdline.find('\0'));
        if (program.contains("clang") && !cmdline.contains(pcm.string() + ".new")) ++running;
    }
    return running;
}

// Waits up to `ms` milliseconds, while the object of `pcm`'s unit is not yet written, for
// a compiler that imports it; returns how many were running when the wait ended.
int WaitForImporters(const fs::path& pcm, fs::file_time_type startedAt, int ms)
{
    auto until = std::chrono::steady_clock::now() + std::chrono::milliseconds(ms);
    for (;;) {
        int importers = ImportersOf(pcm);
        if (importers > 0 || std::chrono::steady_clock::now() >= until ||
            !EarlyModuleWatch::ObjectNotYetWritten(pcm, startedAt))
            return importers;
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
}

} // namespace

TEST_CASE("after every random edit, wendrel-build in the incremental tree prints what a clean build prints")
{
    std::uint64_t seed = Seed();
    for (const ShapeRun& shapeRun : ShapeRuns("WENDREL_DIFF_REAL_EDITS", 12, 4)) {
        const std::string& shape = shapeRun.shape;
        int edits = shapeRun.count;
        TestSupport::ScratchDir scratch("diff-real");
        ProjectLibraries libraries(scratch / "project-libraries");
        fs::path tree = scratch / "incremental";
        Model model(seed, ShapeOptions(shape, SmallRealProject()));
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
            Observed mine = Observe(tree, model);
            Observed theirs = CleanBuild(scratch / "clean", files, libraries, model);
            incrementalSeconds += mine.seconds;
            cleanSeconds += theirs.seconds;
            std::string where = Where(model, shape, seed, edit, log, std::format("WENDREL_DIFF_REAL_EDITS={}", edit));
            if (!Compare(model, mine, theirs, where, tally)) {
                RemoveOutputs(tree);
                Observe(tree, model);
            }
        }
        std::string summary = std::format("build-differential-real: seed {}, shape {}, {} edits ({} in a failing state), "
                                          "{} mismatches, {} wrong clean builds, {:.1f} s (incremental builds {:.1f} s, "
                                          "clean builds {:.1f} s); faults by last edit: {}",
                                          seed, shape, edits, tally.failingStates, tally.mismatches,
                                          tally.wrongCleanBuilds, SecondsSince(start), incrementalSeconds, cleanSeconds,
                                          tally.faults.Text());
        std::println("{}", summary);
        MESSAGE(summary);
        CHECK(tally.mismatches == 0);
        CHECK(tally.wrongCleanBuilds == 0);
    }
}

// Kills come in threes: at a random moment the tool alone, at a random moment the whole
// process group, and, once importers have been released on a module file whose compile has
// not written its object yet, the tool or the group. Before an aimed kill, an edit changes
// a module that others import, so that there is such a moment.
TEST_CASE("a build killed at any moment, then an edit: the next build prints what a clean build prints")
{
    REQUIRE(g_subreaper);
    std::uint64_t seed = Seed();
    for (const ShapeRun& shapeRun : ShapeRuns("WENDREL_DIFF_KILLS", 6, 3)) {
        const std::string& shape = shapeRun.shape;
        int kills = shapeRun.count;
        TestSupport::ScratchDir scratch("diff-kill");
        ProjectLibraries libraries(scratch / "project-libraries");
        fs::path tree = scratch / "incremental";
        Model model(seed + 1, ShapeOptions(shape, SmallRealProject()));
        Rng timing(seed ^ 0x6b696c6cULL);
        std::map<std::string, std::string> written;
        std::vector<std::string> log{"edit 0: the first project"};
        Tally tally;
        int killedRunning = 0;
        int groupKills = 0;
        int aimed = 0;
        int aimedEarly = 0;
        int importersSeen = 0;
        int waits = 0;
        auto start = std::chrono::steady_clock::now();

        SyncTree(tree, TreeFiles(model), written);
        double lastBuild = Observe(tree, model).program.seconds;

        for (int kill = 1; kill <= kills; ++kill) {
            bool aim = kill % 3 == 0;
            log.push_back(aim ? model.EditImportedInterface() : model.RandomEdit());
            SyncTree(tree, TreeFiles(model), written);
            bool wholeGroup = aim ? timing.Chance(50) : kill % 3 == 2;
            int delayMs = timing.Between(0, std::max(100, static_cast<int>(lastBuild * 900)));
            // In the two-library shape, every other build killed is a test run.
            bool testRun = !model.Tests().empty() && timing.Chance(50);
            std::optional<EarlyModuleWatch> watch;
            if (aim) watch.emplace(tree);
            auto startedAt = fs::file_time_type::clock::now();
            pid_t pid = StartBuild(tree, testRun ? std::vector<std::string>{"-q", "test"} : std::vector<std::string>{"-q"});
            std::string moment = std::format("after {} ms", delayMs);
            if (aim) {
                // The project library may be compiled again first: the deadline leaves time
                // for it, and the watch ends with the build anyway.
                auto deadline = std::chrono::steady_clock::now() +
                                std::chrono::milliseconds(std::max(20000, static_cast<int>(lastBuild * 3000)));
                std::optional<fs::path> early = watch->Wait(pid, deadline, startedAt);
                if (early) {
                    // The compile that wrote the module file makes its object a tenth of a
                    // second or so later (the edit gave it a slow function): wait that long at
                    // most for released importers to start.
                    int importers = WaitForImporters(*early, startedAt, 20 + delayMs % 80);
                    bool stillEarly = EarlyModuleWatch::ObjectNotYetWritten(*early, startedAt);
                    aimedEarly += stillEarly ? 1 : 0;
                    importersSeen += stillEarly && importers > 0 ? 1 : 0;
                    moment = std::format("once {} was in place before its object ({} importers running{})",
                                         early->filename().string(), importers, stillEarly ? "" : ", the object written meanwhile");
                } else {
                    moment = "no module file came before its object (the build ended first)";
                }
                ++aimed;
            } else {
                std::this_thread::sleep_for(std::chrono::milliseconds(delayMs));
            }
            int status = 0;
            // Until it is reaped, the tool's id (and its group's) cannot be taken by another process.
            bool running = ::waitpid(pid, &status, WNOHANG) == 0;
            if (running) {
                ::kill(wholeGroup ? -pid : pid, SIGKILL);
                ::waitpid(pid, &status, 0);
            }
            killedRunning += running ? 1 : 0;
            groupKills += wholeGroup ? 1 : 0;
            log.push_back(std::format("kill {}: SIGKILL to the {} of a {} {}{}", kill, wholeGroup ? "process group" : "tool",
                                      testRun ? "test run" : "build", moment,
                                      running ? "" : " (the build had already ended)"));

            log.push_back(model.RandomEdit());
            std::map<std::string, std::string> files = TreeFiles(model);
            SyncTree(tree, files, written);
            bool waited = false;
            Observed mine = ObserveAfterKill(tree, model, waited);
            waits += waited ? 1 : 0;
            lastBuild = mine.program.seconds;
            Observed theirs = CleanBuild(scratch / "clean", files, libraries, model);
            std::string where = Where(model, shape, seed, model.Edits(), log, std::format("WENDREL_DIFF_KILLS={}", kill));
            if (!Compare(model, mine, theirs, where, tally)) {
                RemoveOutputs(tree);
                Observe(tree, model);
            }
            ReapOrphans();
        }
        WaitForOrphans();
        std::string summary = std::format(
            "build-differential-real kills: seed {}, shape {}, {} killed builds ({} of the process group, {} still running "
            "when killed, {} aimed at a module file in place before its object, {} of them hit it, {} with its importers "
            "running; {} next builds waited for left commands), {} mismatches, {} wrong clean builds, {:.1f} s; faults by "
            "last edit: {}",
            seed, shape, kills, groupKills, killedRunning, aimed, aimedEarly, importersSeen, waits, tally.mismatches,
            tally.wrongCleanBuilds, SecondsSince(start), tally.faults.Text());
        std::println("{}", summary);
        MESSAGE(summary);
        CHECK(tally.mismatches == 0);
        CHECK(tally.wrongCleanBuilds == 0);
    }
}

TEST_CASE("cold builds of a project of many modules that import each other all succeed at full parallelism")
{
    std::uint64_t seed = Seed();
    int modules = static_cast<int>(EnvNumber("WENDREL_DIFF_MODULES", 100));
    for (const ShapeRun& shapeRun : ShapeRuns("WENDREL_DIFF_COLD_BUILDS", 2, 1)) {
        const std::string& shape = shapeRun.shape;
        int builds = shapeRun.count;
        TestSupport::ScratchDir scratch("diff-cold");
        ProjectLibraries libraries(scratch / "project-libraries");
        Model model(seed, shape == kTwoLibraries ? ManyModulesInTwoLibraries(modules) : ManyModules(modules));
        std::map<std::string, std::string> files = TreeFiles(model);
        int failures = 0;
        double total = 0;
        for (int build = 1; build <= builds; ++build) {
            // WENDREL_BUILD_JOBS unset: as many compilers at once as the machine has cores.
            fs::path tree = scratch / std::format("cold-{}", build);
            std::map<std::string, std::string> none;
            SyncTree(tree, files, none);
            libraries.Provide(tree, files.at("project.cpp"));
            auto start = std::chrono::steady_clock::now();
            Observed observed;
            observed.program = Tool(tree, {"-q", "-r"}, {{"WENDREL_BUILD_JOBS", std::nullopt}});
            if (!model.Tests().empty()) {
                Run tests = Tool(tree, {"-q", "test"}, {{"WENDREL_BUILD_JOBS", std::nullopt}});
                observed.report = tests.outcome.out + tests.outcome.err;
                observed.tests = TestVerdicts(tree, tests.outcome.out);
            }
            total += SecondsSince(start);
            libraries.Keep(tree, files.at("project.cpp"));
            if (!Right(model, observed)) {
                ++failures;
                if (failures <= 5)
                    FAIL_CHECK(std::format("cold build {} of {} modules (shape {}, seed {}) {}", build, modules, shape, seed,
                                           Describe(observed)));
            }
            fs::remove_all(tree);
        }
        std::string summary = std::format("build-differential-real cold: seed {}, shape {}, {} cold builds of {} modules, "
                                          "{} failed, {:.1f} s",
                                          seed, shape, builds, modules, failures, total);
        std::println("{}", summary);
        MESSAGE(summary);
        CHECK(failures == 0);
    }
}
