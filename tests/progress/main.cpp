// The progress display: per-step lines on a pipe, the status line on a terminal and its
// width, command echo, the closing summary, and whole lines under concurrency.
module;
#define DOCTEST_CONFIG_IMPLEMENT
#include <doctest/doctest.h>
#include <pty.h>
#include <termios.h>
#include "../support/Subprocess.h"
// Compares the text the progress display writes, often byte for byte, in two settings. Printed
// captures standard output inside this process; RunOnTerminal starts this same executable again on
// a pseudo-terminal, where main takes the --helper branch and plays one short scenario. The
// in-process cases share one display, so each goes through Printed, whose SetVerbosity call has to
// begin a new run. A scenario that needs a fresh process or a terminal gets a mode in main, and
// the test passes that mode's name.
module Wendrel.Build;
import std;

using namespace Wendrel;
using namespace TestSupport;
using Progress::Verbosity;

namespace {

// The carriage return is needed because the erase sequence clears the line but leaves the cursor
// in its column.
constexpr std::string_view kErase = "\r\x1b[2K";

// Runs `<self> --helper <args...>` with a pseudo-terminal of the given width as its
// standard output and returns everything it wrote there (raw mode: no line-end changes).
std::string RunOnTerminal(const std::vector<std::string>& args, unsigned short columns, const Environment& changes = {})
{
    winsize size{};
    size.ws_col = columns;
    size.ws_row = 24;
    termios raw{};
    ::cfmakeraw(&raw);
    std::vector<std::string> env = MergedEnvironment(changes);
    std::vector<std::string> argv{SelfPath().string(), "--helper"};
    argv.insert(argv.end(), args.begin(), args.end());

    int master = -1;
    // The child gets the terminal as standard input, output and error, so its error text ends up
    // in the returned string too.
    pid_t pid = ::forkpty(&master, nullptr, &raw, &size);
    if (pid == 0) {
        std::vector<char*> argp, envp;
        // By reference: the arrays keep pointers into these strings until execve, and pointers
        // into loop copies would dangle.
        for (std::string& arg : argv) argp.push_back(arg.data());
        argp.push_back(nullptr);
        for (std::string& entry : env) envp.push_back(entry.data());
        envp.push_back(nullptr);
        ::execve(argp[0], argp.data(), envp.data());
        ::_exit(127);
    }
    REQUIRE(pid > 0);
    std::string text;
    char buffer[4096];
    // Drain the terminal before waiting for the child: a child that fills the terminal's buffer
    // blocks in write, and waitpid would then never return.
    for (;;) {
        ssize_t n = ::read(master, buffer, sizeof buffer);
        if (n > 0) text.append(buffer, static_cast<std::size_t>(n));
        else if (n < 0 && errno == EINTR) continue;
        else break; // EIO once the child has closed the terminal
    }
    ::close(master);
    int status = 0;
    ::waitpid(pid, &status, 0);
    // An exit code has a meaning only after a normal exit. If execve failed, the next check shows
    // the child's 127.
    CHECK(WIFEXITED(status));
    CHECK(WEXITSTATUS(status) == 0);
    return text;
}

// The label shown by the last drawing of the status line with the given prefix.
std::string LastLabel(const std::string& screen, const std::string& prefix)
{
    std::string marker = std::string(kErase) + prefix;
    std::size_t at = screen.rfind(marker);
    if (at == std::string::npos) return "<no status line " + prefix + ">";
    std::size_t start = at + marker.size();
    // The next redraw or erase starts with a carriage return, which ends this label; without one
    // it runs to the end of the output.
    std::size_t end = screen.find('\r', start);
    return screen.substr(start, end == std::string::npos ? std::string::npos : end - start);
}

// The letters cycle from a to z, so Label(28) ends in "zab". A shorter Label is a prefix of any
// longer one, which lets the width tests compare a cut label with Label(31).
std::string Label(std::size_t length)
{
    std::string label;
    for (std::size_t i = 0; label.size() < length; ++i) label += static_cast<char>('a' + i % 26);
    return label;
}

// What the display prints while action runs, standard output being a file.
std::string Printed(Verbosity level, const std::function<void()>& action)
{
    CapturedStdout capture;
    // The cases rely on this call to restart the count: the first test leaves four finished steps
    // without finalising, and the next expects "Built 1 step".
    Progress::SetVerbosity(level);
    action();
    return capture.Stop();
}

// The groups are count, word and milliseconds. The newline is part of the pattern, so regex_match
// also rejects anything printed after the summary.
const std::regex kSummary(R"(Built (\d+) (step|steps) in (\d+)ms\n)");

} // namespace

TEST_CASE("on a pipe each finished step prints one line, counted in completion order")
{
    // The total is the number of tasks created so far, not a final figure: three exist when second
    // finishes, giving [1/3], and fourth raises it to 4. A temporary Task ends with its own
    // statement, so its line comes at once.
    std::string printed = Printed(Verbosity::Normal, [] {
        auto a = std::make_unique<Progress::Task>("first");
        auto b = std::make_unique<Progress::Task>("second");
        auto c = std::make_unique<Progress::Task>("third");
        b.reset();
        c.reset();
        a.reset();
        Progress::Task("fourth");
    });
    CHECK(printed == "[1/3] second\n[2/3] third\n[3/3] first\n[4/4] fourth\n");
    CHECK(printed.find('\x1b') == std::string::npos);
}

TEST_CASE("the summary counts finished steps and is printed once per run")
{
    struct Case {
        Verbosity level;
        int steps;
        std::optional<std::string> word;
    };
    const Case cases[] = {
        {Verbosity::Normal, 1, "step"},
        {Verbosity::Normal, 2, "steps"},
        {Verbosity::Normal, 0, std::nullopt},
        {Verbosity::Verbose, 3, "steps"},
        {Verbosity::Quiet, 2, std::nullopt},
    };
    for (const Case& c : cases) {
        CAPTURE(static_cast<int>(c.level));
        CAPTURE(c.steps);
        std::string printed = Printed(c.level, [&] {
            for (int i = 0; i < c.steps; ++i) Progress::Task task(std::format("step {}", i));
            // Gives the elapsed time a lower bound for the check below; there is no upper bound,
            // so a slow machine does not matter.
            std::this_thread::sleep_for(std::chrono::milliseconds(30));
            Progress::Finalize();
            Progress::Finalize();
        });
        // Without a summary rfind gives npos, and min turns that into the size, so substr returns
        // an empty string instead of throwing.
        std::string summary = printed.substr(std::min(printed.size(), printed.rfind("Built ")));
        if (!c.word) {
            CHECK(printed.find("Built") == std::string::npos);
            continue;
        }
        std::smatch match;
        REQUIRE(std::regex_match(summary, match, kSummary));
        CHECK(match[1] == std::to_string(c.steps));
        CHECK(match[2] == *c.word);
        CHECK(std::stoi(match[3]) >= 30);
        CHECK(printed.find("Built") == printed.rfind("Built"));
    }
    // A new run may finalise again.
    std::string again = Printed(Verbosity::Normal, [] {
        Progress::Task("one");
        Progress::Finalize();
    });
    CHECK(std::regex_search(again, kSummary));
}

TEST_CASE("quiet prints nothing and verbose prints only echoed commands and the summary")
{
    std::string quiet = Printed(Verbosity::Quiet, [] {
        Progress::Task task("compile");
        Progress::EchoCommand("clang++ -c a.cpp");
        RunCommand("true");
        Progress::Clear();
    });
    CHECK(quiet == "");
    CHECK(Progress::GetVerbosity() == Verbosity::Quiet);

    // The finished step has no line of its own in verbose mode but still counts, hence "Built 1
    // step". RunCommand echoes its command itself, which gives "$ true".
    std::string verbose = Printed(Verbosity::Verbose, [] {
        { Progress::Task task("compile"); Progress::EchoCommand("clang++ -c \"a b.cpp\""); }
        RunCommand("true");
        Progress::Finalize();
    });
    CHECK(verbose.starts_with("$ clang++ -c \"a b.cpp\"\n$ true\nBuilt 1 step in "));
    CHECK(Progress::GetVerbosity() == Verbosity::Verbose);

    std::string normal = Printed(Verbosity::Normal, [] { Progress::EchoCommand("hidden"); Progress::Clear(); });
    CHECK(normal == "");
}

TEST_CASE("without a run being started, finished steps still print their lines")
{
    // Needs a fresh process, since other cases in this one call SetVerbosity. The first task ends
    // before the second is created, so the total is 1 and then 2.
    Outcome outcome = RunHelper("plain-steps");
    CHECK(outcome.status == 0);
    CHECK(outcome.out == "[1/1] alone\n[2/2] again\n");
}

TEST_CASE("concurrent steps and echoes never share a line")
{
    constexpr int kThreads = 16;
    constexpr int kSteps = 60;
    std::string printed = Printed(Verbosity::Normal, [] {
        std::vector<std::thread> threads;
        for (int t = 0; t < kThreads; ++t)
            threads.emplace_back([t] {
                for (int i = 0; i < kSteps; ++i) Progress::Task task(std::format("worker {} step {} {}", t, i, std::string(40, 'x')));
            });
        for (std::thread& thread : threads) thread.join();
    });
    std::vector<std::string> lines = Lines(printed);
    CHECK(lines.size() == kThreads * kSteps);
    // Matching the whole line with exactly 40 x makes a line that was cut short or mixed with
    // another one fail.
    const std::regex line(R"(\[(\d+)/(\d+)\] worker (\d+) step (\d+) x{40})");
    std::set<std::string> labels;
    int expected = 0;
    int outOfOrder = 0;
    for (const std::string& text : lines) {
        std::smatch match;
        if (!std::regex_match(text, match, line)) {
            FAIL_CHECK("malformed line: " << text);
            continue;
        }
        // Read from top to bottom, the log counts 1, 2, 3, ...
        outOfOrder += std::stoi(match[1]) != ++expected;
        labels.insert(std::string(match[3]) + "/" + std::string(match[4]));
        CHECK(std::stoi(match[1]) <= std::stoi(match[2]));
    }
    CHECK(outOfOrder == 0);
    CHECK(labels.size() == kThreads * kSteps);

    std::string echoed = Printed(Verbosity::Verbose, [] {
        std::vector<std::thread> threads;
        for (int t = 0; t < kThreads; ++t)
            threads.emplace_back([t] {
                for (int i = 0; i < kSteps; ++i) Progress::EchoCommand(std::format("cmd {} {} {}", t, i, std::string(60, 'y')));
            });
        for (std::thread& thread : threads) thread.join();
    });
    std::vector<std::string> echoLines = Lines(echoed);
    CHECK(echoLines.size() == kThreads * kSteps);
    const std::regex echo(R"(\$ cmd \d+ \d+ y{60})");
    for (const std::string& text : echoLines)
        if (!std::regex_match(text, echo)) FAIL_CHECK("malformed echo: " << text);
}

TEST_CASE("on a terminal the status line is redrawn in place and erased at the end")
{
    std::string screen = RunOnTerminal({"steps", "2"}, 120);
    std::string erase(kErase);
    // Each task is drawn when it starts and again when it ends, so step 1 goes from [1/2] to
    // [2/2]. The last erase removes the status line before the summary. The tail from " in " on is
    // copied from the screen because the time varies.
    CHECK(screen == erase + "[0/1] step 0" + erase + "[1/1] step 0" + erase + "[1/2] step 1" + erase + "[2/2] step 1" + erase +
                        "Built 2 steps" + screen.substr(screen.find(" in ")));
    CHECK(screen.ends_with("ms\n"));
    CHECK(screen.find('\n') == screen.size() - 1);

    // Clear erases a shown line once; verbose draws no status line at all.
    CHECK(RunOnTerminal({"clear-twice"}, 120) == erase + "[0/1] x" + erase + "[1/1] x" + erase);
    CHECK(RunOnTerminal({"verbose-steps"}, 120).starts_with("$ echo hi\nBuilt 1 step in "));
}

TEST_CASE("the status line is cut to the terminal width")
{
    // 12 of 34 steps done on a 40-column terminal: the prefix "[12/34] " leaves 31 bytes.
    CHECK(LastLabel(RunOnTerminal({"twelve-of-34", Label(50)}, 40), "[12/34] ") == Label(31));
    // An exact fit is not cut: 40 columns less 8 for the prefix and one left free is 31.
    CHECK(LastLabel(RunOnTerminal({"twelve-of-34", Label(31)}, 40), "[12/34] ") == Label(31));
    CHECK(LastLabel(RunOnTerminal({"twelve-of-34", Label(50)}, 40, {{"COLUMNS", "100"}}), "[12/34] ") == Label(31));

    // Without a width from the terminal, COLUMNS decides, and anything unusable means 80.
    // The prefix "[1/1] " is 6 bytes, so the label gets width - 7.
    struct Case {
        std::optional<std::string> columns;
        // Width 80 gives 73, 40 gives 33 and 100 gives 93. A width of 5 would give less than
        // nothing, so all 200 bytes stay.
        std::size_t shown;
    };
    const Case cases[] = {
        {std::nullopt, 73}, {"0", 73},    {"abc", 73},  {"-5", 73},  {"", 73},
        {"40", 33},         {" 40", 33},  {"40x", 33},  {"100", 93}, {"5", 200}, // no room: whole label
    };
    for (const Case& c : cases) {
        CAPTURE(c.columns.value_or("<unset>"));
        Environment environment{{"COLUMNS", c.columns}};
        CHECK(LastLabel(RunOnTerminal({"one-step", Label(200)}, 0, environment), "[1/1] ") == Label(c.shown));
    }
}

// In a module unit a plain main would be attached to the module, which the language forbids;
// extern "C++" puts it in the global module.
extern "C++" int main(int argc, char** argv)
{
    // Must come before doctest runs, or the child would run the test cases instead of its
    // scenario.
    if (argc >= 3 && std::string_view(argv[1]) == "--helper") {
        std::string_view mode = argv[2];
        if (mode == "plain-steps") {
            Progress::Task("alone");
            Progress::Task("again");
        } else if (mode == "steps") {
            Progress::SetVerbosity(Verbosity::Normal);
            for (int i = 0; i < std::atoi(argv[3]); ++i) Progress::Task task(std::format("step {}", i));
            Progress::Finalize();
        } else if (mode == "clear-twice") {
            Progress::SetVerbosity(Verbosity::Normal);
            Progress::Task("x");
            Progress::Clear();
            Progress::Clear();
        } else if (mode == "verbose-steps") {
            Progress::SetVerbosity(Verbosity::Verbose);
            { Progress::Task task("hidden"); RunCommand("echo hi"); }
            Progress::Finalize();
        } else if (mode == "one-step") {
            Progress::SetVerbosity(Verbosity::Normal);
            Progress::Task task(argv[3]);
        } else if (mode == "twelve-of-34") {
            Progress::SetVerbosity(Verbosity::Normal);
            // Raw pointers, so leaving the block ends none of the remaining 22 tasks and the
            // drawing of step 12 stays the last one. The 33 short tasks and the labelled one make
            // 34; 11 deletions come before the labelled one ends as the twelfth.
            std::vector<Progress::Task*> shortOnes;
            for (int i = 0; i < 33; ++i) shortOnes.push_back(new Progress::Task("short"));
            auto* labelled = new Progress::Task(argv[3]);
            for (int i = 0; i < 11; ++i) delete shortOnes[static_cast<std::size_t>(i)];
            delete labelled; // drawn as step 12 of 34; the other tasks are left alone
        }
        return 0;
    }
    return doctest::Context(argc, argv).run();
}
