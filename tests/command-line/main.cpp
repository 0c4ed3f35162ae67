// The wendrel-build command as users run it: help, the project file check, option errors,
// forwarding of project arguments, and one-sentence reports of a broken environment.
module;
#define DOCTEST_CONFIG_IMPLEMENT_WITH_MAIN
#include <doctest/doctest.h>
#include "../support/Subprocess.h"
// Starts the built front end as a child process through WendrelBuild and compares its exit status,
// standard output and standard error with literal expectations. Nothing is called in-process, so
// the results depend on the arguments, the environment changes and the current folder, which is a
// scratch folder in each case. Runs that are meant to get as far as compiling a project file use
// the cache from SharedCache, while the cases about a broken environment set their own. A project
// built from kRecordingProject leaves args.txt in the current folder, which serves both as a
// record of the forwarded arguments and as proof that the project's function ran.
module Wendrel.Build;
import std;

using namespace TestSupport;
namespace fs = std::filesystem;

namespace {

// The help output has to equal this text byte for byte once each {0} is replaced, so a change to
// the tool's help needs the same change here. The empty line before the closing delimiter counts:
// the text ends with two line ends.
const std::string kUsage = R"usage(Usage:
  {0} [options] [-- project-args...]    Build the project in the current directory:
                                        its outputs and its tests' programs
  {0} test [test-options] [globs...]    Build everything and run the tests, in one run
  {0} help | -h | --help                Show this help
  {0} run [NAME] [options] [-- program-args...]
                                        Build, then run it with program-args
  {0} clean [variant...] [project-args] Remove variant folders under build/ and bin/
  {0} new <name>                        Start a project in the folder <name>
  {0} update [name...]                  Fetch git sources, move wendrel.lock
  {0} list [tests]                      List outputs and tests (or test names)
  {0} install [--prefix=<dir>] [project-args]
                                        Build, then install into <dir>
  {0} watch [-r | run | test [globs...]] [options]
                                        Build (and run, or test) again each
                                        time a source, header or project.cpp
                                        is saved; Ctrl-C ends
  {0} --version                         Print the version

Loads ./project.cpp, or the nearest project.cpp in a folder above (override with
--project=<path>), compiles it to a shared object, and invokes its
WendrelBuildProject() to obtain a Configuration that drives the build. Outputs
land at bin/<variant>/, intermediates at build/<variant>/, beside the project
file, where <variant> is <name>-<target>-<march>-<mtune>-<hash> and the hash
covers the type, debug, sysroot, defines and compile flags. `clean` alone
removes every variant folder of the project, its dependencies and tests; with
project args (e.g. --debug) only the folders of that variant. wendrel.lock
beside the project file records the commit of every git source; builds keep
to it, `update` moves it.

Build options:
  -r [NAME]                 Run the produced executable after a successful build
                            (-r -- args passes args; libraries cannot be run).
                            A project with several executables names the one.
                            Other targets run in their runner (qemu, a wasm
                            runtime or Node's WASI), or the one --runner= or
                            WENDREL_BUILD_RUNNER_<TARGET> names.
  -v, --verbose             Verbose progress output.
  -q, --quiet               Suppress progress output.
  --project=<path>          Path to the project file (default: ./project.cpp).
  -j<N>, --jobs=<N>         Run at most N compiler processes at once (default:
                            WENDREL_BUILD_JOBS, else hardware_concurrency).
  --no-tests                Leave the tests' programs out of the build.

Warnings fail the compile of the project's own code (warningsAreErrors = false
in a configuration shows them instead); code from elsewhere (git and CMake
externals, sub-projects, sources outside the project's folder) compiles with
its warnings shown, never fatal.

Test options (after the `test` subcommand):
  --list                    Enumerate matching tests without running them.
  --jobs=<N>                Parallel job count (default: hardware_concurrency).
  --timeout=<seconds>       Per-test timeout override.
  --runner=<spec>           Override the test runner for this run. Specs:
                              local
                              cmd:<command>             (e.g. cmd:wine)
  --target=<triple>         Filter to tests whose cfg.target matches. Default:
                            sweep across every distinct target declared by the
                            project's tests plus the host triple.
  <glob>                    One or more name globs to filter tests (e.g. 'Unit*').
  A test declared with AddTest("<name>") is built from tests/<name>/main.cpp
  with the code it tests; AddCommandTest runs a program the project builds.
  Tests run in the project's folder.

Standard project args (applied by ApplyStandardArgs in the project file):
  --debug                   Debug build (-g) instead of -O3.
  --lib                     Build an executable configuration as a static library.
  --shared                  Build a library as a shared one (with --lib, an
                            executable becomes a shared library).
  --target=<triple>         Target triple (e.g. aarch64-linux-gnu, wasm32-wasip1).
  --sysroot=<dir>           The target's C library and libc++ (cross targets).
  --march=<cpu>             Override -march (default: native; for a target of
                            another architecture, its generic processor).
  --mtune=<cpu>             Override -mtune (default: as -march).

Project args:
  Any flag not consumed above is forwarded verbatim to WendrelBuildProject as
  part of its `args` span. Project-specific flags (e.g. --target=, custom
  feature toggles) live there. An argument that neither the tool nor the
  project reads (ArgQuery::Has, ArgQuery::Get, ArgQuery::Use) is an error,
  "argument '...' was not used", with status 2 before anything is built.

Environment:
  WENDREL_BUILD_MARCH                  Override -march (default: native).
  WENDREL_BUILD_MTUNE                  Override -mtune (default: native).
  WENDREL_BUILD_RUNNER_<TARGET>        Default test runner for a target triple.
                                       Replace '-' and '.' with '_' in the
                                       triple. CLI --runner= overrides this.
  WENDREL_MINGW_DIR                    Override mingw-w64 sysroot auto-detect.
  LIBCXX_DIR                           Windows libc++ install (MSVC ABI builds).
  WENDREL_BUILD_JOBS                   Compiler processes at once (default: cores).
  WENDREL_CXX, WENDREL_CC, WENDREL_AR  The C++ compiler, C compiler and archiver.
  WENDREL_BUILD_HOME                   The installation's share/wendrel-build.
  XDG_CACHE_HOME                       Cache root (default: ~/.cache).
  DESTDIR                              install: a staging folder before the prefix.
  NO_COLOR, CLICOLOR_FORCE             Compiler colours off / on (default: on when
                                       standard output is a terminal).

Exit status:
  0  success / all non-skipped tests passed
  1  build failure or one or more tests failed
  2  an argument nothing read
  N  -r and run: the program's own exit status

)usage";

// Goes through kUsage once, copying the text before each placeholder and then the program name.
// Inserted names are not searched again, so a name that itself holds {0} survives: "a {0} b" with
// the program "x{0}" gives "a x{0} b".
std::string UsageFor(const std::string& program)
{
    std::string text;
    // A view into the constant string: remove_prefix below only moves its start and leaves kUsage
    // whole for the next call.
    std::string_view rest = kUsage;
    // The step skips the text before the placeholder and its three characters. When find returns
    // npos the loop ends with the tail still in rest, or with the whole text if there was no
    // placeholder at all.
    for (std::size_t at; (at = rest.find("{0}")) != std::string_view::npos; rest.remove_prefix(at + 3))
        text.append(rest.substr(0, at)).append(program);
    return text.append(rest);
}

// Runs the front end in a folder with the given arguments.
Outcome WendrelBuild(const fs::path& folder, std::vector<std::string> args, const Environment& environment = {},
                     const fs::path& program = FrontEnd())
{
    // The vector is a copy made for this call, so the caller's table row keeps its arguments while
    // the program path is put in front as the first word.
    args.insert(args.begin(), program.string());
    return RunProgram(args, environment, folder);
}

// A project whose function writes the arguments it receives to args.txt.
const std::string kRecordingProject = R"cpp(import std;
import Wendrel.Build;

extern "C" Wendrel::Configuration WendrelBuildProject(std::span<const std::string_view> args)
{
    std::ofstream out("args.txt");
    for (std::string_view arg : args) out << arg << '\n';
    Wendrel::Configuration configuration;
    configuration.name = "recorder";
    configuration.outputName = "recorder";
    return configuration;
}
)cpp";

// The folder lies outside the scratch folders, so what one run stores there outlives its case and
// can serve later runs. Each call returns a new Environment, which a case may extend without
// affecting others.
Environment SharedCache() { return {{"XDG_CACHE_HOME", (RepoRoot() / "out" / "cache").string()}}; }

} // namespace

TEST_CASE("help prints the usage text and ends the parsing")
{
    // Nothing is written into this folder. A request that went past the help and on to loading a
    // project would end with the error for a missing project file instead of status 0.
    ScratchDir folder("help");
    const std::string program = FrontEnd().string();
    // The rows put the request before, after and between other arguments. A bad number after the
    // request is not reached, and neither a missing project file nor an unknown option before it
    // gets in the way.
    const std::vector<std::string> requests[] = {
        {"--help"}, {"-h"}, {"help"}, {"test", "-h"}, {"test", "--help"}, {"-v", "--help"},
        {"help", "--jobs=x"}, {"test", "-h", "--jobs=x"}, {"--project=missing.cpp", "-h"}, {"--frobnicate", "help"},
    };
    for (const auto& args : requests) {
        // front() needs a non-empty vector, so a row without arguments cannot be added here
        // without changing this line.
        CAPTURE(args.front());
        CAPTURE(args.size());
        Outcome outcome = WendrelBuild(folder.Path(), args);
        CHECK(outcome.status == 0);
        CHECK(outcome.out == UsageFor(program));
        CHECK(outcome.err == "");
    }
    // The program name is printed as the program was started.
    ScratchDir other("help-name");
    // A link in another folder and under another name starts the same program, so the help must
    // show the path of the link and not the file it points to.
    fs::path copy = other / "bin" / "wb";
    fs::create_directories(copy.parent_path());
    fs::create_symlink(FrontEnd(), copy);
    Outcome renamed = WendrelBuild(folder.Path(), {"--help"}, {}, copy);
    CHECK(renamed.out == UsageFor(copy.string()));
    // Compares the end with a literal of its own, so that a cut or trimmed ending is noticed even
    // if kUsage were changed along with the tool.
    CHECK(renamed.out.ends_with("the program's own exit status\n\n"));

    // A program whose path contains the placeholder itself.
    fs::path odd = other / "{0}" / "wendrel-build";
    // With a folder named {0} in the path, every inserted name brings a new placeholder into the
    // text. A tool that searched its own output again would replace it a second time or never
    // finish.
    fs::create_directories(odd.parent_path());
    fs::create_symlink(FrontEnd(), odd);
    Outcome placeholder = WendrelBuild(folder.Path(), {"-h"}, {}, odd);
    CHECK(placeholder.status == 0);
    CHECK(placeholder.out == UsageFor(odd.string()));
}

TEST_CASE("a missing project file is one line on standard error and status 1")
{
    // The usage text says that the search for project.cpp goes on in the folders above, so these
    // messages hold only while no folder above the scratch folder has a project.cpp.
    ScratchDir folder("no-project");
    struct Case {
        std::vector<std::string> args;
        std::string message;
    };
    // The path appears in the message as it was given. An empty --project= does not fall back to
    // the default, so its message ends right after the blank, and of two --project options the
    // last one counts, here b.cpp.
    const Case cases[] = {
        {{}, "No project file at ./project.cpp\n"},
        {{"--project="}, "No project file at \n"},
        {{"--project=elsewhere/app.cpp"}, "No project file at elsewhere/app.cpp\n"},
        {{"--project=a.cpp", "--project=b.cpp"}, "No project file at b.cpp\n"},
        // help after `test` is a test name pattern, not a help request
        {{"test", "help"}, "No project file at ./project.cpp\n"},
        // unknown options and options of the test mode before `test` go to the project
        {{"--frobnicate", "-x", "--", "--shared", "--list"}, "No project file at ./project.cpp\n"},
        {{"-r", "-v", "-q", "test", "--list", "--runner=local", "--jobs=3", "--timeout=9", "Unit*"},
         "No project file at ./project.cpp\n"},
    };
    for (const Case& c : cases) {
        // The first row has no arguments, so the size is captured here and not front().
        CAPTURE(c.args.size());
        CAPTURE(c.message);
        Outcome outcome = WendrelBuild(folder.Path(), c.args);
        CHECK(outcome.status == 1);
        CHECK(outcome.err == c.message);
        CHECK(outcome.out == "");
    }
}

TEST_CASE("an option that is not a number fails with a sentence naming it")
{
    // The folder has no project.cpp, and yet the expected message is the one about the number.
    // That shows the options are checked before the project file is looked for.
    ScratchDir folder("bad-number");
    // Arguments are read from left to right, so a bad number before -h is an error although a help
    // request follows. The value of fourteen digits, beyond a 32-bit integer, is refused like a
    // word and not wrapped into range, and an empty value is refused too. The row without the test
    // command shows that the build mode applies the same rule.
    const std::pair<std::vector<std::string>, std::string> cases[] = {
        {{"test", "--jobs=x"}, "--jobs needs a positive whole number, not 'x'"},
        {{"test", "--timeout=abc"}, "--timeout needs a non-negative whole number, not 'abc'"},
        {{"test", "--jobs="}, "--jobs needs a positive whole number, not ''"},
        {{"test", "--jobs=99999999999999"}, "--jobs needs a positive whole number, not '99999999999999'"},
        {{"test", "--jobs=x", "-h"}, "--jobs needs a positive whole number, not 'x'"},
        {{"--jobs=0"}, "--jobs needs a positive whole number, not '0'"},
    };
    for (const auto& [args, message] : cases) {
        CAPTURE(args[1]);
        Outcome outcome = WendrelBuild(folder.Path(), args);
        CHECK(outcome.status == 1);
        CHECK(outcome.err == message + "\n");
        CHECK(outcome.out == "");
    }
}

TEST_CASE("project arguments reach the project unchanged")
{
    ScratchDir folder("forwarding");
    // The project writes args.txt by a relative name, so it lands in the folder the program was
    // started in, which is where the loop below looks for it.
    WriteText(folder / "project.cpp", kRecordingProject);
    struct Case {
        std::vector<std::string> args;
        std::string received;
    };
    // Options of the tool, such as -q, vanish from the list, while the separator -- is passed on
    // together with what follows it. In test mode --target is forwarded even though the usage text
    // also names it as a test filter, whereas the glob Unit* is kept back. The word help after
    // test is a glob as well and does not reach the project.
    const Case cases[] = {
        {{}, ""},
        {{"-q", "--", "--shared"}, "--\n--shared\n"},
        {{"-q", "--frobnicate", "-x", "--", "value"}, "--frobnicate\n-x\n--\nvalue\n"},
        {{"-q", "--jobs=4", "test", "--list"}, ""}, // --jobs belongs to the tool in both modes
        {{"-q", "test", "--target=wasm32-wasi", "Unit*", "--custom", "-v"}, "--target=wasm32-wasi\n--custom\n"},
        {{"-q", "test", "help", "--jobs=2", "--runner=cmd:wine"}, ""},
    };
    for (const Case& c : cases) {
        CAPTURE(c.args.size());
        CAPTURE(c.received);
        // Without this, the file from the row before could pass for the result of a run that never
        // called the project. Removing a file that does not exist is no error, as on the first
        // pass.
        fs::remove(folder / "args.txt");
        // The status is not compared. The recording project marks no argument as used, and by the
        // usage text an unused argument is an error with status 2, which comes after the function
        // has already written its file.
        Outcome outcome = WendrelBuild(folder.Path(), c.args, SharedCache());
        CHECK(outcome.err.find("terminate") == std::string::npos);
        // Ends the case here when the file is missing, before ReadText needs it, and shows what
        // the tool wrote on standard error as the reason.
        REQUIRE_MESSAGE(fs::exists(folder / "args.txt"), outcome.err);
        CHECK(ReadText(folder / "args.txt") == c.received);
    }
}

TEST_CASE("how a run ends: failures on standard error with status 1, success with the summary")
{
    ScratchDir folder("outcomes");
    // The flags choose the way the run ends: a standard exception, a thrown int that is not one,
    // or a C source that does not compile. Each argument is marked as used before it is acted on,
    // so the error for unused arguments cannot hide the expected one. The Library type matters
    // too, as the row with -r expects the refusal to run a library.
    WriteText(folder / "project.cpp", R"cpp(import std;
import Wendrel.Build;

extern "C" Wendrel::Configuration WendrelBuildProject(std::span<const std::string_view> args)
{
    Wendrel::Configuration configuration;
    configuration.name = "outcome";
    configuration.outputName = "outcome";
    configuration.type = Wendrel::ConfigurationType::Library;
    for (std::string_view arg : args) {
        Wendrel::UseArgument(arg); // the project reads its arguments itself
        if (arg == "--refuse") throw std::runtime_error("the project refuses to load");
        if (arg == "--throw-int") throw 42;
        if (arg == "--broken") configuration.cFiles.push_back("broken");
    }
    return configuration;
}
)cpp");
    // The return without a value or semicolon is a syntax error, so the compiler has to fail. The
    // file is only part of the build when --broken adds it to cFiles.
    WriteText(folder / "broken.c", "int broken(void) { return }\n");
    struct Case {
        std::vector<std::string> args;
        int status;
        std::string out; // a regular expression
        std::string err; // a regular expression
    };
    // The order of the rows matters, because they share one folder that is not cleared between
    // them. The first compiles project.cpp and prints that step; later rows without -q expect no
    // such line. The plain -q row builds the library, so the rows after it find nothing to do and
    // print nothing. In the patterns [^]* stands for any text including line ends, which a dot
    // would not match. The last pattern wants exactly one line end at the close: "error x\n"
    // matches, "error x\n\n" does not.
    const Case cases[] = {
        // The first run compiles the project file, and says so.
        {{"--refuse"}, 1, R"(\[1/1\] Compiling project\.cpp\n)", "the project refuses to load\n"},
        {{"-q", "--refuse"}, 1, "", "the project refuses to load\n"},
        {{"-q", "--throw-int"}, 1, "", "project function threw an unknown exception\n"},
        {{"test", "--throw-int"}, 1, "", "project function threw an unknown exception\n"},
        {{"-q"}, 0, "", ""},
        // built before: nothing to do, so no step and no summary
        {{}, 0, "", ""},
        {{"-v"}, 0, "", ""},
        {{"-v", "-q"}, 0, "", ""},
        {{"-q", "--verbose"}, 0, "", ""},
        {{"-q", "-r"}, 1, "", "-r: cannot run a library\n"},
        {{"-q", "test", "-r", "--list"}, 0, "[^]*", ""}, // -r has no effect in test mode
        // a compiler's message, with its own line end not doubled
        {{"-q", "--broken"}, 1, "", "[^]*error[^]*[^\n]\n"},
    };
    for (const Case& c : cases) {
        CAPTURE(c.args.size());
        CAPTURE(c.err);
        Outcome outcome = WendrelBuild(folder.Path(), c.args, SharedCache());
        CHECK(outcome.status == c.status);
        // regex_match has to cover the whole text, so an empty pattern demands empty output. Since
        // it yields only true or false, the real output is given as the message.
        CHECK_MESSAGE(std::regex_match(outcome.out, std::regex(c.out)), outcome.out);
        CHECK_MESSAGE(std::regex_match(outcome.err, std::regex(c.err)), outcome.err);
    }
}

TEST_CASE("a broken environment is reported in a sentence, with status 1")
{
    // doctest runs the case from the top for each SUBCASE, so every one of them starts with a new
    // folder holding only project.cpp.
    ScratchDir folder("environment");
    WriteText(folder / "project.cpp", kRecordingProject);

    SUBCASE("no compiler")
    {
        ScratchDir emptyBin("empty-bin");
        ScratchDir cache("cache");
        // PATH leads only to an empty folder, so no compiler can be found by name. The cache is
        // new as well, so the run cannot draw on anything that earlier cases left in the shared
        // one.
        Outcome outcome = WendrelBuild(folder.Path(), {},
                                       {{"WENDREL_CXX", std::nullopt}, {"PATH", emptyBin.Path().string()},
                                        {"XDG_CACHE_HOME", cache.Path().string()}});
        CHECK(outcome.status == 1);
        CHECK(outcome.err.find("no clang++ 19 or newer found") != std::string::npos);
        // The text is searched for only a part of the sentence, so this count is what rules out
        // further lines around it.
        CHECK(Lines(outcome.err).size() == 1);
    }
    SUBCASE("a cache that cannot be written")
    {
        ScratchDir place("cache-file");
        // A regular file in the place of the cache root: no folder can be created inside it.
        WriteText(place / "a-file", "not a folder\n");
        fs::create_directories(place / "read-only");
        // Without further options this replaces the permission bits. The owner may list and enter
        // the folder but not write to it, so the missing subfolder cache cannot be created there.
        fs::permissions(place / "read-only", fs::perms::owner_read | fs::perms::owner_exec);
        bool root = ::geteuid() == 0; // permissions do not stop root
        for (const fs::path& cache : {place / "a-file", place / "read-only" / "cache"}) {
            // Only the second path has a parent named read-only. As root its folder could be
            // created and the run would not fail, so that path is left out, while the path through
            // a file still fails for root.
            if (root && cache.parent_path().filename() == "read-only") continue;
            CAPTURE(cache.string());
            Outcome outcome = WendrelBuild(folder.Path(), {}, {{"XDG_CACHE_HOME", cache.string()}});
            CHECK(outcome.status == 1);
            CHECK(Lines(outcome.err).size() == 1);
            CHECK(outcome.err.find(cache.string()) != std::string::npos);
        }
    }
    SUBCASE("no home beside the program")
    {
        ScratchDir install("install");
        // The tree has bin and lib but no share/wendrel-build, the folder that the program looks
        // for as its home.
        fs::create_directories(install / "x" / "bin");
        fs::create_directories(install / "x" / "lib");
        // Real copies and not links as in the help case, so the true location of the program is
        // inside the scratch tree too. The shared library goes into the lib folder next to bin.
        fs::copy_file(FrontEnd(), install / "x" / "bin" / "wendrel-build");
        fs::copy_file(RepoRoot() / "out" / "lib" / "libwendrel-build.so", install / "x" / "lib" / "libwendrel-build.so");
        fs::path program = install / "x" / "bin" / "wendrel-build";
        Outcome help = WendrelBuild(folder.Path(), {"--help"}, {{"WENDREL_BUILD_HOME", std::nullopt}}, program);
        CHECK(help.status == 0); // help needs no home

        Outcome outcome = WendrelBuild(folder.Path(), {}, {{"WENDREL_BUILD_HOME", std::nullopt}, {"XDG_CACHE_HOME", (install / "cache").string()}},
                                       program);
        CHECK(outcome.status == 1);
        std::string expected = std::format(
            "could not locate wendrel-build runtime assets relative to {} (set WENDREL_BUILD_HOME). Tried:", program.string());
        // Rebuilds the list of tried folders from the program's folder up to the root. For
        // /t/x/bin/wendrel-build it names /t/x/bin, /t/x, /t and /, each followed by
        // share/wendrel-build. The root is its own parent, and the test for that comes after the
        // append, so the root is listed before the loop ends. The case needs a machine where none
        // of these folders exists.
        for (fs::path dir = program.parent_path();; dir = dir.parent_path()) {
            expected += "\n  " + (dir / "share" / "wendrel-build").string();
            if (dir == dir.parent_path()) break;
        }
        CHECK(outcome.err == expected + "\n");
    }
}

TEST_CASE("WENDREL_BUILD_JOBS that is not a positive whole number is an error before anything runs")
{
    ScratchDir folder("build-jobs");
    WriteText(folder / "project.cpp", kRecordingProject);
    // Some of these would pass a lenient conversion: one that stops at the first odd character
    // reads "4x" as 4 and "1.5" as 1, and one that skips blanks takes " 2".
    for (std::string jobs : {"abc", "0", "-3", "4x", " 2", "1.5"}) {
        CAPTURE(jobs);
        Environment environment = SharedCache();
        environment["WENDREL_BUILD_JOBS"] = jobs;
        // The first element names its type, which settles the type of the list, so the second can
        // be a bare brace list. Together they cover the build mode and the test mode.
        for (const std::vector<std::string>& args : {std::vector<std::string>{"-q"}, {"test", "--list"}}) {
            Outcome outcome = WendrelBuild(folder.Path(), args, environment);
            CHECK(outcome.status == 1);
            // The value is quoted unchanged, so the leading blank of " 2" has to show in the
            // message.
            CHECK(outcome.err == std::format("WENDREL_BUILD_JOBS must be a positive whole number, not '{}'\n", jobs));
            CHECK(outcome.out == "");
            CHECK_FALSE(fs::exists(folder / "args.txt")); // the project was not loaded
        }
    }
    for (std::string jobs : {"2", ""}) { // empty counts as unset
        CAPTURE(jobs);
        Environment fine = SharedCache();
        fine["WENDREL_BUILD_JOBS"] = jobs;
        // All three arguments belong to the tool, so the recorder gets none and no unused argument
        // can spoil the status. Listing tests still loads the project, which is why args.txt
        // appears.
        Outcome outcome = WendrelBuild(folder.Path(), {"-q", "test", "--list"}, fine);
        CHECK(outcome.status == 0);
        CHECK(outcome.err == "");
        CHECK(fs::exists(folder / "args.txt"));
        // The second value has to produce the file anew; a file left by the first would make its
        // check pass regardless.
        fs::remove(folder / "args.txt");
    }
    CHECK(WendrelBuild(folder.Path(), {"--help"}, {{"WENDREL_BUILD_JOBS", "abc"}}).status == 0); // help needs no jobs
}
