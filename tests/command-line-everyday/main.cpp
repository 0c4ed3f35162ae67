// The command line in everyday use, run as users run it on small real projects: the
// subcommands and their statuses, arguments nobody used, --jobs on a build, program
// arguments and exit statuses, clean, new, messages that say how to fix the fault, the
// progress total, and compiler colours on a terminal.
module;
#define DOCTEST_CONFIG_IMPLEMENT_WITH_MAIN
#include <doctest/doctest.h>
#include "../support/Subprocess.h"
#include <cstdlib>
#include <fcntl.h>
#include <sys/wait.h>
#include <unistd.h>
module Wendrel.Build;
import std;
import :CommandLine;

using namespace TestSupport;
namespace fs = std::filesystem;

namespace {

Environment SharedCache() { return {{"XDG_CACHE_HOME", (RepoRoot() / "out" / "cache").string()}}; }

Outcome WendrelBuild(const fs::path& folder, std::vector<std::string> args, Environment environment = SharedCache())
{
    args.insert(args.begin(), FrontEnd().string());
    return RunProgram(args, environment, folder);
}

// A module Geo, a main that prints its arguments and returns the first as its status, and a
// test. --typo makes main import the misspelled module Goe; --broken adds a unit that does
// not compile; --spread adds four more units, for the job limit.
const std::string kProject = R"cpp(import std;
import Wendrel.Build;

extern "C" Wendrel::Configuration WendrelBuildProject(std::span<const std::string_view> args)
{
    Wendrel::Configuration app;
    app.path = std::filesystem::path(__FILE__).parent_path();
    app.name = app.outputName = "geo";
    Wendrel::ArgQuery query = Wendrel::ApplyStandardArgs(app, args);
    std::vector<std::filesystem::path> interfaces = {"src/Geo"};
    std::vector<std::filesystem::path> implementations = {query.Has("--typo") ? "src/typo" : "src/main"};
    if (query.Has("--broken")) implementations.push_back("src/broken");
    if (query.Has("--spread"))
        for (std::string_view each : {"src/a", "src/b", "src/c", "src/d"}) implementations.emplace_back(each);
    app.GetInterfacesAndImplementations(interfaces, implementations);
    for (std::string_view arg : args)
        if (arg.starts_with("--own=")) Wendrel::UseArgument(arg);
    std::vector<std::filesystem::path> tested = {app.path / "src/Geo"};
    app.AddTest("area", tested);
    if (query.Has("--typo-test")) app.AddTest("typo", tested);
    return app;
}
)cpp";

void WriteProject(const fs::path& root)
{
    WriteText(root / "project.cpp", kProject);
    WriteText(root / "src" / "Geo.cppm", "export m\157dule Geo;\nimport std;\nexport namespace Geo {\n"
                                         "int Area(int w, int h) { return w * h; }\n}\n");
    WriteText(root / "src" / "main.cpp", "import std;\nimport Geo;\nint main(int argc, char** argv)\n{\n"
                                         "    for (int i = 1; i < argc; ++i) std::println(\"arg {}\", argv[i]);\n"
                                         "    return argc > 1 ? std::atoi(argv[1]) : Geo::Area(0, 1);\n}\n");
    WriteText(root / "src" / "typo.cpp", "import Goe;\nint main() { return 0; }\n");
    WriteText(root / "src" / "broken.cpp", "int broken() { return }\n");
    for (std::string name : {"a", "b", "c", "d"})
        WriteText(root / "src" / (name + ".cpp"), "int f_" + name + "() { return " + std::to_string(name[0]) + "; }\n");
    WriteText(root / "tests" / "typo" / "main.cpp", "import Geo;\nimport Goe;\nint main() { return 0; }\n");
    WriteText(root / "tests" / "area" / "main.cpp",
              "import Geo;\nint main() { return Geo::Area(2, 3) == 6 ? 0 : 1; }\n");
}

// The folders builds made under build/ and bin/ (each variant's name ends with its hash).
std::vector<fs::path> VariantFolders(const fs::path& root)
{
    std::vector<fs::path> found;
    for (std::string_view kind : {"build", "bin"}) {
        std::error_code error;
        for (fs::directory_iterator it(root / kind, error), end; !error && it != end; it.increment(error))
            if (it->is_directory() && !fs::exists(it->path() / "keep.txt")) found.push_back(it->path());
    }
    return found;
}

// One built project for the cases that only read it, so its files compile once.
const ScratchDir& SharedProject()
{
    static ScratchDir folder("everyday");
    static bool built = [] {
        WriteProject(folder.Path());
        return WendrelBuild(folder.Path(), {"-q"}).status == 0;
    }();
    REQUIRE(built);
    return folder;
}

} // namespace

TEST_CASE("command lines and what they answer")
{
    const ScratchDir& folder = SharedProject();

    struct Case {
        std::vector<std::string> args;
        int status;
        std::string out; // a regular expression
        std::string err; // a regular expression
    };
    const std::string program = FrontEnd().string();
    const Case cases[] = {
        {{"clena"}, 1, "",
         "unknown subcommand 'clena'; the subcommands are: test, run, clean, new, update, list, install, watch, help \\(see " +
             program + " --help\\)\n"},
        {{"-q", "Unit*", "test"}, 1, "", "unknown subcommand 'Unit\\*'[^\n]*\n"},
        // arguments nothing read fail before anything is built, with what was probably meant
        {{"-q", "--sahred"}, 2, "", "argument '--sahred' was not used \\(did you mean '--shared'\\?\\)\n"},
        {{"-q", "--frobnicate", "--own=1", "--debug"}, 2, "", "argument '--frobnicate' was not used\n"},
        {{"-q", "--debgu"}, 2, "", "argument '--debgu' was not used \\(did you mean '--debug'\\?\\)\n"},
        {{"-q", "--release"}, 2, "", "argument '--release' was not used \\(builds are optimised unless --debug is given\\)\n"},
        {{"-q", "-x"}, 2, "", "argument '-x' was not used\n"},
        {{"-q", "--brokn"}, 2, "", "argument '--brokn' was not used \\(did you mean '--broken'\\?\\)\n"},
        {{"-q", "run", "exit", "5"}, 2, "",
         "argument 'exit' was not used \\(program arguments go after `--`\\)\n"
         "argument '5' was not used \\(program arguments go after `--`\\)\n"},
        {{"-q", "-r", "exit"}, 2, "", "argument 'exit' was not used \\(program arguments go after `--`\\)\n"},
        {{"-q", "test", "--frobnicate"}, 2, "", "argument '--frobnicate' was not used\n"},
        {{"-q", "--", "--shared"}, 0, "", ""},
        {{"-q", "--target", "x86_64-linux-gnu"}, 1, "", "--target takes its value after '=': write --target=x86_64-linux-gnu\n"},
        {{"-q", "--debug", "--target"}, 2, "",
         "argument '--target' was not used \\(write --target=<value>, with the value after '='\\)\n"},
        {{"--jobs=x"}, 1, "", "--jobs needs a positive whole number, not 'x'\n"},
        {{"-j0"}, 1, "", "-j needs a positive whole number, not '0'\n"},
        {{"-q", "-j"}, 1, "", "-j needs a positive whole number, not ''\n"},
        {{"test", "--timeout=soon"}, 1, "", "--timeout needs a non-negative whole number, not 'soon'\n"},
        {{"--version"}, 0, "wendrel-build 0\\.1\\.0\n", ""},
        {{"-q", "-r"}, 0, "", ""},
        {{"-q", "run", "--", "7", "two words", "--debug"}, 7, "arg 7\narg two words\narg --debug\n", ""},
        {{"-q", "--debug", "run", "--", "3"}, 3, "arg 3\n", ""},
        // -r takes program arguments after -- as run does
        {{"-q", "-r", "--", "0", "a b"}, 0, "arg 0\narg a b\n", ""},
        // without -r, what follows -- goes to the project, which reads no 0
        {{"-q", "--", "0"}, 2, "", "argument '0' was not used\n"},
        // the steps of a test's build name the test
        // The builds above made the test's program too, with the program's Geo.
        {{"test"}, 0, "(?![^]*Compiling interface Geo for area)[^]*✅ area [^]*\n1 passed\n", ""},
        {{"-q", "--target=garbage"}, 1, "",
         "unknown target 'garbage' for 'geo': unknown target triple 'garbage' \\(a target is a triple such as "
         "x86_64-pc-linux-gnu, aarch64-linux-gnu or wasm32-wasip1\\)\n"},
        {{"test", "--target=garbage"}, 1, "",
         "unknown target 'garbage' for 'geo': unknown target triple 'garbage' \\(a target is a triple such as "
         "x86_64-pc-linux-gnu, aarch64-linux-gnu or wasm32-wasip1\\)\n"},
        {{"-q", "--target=x86_64-linux-gnux"}, 1, "",
         "unknown target 'x86_64-linux-gnux' for 'geo': version 'x' in target triple 'x86_64-unknown-linux-gnux' is "
         "invalid \\(a target is a triple such as x86_64-pc-linux-gnu, aarch64-linux-gnu or wasm32-wasip1\\)\n"},
        {{"-q", "--typo"}, 1, "",
         "[^]*module 'Goe' not found[^]*\nno module 'Goe' in the project or its dependencies; did you mean 'Geo'\\?\n"
         "build failed: 1 of \\d steps? failed\n  src/typo.cpp\n"},
        {{"new"}, 1, "", "usage: " + program + " new <name>\n"},
        {{"-q", "test", "--typo-test", "typo"}, 1,
         "[^]*module 'Goe' not found[^]*\n *no module 'Goe' in the project or its dependencies; did you mean 'Geo'\\?\n[^]*", ""},
    };
    for (const Case& c : cases) {
        std::string line;
        for (const std::string& arg : c.args) line += arg + " ";
        CAPTURE(line);
        Outcome outcome = WendrelBuild(folder.Path(), c.args);
        CHECK(outcome.status == c.status);
        CHECK_MESSAGE(std::regex_match(outcome.out, std::regex(c.out)), outcome.out);
        CHECK_MESSAGE(std::regex_match(outcome.err, std::regex(c.err)), outcome.err);
    }
    // Unusable targets are refused before anything is compiled for them.
    for (const fs::path& variant : VariantFolders(folder.Path()))
        CHECK(variant.filename().string().find("garbage") == std::string::npos);
}

TEST_CASE("clean removes variant folders: all, one named, or the one project arguments choose")
{
    ScratchDir folder("clean");
    WriteProject(folder.Path());
    REQUIRE(WendrelBuild(folder.Path(), {"-q", "--no-tests"}).status == 0);
    REQUIRE(WendrelBuild(folder.Path(), {"-q", "--no-tests", "--debug"}).status == 0);
    std::vector<fs::path> both = VariantFolders(folder.Path());
    REQUIRE(both.size() == 4); // build/ and bin/ of two variants

    Outcome debugOnly = WendrelBuild(folder.Path(), {"clean", "--debug"});
    CHECK(debugOnly.status == 0);
    CHECK(debugOnly.out == "Removed 2 variant folders\n");
    std::vector<fs::path> left = VariantFolders(folder.Path());
    REQUIRE(left.size() == 2);

    Outcome unknown = WendrelBuild(folder.Path(), {"clean", "geo-nothing-00000000"});
    CHECK(unknown.status == 1);
    CHECK(unknown.err == std::format("clean: no variant folder 'geo-nothing-00000000' in build/ or bin/, there are:\n  {}\n",
                                     left.front().filename().string()));

    Outcome named = WendrelBuild(folder.Path(), {"clean", left.front().filename().string()});
    CHECK(named.status == 0);
    CHECK(named.out == "Removed 2 variant folders\n");
    CHECK(VariantFolders(folder.Path()).empty());
    CHECK(fs::exists(folder / "project.cpp"));
    CHECK(fs::exists(folder / "build" / "project.so")); // the project library is no variant

    REQUIRE(WendrelBuild(folder.Path(), {"-q", "--no-tests"}).status == 0);
    // Folders that only look like variant folders are no build's: they stay.
    WriteText(folder / "build" / "notes-0123abcd" / "keep.txt", "mine\n");
    WriteText(folder / "bin" / "other-0123abcd" / "keep.txt", "mine\n");
    Outcome all = WendrelBuild(folder.Path(), {"clean"});
    CHECK(all.out == "Removed 2 variant folders\n");
    // A clean of everything removes the project library too: the next run compiles it first.
    CHECK_FALSE(fs::exists(folder / "build" / "project.so"));
    Outcome nothing = WendrelBuild(folder.Path(), {"clean"});
    CHECK(nothing.out.contains("Compiling project.cpp"));
    CHECK(nothing.out.ends_with("\nNothing to clean\n"));
    CHECK(fs::exists(folder / "build" / "notes-0123abcd" / "keep.txt"));
    CHECK(fs::exists(folder / "bin" / "other-0123abcd" / "keep.txt"));
}

TEST_CASE("a --march or --mtune that climbs up makes no folder outside build/ and bin/")
{
    ScratchDir scratch("climbing");
    fs::path folder = scratch / "deep" / "er" / "project";
    WriteProject(folder);
    // Every folder is the project's own: its sources' folders, or below build/ and bin/ in a
    // folder named like a variant ("<plain characters>-<hash>") or in build's test-logs.
    const std::regex variant("[A-Za-z0-9._+-]+-[0-9a-f]{8,}");
    auto stray = [&] {
        std::vector<std::string> found;
        for (const auto& entry : fs::recursive_directory_iterator(scratch.Path())) {
            if (!entry.is_directory()) continue;
            std::vector<std::string> parts;
            for (const fs::path& part : entry.path().lexically_relative(scratch.Path())) parts.push_back(part.string());
            const std::vector<std::string> project = {"deep", "er", "project"};
            bool ours = parts.size() <= 3 && std::ranges::equal(parts, project | std::views::take(parts.size()));
            ours = ours || (parts.size() > 3 && (parts[3] == "src" || parts[3] == "tests"));
            ours = ours || (parts.size() == 4 && (parts[3] == "build" || parts[3] == "bin"));
            ours = ours || (parts.size() > 4 && (parts[3] == "build" || parts[3] == "bin") &&
                            (std::regex_match(parts[4], variant) || (parts[3] == "build" && parts[4] == "test-logs")));
            if (!ours) found.push_back(entry.path().string());
        }
        return found;
    };
    for (std::string arg : {"--march=../../../../../x", "--mtune=../../../../../y", "--march=/tmp/z"}) {
        CAPTURE(arg);
        WendrelBuild(folder, {"-q", arg}); // the compiler refuses such a CPU, after the folders are made
        CHECK(stray() == std::vector<std::string>{});
    }
    // clean finds every folder those runs made.
    CHECK(WendrelBuild(folder, {"-q", "clean"}).status == 0);
    CHECK(VariantFolders(folder).empty());
}

TEST_CASE("new makes a project that builds, runs and passes its test at once")
{
    ScratchDir folder("new");
    Outcome made = WendrelBuild(folder.Path(), {"new", "my-app"});
    CHECK(made.status == 0);
    CHECK(made.out == "Created my-app/ (module MyApp): cd my-app && wendrel-build -r, then wendrel-build test\n");
    fs::path project = folder / "my-app";
    for (std::string file : {"project.cpp", "src/MyApp.cppm", "src/main.cpp", "tests/unit/main.cpp", ".gitignore"})
        CHECK_MESSAGE(fs::exists(project / file), file);

    Outcome ran = WendrelBuild(project, {"-q", "run", "--", "Ada"});
    CHECK(ran.status == 0);
    CHECK(ran.out == "Hello, Ada!\n");
    CHECK(ran.err == "");
    Outcome tested = WendrelBuild(project, {"-q", "test"});
    CHECK_MESSAGE(tested.status == 0, tested.out);
    CHECK(tested.out.ends_with("\n1 passed\n"));

    Outcome again = WendrelBuild(folder.Path(), {"new", "my-app"});
    CHECK(again.status == 1);
    CHECK(again.err == "new: my-app exists and is not empty\n");
    Outcome numeric = WendrelBuild(folder.Path(), {"new", "42"});
    CHECK(numeric.status == 1);
    CHECK(numeric.err == "new: cannot make a module name from '42'; start the name with a letter\n");
}

TEST_CASE("--jobs bounds the compilers of a build, over WENDREL_BUILD_JOBS")
{
    ScratchDir folder("jobs");
    WriteProject(folder.Path());
    // A compiler whose object compiles note how many of them run at once; they are slow
    // enough that unbounded ones overlap.
    fs::path counter = folder / "running";
    fs::create_directories(counter);
    std::string real = Wendrel::CompilerCommand();
    WriteScript(folder / "cxx", std::format(R"(#!/bin/sh
case "$*" in *project.cpp*) exec {0} "$@" ;; *" -c "*) ;; *) exec {0} "$@" ;; esac
touch "{1}/$$"
ls "{1}" | wc -l >> "{1}.log"
sleep 0.3
{0} "$@"; status=$?
rm -f "{1}/$$"
exit $status
)", real, counter.string()));
    struct Case {
        std::vector<std::string> args;
        std::string environmentJobs;
        int mostAtOnce; // at most, or (negative) at least its absolute value
    };
    const Case cases[] = {
        {{"-q", "--spread", "--jobs=1"}, "8", 1},
        {{"-q", "--spread", "-j3"}, "1", -2},
    };
    for (const Case& c : cases) {
        CAPTURE(c.args.back());
        fs::remove_all(folder / "build");
        fs::remove(folder / "running.log");
        Environment environment = SharedCache();
        environment["WENDREL_CXX"] = (folder / "cxx").string();
        if (!c.environmentJobs.empty()) environment["WENDREL_BUILD_JOBS"] = c.environmentJobs;
        Outcome outcome = WendrelBuild(folder.Path(), c.args, environment);
        REQUIRE_MESSAGE(outcome.status == 0, outcome.err);
        int most = 0;
        for (const std::string& line : Lines(ReadText(folder / "running.log"))) most = std::max(most, std::atoi(line.c_str()));
        if (c.mostAtOnce > 0) CHECK(most <= c.mostAtOnce);
        else CHECK(most >= -c.mostAtOnce);
    }
}

TEST_CASE("progress: the total is known from the first step, a no-op shows no step, the summary names the output")
{
    ScratchDir folder("progress");
    fs::copy(RepoRoot() / "examples" / "hello", folder.Path(), fs::copy_options::recursive);
    fs::remove_all(folder / "build");
    fs::remove_all(folder / "bin");
    Outcome cold = WendrelBuild(folder.Path(), {});
    REQUIRE_MESSAGE(cold.status == 0, cold.err);
    std::vector<std::string> lines = Lines(cold.out);
    REQUIRE(lines.size() >= 2);
    // Loading the project comes first (the project file, and the std module and the system's
    // module files when the cache has none yet); the build's steps follow, numbered on, with
    // one total from their first line to their last. A planned step that turned out to have
    // nothing to do counts as done without a line, so numbers may leap, never go back.
    std::regex step(R"(\[(\d+)/(\d+)\] (.*))");
    std::set<std::string> totals;
    std::size_t loading = 0;
    int previous = 0;
    int last = 0;
    // A step that runs long on a busy machine may be named while it runs; that line is no step.
    std::erase_if(lines, [](const std::string& line) { return line.starts_with("still running after "); });
    for (std::size_t i = 0; i + 1 < lines.size(); ++i) {
        std::smatch match;
        REQUIRE_MESSAGE(std::regex_match(lines[i], match, step), lines[i]);
        int number = std::stoi(match[1].str());
        CHECK(number > previous);
        previous = number;
        bool loads = match[3].str() == "Compiling project.cpp" || match[3].str().ends_with(" PCM") ||
                     match[3].str().contains(" PCM (");
        if (loads) {
            CHECK(i == loading++);
            continue;
        }
        totals.insert(match[2].str());
        last = number;
    }
    CHECK(loading >= 1);
    CHECK(totals.size() == 1);
    CHECK(*totals.begin() == std::to_string(last));
    fs::path output;
    for (const fs::path& variant : VariantFolders(folder.Path()))
        if (variant.parent_path().filename() == "bin") output = fs::path("bin") / variant.filename() / "hello";
    CHECK(std::regex_match(lines.back(), std::regex(std::format(R"(Built {} steps in \d+ms: {})", lines.size() - 1,
                                                                 output.string()))));

    Outcome noop = WendrelBuild(folder.Path(), {});
    CHECK(noop.status == 0);
    CHECK(noop.out == "");
    CHECK(noop.err == "");
}

namespace {

// Runs the front end with a pseudo-terminal as standard output and error; returns what it
// wrote there.
std::string RunOnTerminal(const fs::path& folder, std::vector<std::string> args, const Environment& environment)
{
    int master = ::posix_openpt(O_RDWR | O_NOCTTY);
    REQUIRE(master >= 0);
    REQUIRE(::grantpt(master) == 0);
    REQUIRE(::unlockpt(master) == 0);
    int slave = ::open(::ptsname(master), O_RDWR | O_NOCTTY);
    REQUIRE(slave >= 0);
    args.insert(args.begin(), FrontEnd().string());
    pid_t pid = -1;
    REQUIRE(SpawnProgram(args, environment, folder, slave, slave, false, pid) == 0);
    ::close(slave);
    std::string text;
    char buffer[4096];
    for (;;) {
        ssize_t got = ::read(master, buffer, sizeof buffer);
        if (got > 0) text.append(buffer, static_cast<std::size_t>(got));
        else if (got < 0 && errno == EINTR) continue;
        else break; // EIO once every holder of the terminal has ended
    }
    ::close(master);
    int status = 0;
    ::waitpid(pid, &status, 0);
    return text;
}

} // namespace

TEST_CASE("on a terminal compiler errors keep clang's colours, unless NO_COLOR; colour rebuilds nothing")
{
    const ScratchDir& folder = SharedProject();
    const std::string colour = "\x1b[0;1;31merror: "; // clang's bold red "error: "
    struct Case {
        Environment environment;
        bool coloured;
    };
    Environment noColour = SharedCache();
    noColour["NO_COLOR"] = "1";
    Environment plain = SharedCache();
    plain["NO_COLOR"] = std::nullopt;
    plain["CLICOLOR_FORCE"] = std::nullopt;
    for (const Case& c : {Case{plain, true}, Case{noColour, false}}) {
        std::string text = RunOnTerminal(folder.Path(), {"--broken"}, c.environment);
        CHECK_MESSAGE((text.find(colour) != std::string::npos) == c.coloured, text);
        CHECK(text.find("broken.cpp") != std::string::npos);
    }
    // CLICOLOR_FORCE colours a pipe too.
    Environment forced = SharedCache();
    forced["CLICOLOR_FORCE"] = "1";
    forced["NO_COLOR"] = std::nullopt;
    CHECK(WendrelBuild(folder.Path(), {"-q", "--broken"}, forced).err.find(colour) != std::string::npos);

    // A build on a terminal and the same build on a pipe have the same commands.
    RunOnTerminal(folder.Path(), {}, plain);
    Outcome piped = WendrelBuild(folder.Path(), {});
    CHECK(piped.status == 0);
    CHECK(piped.out == "");
}

TEST_CASE("a compile database that cannot be written is a warning with the system's own reason")
{
    // Each case runs in a mount namespace of its own (unshare -m), so its mounts end with it.
    auto unshared = [](const std::string& script, const fs::path& folder) {
        return RunProgram({"/bin/sh", "-c", "exec unshare -m sh -c \"$1\"", "sh", script}, SharedCache(), folder);
    };
    REQUIRE_MESSAGE(unshared("true", {}).status == 0, "unshare -m needs root or CAP_SYS_ADMIN");
    const std::string tool = Wendrel::ShellQuote(FrontEnd().string());
    struct Case {
        const char* what;
        std::string reason;
        // Given the project's folder: mounts what the case needs, builds, removes the
        // database, breaks the file system and builds again.
        std::string script;
    };
    const Case cases[] = {
        {"a read-only file system", "Read-only file system",
         "mount --bind . \"$PWD\" && cd \"$PWD\" && T -q && rm compile_commands.json && "
         "mount -o remount,bind,ro \"$PWD\" && T -q"},
        {"a full disk", "No space left on device",
         "mkdir ../sources && mv * ../sources/ && mount -t tmpfs -o size=128m tmpfs \"$PWD\" && cd \"$PWD\" && "
         "cp -r ../sources/. . && T -q && rm compile_commands.json && "
         "{ dd if=/dev/zero of=filler bs=64k > /dev/null 2>&1; true; } && T -q"},
    };
    for (const Case& c : cases) {
        INFO(std::string(c.what));
        ScratchDir scratch("database");
        fs::path folder = scratch / "project";
        WriteProject(folder);
        std::string script = "T() { " + tool + " \"$@\"; }; " + c.script;
        Outcome outcome = unshared(script, folder);
        CHECK_MESSAGE(outcome.status == 0, outcome.err);
        CHECK(outcome.err == std::format("warning: cannot write {}: {}\n", (folder / "compile_commands.json").string(), c.reason));
    }
}

TEST_CASE("nearest names and spelling hints")
{
    const std::vector<std::string> modules = {"Geo", "Geometry", "App", "AppCore"};
    struct Case {
        std::string name;
        std::vector<std::string> nearest;
    };
    const Case cases[] = {
        {"Goe", {"Geo"}}, {"geo", {"Geo"}}, {"Geomtry", {"Geometry"}}, {"Ap", {"App"}}, {"Zzz", {}}, {"AppCroe", {"AppCore"}},
    };
    for (const Case& c : cases) {
        CAPTURE(c.name);
        CHECK(Wendrel::NearestNames(c.name, modules) == c.nearest);
    }
    CHECK(Wendrel::SpellingHint("--sahred") == " (did you mean '--shared'?)");
    CHECK(Wendrel::SpellingHint("--targte=x") == " (did you mean '--target='?)");
    CHECK(Wendrel::SpellingHint("--march") == " (write --march=<value>, with the value after '=')");
    CHECK(Wendrel::SpellingHint("--feature-x") == "");
    CHECK(Wendrel::SpellingHint("--target=x") == "");
}

TEST_CASE("from a subfolder the project above is built, and the run says which")
{
    const ScratchDir& folder = SharedProject();
    fs::path below = folder / "src" / "deeper";
    fs::create_directories(below);
    std::string project = (folder / "project.cpp").string();
    struct Case {
        fs::path from;
        std::vector<std::string> args;
        std::string err;
    };
    const Case cases[] = {
        {below, {}, "Using project " + project + "\n"},
        {below, {"-q"}, ""},
        {folder.Path(), {}, ""}, // in the project's own folder nothing is said
        {below, {"--project=../../project.cpp"}, ""}, // a named project file is not searched for
    };
    for (const Case& c : cases) {
        CAPTURE(c.from);
        CAPTURE(c.args.size());
        Outcome outcome = WendrelBuild(c.from, c.args);
        CHECK(outcome.status == 0);
        CHECK(outcome.err == c.err);
        CHECK(outcome.out == ""); // built before: nothing to do
    }
    // Relative paths of the project (its tests' sources) hold from a subfolder too.
    Outcome tested = WendrelBuild(below, {"-q", "test"});
    CHECK_MESSAGE(tested.status == 0, tested.out);
    CHECK(tested.out.ends_with("\n1 passed\n"));
}

TEST_CASE("new keeps letters beyond ASCII in the module name and quotes the folder for the shell")
{
    ScratchDir folder("new-names");
    struct Case {
        std::string name;
        std::string out;
    };
    const Case cases[] = {
        {"Übung", "Created Übung/ (module Übung): cd Übung && wendrel-build -r, then wendrel-build test\n"},
        {"my app", "Created my app/ (module MyApp): cd 'my app' && wendrel-build -r, then wendrel-build test\n"},
        {"it's", "Created it's/ (module ItS): cd 'it'\\''s' && wendrel-build -r, then wendrel-build test\n"},
        {"élan-vital", "Created élan-vital/ (module ÉlanVital): cd élan-vital && wendrel-build -r, then wendrel-build test\n"},
    };
    for (const Case& c : cases) {
        CAPTURE(c.name);
        Outcome made = WendrelBuild(folder.Path(), {"new", c.name});
        CHECK(made.status == 0);
        CHECK(made.out == c.out);
    }
    // The cd line works in a shell, and the module named with letters beyond ASCII builds and runs.
    Outcome shell = RunProgram({"/bin/sh", "-c", "cd 'my app' && test -f project.cpp"}, {}, folder.Path());
    CHECK(shell.status == 0);
    CHECK(fs::exists(folder / "Übung" / "src" / "Übung.cppm"));
    Outcome ran = WendrelBuild(folder / "Übung", {"-q", "run", "--", "Ada"});
    CHECK_MESSAGE(ran.status == 0, ran.err);
    CHECK(ran.out == "Hello, Ada!\n");
}

TEST_CASE("list names each configuration's output and the tests")
{
    const ScratchDir& folder = SharedProject();
    std::string host = Wendrel::HostTarget();
    Outcome all = WendrelBuild(folder.Path(), {"list"});
    CHECK(all.status == 0);
    CHECK_MESSAGE(std::regex_match(all.out, std::regex(std::format(R"(geo \(executable, {0}\): bin/geo-{0}-[^/]+/geo
test area \({0}\): bin/area-{0}-[^/]+/area
)", host))), all.out);
    Outcome tests = WendrelBuild(folder.Path(), {"list", "tests", "--typo-test"});
    CHECK(tests.status == 0);
    CHECK(tests.out == "area\ntypo\n");
    Outcome wrong = WendrelBuild(folder.Path(), {"list", "modules"});
    CHECK(wrong.status == 1);
    CHECK(wrong.err == "usage: list [tests]\n");
}

TEST_CASE("bash completion offers subcommands, options and the project's test names")
{
    const ScratchDir& folder = SharedProject();
    fs::path script = RepoRoot() / "out" / "share" / "bash-completion" / "completions" / "wendrel-build";
    REQUIRE(fs::exists(script));
    struct Case {
        std::vector<std::string> words;
        std::string offered;
    };
    const std::string program = FrontEnd().string();
    const Case cases[] = {
        {{program, "te"}, "test"},
        {{program, "-q", "cl"}, "clean"},
        {{program, "--tar"}, "--target="},
        {{program, "test", ""}, "area"},
        {{program, "test", "--ti"}, "--timeout="},
        {{program, "install", "--pre"}, "--prefix="},
        {{program, "run", "--", "a"}, ""},
        {{program, "wa"}, "watch"},
        {{program, "watch", ""}, "test run"},
        {{program, "watch", "test", ""}, "area"},
    };
    for (const Case& c : cases) {
        std::string words;
        for (const std::string& word : c.words) words += " " + Wendrel::ShellQuote(word);
        CAPTURE(words);
        Outcome offered = RunProgram({"/bin/bash", "-c", std::format(". {}; COMP_WORDS=({}); COMP_CWORD={}; _wendrel_build; "
                                                                "echo \"${{COMPREPLY[*]}}\"",
                                                                Wendrel::ShellQuote(script.string()), words, c.words.size() - 1)},
                                     SharedCache(), folder.Path());
        CHECK(offered.status == 0);
        CHECK(offered.out == c.offered + "\n");
    }
}

TEST_CASE("a project moved to another folder builds there")
{
    ScratchDir folder("moved");
    REQUIRE(WendrelBuild(folder.Path(), {"new", "trip"}).status == 0);
    REQUIRE(WendrelBuild(folder / "trip", {"-q"}).status == 0);
    fs::rename(folder / "trip", folder / "trip-moved");
    Outcome moved = WendrelBuild(folder / "trip-moved", {"-q", "run", "--", "there"});
    CHECK_MESSAGE(moved.status == 0, moved.err);
    CHECK(moved.out == "Hello, there!\n");
    CHECK(ReadText(folder / "trip-moved" / "compile_commands.json").find("/trip/") == std::string::npos);
}
