// Finding the installation's home and the cache, the cache lock, shell quoting and the
// atomic file writes.
// Quoted sources spell "module" as m\157dule, so that scanning this file for its own module
// declarations, as the build does, does not take the quoted text for one.
module;
#define DOCTEST_CONFIG_IMPLEMENT
#include <doctest/doctest.h>
#include "../support/Subprocess.h"
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <fcntl.h>
#include <unistd.h>
// The program plays two parts, chosen in main: started with --helper it performs one step and
// answers through stdout and its exit code, otherwise it runs the test cases. Cases that need a
// second process, or a program at another place in the file tree, start this same program through
// RunHelper. The others call the library in process, some of them against a real shell, lock file
// or environment variable.
module Wendrel.Build;
import std;
import :Toolkit;

using namespace Wendrel;
using namespace TestSupport;
namespace fs = std::filesystem;

namespace {

// A copy of this test program at <root>/tools/w/bin, so the home search starts there, with
// the library it runs on beside it (a program that finds its library through $ORIGIN
// needs it there).
fs::path PlaceCopy(const ScratchDir& scratch)
{
    fs::path bin = scratch / "tools" / "w" / "bin";
    fs::create_directories(bin);
    fs::path copy = bin / "wendrel-build";
    fs::copy_file(SelfPath(), copy);
    fs::copy_file(LibraryPath(), bin / LibraryPath().filename());
    return copy;
}

// The module file is what makes a folder count as a home. `\157` is octal for the letter o, so the
// file on disk reads `export module`.
void MakeHome(const fs::path& home)
{
    WriteText(home / "Wendrel.Build.cppm", "export m\157dule Wendrel.Build;\n");
}

std::string ExpectedSearchFailure(const fs::path& executable)
{
    std::string text = std::format(
        "could not locate wendrel-build runtime assets relative to {} (set WENDREL_BUILD_HOME). Tried:", executable.string());
    // Goes up one folder at a time and stops at the root, which is its own parent. The test comes
    // after the append, so `/share/wendrel-build` is still listed, as the last line.
    for (fs::path dir = executable.parent_path();; dir = dir.parent_path()) {
        text += "\n  " + (dir / "share" / "wendrel-build").string();
        if (dir == dir.parent_path()) break;
    }
    return text;
}

} // namespace

TEST_CASE("WENDREL_BUILD_HOME is taken as it is")
{
    // None of these folders needs to hold a module file: the variable is returned without a
    // search, and a relative path isn't made absolute.
    for (const std::string value : {"/nowhere/at/all", "", "relative/home"}) {
        CAPTURE(value);
        ScopedEnv home("WENDREL_BUILD_HOME", value);
        CHECK(GetWendrelBuildHome() == fs::path(value));
    }
}

TEST_CASE("the home is searched upward from the program's folder")
{
    ScratchDir scratch("home");
    // doctest runs the case anew from the top for each subcase, so each gets a fresh copy and no
    // home from another.
    fs::path program = PlaceCopy(scratch);
    const Environment noHome{{"WENDREL_BUILD_HOME", std::nullopt}};

    SUBCASE("nothing found lists every candidate, the root's last")
    {
        Outcome outcome = RunHelper("home", {}, noHome, {}, program);
        CHECK(outcome.status == 1);
        CHECK(outcome.out == ExpectedSearchFailure(program));
        CHECK(outcome.out.ends_with("\n  /share/wendrel-build"));
    }
    SUBCASE("the second candidate")
    {
        MakeHome(scratch / "tools" / "w" / "share" / "wendrel-build");
        fs::create_directories(scratch / "tools" / "w" / "bin" / "share" / "wendrel-build"); // no module file: skipped
        Outcome outcome = RunHelper("home", {}, noHome, {}, program);
        CHECK(outcome.status == 0);
        CHECK(outcome.out == (scratch / "tools" / "w" / "share" / "wendrel-build").string());
    }
    SUBCASE("the first candidate wins over a higher one")
    {
        MakeHome(scratch / "tools" / "share" / "wendrel-build");
        MakeHome(scratch / "tools" / "w" / "bin" / "share" / "wendrel-build");
        Outcome outcome = RunHelper("home", {}, noHome, {}, program);
        CHECK(outcome.out == (scratch / "tools" / "w" / "bin" / "share" / "wendrel-build").string());
    }
}

TEST_CASE("the cache folder")
{
    struct Case {
        std::optional<std::string> xdg;
        std::optional<std::string> home;
        std::string expected; // empty: the error
    };
    const Case cases[] = {
        {"/x/cache", "/home/u", "/x/cache/wendrel.build"},
        {"", "/home/u", "/home/u/.cache/wendrel.build"},
        {std::nullopt, "/home/u", "/home/u/.cache/wendrel.build"},
        {std::nullopt, std::nullopt, ""},
        {"", "", ""},
    };
    for (const Case& c : cases) {
        CAPTURE(c.xdg.value_or("<unset>"));
        CAPTURE(c.home.value_or("<unset>"));
        ScopedEnv xdg("XDG_CACHE_HOME", c.xdg);
        ScopedEnv home("HOME", c.home);
        if (c.expected.empty()) CHECK_THROWS_WITH_AS(GetCacheDir(), "XDG_CACHE_HOME and HOME not set", std::runtime_error);
        else CHECK(GetCacheDir() == fs::path(c.expected));
    }
}

TEST_CASE("holders of one cache lock take turns")
{
    ScratchDir scratch("lock");
    std::atomic<int> inside = 0;
    std::atomic<int> overlaps = 0;
    std::atomic<int> entries = 0;
    std::vector<std::thread> threads;
    for (int t = 0; t < 4; ++t)
        threads.emplace_back([&] {
            for (int i = 0; i < 5; ++i) {
                // Every turn makes a lock object of its own, so the lock has to exclude threads of
                // one process as well as other processes.
                CacheLock lock(scratch.Path());
                CHECK(lock.Held());
                // fetch_add returns the count before the addition, so anything but 0 means another
                // thread was inside. The sleep below keeps the lock held long enough for a
                // collision to show.
                if (inside.fetch_add(1) != 0) ++overlaps;
                std::this_thread::sleep_for(std::chrono::milliseconds(10));
                inside.fetch_sub(1);
                ++entries;
            }
        });
    for (std::thread& thread : threads) thread.join();
    // Four threads of five turns each make 20.
    CHECK(entries == 20);
    CHECK(overlaps == 0);
    CHECK(fs::exists(scratch / ".lock"));

    // A folder that does not exist gives no lock and no error.
    CacheLock none(scratch / "missing");
    CHECK_FALSE(none.Held());
    CHECK_FALSE(fs::exists(scratch / "missing"));
}

TEST_CASE("a lock file that is not a regular file is refused by name, and a link's target is left alone")
{
    ScratchDir scratch("odd-cache-lock");
    fs::path lock = scratch / ".lock";
    WriteText(scratch / "precious", "precious\n");
    struct Case {
        const char* what;
        std::function<void()> make;
        std::string said;
    };
    const Case cases[] = {
        {"a link to a file", [&] { fs::create_symlink(scratch / "precious", lock); }, "is a symbolic link"},
        {"a folder", [&] { fs::create_directory(lock); }, "is a folder"},
        {"a named pipe", [&] { ::mkfifo(lock.c_str(), 0644); }, "is not a regular file"},
    };
    for (const Case& c : cases) {
        INFO(std::string(c.what));
        // remove_all deletes a link itself and doesn't follow it, so clearing away the last case
        // leaves `precious` alone.
        fs::remove_all(lock);
        c.make();
        try {
            CacheLock refused(scratch.Path());
            // FAIL throws a type of doctest's own, which the handler below doesn't catch, so a
            // lock that was taken ends the case.
            FAIL("the lock was taken");
        } catch (const std::runtime_error& error) {
            CHECK(std::string(error.what()) == std::format("{} {}, not a lock file: remove it, and wendrel-build makes a new one",
                                                           lock.string(), c.said));
        }
        CHECK(ReadText(scratch / "precious") == "precious\n");
    }
}

TEST_CASE("a cache lock is shared with other processes")
{
    ScratchDir scratch("lock-processes");
    std::optional<CacheLock> held;
    held.emplace(scratch.Path());
    auto start = std::chrono::steady_clock::now();
    auto other = std::async(std::launch::async, [&] { return RunHelper("lock", {scratch.Path().string()}); });
    CHECK(other.wait_for(std::chrono::milliseconds(300)) == std::future_status::timeout);
    // Has to come before get: the helper waits for this lock, and get waits for the helper.
    held.reset();
    Outcome outcome = other.get();
    CHECK(outcome.out == "locked");
    CHECK(std::chrono::steady_clock::now() - start >= std::chrono::milliseconds(300));
}

TEST_CASE("a build folder lock: a live holder is named when quiet, one that has ended is waited out")
{
    // A process killed outright lets go of its lock a moment after its parent saw it end;
    // the lock file still names it then.
    pid_t ended = ::fork();
    // The child leaves by _exit, without running exit handlers or flushing buffers copied from the
    // parent. Waiting for it below reaps it, so its number no longer stands for a process.
    if (ended == 0) ::_exit(0);
    REQUIRE(ended > 0);
    ::waitpid(ended, nullptr, 0);
    struct Case {
        const char* what;
        int holder;
        bool taken;
    };
    const Case cases[] = {
        {"a holder that runs", ::getpid(), false},
        {"a holder that has ended", ended, true},
    };
    Progress::Verbosity before = Progress::GetVerbosity();
    Progress::SetVerbosity(Progress::Verbosity::Quiet);
    for (const Case& c : cases) {
        CAPTURE(c.what);
        ScratchDir scratch("folder-lock");
        fs::path file = scratch / ".lock";
        // The test holds the lock itself through a descriptor of its own. flock ties a lock to the
        // open file, not to the process, so a second open of the file in this process conflicts
        // with it.
        int other = ::open(file.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0644);
        REQUIRE(other >= 0);
        REQUIRE(::flock(other, LOCK_EX) == 0);
        // The holder's process number leads the line, and the lock under test reads it to name the
        // holder.
        std::string line = std::format("{} 0\n", c.holder);
        REQUIRE(::write(other, line.data(), line.size()) == static_cast<ssize_t>(line.size()));
        // Closing the descriptor frees the lock after 300 ms. An ended holder must be waited for
        // that long, while a running one must be reported before that; if it were waited out, the
        // lock would be taken and the check on `taken` would fail.
        auto letGo = std::async(std::launch::async, [other] {
            std::this_thread::sleep_for(std::chrono::milliseconds(300));
            ::close(other);
        });
        try {
            BuildFolderLock lock(scratch.Path());
            CHECK(c.taken);
        } catch (const std::runtime_error& error) {
            CHECK(!c.taken);
            CHECK(std::string(error.what()) ==
                  std::format("another wendrel-build (process {}) is building in {}", c.holder, scratch.Path().string()));
        }
        letGo.get();
    }
    Progress::SetVerbosity(before);
}

TEST_CASE("shell quoting gives /bin/sh one word whatever the text")
{
    // The text is put in double quotes, and the four characters that stay special there get a
    // backslash: quote, dollar, backslash and backquote.
    const std::pair<std::string, std::string> cases[] = {
        {"main", "\"main\""},
        {"a\"b", "\"a\\\"b\""},
        {"", "\"\""},
        {"$HOME", "\"\\$HOME\""},
        {"a\\b", "\"a\\\\b\""},
        {"`id`", "\"\\`id\\`\""},
        {"two words", "\"two words\""},
    };
    for (const auto& [text, quoted] : cases) {
        CAPTURE(text);
        CHECK(ShellQuote(text) == quoted);
    }
    for (const std::string text : {"plain", "with space", "q\"uote", "$(echo no)", "`echo no`", "back\\slash\\", "it's", "*",
                                   "\\\"$`", "line\nbreak", "  lead", "!bang"}) {
        CAPTURE(text);
        // printf repeats its format for each argument, so a text split in two would show: `with
        // space` unquoted gives `with|space|`.
        CommandResult echoed = RunCommandChecked("printf '%s|' " + ShellQuote(text));
        CHECK(echoed.output == text + "|");
    }
}

TEST_CASE("files are written and copied whole, under a temporary name")
{
    ScratchDir scratch("atomic");
    fs::path target = scratch / "out.txt";
    WriteFileAtomically(target, "first");
    CHECK(ReadText(target) == "first");
    // The length is given because a plain literal would end at the zero byte: 6 + 1 + 6 = 13.
    WriteFileAtomically(target, std::string("second\0binary", 13));
    CHECK(ReadText(target) == std::string("second\0binary", 13));
    WriteText(scratch / "source.bin", "copied");
    CopyFileAtomically(scratch / "source.bin", target);
    CHECK(ReadText(target) == "copied");
    std::size_t files = 0;
    for (const auto& entry : fs::directory_iterator(scratch.Path())) files += entry.is_regular_file();
    // The target and source.bin; a temporary file left behind would make it three.
    CHECK(files == 2);

    CHECK_THROWS_AS(WriteFileAtomically(scratch / "no" / "such" / "dir.txt", "x"), fs::filesystem_error);
    CHECK_THROWS_AS(CopyFileAtomically(scratch / "missing", scratch / "copy.txt"), fs::filesystem_error);
    CHECK_FALSE(fs::exists(scratch / "copy.txt"));
}

TEST_CASE("the program's and the library's own files")
{
    CHECK(ExecutablePath() == SelfPath());
    CHECK(LibraryPath().filename() == "libwendrel-build.so");
    CHECK(fs::exists(LibraryPath()));
}

// The linkage specification attaches main to the global module, as a main that belongs to a named
// module is not allowed.
extern "C++" int main(int argc, char** argv)
{
    // Looked at before doctest sees the arguments. stdout gets the bare answer without a newline,
    // since the tests compare it whole.
    if (argc >= 3 && std::string_view(argv[1]) == "--helper") {
        std::string_view mode = argv[2];
        if (mode == "home") {
            try {
                std::cout << GetWendrelBuildHome().string();
                return 0;
            } catch (const std::exception& error) {
                std::cout << error.what();
                return 1;
            }
        }
        if (mode == "lock") {
            CacheLock lock(argv[3]);
            std::cout << (lock.Held() ? "locked" : "not locked");
            return 0;
        }
        return 2;
    }
    return doctest::Context(argc, argv).run();
}
