// Edits that a build judged by file times alone would miss, seen through the wendrel-build
// command with real clang: the project file saved while its library compiles, an older copy
// of it put back, a header it includes; sources edited with their time restored, a header
// that shadows an included one, a source from the future; a damaged std module in the user
// cache; a changed output name; flags whose order and repeats matter; a test that prints
// without end; a configuration name that climbs out of the project.
#define DOCTEST_CONFIG_IMPLEMENT_WITH_MAIN
#include <doctest/doctest.h>
#include "../support/Subprocess.h"
#include <csignal>
#include <fcntl.h>
#include <pthread.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>
import std;

using namespace TestSupport;
namespace fs = std::filesystem;

namespace {

// The project: an executable "hello" whose main prints GREETING (a define the project file
// takes from settings.h) and VALUE (from value.h, found through -I inc). `extra` goes into
// the project function's body.
std::string ProjectFile(const std::string& greeting, const std::string& extra = "", const std::string& name = "hello")
{
    // The text goes through std::format, so its own braces are doubled. The three placeholders
    // take name, greeting and extra, in that order, which differs from the parameters. The
    // compiler joins the adjacent literals around SETTING, so "hello" and "one" make GREETING the
    // string "hello one". Because `extra` comes just before the return, it can override what was
    // set above it.
    return std::format(R"cpp(#include "settings.h"
#include "hold.h"
import std;
import Wendrel.Build;

extern "C" Wendrel::Configuration WendrelBuildProject(std::span<const std::string_view> args)
{{
    Wendrel::Configuration app;
    app.path = std::filesystem::path(__FILE__).parent_path();
    app.name = "{}";
    app.outputName = "hello";
    Wendrel::ApplyStandardArgs(app, args);
    app.GetInterfacesAndImplementations({{}}, std::vector<std::filesystem::path>{{"src/main"}});
    app.defines.push_back({{"GREETING", "\"{} " SETTING "\""}});
    app.compileFlags.push_back(Wendrel::ShellQuote("-I" + (app.path / "inc").string()));
{}    return app;
}}
)cpp",
                       name, greeting, extra);
}

// The tests use "one", "two" and "six", and for greetings "hello", "howdy" and "hiyaa". The equal
// lengths keep the file size the same from one edit to the next.
std::string Settings(const std::string& value) { return "#define SETTING \"" + value + "\"\n"; }

// Tests edit this text by replacing the five characters "%s %d" with five others, so the format
// has to stay in this form and occur once.
const std::string kMain = "#include \"value.h\"\n#include <cstdio>\n"
                          "int main() { std::printf(\"%s %d\\n\", GREETING, VALUE); return 0; }\n";

void WriteProject(const fs::path& root)
{
    WriteText(root / "project.cpp", ProjectFile("hello"));
    WriteText(root / "settings.h", Settings("one"));
    // A lone newline, the same content that HeldInclude later sends through its pipe.
    WriteText(root / "hold.h", "\n");
    WriteText(root / "inc" / "value.h", "#define VALUE 1\n");
    WriteText(root / "src" / "main.cpp", kMain);
}

Outcome Tool(const fs::path& root, std::vector<std::string> args, const Environment& environment = SuiteCache())
{
    return RunFrontEnd(root, std::move(args), environment);
}

// What the program prints when built and run by `wendrel-build -q -r`, or the failure.
std::string BuildAndRun(const fs::path& root, const Environment& environment = SuiteCache())
{
    Outcome run = Tool(root, {"-q", "-r"}, environment);
    // A failure is returned as text, so the comparison in the caller fails and shows the reason.
    if (run.status != 0) return std::format("failed ({}): {}{}", run.status, run.out, run.err);
    return run.out;
}

void SetMtime(const fs::path& file, const struct timespec& when)
{
    // The first entry is the access time, the second the modification time.
    struct timespec times[2] = {when, when};
    REQUIRE(::utimensat(AT_FDCWD, file.c_str(), times, 0) == 0);
}

struct timespec MtimeOf(const fs::path& file)
{
    struct stat info {};
    REQUIRE(::stat(file.c_str(), &info) == 0);
    return info.st_mtim;
}

// Writes text into file in place and gives it back the modification time it had: a same-size
// edit that a comparison of times and sizes cannot see (only the change time moves).
void EditKeepingTime(const fs::path& file, const std::string& text)
{
    // Read before the write, which would replace it. The caller has to pass text of the old
    // length, because nothing here checks the size.
    struct timespec before = MtimeOf(file);
    // File systems may stamp times in coarse ticks. The pause puts the new change time apart from
    // that of a write made just before.
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    WriteText(file, text);
    SetMtime(file, before);
}

int Count(const std::string& text, const std::string& what)
{
    int count = 0;
    // The search goes on one character after each match, so overlapping matches count too: "aa" is
    // found twice in "aaa".
    for (std::size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + 1)) ++count;
    return count;
}

// A named pipe in place of hold.h: the project file's compile blocks on it after it has read
// project.cpp, until the test lets it go on.
class HeldInclude {
public:
    // The parameter has the member's name and is moved from, hence this->file in the body. The
    // thread starts last, when the pipe exists and the members it uses are built. The pipe stays
    // on disk after this object is gone, and with no feeder a compile would block on it, so the
    // object has to outlive every build that includes the file.
    explicit HeldInclude(fs::path file) : file(std::move(file))
    {
        // mkfifo fails if the name is taken.
        fs::remove(this->file);
        REQUIRE(::mkfifo(this->file.c_str(), 0644) == 0);
        feeder = std::thread([this] { Feed(); });
    }
    ~HeldInclude()
    {
        {
            // A feeder that holds a compile wakes on this, serves it, goes round to open() again,
            // gets through thanks to the reader opened below, sees `stopping` and returns.
            std::lock_guard lock(mutex);
            stopping = true;
        }
        changed.notify_all();
        // Opening the pipe for reading once lets a feeder that waits in open() go on.
        int fd = ::open(file.c_str(), O_RDONLY | O_NONBLOCK);
        // The read end stays open until the thread has ended. Closed earlier, it could leave the
        // feeder in open() with no reader, and the join would not return.
        feeder.join();
        if (fd >= 0) ::close(fd);
    }
    // Waits until a compile has opened the pipe (it has read project.cpp by then).
    bool WaitForReader(std::chrono::seconds limit)
    {
        std::unique_lock lock(mutex);
        // True while a compile is held: its open makes opened 1 with served still 0, and letting
        // it go on makes both 1. False after the limit means that no compile came.
        return changed.wait_for(lock, limit, [&] { return opened > served; });
    }
    // Lets the waiting compile, and every later one, through.
    void Release()
    {
        {
            // Set under the lock, so the change cannot fall between the feeder's check of its
            // condition and its going to sleep, where the notification would be lost.
            std::lock_guard lock(mutex);
            always = true;
        }
        changed.notify_all();
    }

private:
    // Serves one reader per round: wait for it to open the pipe, hold it until Release() or the
    // destructor, send the line and close, which gives the reader its end of file.
    void Feed()
    {
        // A compile that closes the pipe before it has read the line must not end the test.
        sigset_t pipe;
        sigemptyset(&pipe);
        sigaddset(&pipe, SIGPIPE);
        pthread_sigmask(SIG_BLOCK, &pipe, nullptr);
        for (;;) {
            // Blocks until somebody opens the pipe for reading, and that is how a compile is
            // noticed.
            int fd = ::open(file.c_str(), O_WRONLY);
            {
                std::unique_lock lock(mutex);
                // Checked before counting, because the reader that let open() return may be the
                // destructor and not a compile.
                if (stopping) {
                    if (fd >= 0) ::close(fd);
                    return;
                }
                ++opened;
                changed.notify_all();
                // The wait gives up the lock, so WaitForReader() and Release() can take it
                // meanwhile. After a Release() the condition already holds and later compiles pass
                // without a stop.
                changed.wait(lock, [&] { return always || stopping; });
                ++served;
            }
            if (fd >= 0) {
                // The result is ignored on purpose: with SIGPIPE blocked, a reader that has gone
                // makes the write fail with an error and the loop goes on.
                [[maybe_unused]] ssize_t written = ::write(fd, "\n", 1);
                ::close(fd);
            }
        }
    }

    fs::path file;
    std::mutex mutex;
    std::condition_variable changed;
    // The two counters and the two flags below are shared between the test's thread and the
    // feeder, and are read and written under `mutex`.
    int opened = 0;
    int served = 0;
    bool always = false;
    bool stopping = false;
    std::thread feeder;
};

// Builds and runs with `-q -r` while `save` runs: held (an include of the compile to catch)
// holds the compile until save is done, and lets every later one through. Returns what the
// program printed.
std::string BuildAndRunSavingMeanwhile(const fs::path& root, HeldInclude& held, const std::function<void()>& save)
{
    BackgroundProgram build({FrontEnd().string(), "-q", "-r"}, SuiteCache(), root);
    // The order matters: the compile must have read the old text before save() replaces it, and
    // must still be held while that happens, so Release() comes after.
    REQUIRE(held.WaitForReader(std::chrono::seconds(120)));
    save();
    held.Release();
    std::optional<Outcome> first = build.Wait(std::chrono::seconds(120));
    REQUIRE(first);
    return first->status == 0 ? first->out : std::format("failed ({}): {}{}", first->status, first->out, first->err);
}

} // namespace

// doctest runs the body once per subcase, so each of them starts from a new project that has been
// built and run once.
TEST_CASE("the project file is compiled again for what it now says: saved during its compile, an older copy put back, a header it includes")
{
    ScratchDir scratch("project-edits");
    fs::path root = scratch.Path();
    WriteProject(root);
    REQUIRE(BuildAndRun(root) == "hello one 1\n");

    SUBCASE("saved while its library compiles")
    {
        // Gives the build a reason to compile the project file, which is the compile that gets
        // held.
        WriteText(root / "project.cpp", ProjectFile("howdy"));
        // The save comes after the compile has read the file, with the same size.
        HeldInclude hold(root / "hold.h");
        CHECK(BuildAndRunSavingMeanwhile(root, hold, [&] { WriteText(root / "project.cpp", ProjectFile("hiyaa")); }) ==
              "howdy one 1\n");
        // The library was made from "howdy" while the file has said "hiyaa" since before that
        // compile ended, so a library newer than its source proves nothing. `hold` is still alive
        // and lets this compile through.
        CHECK(BuildAndRun(root) == "hiyaa one 1\n");
    }
    SUBCASE("older copies put back: cp -p, mv, and a save with its time set back")
    {
        // Both copies hold the first text and get the time of the first project file, so putting
        // one back makes project.cpp older than the library built from "howdy".
        WriteText(root / "old-project.cpp", ProjectFile("hello"));
        fs::path keptByMv = root / "kept.cpp";
        WriteText(keptByMv, ProjectFile("hello"));
        SetMtime(root / "old-project.cpp", MtimeOf(root / "project.cpp"));
        SetMtime(keptByMv, MtimeOf(root / "project.cpp"));

        WriteText(root / "project.cpp", ProjectFile("howdy"));
        REQUIRE(BuildAndRun(root) == "howdy one 1\n");
        // -p carries the old modification time over to the file it overwrites.
        REQUIRE(RunProgram({"/bin/cp", "-p", (root / "old-project.cpp").string(), (root / "project.cpp").string()}).status == 0);
        CHECK(BuildAndRun(root) == "hello one 1\n");

        WriteText(root / "project.cpp", ProjectFile("howdy"));
        REQUIRE(BuildAndRun(root) == "howdy one 1\n");
        // Within one folder mv renames, so project.cpp becomes another file that brings its old
        // time along.
        REQUIRE(RunProgram({"/bin/mv", keptByMv.string(), (root / "project.cpp").string()}).status == 0);
        CHECK(BuildAndRun(root) == "hello one 1\n");

        // The file says "hello" at this point, and size and modification time stay as they were
        // for the build just made.
        EditKeepingTime(root / "project.cpp", ProjectFile("hiyaa"));
        CHECK(BuildAndRun(root) == "hiyaa one 1\n");
    }
    SUBCASE("a header it includes, edited and with its time set back")
    {
        // First an ordinary save, then one that a comparison of times and sizes cannot see.
        // Neither touches project.cpp itself.
        WriteText(root / "settings.h", Settings("two"));
        CHECK(BuildAndRun(root) == "hello two 1\n");
        EditKeepingTime(root / "settings.h", Settings("six"));
        CHECK(BuildAndRun(root) == "hello six 1\n");
    }
    SUBCASE("clean removes the project library, and the next run compiles it again")
    {
        // Shows that the library was there, so its absence below is the work of clean.
        REQUIRE(fs::exists(root / "build" / "project.so"));
        Outcome clean = Tool(root, {"clean"});
        CHECK(clean.status == 0);
        CHECK_FALSE(fs::exists(root / "build" / "project.so"));
        // Run without -q, because the check needs the tool's "Compiling" lines.
        Outcome again = Tool(root, {});
        CHECK(again.status == 0);
        CHECK(again.out.contains("Compiling project.cpp"));
    }
}

TEST_CASE("sources: a same-size edit with its time restored, a header that shadows an included one, a source from the future")
{
    ScratchDir scratch("source-edits");
    fs::path root = scratch.Path();
    WriteProject(root);
    REQUIRE(BuildAndRun(root) == "hello one 1\n");

    SUBCASE("a same-size edit of a source and of a header, each with its time restored")
    {
        // The digit is the only change, so the header keeps its size as well as its time.
        EditKeepingTime(root / "inc" / "value.h", "#define VALUE 2\n");
        CHECK(BuildAndRun(root) == "hello one 2\n");
        std::string edited = kMain;
        // Five characters replace five. The VALUE of 2 from the step before stays, so the program
        // prints "one=2".
        edited.replace(edited.find("%s %d"), 5, "%s=%d");
        EditKeepingTime(root / "src" / "main.cpp", edited);
        CHECK(BuildAndRun(root) == "hello one=2\n");
    }
    SUBCASE("a same-size save while the unit compiles is compiled by the next build")
    {
        // A quoted include looks in the folder of the including file first, so main.cpp gets
        // src/hold.h and not the hold.h beside project.cpp.
        std::string held = "#include \"hold.h\"\n" + kMain;
        WriteText(root / "src" / "main.cpp", held);
        WriteText(root / "src" / "hold.h", "\n");
        // Builds once with an ordinary header. Turning src/hold.h into a pipe afterwards is the
        // change that makes the next build compile main.cpp.
        REQUIRE(BuildAndRun(root) == "hello one 1\n");
        std::string edited = held;
        edited.replace(edited.find("%s %d"), 5, "%s:%d");
        // The project file includes the other hold.h, which stays an ordinary file, so the compile
        // of main.cpp is the one held.
        HeldInclude hold(root / "src" / "hold.h");
        // The held compile had already read the old text, so the program still prints a space. The
        // colon has to appear with the build after it.
        CHECK(BuildAndRunSavingMeanwhile(root, hold, [&] { WriteText(root / "src" / "main.cpp", edited); }) ==
              "hello one 1\n");
        CHECK(BuildAndRun(root) == "hello one:1\n");
    }
    SUBCASE("a new header beside the source shadows the one found on the include path; removed, the first one is back")
    {
        // Nothing that the last compile read has changed. The new file matters because the quoted
        // include looks in src/ before the -I folder, so the build has to notice a file where
        // there was none.
        WriteText(root / "src" / "value.h", "#define VALUE 7\n");
        CHECK(BuildAndRun(root) == "hello one 7\n");
        fs::remove(root / "src" / "value.h");
        CHECK(BuildAndRun(root) == "hello one 1\n");
        // A new source file beside it shadows nothing: nothing is compiled again.
        WriteText(root / "src" / "unused.cpp", "int unused() { return 0; }\n");
        // The project file lists src/main alone, so unused.cpp is no part of the program.
        Outcome quiet = Tool(root, {});
        CHECK(quiet.status == 0);
        CHECK_FALSE(quiet.out.contains("Compiling main.cpp"));
    }
    SUBCASE("a source from the future gets one warning and is not compiled again while it stays unchanged")
    {
        std::string edited = kMain;
        edited.replace(edited.find("%s %d"), 5, "%s+%d");
        WriteText(root / "src" / "main.cpp", edited);
        struct timespec later {};
        ::clock_gettime(CLOCK_REALTIME, &later);
        // One hour ahead, so the source stays newer than any object made from it during the test.
        // Compared by time alone it would be compiled in every build.
        later.tv_sec += 3600;
        SetMtime(root / "src" / "main.cpp", later);
        Outcome first = Tool(root, {});
        CHECK(first.status == 0);
        CHECK(first.out.contains("Compiling main.cpp"));
        std::string warning = std::format("clock skew: {} is ", (root / "src" / "main.cpp").string());
        // Exactly one, even if several steps of the build look at the file.
        CHECK(Count(first.err, warning) == 1);
        CHECK(first.err.contains(" s in the future"));
        Outcome second = Tool(root, {});
        CHECK(second.status == 0);
        CHECK_FALSE(second.out.contains("Compiling main.cpp"));
        // The plus sign shows that the object in use was compiled from the edited text.
        CHECK(BuildAndRun(root) == "hello one+1\n");
    }
}

TEST_CASE("a std module in the user cache cut short or zeroed is built again, and the build succeeds")
{
    ScratchDir scratch("damaged-std");
    fs::path root = scratch / "project";
    WriteProject(root);
    // A cache of its own keeps the damage away from the suite's cache, which the other tests use
    // by default.
    Environment cache{{"XDG_CACHE_HOME", (scratch / "cache").string()}};
    REQUIRE(BuildAndRun(root, cache) == "hello one 1\n");
    std::vector<fs::path> modules;
    for (const fs::directory_entry& entry : fs::recursive_directory_iterator(scratch / "cache"))
        if (entry.path().filename() == "std.pcm") modules.push_back(entry.path());
    // The damage below goes to one file, so there must be no second copy that a build could use
    // instead.
    REQUIRE(modules.size() == 1);
    const fs::path stdPcm = modules.front();

    struct Damage {
        const char* what;
        std::function<void(const fs::path&)> apply;
    };
    // Halving changes the size. Zeroing keeps it, so a check of the size alone would not notice
    // that one.
    const Damage damages[] = {
        {"cut short", [](const fs::path& file) { fs::resize_file(file, fs::file_size(file) / 2); }},
        {"zeroed", [](const fs::path& file) { std::string zeros(fs::file_size(file), '\0'); WriteText(file, zeros); }},
    };
    for (const Damage& damage : damages) {
        CAPTURE(damage.what);
        damage.apply(stdPcm);
        // Changes the header so that there is something to compile, with a number of its own for
        // each round: 3 for "cut short", 4 for "zeroed". The program's output then cannot come
        // from an earlier build.
        WriteText(root / "inc" / "value.h", std::format("#define VALUE {}\n", damage.what[0] == 'c' ? 3 : 4));
        CHECK(BuildAndRun(root, cache) == std::format("hello one {}\n", damage.what[0] == 'c' ? 3 : 4));
        CHECK(fs::file_size(stdPcm) > 1000000);
    }
}

TEST_CASE("a changed output name links the objects it has, and no variant keeps its own copy of std.pcm")
{
    ScratchDir scratch("output-name");
    fs::path root = scratch.Path();
    WriteProject(root);
    REQUIRE(BuildAndRun(root) == "hello one 1\n");
    // The added line runs after the project file's own outputName and replaces it. The name is
    // used for linking, so main.cpp must not be compiled for it.
    WriteText(root / "project.cpp", ProjectFile("hello", "    app.outputName = \"greeter\";\n"));
    Outcome renamed = Tool(root, {});
    CHECK(renamed.status == 0);
    CHECK(renamed.err == "");
    CHECK_FALSE(renamed.out.contains("Compiling main.cpp"));
    CHECK(renamed.out.contains("greeter"));
    CHECK(BuildAndRun(root) == "hello one 1\n");
    // Back to the first name: the objects are still there.
    WriteText(root / "project.cpp", ProjectFile("hello"));
    Outcome back = Tool(root, {});
    CHECK(back.status == 0);
    CHECK_FALSE(back.out.contains("Compiling main.cpp"));
    // Searches the whole project folder, build/ included, because the std module belongs in the
    // user cache.
    int copies = 0;
    for (const fs::directory_entry& entry : fs::recursive_directory_iterator(root))
        if (entry.path().filename() == "std.pcm") ++copies;
    CHECK(copies == 0);
}

TEST_CASE("link and compile flags reach the commands in their order, repeated words and all")
{
    ScratchDir scratch("flag-order");
    fs::path root = scratch.Path();
    WriteProject(root);
    WriteText(root / "inc" / "first.h", "#define FIRST 1\n");
    // Stops the compile if it is included before first.h, so a wrong order cannot go unnoticed.
    WriteText(root / "inc" / "second.h", "#ifndef FIRST\n#error first.h must come first\n#endif\n#define SECOND 2\n");
    // wb_first and wb_second are declared but have no body. The linker has to define them as other
    // names for real_one and real_two, or the link fails.
    WriteText(root / "src" / "main.cpp",
              "#include <cstdio>\n"
              "extern \"C\" int real_one() { return 1; }\n"
              "extern \"C\" int real_two() { return 2; }\n"
              "extern \"C\" int wb_first();\n"
              "extern \"C\" int wb_second();\n"
              "int main() { std::printf(\"%d %d %d %d\\n\", wb_first(), wb_second(), FIRST, SECOND); return 0; }\n");
    std::string extra;
    // -Xlinker passes on just the one word after it, so each definition takes four words. Dropping
    // repeated words would leave the second one without its -Xlinker and --defsym, and sorting
    // would tear the pairs apart.
    for (const char* word : {"-Xlinker", "--defsym", "-Xlinker", "wb_first=real_one", "-Xlinker", "--defsym", "-Xlinker",
                             "wb_second=real_two"})
        extra += std::format("    app.linkFlags.push_back(\"{}\");\n", word);
    // Here -include is the repeated word. Both headers are found through the -I inc flag that the
    // project file adds before these.
    for (const char* word : {"-include", "first.h", "-include", "second.h"})
        extra += std::format("    app.compileFlags.push_back(\"{}\");\n", word);
    WriteText(root / "project.cpp", ProjectFile("hello", extra));
    // The first two numbers come from the linker's definitions, the last two from the headers.
    CHECK(BuildAndRun(root) == "1 2 1 2\n");
}

TEST_CASE("a test that prints without end keeps the tool's memory and its log small")
{
    ScratchDir scratch("endless-test");
    fs::path root = scratch.Path();
    // A project with nothing but a test, whose limit of three seconds is what ends the endless
    // program.
    WriteText(root / "project.cpp", R"cpp(import std;
import Wendrel.Build;

extern "C" Wendrel::Configuration WendrelBuildProject(std::span<const std::string_view> args)
{
    Wendrel::Configuration app;
    app.path = std::filesystem::path(__FILE__).parent_path();
    app.name = app.outputName = "endless";
    Wendrel::ApplyStandardArgs(app, args);
    app.AddTest("endless").Timeout(std::chrono::seconds(3));
    return app;
}
)cpp");
    // Each round writes one line of 4096 bytes, 4095 times 'x' and a newline, after a first line
    // that the log must keep.
    WriteText(root / "tests" / "endless" / "main.cpp",
              "#include <cstdio>\n#include <cstring>\nint main() {\n    std::puts(\"the beginning\");\n"
              "    static char line[4096];\n    std::memset(line, 'x', sizeof line - 1);\n"
              "    line[sizeof line - 1] = '\\n';\n    for (;;) std::fwrite(line, 1, sizeof line, stdout);\n}\n");
    // envp holds pointers into these strings, so the vector has to stay unchanged until the spawn.
    // The null pointer at the end marks where the list stops.
    std::vector<std::string> env = MergedEnvironment(SuiteCache());
    std::vector<char*> envp;
    for (std::string& entry : env) envp.push_back(entry.data());
    envp.push_back(nullptr);
    // argv wants writable characters, hence named strings instead of literals.
    std::string tool = FrontEnd().string();
    std::string test = "test";
    std::string quiet = "-q";
    char* argv[] = {tool.data(), test.data(), quiet.data(), nullptr};
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
    posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
    posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
    // Changes the folder for the child alone, while the test keeps its own.
    posix_spawn_file_actions_addchdir_np(&actions, root.c_str());
    pid_t pid = -1;
    REQUIRE(::posix_spawn(&pid, tool.c_str(), &actions, nullptr, argv, envp.data()) == 0);
    posix_spawn_file_actions_destroy(&actions);
    int status = 0;
    struct rusage usage {};
    // wait4 also reports the resources used, which is why the tool is spawned by hand here and not
    // through Tool().
    REQUIRE(::wait4(pid, &status, 0, &usage) == pid);
    CHECK(WIFEXITED(status));
    CHECK(WEXITSTATUS(status) == 1); // the test timed out
    // Linux gives ru_maxrss in kilobytes.
    long peakMegabytes = usage.ru_maxrss / 1024;
    MESSAGE("peak memory of the tool: " << peakMegabytes << " MB");
    CHECK(peakMegabytes < 400);
    fs::path log = root / "build" / "test-logs" / "endless.log";
    REQUIRE(fs::exists(log));
    // Three seconds of unbroken output would be far more than these 4 MiB, so the log has to be
    // cut while the start of the output stays.
    CHECK(fs::file_size(log) < 4 * 1024 * 1024);
    std::string text = ReadText(log);
    CHECK(text.contains("the beginning\n"));
    CHECK(text.contains(" bytes cut "));
}

TEST_CASE("a configuration name that climbs up names a folder inside build/ and bin/, which clean removes")
{
    ScratchDir scratch("climbing-name");
    // Two folders down, so that "../../escaped", taken from build/ or bin/, would end in
    // scratch/deep, where the search below still sees it.
    fs::path root = scratch / "deep" / "project";
    WriteProject(root);
    WriteText(root / "project.cpp", ProjectFile("hello", "", "../../escaped"));
    Outcome built = Tool(root, {"-q"});
    CHECK(built.status == 0);
    // Collects every path with "escaped" in its file name that lies neither directly nor deeper in
    // build/ or bin/. The "/" added to the prefixes keeps a sibling such as "build-x" from passing
    // as build/. Full paths are kept, so a failure can name them.
    std::vector<std::string> outside;
    for (const fs::directory_entry& entry : fs::recursive_directory_iterator(scratch.Path()))
        if (entry.path().filename().string().contains("escaped") &&
            entry.path().parent_path() != root / "build" && entry.path().parent_path() != root / "bin" &&
            !entry.path().string().starts_with((root / "build").string() + "/") &&
            !entry.path().string().starts_with((root / "bin").string() + "/"))
            outside.push_back(entry.path().string());
    CHECK(outside == std::vector<std::string>{});
    Outcome clean = Tool(root, {"clean"});
    CHECK(clean.status == 0);
    // One folder in build/ and one in bin/.
    CHECK(clean.out == "Removed 2 variant folders\n");
}

TEST_CASE("symbolic links in a files folder are staged as what they point to, and follow its edits")
{
    ScratchDir scratch("linked-files");
    fs::path root = scratch.Path();
    WriteProject(root);
    // Outside the data folder that gets staged, so the link is the one way this text can reach
    // bin/.
    WriteText(root / "elsewhere" / "note.txt", "note\n");
    WriteText(root / "data" / "plain.txt", "plain\n");
    fs::create_symlink(root / "elsewhere" / "note.txt", root / "data" / "note-link.txt");
    WriteText(root / "project.cpp", ProjectFile("hello", "    app.files.push_back(app.path / \"data\");\n"));
    REQUIRE(BuildAndRun(root) == "hello one 1\n");
    std::vector<fs::path> staged;
    // Looks the file up by name, so the test does not depend on how the folders under bin/ are
    // called.
    for (const fs::directory_entry& entry : fs::recursive_directory_iterator(root / "bin"))
        if (entry.path().filename() == "note-link.txt") staged.push_back(entry.path());
    REQUIRE(staged.size() == 1);
    CHECK(ReadText(staged.front()) == "note\n");
    CHECK(ReadText(staged.front().parent_path() / "plain.txt") == "plain\n");
    // Edits the link's target and leaves the link and the data folder as they are, so the build
    // has to look through the link to see the change.
    WriteText(root / "elsewhere" / "note.txt", "edited\n");
    REQUIRE(BuildAndRun(root) == "hello one 1\n");
    CHECK(ReadText(staged.front()) == "edited\n");
}
