// External libraries built with real git, CMake and clang: a C library and a C++ library
// that uses the standard library, in git repositories the test makes, link into a module
// program (with a C source that uses the C library's header) that runs; a second build configures nothing and compiles nothing; a change of the
// library rebuilds it, recompiles the program and relinks it. The cache folder's name holds
// blanks and '$', and a fake cmake sees quotes and backquotes too: each value must reach
// cmake and the compiler as one argument, and no shell may run any of it.
// Compilers are seen through wrappers that log each call; the C compiler comes with a launcher.
module;
#include <sched.h>
#define DOCTEST_CONFIG_IMPLEMENT_WITH_MAIN
#include <doctest/doctest.h>
#include "../support/BuildFixtures.h"
// Drives the engine inside this process and judges it by its results, the files in the checkouts
// and a log of compiler calls. World, made on first use, sets up the process: wrapped compilers, a
// private cache, a git identity and the current folder. MakeRepository makes the sources that
// ExternalDependency values point to, and a dependency's options help choose its checkout folder,
// so a case with options of its own starts with a fresh checkout. Repositories and checkouts
// outlive a case, so a case that changes a shared repository must put it back.
module Wendrel.Build;
import std;
import :ExternalCode;

#include "../support/GreetProject.h"

using namespace Wendrel;
namespace fs = std::filesystem;

namespace {

// The processors this process may run on, as `taskset` or a CPU set give them.
int ProcessorsAllowed()
{
    // Reads this process's own CPU mask, not the machine's processor count: under "taskset -c 0-3"
    // the result is 4. A failed call gives 0.
    cpu_set_t allowed;
    if (::sched_getaffinity(0, sizeof allowed, &allowed) != 0) return 0;
    return CPU_COUNT(&allowed);
}

} // namespace

namespace {

std::string Which(const std::string& tool)
{
    // The shell prints nothing for a tool it cannot find, so an empty result means missing. The
    // name goes in unquoted and must be a plain word.
    std::string path = RunCommandChecked("command -v " + tool).output;
    while (!path.empty() && path.back() == '\n') path.pop_back();
    return path;
}

// The newest clang-NN / clang++-NN pair on PATH.
std::pair<std::string, std::string> RealCompilers()
{
    // Counts down, so the highest number wins: with 20 and 22 installed the pair is clang-22 and
    // clang++-22.
    for (int version = 30; version >= 19; --version) {
        std::string cxx = Which(std::format("clang++-{}", version));
        if (!cxx.empty()) return {Which(std::format("clang-{}", version)), cxx};
    }
    FAIL("no clang++-NN on PATH");
    // FAIL ends the case by throwing, so this line only satisfies the return type.
    return {};
}

// Changes state of the whole process, the current folder and environment variables, which is why
// TheWorld() keeps a single one. The scratch folder is declared first because the initialisers of
// the paths below use it.
struct World {
    TestSupport::TempFolder scratch{"external-cmake"};
    fs::path compilerLog = scratch.path / "compilers.log";
    // Quotes, backquotes and ';' in paths confuse CMake's own files (it rebuilds everything
    // each time), so the cache of the real builds does without them; the arguments test
    // below has them all.
    fs::path cache = scratch.path / "cache $(rm canary) ${HOME} $x";
    std::vector<fs::path> repos;

    World()
    {
        fs::current_path(scratch.path);
        // The bait for the quoting tests. Names and options hold "rm canary" as a command; a shell
        // that ran it in this current folder would delete the file, which later checks read.
        TestSupport::WriteText(scratch.path / "canary", "alive");
        auto [cc, cxx] = RealCompilers();
        for (auto [name, real] : {std::pair{"cc", cc}, std::pair{"cxx", cxx}}) {
            fs::path wrapper = scratch.path / "bin" / name;
            // Logs one line for a call, then becomes the real compiler through exec, so status and
            // output are the compiler's own. LAUNCHED is set by the launcher alone: a C call
            // through it reads "launched:" and then its arguments, a C++ call has no such start.
            TestSupport::WriteText(wrapper, "#!/bin/sh\nprintf '%s%s\\n' \"$LAUNCHED\" \"$*\" >> " +
                                                ShellQuote(compilerLog.string()) + "\nexec " + ShellQuote(real) + " \"$@\"\n");
            // The wrapper is a freshly written text file and needs the execute bit before it can
            // serve as a compiler.
            fs::permissions(wrapper, fs::perms::owner_all);
        }
        // The C compiler is given with a launcher in front, as "ccache clang-22" would be.
        ::setenv("WENDREL_CC", ("env LAUNCHED=launched: " + (scratch.path / "bin" / "cc").string()).c_str(), 1);
        ::setenv("WENDREL_CXX", (scratch.path / "bin" / "cxx").c_str(), 1);
        ::unsetenv("LIBCXX_DIR");
        ::unsetenv("WENDREL_AR");
        // The std module comes from the cache the other real-compiler tests share.
        const char* repo = std::getenv("WENDREL_REPO");
        fs::path shared = fs::path(repo ? repo : "/nonexistent") / "out" / "test-cache" / "wendrel.build";
        ::setenv("XDG_CACHE_HOME", cache.c_str(), 1);
        fs::path stdFolder = std::format("{}-native", HostTarget());
        fs::create_directories(shared / stdFolder);
        // Comes after XDG_CACHE_HOME is set, so that the folder made here is the private one. It
        // has to exist before the link, as creating a link does not make its parent folders.
        fs::create_directories(GetCacheDir());
        // Only the std module's folder is shared through the link. Everything else, the checkouts
        // among it, goes into the private cache.
        fs::create_directory_symlink(shared / stdFolder, GetCacheDir() / stdFolder);
        // git refuses to commit without an identity. Setting one here keeps the test independent
        // of the user's git configuration.
        for (const char* variable : {"GIT_AUTHOR_NAME", "GIT_COMMITTER_NAME"}) ::setenv(variable, "test", 1);
        for (const char* variable : {"GIT_AUTHOR_EMAIL", "GIT_COMMITTER_EMAIL"}) ::setenv(variable, "test@example.com", 1);
    }
    // Members are destroyed after this body, so the process leaves the scratch folder while it
    // still exists.
    ~World() { fs::current_path(scratch.path.parent_path()); }

    std::vector<std::string> CompilerCalls() { return TestSupport::ReadLines(compilerLog); }
    // Deletes the log; the wrappers append with >>, which makes it again at the next call. After a
    // build that compiles nothing there is no file, and CompilerCalls() is then expected to give
    // an empty list.
    void ForgetCompilerCalls() { fs::remove(compilerLog); }
};

World& TheWorld()
{
    static World world;
    return world;
}

void Git(const fs::path& repo, const std::string& arguments)
{
    // The repository path is quoted because one case uses a name full of quotes and backquotes.
    // The arguments are left to the shell, so a caller must quote what needs it.
    CommandResult result = RunCommandChecked(std::format("git -C {} {}", ShellQuote(repo.string()), arguments));
    REQUIRE_MESSAGE(result.exitCode == 0, arguments, ": ", result.output);
}

// A git repository holding files (path, text), committed.
fs::path MakeRepository(const std::string& name, const std::vector<std::pair<std::string, std::string>>& files)
{
    fs::path repo = TheWorld().scratch.path / "repos" / name;
    // Written before git init, as git -C can only enter a folder that exists.
    for (const auto& [path, text] : files) TestSupport::WriteText(repo / path, text);
    // The branch is named because CxxDependency asks for main, while git's default can be set to
    // another name.
    Git(repo, "init -q -b main");
    Git(repo, "add -A");
    Git(repo, "commit -q -m initial");
    return repo;
}

// With -a git commits changes to tracked files only, so the path must already be in the
// repository. The text must differ from the committed one, since git fails when there is nothing
// to commit.
void CommitFile(const fs::path& repo, const std::string& path, const std::string& text)
{
    TestSupport::WriteText(repo / path, text);
    Git(repo, "commit -q -a -m change");
}

// Kept by itself so that the first case can restore it after its change to the library.
const std::string kAddSource = "#include \"add.h\"\nint add(int a, int b) { return a + b; }\n";

fs::path CLibrary()
{
    // Made on the first call and shared from then on. The include folder is PRIVATE in CMake, so
    // the program finds add.h through the dependency's own include list.
    static fs::path repo = MakeRepository(
        "clib", {{"CMakeLists.txt", "cmake_minimum_required(VERSION 3.13)\nproject(clib C)\n"
                                    "add_library(add STATIC src/add.c)\ntarget_include_directories(add PRIVATE include)\n"},
                 {"include/add.h", "#ifdef __cplusplus\nextern \"C\" {\n#endif\nint add(int a, int b);\n"
                                   "#ifdef __cplusplus\n}\n#endif\n"},
                 {"src/add.c", kAddSource}});
    return repo;
}

fs::path CxxLibrary()
{
    // The greeting is compiled in from a CMake variable, so a change of that option recompiles
    // greet.cpp, and the program's output shows exactly what text came through.
    static fs::path repo = MakeRepository(
        "cxxlib", {{"CMakeLists.txt", "cmake_minimum_required(VERSION 3.13)\nproject(cxxlib CXX)\n"
                                      "add_library(greet STATIC greet.cpp)\n"
                                      "target_compile_definitions(greet PRIVATE \"GREETING=\\\"${GREETING}\\\"\")\n"},
                   {"greet.h", "#include <string>\nstd::string greet(const std::string& who, int count);\n"},
                   {"greet.cpp", "#include \"greet.h\"\n#include <sstream>\n"
                                 "std::string greet(const std::string& who, int count) {\n"
                                 "    std::ostringstream out;\n    out << GREETING << \", \" << who << \" x\" << std::to_string(count);\n"
                                 "    return out.str();\n}\n"}});
    return repo;
}

ExternalDependency CDependency()
{
    // The name is empty and is then derived from the end of the URL, here "clib".
    return ExternalDependency{"", GitSource{CLibrary().string(), "", ""}, ExternalBuildSystem::CMake, {}, {"include"}, {}, {"add"}};
}

ExternalDependency CxxDependency()
{
    // The blank, $there and the backquotes must reach the program's output unchanged. The empty
    // include folder stands for the checkout itself, where greet.h lies.
    return ExternalDependency{"greeter", GitSource{CxxLibrary().string(), "main", ""}, ExternalBuildSystem::CMake,
                              {"-DGREETING=Hello $there `x`"}, {""}, {}, {"greet"}};
}

struct Program {
    fs::path root;
    Configuration app;

    explicit Program(const std::string& name) : root(TheWorld().scratch.path / name)
    {
        TestSupport::WriteText(root / "main.cpp", "#include \"add.h\"\n#include \"greet.h\"\nimport std;\n"
                                                  "extern \"C\" int add_twice(int);\n"
                                                  "int main() { std::cout << greet(\"world\", add(2, 3)) << ' ' << add_twice(1) << '\\n'; }\n");
        TestSupport::WriteText(root / "twice.c", "#include \"add.h\"\nint add_twice(int a) { return add(a, a); }\n");
        // Listed without its ending, as the module sources below are: "twice" stands for twice.c.
        app.cFiles = {root / "twice"};
        TestSupport::WriteText(root / "Other.cppm", "export m\157dule Other;\nexport int other() { return 1; }\n");
        app.path = root;
        app.name = app.outputName = name;
        app.GetInterfacesAndImplementations(TestSupport::Paths({"Other"}), TestSupport::Paths({"main"}));
        // Making these values also creates the two repositories on first use, before any build
        // starts.
        app.externalDependencies = {CDependency(), CxxDependency()};
    }

    std::string RunOutput()
    {
        CommandResult run = RunCommandChecked(ShellQuote(OutputPath(app).string()));
        CHECK(run.exitCode == 0);
        return run.output;
    }
};

bool Mentions(const std::vector<std::string>& calls, std::string_view text)
{
    // A plain substring search, so "add.c" is found whatever folder the call names in front of it.
    return std::ranges::any_of(calls, [&](const std::string& call) { return call.contains(text); });
}

} // namespace

TEST_CASE("a C and a C++ library built with CMake link into a module program, and are rebuilt when they change")
{
    World& world = TheWorld();
    Program program("app");
    BuildResult first = TestSupport::BuildRun(program.app);
    REQUIRE(first.error == "");
    // The 5 is add(2, 3) from the C library, and the 2 is add_twice(1), which the C source
    // computes as add(1, 1).
    CHECK(program.RunOutput() == "Hello $there `x`, world x5 2\n");

    fs::path cBuild = ExternalCheckoutFolder(CDependency(), program.app.target) / "build";
    fs::path cxxBuild = ExternalCheckoutFolder(CxxDependency(), program.app.target) / "build";
    CHECK(fs::exists(cBuild / "libadd.a"));
    CHECK(fs::exists(cxxBuild / "libgreet.a"));
    CHECK(TestSupport::ReadText(world.scratch.path / "canary") == "alive");
    // The time of this file stands for the last configure. It is compared after both later builds:
    // neither a build without changes nor one after a source change may configure again.
    auto configured = fs::last_write_time(cBuild / "CMakeCache.txt");

    // Cleared right before the build, so that the log holds the calls of that build alone.
    world.ForgetCompilerCalls();
    BuildResult second = TestSupport::BuildRun(program.app);
    CHECK(second.error == "");
    CHECK_FALSE(second.relinked);
    CHECK(world.CompilerCalls().empty());
    CHECK(fs::last_write_time(cBuild / "CMakeCache.txt") == configured);

    CommitFile(CLibrary(), "src/add.c", "#include \"add.h\"\nint add(int a, int b) { return a + b + 100; }\n");
    world.ForgetCompilerCalls();
    BuildResult third = TestSupport::BuildRun(program.app);
    CHECK(third.error == "");
    CHECK(third.relinked);
    std::vector<std::string> calls = world.CompilerCalls();
    CHECK(Mentions(calls, "add.c"));
    // The wrapper's log shows whether the launcher was kept: calls that name add.c must carry its
    // mark.
    for (const std::string& call : calls)
        if (call.contains("add.c")) CHECK(call.starts_with("launched:"));
    CHECK(Mentions(calls, "main.cpp"));
    CHECK_FALSE(Mentions(calls, "greet.cpp"));
    CHECK(fs::last_write_time(cBuild / "CMakeCache.txt") == configured);
    // The added 100 shows in both numbers: 2 + 3 + 100 = 105 through C++ and 1 + 1 + 100 = 102
    // through the C source.
    CHECK(program.RunOutput() == "Hello $there `x`, world x105 102\n");
    // Other cases use the same repository, so the original source is committed again.
    CommitFile(CLibrary(), "src/add.c", kAddSource);
}

TEST_CASE("a CMake library is configured again only for options it was not configured with; earlier ones run nothing")
{
    World& world = TheWorld();
    std::atomic<bool> cancelled = false;
    std::string target = HostTarget();
    auto withGreeting = [](const char* greeting) {
        ExternalDependency dependency = CxxDependency();
        // Replaces the whole option list, so the greeting is the only thing that differs between
        // two of these dependencies.
        dependency.options = {std::string("-DGREETING=") + greeting};
        return dependency;
    };
    auto configuredAt = [&](const ExternalDependency& dependency) {
        return fs::last_write_time(ExternalCheckoutFolder(dependency, target) / "build" / "CMakeCache.txt");
    };
    // Built before the table starts, so that its first row really repeats options that are already
    // configured.
    REQUIRE(BuildExternal(withGreeting("one"), target, cancelled).error == "");
    auto first = configuredAt(withGreeting("one"));

    struct Case {
        std::string what;
        const char* greeting;
        bool compiles; // the library's source is compiled
    };
    // The order counts. The third and fourth rows return to options built before, with others in
    // between, and must find those builds still usable.
    const Case cases[] = {
        {"the same options", "one", false},
        {"other options", "two", true},
        {"the first options again", "one", false},
        {"the other options again", "two", false},
    };
    for (const Case& c : cases) {
        CAPTURE(c.what);
        world.ForgetCompilerCalls();
        ExternalBuildResult built = BuildExternal(withGreeting(c.greeting), target, cancelled);
        REQUIRE(built.error == "");
        CHECK(Mentions(world.CompilerCalls(), "greet.cpp") == c.compiles);
        // Checked after the rows that build "two" as well: their configure must not touch the
        // build folder of "one".
        CHECK(configuredAt(withGreeting("one")) == first);
    }
}

TEST_CASE("the flags of an external library: include folders, library folders with run paths, libraries")
{
    World& world = TheWorld();
    std::atomic<bool> cancelled = false;
    std::string target = HostTarget();
    ExternalDependency dependency = CDependency();
    // A relative library folder is taken below the build folder, so "sub dir" becomes build/sub
    // dir; the absolute one stays as it is.
    dependency.libDirs = {"sub dir", world.scratch.path / "abs"};
    // Relative include folders are taken below the checkout instead: "include" becomes
    // checkout/include and the empty one the checkout itself.
    dependency.includeDirs = {"include", "", world.scratch.path / "abs"};
    ExternalBuildResult result = BuildExternal(dependency, target, cancelled);
    REQUIRE(result.error == "");
    fs::path checkout = ExternalCheckoutFolder(dependency, target);
    std::string build = (checkout / "build").string();
    std::string abs = (world.scratch.path / "abs").string();
    CHECK(result.compileFlags == std::vector<std::string>{"-isystem " + ShellWord((checkout / "include").string()),
                                                          "-isystem " + ShellWord(checkout.string()),
                                                          "-isystem " + ShellWord(abs)});
    // The build folder comes first although libDirs does not list it. A folder gives two flags, -L
    // for the link and a run path for the program's start. The library add was found in the build
    // folder and is given by its full path.
    CHECK(result.linkFlags ==
          std::vector<std::string>{ShellWord("-L" + build), ShellWord("-Wl,-rpath," + build),
                                   ShellWord("-L" + build + "/sub dir"), ShellWord("-Wl,-rpath," + build + "/sub dir"),
                                   ShellWord("-L" + abs), ShellWord("-Wl,-rpath," + abs), ShellWord(build + "/libadd.a")});
    CHECK(result.libraryFiles == std::vector<fs::path>{checkout / "build" / "libadd.a"});
    CHECK(result.newestLibraryTime == fs::last_write_time(checkout / "build" / "libadd.a"));

    // doctest runs the case again from the top for the second subcase, so the build above is
    // repeated and cancelled starts out false each time.
    SUBCASE("a fetch-only dependency gives its include folder and nothing to link")
    {
        // A library folder and a library are listed on purpose: with no build system they must
        // have no effect on the flags.
        ExternalDependency headers{"headers", GitSource{CLibrary().string(), "", ""}, ExternalBuildSystem::None, {}, {""}, {"lib"}, {"add"}};
        ExternalBuildResult fetched = BuildExternal(headers, target, cancelled);
        CHECK(fetched.error == "");
        CHECK(fetched.compileFlags ==
              std::vector<std::string>{"-isystem " + ShellWord(ExternalCheckoutFolder(headers, target).string())});
        CHECK(fetched.linkFlags.empty());
        CHECK(fetched.libraryFiles.empty());
        // The earliest possible time stands for no library, as no file can be older than it.
        CHECK(fetched.newestLibraryTime == fs::file_time_type::min());
        CHECK_FALSE(fs::exists(ExternalCheckoutFolder(headers, target) / "build"));
    }
    SUBCASE("a cancelled build does nothing")
    {
        cancelled = true;
        ExternalDependency fresh = CDependency();
        // These options are used nowhere else, so no checkout for them can exist yet. Finding none
        // afterwards shows that nothing was fetched.
        fresh.options = {"-DNEVER=1"};
        ExternalBuildResult none = BuildExternal(fresh, target, cancelled);
        // Cancelling is not reported as an error; the caller gets an empty result.
        CHECK(none.error == "");
        CHECK(none.compileFlags.empty());
        CHECK_FALSE(fs::exists(ExternalCheckoutFolder(fresh, target)));
    }
}

TEST_CASE("failures name the dependency and the step, and a failed configure is tried again")
{
    std::atomic<bool> cancelled = false;
    std::string target = HostTarget();
    // One repository gives two failures: the configure stops unless FIXED is set, and once it is,
    // broken.c does not compile.
    fs::path broken = MakeRepository(
        "broken", {{"CMakeLists.txt", "cmake_minimum_required(VERSION 3.13)\nproject(broken C)\n"
                                      "if(NOT FIXED)\n  message(FATAL_ERROR \"broken on purpose\")\nendif()\n"
                                      "add_library(broken STATIC broken.c)\n"},
                   {"broken.c", "int broken(void) { return syntax error; }\n"}});
    ExternalDependency dependency{"", GitSource{broken.string(), "", ""}, ExternalBuildSystem::CMake, {}, {}, {}, {}};
    fs::path buildFolder = ExternalCheckoutFolder(dependency, target) / "build";
    // The second attempt must fail with the same message, which shows that the half-finished
    // configure was not taken for a complete one.
    for (int attempt = 0; attempt < 2; ++attempt) {
        ExternalBuildResult result = BuildExternal(dependency, target, cancelled);
        CHECK(result.error.starts_with("cmake configure for 'broken': cmake configure failed (exit 1): "));
        CHECK(result.error.contains("broken on purpose"));
        CHECK(result.compileFlags.empty());
        CHECK(result.linkFlags.empty());
        // CMake can write this file even when a configure fails. Left in place it would make the
        // folder look configured.
        CHECK_FALSE(fs::exists(buildFolder / "CMakeCache.txt"));
    }
    // Passes the FATAL_ERROR, so the failure moves on to the build step. The changed options also
    // mean that buildFolder above does not belong to this build.
    dependency.options = {"-DFIXED=ON"};
    ExternalBuildResult result = BuildExternal(dependency, target, cancelled);
    CHECK(result.error.starts_with("cmake build for 'broken': cmake --build failed (exit 1): "));
    CHECK(result.error.contains("broken.c"));

    ExternalDependency missing{"", GitSource{(TheWorld().scratch.path / "repos" / "missing").string(), "", ""},
                               ExternalBuildSystem::CMake, {}, {}, {}, {}};
    CHECK(BuildExternal(missing, target, cancelled).error.starts_with("git fetch for 'missing': `git clone --recursive -- "));
    // Nothing is left of the last part of this URL once ".git" is taken off, so there is no name
    // to derive.
    ExternalDependency nameless{"", GitSource{"/repos/.git", "", ""}, ExternalBuildSystem::CMake, {}, {}, {}, {}};
    CHECK(BuildExternal(nameless, target, cancelled).error ==
          "Could not derive name for external dependency from URL '/repos/.git'");

    // With a single subcase the body runs once. A second one would run MakeRepository again on the
    // same files, and its commit would fail with nothing to commit.
    SUBCASE("the build reports the failure and builds no unit")
    {
        Program program("failing");
        // Added after the two working libraries, and still with FIXED set, so the error comes from
        // its build step.
        program.app.externalDependencies.push_back(dependency);
        BuildResult built = TestSupport::BuildRun(program.app);
        CHECK(built.error.starts_with("cmake build for 'broken'"));
        CHECK_FALSE(fs::exists(OutputPath(program.app)));
    }
}

TEST_CASE("two builds of one external library at the same time both succeed")
{
    std::string target = HostTarget();
    ExternalDependency dependency = CDependency();
    // Options of this case's own give a checkout that does not exist yet, so both builds need the
    // fetch, the configure and the compile at the same time.
    dependency.options = {"-DSHARED_BY=two"};
    std::atomic<bool> cancelled = false;
    std::array<ExternalBuildResult, 2> results;
    {
        // The threads join at the end of this block, so both results are complete before they are
        // read. Each thread writes its own element, so no lock is needed.
        std::jthread one([&] { results[0] = BuildExternal(dependency, target, cancelled); });
        std::jthread two([&] { results[1] = BuildExternal(dependency, target, cancelled); });
    }
    for (const ExternalBuildResult& result : results) {
        CHECK(result.error == "");
        CHECK(result.libraryFiles.size() == 1);
    }
}

TEST_CASE("the configure command names the resolved compilers and the target's flags, each value one word")
{
    // The folder need not exist, as the command is only built as text here and not run. Its name
    // holds a blank, quotes and '$' to test the quoting.
    fs::path checkout = "/cache/ext/lib \"q\" $x";
    std::vector<std::string> options = {"-DA=1", "-DB=two words"};
    std::string linux = CMakeConfigureCommand(checkout, checkout / "build", "x86_64-pc-linux-gnu", options);
    fs::path bin = TheWorld().scratch.path / "bin";
    // The C compiler setting is split: its last word is the compiler, and the words before it
    // become the launcher, joined with ';' as a CMake list: "env;LAUNCHED=launched:".
    CHECK(linux.starts_with(std::format("cmake -S {} -B {} -DCMAKE_BUILD_TYPE=Release -DCMAKE_C_COMPILER={} "
                                        "\"-DCMAKE_C_COMPILER_LAUNCHER=env;LAUNCHED=launched:\" -DCMAKE_CXX_COMPILER={} ",
                                        ShellQuote(checkout.string()), ShellQuote((checkout / "build").string()),
                                        ShellWord((bin / "cc").string()), ShellWord((bin / "cxx").string()))));
    CHECK_FALSE(linux.contains("CXX_COMPILER_LAUNCHER"));
    // The options come last. cmake takes the last of several -D values for a variable, so a user's
    // option wins over one set earlier in the command.
    CHECK(linux.ends_with(std::format(" -DCMAKE_LIBRARY_OUTPUT_DIRECTORY={} \"-DA=1\" \"-DB=two words\"",
                                      ShellQuote((checkout / "build").string()))));
    struct Case {
        std::string target;
        bool windows;
        bool libcxx;
    };
    // The windows column tells whether the cross-compiling flags are expected, not what the target
    // is: the msvc row has false.
    for (const Case& each : std::vector<Case>{{"x86_64-pc-linux-gnu", false, true},
                                              {"x86_64-w64-mingw32", true, false},
                                              {"x86_64-pc-windows-msvc", false, false}}) {
        CAPTURE(each.target);
        std::string command = CMakeConfigureCommand(checkout, checkout / "build", each.target, {});
        // Comparing with the column checks both directions, so a flag that turns up for the wrong
        // target fails as a missing one does.
        CHECK(command.contains(std::format(" -DCMAKE_SYSTEM_NAME=Windows -DCMAKE_C_COMPILER_TARGET={0} -DCMAKE_CXX_COMPILER_TARGET={0}",
                                           each.target)) == each.windows);
        CHECK(command.contains(" -DCMAKE_CXX_FLAGS=-stdlib=libc++") == each.libcxx);
        CHECK(command.contains(" \"-DCMAKE_EXE_LINKER_FLAGS=-stdlib=libc++ -static-libstdc++\"") == each.libcxx);
        CHECK(command.contains(" -DBUILD_SHARED_LIBS=OFF -DCMAKE_POSITION_INDEPENDENT_CODE=ON") == each.libcxx);
        CHECK(command.contains(" -G Ninja"));
    }
    CHECK(JoinOptions(options) == "\"-DA=1\" \"-DB=two words\"");
    CHECK(JoinOptions({}) == "");
}

TEST_CASE("URLs, paths and options reach cmake as one argument each, and no shell runs them")
{
    World& world = TheWorld();
    // Becomes the folder name of the repository, and so also its URL and the name derived from it.
    // Both forms of command substitution would delete the canary if a shell ran them.
    std::string odd = "lib \"dq\" 'sq' `rm canary` $(rm canary) $HOME";
    fs::path repo = MakeRepository(odd, {{"CMakeLists.txt", "project(odd C)\n"}});
    // The fake cmake knows a configure by its third argument: "-S checkout -B folder" has -B
    // there, "--build folder --parallel n" has not.
    fs::path fakeBin = world.scratch.path / "fake-cmake";
    fs::path log = world.scratch.path / "cmake.log";
    // It logs its arguments, and a configure leaves the cache file a real one writes.
    TestSupport::WriteText(fakeBin / "cmake", "#!/bin/sh\nfor a in \"$@\"; do printf '%s\\n--\\n' \"$a\" >> " +
                                                  ShellQuote(log.string()) + "; done\nprintf '==\\n' >> " +
                                                  ShellQuote(log.string()) +
                                                  "\nif [ \"$3\" = -B ]; then mkdir -p \"$4\" && : > \"$4/CMakeCache.txt\"; fi\n");
    fs::permissions(fakeBin / "cmake", fs::perms::owner_all);
    // Copied into a string before setenv changes the variable, since the pointer from getenv may
    // not survive that, and the old value is needed again below.
    std::string path = std::getenv("PATH");
    ::setenv("PATH", (fakeBin.string() + ":" + path).c_str(), 1);
    // The backslash at the end is the hard part: unescaped, it would swallow a closing quote put
    // after it.
    std::string option = "-DODD=a \"b\" `rm canary` $(rm canary) 'c' \\";
    ExternalDependency dependency{"", GitSource{repo.string(), "", ""}, ExternalBuildSystem::CMake, {option}, {""}, {}, {}};
    std::atomic<bool> cancelled = false;
    ExternalBuildResult result = BuildExternal(dependency, HostTarget(), cancelled);
    ::setenv("PATH", path.c_str(), 1);
    // Checked after PATH is restored, so a failure here does not leave the fake cmake in place for
    // other cases.
    REQUIRE(result.error == "");

    // One call after another, each argument ended by "--", each call by "==".
    std::vector<std::vector<std::string>> calls(1);
    std::string argument;
    bool started = false;
    // The lines "-S", "--", "/x", "--", "==" become one call with the arguments "-S" and "/x". No
    // argument may itself be "--" or "==".
    for (const std::string& line : TestSupport::ReadLines(log)) {
        if (line == "==") {
            calls.emplace_back();
        } else if (line == "--") {
            calls.back().push_back(argument);
            argument.clear();
            started = false;
        } else {
            // An argument with a line break was logged as several lines, so they are joined again.
            // The flag tells an empty first line from no line yet.
            argument += (started ? "\n" : "") + line;
            started = true;
        }
    }
    // Each "==" opens the next call, so an empty one is left over after the last.
    calls.pop_back();
    fs::path checkout = ExternalCheckoutFolder(dependency, HostTarget());
    CHECK(checkout.filename().string().starts_with(odd + "-"));
    // REQUIRE, because the checks below index into both calls.
    REQUIRE(calls.size() == 2);
    CHECK(calls[0][0] == "-S");
    CHECK(calls[0][1] == checkout.string());
    CHECK(calls[0][2] == "-B");
    CHECK(calls[0][3] == (checkout / "build").string());
    CHECK(calls[0].back() == option);
    // Compares whole arguments, so a path broken up at its blanks or quotes would give a count of
    // 0.
    CHECK(std::ranges::count(calls[0], "-DCMAKE_ARCHIVE_OUTPUT_DIRECTORY=" + (checkout / "build").string()) == 1);
    // The job count follows the processors this process may use, so a limited CPU set also limits
    // the build.
    CHECK(calls[1] == std::vector<std::string>{"--build", (checkout / "build").string(), "--parallel",
                                               std::to_string(ProcessorsAllowed())});
    // Read last, after git and both cmake calls have been given the odd name and the option.
    CHECK(TestSupport::ReadText(world.scratch.path / "canary") == "alive");
}
