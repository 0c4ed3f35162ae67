// What is current is decided by the build record alone, for the pieces of work that are not a
// unit's compile: a toolchain probe (the compiler's version, target triple, module manifest),
// the compile database and the WASI support object of a WebAssembly program. Each case
// changes one input and sees exactly the work that reads it run again.
module;
#define DOCTEST_CONFIG_IMPLEMENT_WITH_MAIN
#include <doctest/doctest.h>
#include <cstdlib>
#include "../support/BuildFixtures.h"
module Wendrel.Build;
import std;
import :Toolkit;
import :Toolchain;
import :Planning;

#include "../support/GreetProject.h"

using namespace Wendrel;
namespace fs = std::filesystem;

namespace {

// Made on the first call and shared by the cases, which stay apart by using subfolders of their
// own (probes, database, wasi-usr, wasm).
TestSupport::TempFolder& Scratch()
{
    static TestSupport::TempFolder folder("freshness");
    return folder;
}

const fs::path& Log()
{
    static const fs::path log = TestSupport::UseFakeToolchain(Scratch().path / "toolchain");
    return log;
}
// Calls Log() during static initialization, so the fake toolchain stands before doctest runs a
// case. The probe case needs this: it never reads the shared log, so nothing in it would call
// Log().
const fs::path& g_logReady = Log();

// Reading also empties the log, so a call returns just the lines written since the call before it.
// A log that does not exist yet counts as empty. Calling this twice for one check would leave the
// second call with nothing.
std::vector<std::string> TakeLog(const fs::path& log = Log())
{
    std::vector<std::string> lines = fs::exists(log) ? TestSupport::ReadLines(log) : std::vector<std::string>{};
    std::ofstream(log, std::ios::trunc).close();
    return lines;
}

bool AnyContains(const std::vector<std::string>& lines, std::string_view text)
{
    return std::ranges::any_of(lines, [&](const std::string& line) { return line.contains(text); });
}

// A tool that notes each run in its own log, then acts as the fake compiler answering triple.
fs::path CountedTool(const fs::path& file, std::string_view triple)
{
    // The script appends its arguments as one line to a log named after the tool, so the runs of
    // two tools are counted apart. It then becomes the fake compiler through exec, with
    // FAKE_TRIPLE set for that run alone.
    TestSupport::WriteText(file, std::format("#!/bin/sh\necho \"$*\" >> '{}.runs'\nFAKE_TRIPLE={} exec '{}' \"$@\"\n",
                                             file.string(), triple, TestSupport::FakeCompilerIn(file.parent_path()).string()));
    // The probe executes this file, and writing text does not by itself make a file executable.
    fs::permissions(file, fs::perms::owner_all);
    return file;
}

// Counts and clears at once, through TakeLog: each check sees the runs since the last check of the
// same tool.
std::size_t RunsOf(const fs::path& tool) { return TakeLog(fs::path(tool.string() + ".runs")).size(); }

} // namespace

TEST_CASE("a toolchain probe runs again only when the tool it asks was written since, and only that tool's probes")
{
    fs::path first = CountedTool(Scratch().path / "probes" / "first-cxx", "x86_64-first-linux-gnu");
    fs::path second = CountedTool(Scratch().path / "probes" / "second-cxx", "x86_64-second-linux-gnu");
    auto ask = [&](const fs::path& tool, std::string_view what) {
        return RunToolProbe(std::format("{} {}", tool.string(), what)).output;
    };
    auto askAll = [&] {
        for (const fs::path& tool : {first, second})
            for (std::string_view what : {"-print-target-triple", "--version"}) ask(tool, what);
    };
    // Fills the build record. Two tools with two questions each give two runs per tool, and the
    // two checks below also empty both logs for the table.
    askAll();
    REQUIRE(RunsOf(first) == 2);
    REQUIRE(RunsOf(second) == 2);

    struct Case {
        std::string what;
        std::function<void()> change;
        std::size_t firstRuns;  // probes of the first tool that run again
        std::size_t secondRuns; // and of the second
    };
    // The rows run in order on the same two files and their changes add up: the first tool stays
    // replaced after the third row. A count is 2 or 0 because a written tool makes both of its
    // questions stale. The second row shows that writing counts even when the bytes are equal.
    const Case cases[] = {
        {"nothing changed", [] {}, 0, 0},
        {"the first tool's file rewritten with the same bytes", [&] { TestSupport::WriteText(first, TestSupport::ReadText(first)); }, 2, 0},
        {"the first tool replaced by one that answers otherwise", [&] { CountedTool(first, "x86_64-other-linux-gnu"); }, 2, 0},
        {"the second tool's file moved away and back: another file", [&] {
             // Renaming the copy over the original leaves the same path and bytes but a different
             // file behind them.
             fs::copy_file(second, second.string() + ".copy");
             fs::rename(second.string() + ".copy", second);
             fs::permissions(second, fs::perms::owner_all);
         }, 0, 2},
    };
    for (const Case& c : cases) {
        CAPTURE(c.what);
        c.change();
        askAll();
        CHECK(RunsOf(first) == c.firstRuns);
        CHECK(RunsOf(second) == c.secondRuns);
    }
    // Nothing was written since the last askAll, so these answers show what the record holds: the
    // output of the replacement from the third row, and for the second tool its old triple, since
    // its copy had the same bytes.
    CHECK(ask(first, "-print-target-triple") == "x86_64-other-linux-gnu\n");
    CHECK(ask(second, "-print-target-triple") == "x86_64-second-linux-gnu\n");
}

TEST_CASE("the compile database is written again only when a command in it changes, or when it is gone")
{
    fs::path root = Scratch().path / "database";
    TestSupport::WriteText(root / "Shapes.cppm", "export m\157dule Shapes;\nexport int Sides() { return 4; }\n");
    TestSupport::WriteText(root / "main.cpp", "import Shapes;\nint main() { return Sides() == 4 ? 0 : 1; }\n");
    Configuration app;
    app.path = root;
    app.name = app.outputName = "shapes";
    app.GetInterfacesAndImplementations(TestSupport::Paths({"Shapes"}), TestSupport::Paths({"main"}));
    fs::path database = root / "compile_commands.json";
    // Both steps run every time and decide for themselves what is stale. The lambda holds app by
    // reference, so the flag that the last row adds reaches the compile commands and the database
    // alike.
    auto build = [&] {
        REQUIRE(TestSupport::BuildRun(app).error == "");
        WriteCompileDatabase(app, database);
    };
    build();
    REQUIRE(fs::exists(database));
    // Drops the compiles of the first build, which would otherwise count for the first row.
    TakeLog();

    struct Case {
        std::string what;
        std::function<void()> change;
        bool written;            // the database is written again
        bool compiled;           // and a unit is compiled again
    };
    const Case cases[] = {
        {"nothing changed", [] {}, false, false},
        {"a unit's text changed, its command did not",
         [&] { TestSupport::WriteText(root / "main.cpp", "import Shapes;\nint main() { return Sides() == 4 ? 0 : 2; }\n"); },
         false, true},
        {"the database removed", [&] { fs::remove(database); }, true, false},
        {"the database edited by hand", [&] { TestSupport::WriteText(database, "[]\n"); }, true, false},
        {"a unit's command changed", [&] { app.compileFlags.push_back("-fno-exceptions"); }, true, true},
    };
    for (const Case& c : cases) {
        CAPTURE(c.what);
        // Moves the time away from the present, so that a rewrite shows as a different time even
        // if the clock is coarse. The first row thereby also shows that a changed time alone does
        // not get the database written again.
        TestSupport::SetTime(database, -std::chrono::seconds(10));
        // Read before the change, because the row that removes the database leaves no file to ask
        // afterwards.
        auto before = fs::exists(database) ? fs::last_write_time(database) : fs::file_time_type();
        c.change();
        build();
        CHECK((fs::last_write_time(database) != before) == c.written);
        // The log also takes runs of the tool that compile nothing; " -c " picks out the compiles.
        CHECK(AnyContains(TakeLog(), " -c ") == c.compiled);
        // In the row edited by hand the edit itself moves the time, so this is the check that
        // shows the content restored: "[]" names no unit.
        CHECK(TestSupport::ReadText(database).contains("main.cpp"));
    }
}

TEST_CASE("the WASI support object is compiled again only when it is gone; its source is kept as it must be")
{
    fs::path usr = Scratch().path / "wasi-usr";
    ::setenv("WENDREL_WASI_ROOT", usr.c_str(), 1);
    // Empty files at the paths of a WASI installation. The fake compiler stands in for the real
    // one, so their content does not matter here.
    for (const fs::path& file : {fs::path("include/wasm32-wasi/c++/v1/vector"), fs::path("include/wasm32-wasi/stdio.h"),
                                 fs::path("lib/wasm32-wasi/libc.a"), fs::path("lib/wasm32-wasi/libc++.a")})
        TestSupport::WriteText(usr / file, "");
    fs::path root = Scratch().path / "wasm";
    TestSupport::WriteText(root / "main.cpp", "import std;\nint main() { std::println(\"hi\"); }\n");
    Configuration app;
    app.path = root;
    app.name = app.outputName = "hi";
    app.target = "wasm32-wasi";
    app.GetInterfacesAndImplementations({}, TestSupport::Paths({"main"}));
    REQUIRE(TestSupport::BuildRun(app).error == "");
    fs::path object = WasiSupportObject(app);
    // Works on a copy, since replace_extension changes the path it is called on and object is
    // still needed.
    fs::path source = fs::path(object).replace_extension(".c");
    REQUIRE(fs::exists(object));
    // The source as the build wrote it, which every row must find again after its own build.
    std::string text = TestSupport::ReadText(source);
    TakeLog();

    struct Case {
        std::string what;
        std::function<void()> change;
        bool compiled; // the support object is compiled again
    };
    const Case cases[] = {
        {"nothing changed", [] {}, false},
        {"the object removed", [&] { fs::remove(object); }, true},
        // Written back as it must be, before the object's step looks at it: the bytes the
        // object was made from.
        {"the source edited", [&] { TestSupport::WriteText(source, "int broken;\n"); }, false},
        {"the program's own unit edited", [&] { TestSupport::WriteText(root / "main.cpp", "import std;\nint main() { std::println(\"ho\"); }\n"); }, false},
    };
    for (const Case& c : cases) {
        CAPTURE(c.what);
        c.change();
        REQUIRE(TestSupport::BuildRun(app).error == "");
        std::vector<std::string> lines = TakeLog();
        // The source's file name appears in a compiler command when the support object is
        // compiled, which tells that compile from the one of main.cpp in the last row.
        CHECK(AnyContains(lines, source.filename().string()) == c.compiled);
        // The program imports std, yet none of these changes touches what the standard library
        // module is made from, so it must not be compiled again.
        CHECK_FALSE(AnyContains(lines, "std.cppm"));
        CHECK(fs::exists(object));
        CHECK(TestSupport::ReadText(source) == text);
    }
    ::unsetenv("WENDREL_WASI_ROOT");
}
