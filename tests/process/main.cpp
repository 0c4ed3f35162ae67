// Running commands: exit statuses, captured output, time limits that end the whole process
// tree, crash reports, command echo and the descriptors a child gets.
module;
#define DOCTEST_CONFIG_IMPLEMENT
#include <doctest/doctest.h>
#include <csignal>
#include <fcntl.h>
#include <sched.h>
#include <unistd.h>
#include "../support/Subprocess.h"
// Runs real shell commands through the library's runners and compares status, text and crash or
// time-out flags with fixed expectations. Where a command leaves processes behind, it writes their
// ids to a file, and the helpers below read that file and poll /proc until the process has ended.
// The executable also acts as its own child: main looks for --helper before doctest starts, then
// either raises a signal or runs the slots job, whose one printed line the parent test parses.
// Verbosity, descriptor 0 and processor affinity belong to the whole test process, so a test that
// changes one puts it back for those that follow.
module Wendrel.Build;
import std;
import :Toolkit;

using namespace Wendrel;
using namespace TestSupport;

namespace {

// True once the process is gone or only a zombie is left of it.
bool ProcessEnded(pid_t pid)
{
    std::string stat = ReadText(std::format("/proc/{}/stat", pid));
    if (stat.empty()) return true;
    // The program name stands in parentheses and may itself contain spaces or a ')', so the state
    // letter is found from the last ')'. In "812 (sleep) Z 1" that is index 10, and the state is
    // at index 12.
    std::size_t close = stat.rfind(')');
    return close != std::string::npos && close + 2 < stat.size() && stat[close + 2] == 'Z';
}

// Waits up to five seconds for the process to end; the kill is asynchronous.
bool EndsSoon(pid_t pid)
{
    for (int i = 0; i < 500; ++i) {
        if (ProcessEnded(pid)) return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return false;
}

// Polls for up to about five seconds, because the shell creates the file before it writes to it.
// Only a text ending in a newline counts as complete, so a half-written number is never used.
// Callers must test for the -1 that means no id came: kill(-1) would signal every process the user
// may signal.
pid_t ReadPid(const std::filesystem::path& file)
{
    for (int i = 0; i < 500; ++i) {
        std::string text = ReadText(file);
        if (!text.empty() && text.back() == '\n') return std::stoi(text);
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return -1;
}

// A set, so neither the order nor the spacing of a listing matters to the comparison, and a
// repeated word counts once.
std::set<std::string> Words(const std::string& text)
{
    std::set<std::string> words;
    std::istringstream in(text);
    for (std::string word; in >> word;) words.insert(word);
    return words;
}

std::string Quoted(const std::filesystem::path& path) { return ShellQuote(path.string()); }

} // namespace

TEST_CASE("exit statuses and captured text are reported as the shell gives them")
{
    struct Case {
        std::string command;
        int exitCode;
        std::string output;
    };
    // Both streams are expected in one text, in the order written: "out", "err", "end". The printf
    // case prints a bar after each argument it receives, which shows that quotes reach the shell
    // unchanged.
    const Case cases[] = {
        {"true", 0, ""},
        {"false", 1, ""},
        {"exit 3", 3, ""},
        {"exit 255", 255, ""},
        {"echo out; echo err >&2; echo end", 0, "out\nerr\nend\n"},
        {"echo only-on-stderr >&2; exit 2", 2, "only-on-stderr\n"},
        {"printf '%s|' \"a b\" 'c\"d' \"e'f\"", 0, "a b|c\"d|e'f|"},
        {"printf 'no line end'", 0, "no line end"},
        {"echo $((6 * 7)) | tr 4 X", 0, "X2\n"},
    };
    for (const Case& c : cases) {
        CAPTURE(c.command);
        CommandResult checked = RunCommandChecked(c.command);
        CHECK(checked.exitCode == c.exitCode);
        CHECK(checked.output == c.output);
        CHECK_FALSE(checked.crashed);
        CHECK_FALSE(checked.timedOut);

        CommandResult timed = RunCommandWithTimeout(c.command, std::chrono::seconds(30));
        CHECK(timed.exitCode == c.exitCode);
        CHECK(timed.output == c.output);
        CHECK_FALSE(timed.crashed);
        CHECK_FALSE(timed.timedOut);
        CHECK(timed.crashCode == 0);

        // RunCommand returns only text, so for "exit 3" it must still return normally, with an
        // empty string, and not throw.
        CHECK(RunCommand(c.command) == c.output);
    }
}

TEST_CASE("a missing program is the shell's message and status, not an exception")
{
    CommandResult result = RunCommandChecked("wendrel-no-such-program --flag");
    // 127 is the shell's own status for a command it cannot find. It lies below 128, so it must
    // not be read as a death by signal.
    CHECK(result.exitCode == 127);
    CHECK(result.output.find("not found") != std::string::npos);
    CommandResult timed = RunCommandWithTimeout("wendrel-no-such-program", std::chrono::seconds(10));
    CHECK(timed.exitCode == 127);
    CHECK_FALSE(timed.crashed);
}

TEST_CASE("several megabytes of output are read while the command runs")
{
    // Far more than a pipe holds: a runner that waited for the exit before reading would leave the
    // child blocked on a full pipe for ever. The size checked below is 6000000 times x plus the 5
    // bytes of "tail\n", which arrive through standard error.
    const std::string command = "head -c 6000000 /dev/zero | tr '\\0' x; echo tail >&2";
    for (int timed = 0; timed < 2; ++timed) {
        CAPTURE(timed);
        CommandResult result = timed ? RunCommandWithTimeout(command, std::chrono::seconds(60)) : RunCommandChecked(command);
        CHECK(result.exitCode == 0);
        CHECK_FALSE(result.timedOut);
        // Must stop the test on a mismatch, since substr(6000000) throws on a shorter text.
        REQUIRE(result.output.size() == 6000005);
        CHECK(result.output.substr(0, 3) == "xxx");
        CHECK(result.output.substr(6000000) == "tail\n");
    }
}

TEST_CASE("a time limit ends the command and everything it started")
{
    ScratchDir scratch("timeout");
    std::filesystem::path pidFile = scratch / "background.pid";
    auto start = std::chrono::steady_clock::now();
    // The shell starts one sleep in the background, records its id through $!, and then waits on a
    // second one, so at the limit both the shell and a process it no longer waits for are alive.
    CommandResult result = RunCommandWithTimeout(
        std::format("echo started; sleep 30 & echo $! > {}; sleep 30", Quoted(pidFile)), std::chrono::seconds(1));
    auto elapsed = std::chrono::steady_clock::now() - start;
    CHECK(result.timedOut);
    // The same status that the timeout utility gives. The signal that ended the command must not
    // show as a crash.
    CHECK(result.exitCode == 124);
    CHECK_FALSE(result.crashed);
    CHECK(result.crashCode == 0);
    CHECK(result.output == "started\n");
    // Far below the 30 seconds the commands would sleep: the limit ended them.
    CHECK(elapsed < std::chrono::seconds(15));
    pid_t background = ReadPid(pidFile);
    // Without this, a missing id of -1 would have no entry in /proc and would pass below as an
    // ended process.
    REQUIRE(background > 0);
    CHECK(EndsSoon(background));
}

TEST_CASE("a zero time limit ends a command that is still running")
{
    CommandResult result = RunCommandWithTimeout("sleep 20", std::chrono::seconds(0));
    CHECK(result.timedOut);
    CHECK(result.exitCode == 124);
    CHECK_FALSE(result.crashed);
}

TEST_CASE("an enormous time limit is a long wait, not an immediate kill")
{
    // Adding this limit to the current time in nanoseconds would overflow 64 bits. A deadline that
    // wrapped into the past would kill the command at once, so the runner has to cope with limits
    // this large.
    CommandResult result = RunCommandWithTimeout("echo fine", std::chrono::seconds::max());
    CHECK_FALSE(result.timedOut);
    CHECK(result.exitCode == 0);
    CHECK(result.output == "fine\n");
}

TEST_CASE("a command that ends normally does not wait for what it left in the background")
{
    ScratchDir scratch("background");
    std::filesystem::path pidFile = scratch / "background.pid";
    auto start = std::chrono::steady_clock::now();
    // The background sleep inherits the output pipe and keeps it open, so reading until end of
    // file would take 30 seconds. The result has to follow the shell's own exit, and the leftover
    // process is then ended as well, as the last check shows.
    CommandResult result =
        RunCommandWithTimeout(std::format("sleep 30 & echo $! > {}; echo done", Quoted(pidFile)), std::chrono::seconds(60));
    CHECK(std::chrono::steady_clock::now() - start < std::chrono::seconds(15));
    CHECK_FALSE(result.timedOut);
    CHECK(result.exitCode == 0);
    CHECK(result.output == "done\n");
    pid_t background = ReadPid(pidFile);
    REQUIRE(background > 0);
    CHECK(EndsSoon(background));
}

TEST_CASE("a process that left the command's group does not hold up the result")
{
    REQUIRE_MESSAGE(std::system("command -v setsid > /dev/null 2>&1") == 0, "setsid (util-linux) is not installed");
    ScratchDir scratch("escaped");
    struct Case {
        std::string command;
        std::chrono::seconds limit;
        bool timedOut;
        std::string output;
    };
    // The escaped process writes its pid once it is in a session of its own; the command
    // waits for that, so the escape has happened before the command ends or is killed.
    const std::string pidFile = Quoted(scratch / "escaped.pid");
    // exec keeps the process id, so the id that sh writes is also that of the sleep which replaces
    // it. The loop waits for a file that is not empty, not merely for one that exists.
    const std::string escape =
        std::format("setsid sh -c 'echo $$ > {}; exec sleep 30' & while [ ! -s {} ]; do sleep 0.01; done; ", pidFile, pidFile);
    const Case cases[] = {
        {escape + "echo done", std::chrono::seconds(60), false, "done\n"},
        {escape + "echo waiting; sleep 30", std::chrono::seconds(2), true, "waiting\n"},
    };
    for (const Case& c : cases) {
        CAPTURE(c.command);
        // A file left by the previous case would end the wait loop at once, before the new process
        // had escaped, and would give ReadPid an old id.
        std::filesystem::remove(scratch / "escaped.pid");
        auto start = std::chrono::steady_clock::now();
        CommandResult result = RunCommandWithTimeout(c.command, c.limit);
        CHECK(std::chrono::steady_clock::now() - start < std::chrono::seconds(15));
        CHECK(result.timedOut == c.timedOut);
        CHECK(result.output == c.output);
        // The test makes no claim about whether the escaped sleep is still alive; it is killed
        // here so that it does not outlast the test. The test for a positive id keeps -1 away from
        // kill.
        if (pid_t escaped = ReadPid(scratch / "escaped.pid"); escaped > 0) ::kill(escaped, SIGKILL);
    }
}

TEST_CASE("on its time-out, what a command started ends, whatever group or session it moved to")
{
    ScratchDir scratch("escapes");
    std::filesystem::path nap = scratch / "nap";
    // Started through this link, the helpers carry the scratch folder's path in their command
    // lines, so the search finds them and no other sleep on the machine.
    std::filesystem::create_symlink("/bin/sleep", nap);
    const std::string napWord = Quoted(nap);
    struct Case {
        const char* what;
        std::string start; // starts helpers that nap for 300 s, then the command naps too
    };
    // Each case breaks a different link to the command: a new session, an orphaned parent, a
    // process group per job (set -m), or a parent that exits first. Looking only at the command's
    // group or its direct children would miss some of them.
    const Case cases[] = {
        {"setsid", std::format("setsid {} 300 &", napWord)},
        {"setsid that forks and leaves the helper an orphan", std::format("setsid -f {} 300", napWord)},
        {"a job-control shell", std::format("bash -c 'set -m; {0} 300 & setsid {0} 300 & sleep 0.2' &", napWord)},
        {"Python's start_new_session",
         std::format("python3 -c 'import subprocess; subprocess.Popen([\"{}\", \"300\"], start_new_session=True)'", nap.string())},
        {"a double fork", std::format("( ( setsid {} 300 & ) & )", napWord)},
    };
    for (const Case& c : cases) {
        INFO(std::string(c.what));
        // A newline joins the two parts because some starts end in "&", and "&;" is a syntax error
        // in the shell. The half second lets the helpers move away before the one-second limit
        // strikes, and the long nap makes sure that it does strike.
        CommandResult result = RunTestCommand(std::format("{}\nsleep 0.5; {} 300", c.start, napWord), std::chrono::seconds(1));
        CHECK(result.timedOut);
        bool gone = false;
        for (int i = 0; i < 100 && !gone; ++i) {
            gone = ProcessesMentioning(nap.string()).empty();
            if (!gone) std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
        CHECK(gone);
        // Ends survivors after a failed check, so they neither sleep on for minutes nor make the
        // next case fail too.
        for (int pid : ProcessesMentioning(nap.string())) ::kill(pid, SIGKILL);
    }
}

TEST_CASE("a test's output is kept to its first and last megabyte, with what was cut between them")
{
    constexpr std::size_t kept = kKeptTestOutput;
    CommandResult endless = RunTestCommand(
        "printf first; head -c 5000000 /dev/zero | tr '\\0' x; printf last", std::chrono::seconds(60));
    CHECK(endless.exitCode == 0);
    // 5000009 is 5 bytes of "first", 5000000 of x and 4 of "last". If kept were 1000000, the
    // marker would report 3000009 bytes cut. Sizes here are in bytes, and the ellipsis takes more
    // than one.
    std::string marker = std::format("\n[… {} bytes cut …]\n", 5000009 - 2 * kept);
    REQUIRE(endless.output.size() == 2 * kept + marker.size());
    CHECK(endless.output.starts_with("firstxxx"));
    CHECK(endless.output.substr(kept, marker.size()) == marker);
    CHECK(endless.output.ends_with("xxxlast"));
    // Skips "first" and looks for the next byte that is not x. Finding it exactly at kept shows
    // that the head was not cut short.
    CHECK(endless.output.find_first_not_of('x', 5) == kept);

    // Output within the bound is kept whole, byte for byte.
    std::string command = std::format("head -c {} /dev/zero | tr '\\0' y", 2 * kept);
    // Exactly twice the kept size is the largest output with nothing to cut, so no marker may
    // appear.
    CHECK(RunTestCommand(command, std::chrono::seconds(60)).output == std::string(2 * kept, 'y'));
}

TEST_CASE("a command killed by a signal is reported as a crash with that signal")
{
    const std::string self = Quoted(SelfPath());
    struct Case {
        std::string command;
        std::uint32_t signal;
    };
    // In most cases the signal ends the shell or the helper directly. With "; exit $?" the shell
    // survives its child and exits normally with 134, which must still be reported as signal 6,
    // that is 134 - 128.
    const Case cases[] = {
        {"kill -SEGV $$", 11},
        {"kill -ABRT $$", 6},
        {self + " --helper raise 11", 11},
        {self + " --helper raise 6; exit $?", 6},
        {"echo before; kill -KILL $$", 9},
    };
    for (const Case& c : cases) {
        CAPTURE(c.command);
        CommandResult result = RunCommandWithTimeout(c.command, std::chrono::seconds(30));
        CHECK(result.crashed);
        CHECK(result.crashCode == c.signal);
        CHECK(result.exitCode == static_cast<int>(128 + c.signal));
        CHECK_FALSE(result.timedOut);
    }
    CHECK(RunCommandWithTimeout("echo before; kill -KILL $$", std::chrono::seconds(30)).output == "before\n");
    CommandResult plain = RunCommandWithTimeout("exit 1", std::chrono::seconds(30));
    CHECK_FALSE(plain.crashed);
    CHECK(plain.crashCode == 0);
}

TEST_CASE("RunCommand echoes its command at the verbose level only")
{
    struct Case {
        Progress::Verbosity level;
        std::string echoed;
    };
    const Case cases[] = {
        {Progress::Verbosity::Verbose, "$ echo \"hi there\"\n"},
        {Progress::Verbosity::Normal, ""},
        {Progress::Verbosity::Quiet, ""},
    };
    for (const Case& c : cases) {
        CAPTURE(static_cast<int>(c.level));
        std::string returned;
        // Capture begins before any command runs and stops before the checks. The two other
        // runners are called as well, to show that neither adds an echo, even at the verbose
        // level.
        CapturedStdout capture;
        Progress::SetVerbosity(c.level);
        returned = RunCommand("echo \"hi there\"");
        RunCommandChecked("echo checked");
        RunCommandWithTimeout("echo timed", std::chrono::seconds(10));
        std::string printed = capture.Stop();
        CHECK(returned == "hi there\n");
        CHECK(printed == c.echoed);
    }
    Progress::SetVerbosity(Progress::Verbosity::Normal);
}

TEST_CASE("a child sees standard input, output and error and no other descriptor")
{
    // A descriptor opened without close-on-exec, as a library might, must not reach children.
    int stray = ::open("/dev/null", O_RDONLY);
    REQUIRE(stray >= 0);
    // ls itself holds one descriptor open on the folder it lists: 3.
    const std::set<std::string> expected{"0", "1", "2", "3"};
    // If the stray descriptor leaked, a fifth number would appear: were it 3 in the child, ls
    // would have to open its folder as 4.
    CHECK(Words(RunCommand("ls /proc/self/fd")) == expected);
    CHECK(Words(RunCommandChecked("ls /proc/self/fd").output) == expected);
    CHECK(Words(RunCommandWithTimeout("ls /proc/self/fd", std::chrono::seconds(10)).output) == expected);
    ::close(stray);
}

TEST_CASE("a child reads the caller's standard input")
{
    ScratchDir scratch("stdin");
    WriteText(scratch / "input.txt", "from the caller\n");
    int input = ::open((scratch / "input.txt").c_str(), O_RDONLY | O_CLOEXEC);
    REQUIRE(input >= 0);
    // Keeps the real standard input on a number of 10 or above. Like the input file it is
    // close-on-exec, so a child sees the file as descriptor 0 only.
    int saved = ::fcntl(0, F_DUPFD_CLOEXEC, 10);
    ::dup2(input, 0);
    std::string checked = RunCommandChecked("cat").output;
    ::lseek(0, 0, SEEK_SET);
    // The child shares its file offset with descriptor 0, so the first cat leaves it at the end.
    // Without the seek back to the start this one would read nothing.
    std::string timed = RunCommandWithTimeout("cat", std::chrono::seconds(10)).output;
    ::dup2(saved, 0);
    ::close(saved);
    ::close(input);
    CHECK(checked == "from the caller\n");
    CHECK(timed == "from the caller\n");
}

TEST_CASE("commands run from many threads at once keep their own output")
{
    constexpr int kThreads = 24;
    std::vector<std::string> outputs(kThreads);
    std::vector<std::thread> threads;
    for (int i = 0; i < kThreads; ++i)
        threads.emplace_back([i, &outputs] {
            // Each thread writes only its own element of a vector that is already full size, so no
            // lock is needed. Odd numbers use one runner and even ones the other, and the sleep
            // between the two echoes makes the commands overlap.
            outputs[static_cast<std::size_t>(i)] = i % 2 ? RunCommandChecked(std::format("echo {}; sleep 0.05; echo {}", i, i)).output
                                                         : RunCommandWithTimeout(std::format("echo {}; sleep 0.05; echo {}", i, i),
                                                                                 std::chrono::seconds(30))
                                                               .output;
        });
    for (std::thread& thread : threads) thread.join();
    for (int i = 0; i < kThreads; ++i) CHECK(outputs[static_cast<std::size_t>(i)] == std::format("{}\n{}\n", i, i));
}

TEST_CASE("no more build processes run at once than WENDREL_BUILD_JOBS allows")
{
    // The default is what the process may run on (`taskset`, a CPU set), not the machine.
    cpu_set_t allowed;
    REQUIRE(::sched_getaffinity(0, sizeof allowed, &allowed) == 0);
    const int hardware = CPU_COUNT(&allowed);
    struct Case {
        std::optional<std::string> jobs;
        std::string limit;
    };
    const Case cases[] = {
        {"3", "3"}, {"1", "1"}, {"", std::to_string(hardware)}, {std::nullopt, std::to_string(hardware)},
    };
    for (const Case& c : cases) {
        CAPTURE(c.jobs.value_or("<unset>"));
        // A separate process for each case gets its own environment, and commands run by earlier
        // tests cannot count towards its peak.
        Outcome outcome = RunHelper("slots", {}, {{"WENDREL_BUILD_JOBS", c.jobs}});
        CHECK(outcome.status == 0);
        std::istringstream in(outcome.out);
        std::string limit, peak, outputsRight;
        in >> limit >> peak >> outputsRight;
        CHECK(limit == c.limit);
        // On a machine with many processors the peak may stay below the limit, as the helper
        // starts only twelve commands; equality is asked for small limits alone.
        CHECK(std::stoi(peak) <= std::stoi(limit));
        // Twelve overlapping commands always fill a small limit.
        if (std::stoi(limit) <= 3) CHECK(std::stoi(peak) == std::stoi(limit));
        CHECK(outputsRight == "yes");
    }
    // A value that is not a positive whole number is an error, never the default.
    for (std::string jobs : {"0", "abc", "-2", "4x", " 4", "+4", "99999999999"}) {
        CAPTURE(jobs);
        Outcome outcome = RunHelper("slots", {}, {{"WENDREL_BUILD_JOBS", jobs}});
        CHECK(outcome.status == 1);
        CHECK(outcome.out == std::format("threw: WENDREL_BUILD_JOBS must be a positive whole number, not '{}'", jobs));
    }
}

// Runs 12 commands from 12 threads at once and prints the limit, the peak and whether every
// command returned its own output.
int SlotsHelper()
{
    // Asks for the limit on the main thread first, where a bad value can be caught and printed. An
    // exception that escaped one of the worker threads would end the process through
    // std::terminate.
    try {
        BuildProcessLimit();
    } catch (const std::exception& error) {
        std::cout << "threw: " << error.what();
        return 1;
    }
    std::vector<std::string> outputs(12);
    std::vector<std::thread> threads;
    for (std::size_t i = 0; i < outputs.size(); ++i)
        threads.emplace_back([i, &outputs] { outputs[i] = RunCommandChecked(std::format("sleep 0.1; echo {}", i)).output; });
    for (std::thread& thread : threads) thread.join();
    bool right = true;
    for (std::size_t i = 0; i < outputs.size(); ++i) right = right && outputs[i] == std::format("{}\n", i);
    std::cout << BuildProcessLimit() << ' ' << PeakBuildProcesses() << ' ' << (right ? "yes" : "no");
    return 0;
}

// A main function may not belong to a named module; the linkage specification attaches it to the
// global module.
extern "C++" int main(int argc, char** argv)
{
    if (argc >= 3 && std::string_view(argv[1]) == "--helper" && std::string_view(argv[2]) == "slots") return SlotsHelper();
    if (argc >= 4 && std::string_view(argv[1]) == "--helper" && std::string_view(argv[2]) == "raise") {
        int signal = std::atoi(argv[3]);
        // An ignored signal stays ignored across exec, so the default action is restored first;
        // otherwise raise could return and the helper would exit with 0.
        std::signal(signal, SIG_DFL);
        std::raise(signal);
        return 0;
    }
    return doctest::Context(argc, argv).run();
}

// The default job count follows the processors the tool may use, as `taskset` or a container's
// CPU set give them, not the machine's count.
TEST_CASE("the processors available are those of the process's affinity")
{
    cpu_set_t original;
    REQUIRE(::sched_getaffinity(0, sizeof original, &original) == 0);
    // The processor numbers themselves are kept, since they need not start at 0: under a set of 4
    // to 7, the narrowed sets below are {4} and {4, 5}.
    std::vector<int> allowed;
    for (int cpu = 0; cpu < CPU_SETSIZE; ++cpu)
        if (CPU_ISSET(cpu, &original)) allowed.push_back(cpu);
    REQUIRE_FALSE(allowed.empty());
    CHECK(AvailableProcessors() == static_cast<int>(allowed.size()));
    for (std::size_t count : {std::size_t{1}, std::size_t{2}}) {
        // On a single processor the case of two cannot be set up, so it is skipped.
        if (count > allowed.size()) continue;
        cpu_set_t chosen;
        CPU_ZERO(&chosen);
        for (std::size_t i = 0; i < count; ++i) CPU_SET(allowed[i], &chosen);
        REQUIRE(::sched_setaffinity(0, sizeof chosen, &chosen) == 0);
        // The count was already asked for above with the full set, so an answer remembered from
        // that call would fail here.
        CHECK(AvailableProcessors() == static_cast<int>(count));
    }
    ::sched_setaffinity(0, sizeof original, &original);
}
