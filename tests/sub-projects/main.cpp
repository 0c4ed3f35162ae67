// Sub-projects and system libraries with the real compiler: another project of this build
// system, in a local folder or a git repository, loads once per process and set of
// arguments, with its paths (its assets too) made absolute, and builds and links as a dependency; a failing
// one leaves the current folder alone. A project file that uses zlib through pkg-config
// builds a program that compresses and decompresses a buffer.
// Quoted sources spell "module" as m\157dule, so that scanning this file for its own module
// declarations, as the build does, does not take the quoted text for one.
module;
#define DOCTEST_CONFIG_IMPLEMENT_WITH_MAIN
#include <doctest/doctest.h>
#include "../support/BuildFixtures.h"
// The tests are an implementation unit of the module itself, so they can import its partition and
// call names that it does not export. doctest and the fixtures are textual headers and therefore
// stay in the global module fragment above this line.
module Wendrel.Build;
import std;
import :ExternalCode;

#include "../support/GreetProject.h"

using namespace Wendrel;
namespace fs = std::filesystem;

namespace {

// Process-wide setup for the tests that build or load projects. It changes environment variables
// and the current folder, so it must run before the first call into the library that depends on
// either.
struct World {
    TestSupport::TempFolder scratch{"sub-projects"};

    World()
    {
        // UseFakeToolchain sets these same variables to its script. A value inherited from the
        // caller's shell would replace the real compiler that these tests are meant to run.
        for (const char* variable : {"WENDREL_CXX", "WENDREL_CC", "WENDREL_AR", "LIBCXX_DIR"}) ::unsetenv(variable);
        // Clones go to a cache of the test's own; the std module and the system's modules
        // that project files compile against come from the cache the real-compiler tests share.
        const char* repo = std::getenv("WENDREL_REPO");
        // Without WENDREL_REPO this is derived from the current folder, so it has to be computed
        // before the constructor moves into the scratch folder at its end.
        fs::path shared = fs::path(repo ? repo : fs::current_path().string()) / "out" / "test-cache" / "wendrel.build";
        ::setenv("XDG_CACHE_HOME", (scratch.path / "cache").c_str(), 1);
        fs::path modules = std::format("{}-native", HostTarget());
        // The link target is made first, so that the link does not dangle on the first run on a
        // machine. GetCacheDir() is created as well because a symlink needs an existing parent
        // folder.
        fs::create_directories(shared / modules);
        fs::create_directories(GetCacheDir());
        // Creating the link throws if the name is taken, which the emptied scratch folder rules
        // out. Removing the scratch folder later deletes the link and not what it points to, so
        // the shared modules survive the run.
        fs::create_directory_symlink(shared / modules, GetCacheDir() / modules);
        // git refuses to commit without an identity. Setting it here makes the commit in GitMath
        // independent of the user's own git configuration.
        for (const char* variable : {"GIT_AUTHOR_NAME", "GIT_COMMITTER_NAME"}) ::setenv(variable, "test", 1);
        for (const char* variable : {"GIT_AUTHOR_EMAIL", "GIT_COMMITTER_EMAIL"}) ::setenv(variable, "test@example.com", 1);
        // Relative requests such as "mathlib/project.cpp" in the tests resolve against this
        // folder, and the tests compare the current folder with it after each load.
        fs::current_path(scratch.path);
    }
    // The destructor body runs before the member scratch is destroyed, so the process has left the
    // folder by the time TempFolder removes it.
    ~World() { fs::current_path(scratch.path.parent_path()); }
};

// Built on the first call and kept until the process exits. LocalMath, GitMath and Program reach
// their folders through it, so calling one of them is enough to have the environment in place.
World& TheWorld()
{
    static World world;
    return world;
}

// A library project: module Math, a C source given relative to the project's folder, and
// "--throw" among its arguments makes its project function fail.
constexpr std::string_view kMathProject = R"cpp(import std;
import Wendrel.Build;

extern "C" Wendrel::Configuration WendrelBuildProject(std::span<const std::string_view> args)
{
    for (std::string_view arg : args)
        if (arg == "--throw") throw std::runtime_error("the math project refuses");
    Wendrel::Configuration configuration;
    configuration.name = configuration.outputName = "mathlib";
    configuration.path = ".";
    configuration.type = Wendrel::ConfigurationType::Library;
    Wendrel::ApplyStandardArgs(configuration, args);
    configuration.GetInterfacesAndImplementations(std::vector<std::filesystem::path>{"Math"}, {});
    configuration.cFiles = {"src/half", std::filesystem::current_path() / "src" / "third"};
    configuration.assets = {"assets"};
    return configuration;
}
)cpp";

// The file names must agree with kMathProject, which lists them without extensions: "Math" stands
// for Math.cppm and "src/half" for src/half.c.
void WriteMathProject(const fs::path& root)
{
    TestSupport::WriteText(root / "project.cpp", std::string(kMathProject));
    TestSupport::WriteText(root / "Math.cppm", "export m\157dule Math;\nexport int Twice(int x) { return 2 * x; }\n");
    TestSupport::WriteText(root / "src" / "half.c", "int half(int x) { return x / 2; }\n");
    TestSupport::WriteText(root / "src" / "third.c", "int third(int x) { return x / 3; }\n");
    TestSupport::WriteText(root / "assets" / "notes.txt", "shipped as it is");
}

// Writes the project on the first call and afterwards just returns its folder, so tests may run
// alone or in any order. The folder name is the one used in the relative requests for
// "mathlib/project.cpp".
fs::path LocalMath()
{
    static fs::path root = [] {
        fs::path folder = TheWorld().scratch.path / "mathlib";
        WriteMathProject(folder);
        return folder;
    }();
    return root;
}

fs::path GitMath()
{
    // A failed REQUIRE throws out of the initialiser, which leaves the static unset, so the next
    // test that needs the repository tries again instead of using a half-made one.
    static fs::path repo = [] {
        fs::path folder = TheWorld().scratch.path / "repos" / "mathlib";
        WriteMathProject(folder);
        for (std::string arguments : {"init -q -b main", "add -A", "commit -q -m math"}) {
            // With -C git works in the repository while the process stays in the scratch folder.
            // The branch name is given to init explicitly, so the user's default branch setting
            // plays no part.
            CommandResult result = RunCommandChecked(std::format("git -C {} {}", ShellQuote(folder.string()), arguments));
            REQUIRE_MESSAGE(result.exitCode == 0, result.output);
        }
        return folder;
    }();
    return repo;
}

// An executable that uses the sub-project's module and C functions.
struct Program {
    fs::path root;
    Configuration app;

    // The dependency is held as a plain pointer, so math must outlive the program. The tests pass
    // the pointers that LocalProject and GitProject return.
    Program(const std::string& name, Configuration* math) : root(TheWorld().scratch.path / name)
    {
        // The three calls cover the module and both C files, with arguments chosen to give one
        // answer: 2 * 21, 84 / 2 and 126 / 3 are all 42. The C functions need extern "C", since
        // their objects carry unmangled names.
        TestSupport::WriteText(root / "main.cpp", "import std;\nimport Math;\nextern \"C\" int half(int);\n"
                                                  "extern \"C\" int third(int);\n"
                                                  "int main() { std::cout << Twice(21) << ' ' << half(84) << ' ' << third(126) << '\\n'; }\n");
        app.path = root;
        app.name = app.outputName = name;
        app.dependencies = {math};
        // The first list, the module interfaces, is empty because this program has none of its
        // own; Math comes from the dependency.
        app.GetInterfacesAndImplementations({}, TestSupport::Paths({"main"}));
    }

    std::string BuildAndRun()
    {
        BuildResult result = TestSupport::BuildRun(app);
        // A failed build ends the test here, since there may be no program to run. The exit code
        // below is a CHECK, so the output is still returned and compared.
        REQUIRE(result.error == "");
        CommandResult run = RunCommandChecked(ShellQuote(OutputPath(app).string()));
        CHECK(run.exitCode == 0);
        return run.output;
    }
};

// Turns an expected exception into its message, so that a test can compare it in one expression. A
// call that does not throw gives "(no failure)", which matches none of the expected texts and
// shows up in the report. Exceptions not derived from std::exception pass through to doctest.
template <class Call>
std::string Failure(Call call)
{
    try {
        call();
    } catch (const std::exception& error) {
        return error.what();
    }
    return "(no failure)";
}

// Iterating throws when the "external" folder does not exist, so call this after a first clone.
// The dash belongs to the prefix: "mathlib-0123" counts for "mathlib", while "mathlib2-0123" does
// not.
std::vector<fs::path> ClonesOf(std::string_view name)
{
    std::vector<fs::path> found;
    for (const fs::directory_entry& entry : fs::directory_iterator(GetCacheDir() / "external"))
        if (entry.path().filename().string().starts_with(std::string(name) + "-")) found.push_back(entry.path());
    return found;
}

} // namespace

TEST_CASE("a local sub-project loads once, with its paths made absolute, and builds as a dependency")
{
    fs::path root = LocalMath();
    Configuration* math = LocalProject(LocalProjectSpec{"mathlib/project.cpp", {}});
    CHECK(math->name == "mathlib");
    CHECK(math->path == root);
    // The first entry was given relative and is now joined to the root. The second was built from
    // current_path() inside the project function, so it equals root / "src" / "third" only if that
    // function ran with the project's folder as the current one.
    CHECK(math->cFiles == std::vector<fs::path>{root / "src" / "half", root / "src" / "third"});
    CHECK(math->assets == std::vector<fs::path>{root / "assets"});
    CHECK(fs::current_path() == TheWorld().scratch.path);

    // An absolute path and one with "." and ".." name the same file, and so does the symlink
    // below. Comparing pointers shows that no second Configuration was made.
    for (const fs::path& same : {fs::path(root / "project.cpp"), fs::path("./mathlib/../mathlib/project.cpp")})
        CHECK(LocalProject(LocalProjectSpec{same, {}}) == math);
    fs::create_directory_symlink(root, TheWorld().scratch.path / "math-link");
    CHECK(LocalProject(LocalProjectSpec{"math-link/project.cpp", {}}) == math);
    // The arguments are part of what identifies a loaded project, so "--debug" gives a
    // Configuration of its own and leaves math as it was.
    Configuration* debug = LocalProject(LocalProjectSpec{"mathlib/project.cpp", {"--debug"}});
    CHECK(debug != math);
    CHECK(debug->debug);

    Program program("local-app", math);
    CHECK(program.BuildAndRun() == "42 42 42\n");

    // ParentLib searches by name: "mathlib" is found among the parent's dependencies, and
    // "local-app" is the parent itself.
    SetParentProject(&program.app);
    CHECK(ParentLib("mathlib") == math);
    CHECK(ParentLib("local-app") == &program.app);
}

TEST_CASE("a git sub-project is cloned once for all its arguments and builds as a dependency")
{
    GitSource source{GitMath().string(), "", ""};
    Configuration* math = GitProject(GitProjectSpec{source, "project.cpp", {}});
    std::vector<fs::path> clones = ClonesOf("mathlib");
    // The key holds the URL and the project file but not the arguments, which is why the
    // "--shared" request below shares this clone. The folder name ends in the hash of the key,
    // padded to 16 hex digits: a hash of 0x2a would give 000000000000002a.
    std::string folderKey = std::format("git|{}|||project.cpp", source.url);
    fs::path clone = GetCacheDir() / "external" / std::format("mathlib-{:016x}", StringHash(folderKey));
    CHECK(std::ranges::count(clones, clone) == 1);
    CHECK(math->path == clone);
    CHECK(math->cFiles[0] == clone / "src" / "half");
    // A second request asks git nothing: with the origin gone it is still answered.
    fs::rename(GitMath(), GitMath().string() + ".away");
    CHECK(GitProject(GitProjectSpec{source, "project.cpp", {}}) == math);
    // The origin is put back because later requests in this test clone from it.
    fs::rename(GitMath().string() + ".away", GitMath());
    Configuration* shared = GitProject(GitProjectSpec{source, "project.cpp", {"--shared"}});
    CHECK(shared != math);
    // kMathProject sets Library first and applies the arguments afterwards, so "--shared" wins.
    CHECK(shared->type == ConfigurationType::SharedLibrary);
    // Compared before the request for sub/other.cpp, whose different project file would make a
    // different folder key.
    CHECK(ClonesOf("mathlib") == clones);

    Program program("git-app", math);
    CHECK(program.BuildAndRun() == "42 42 42\n");

    CHECK(Failure([&] { GitProject(GitProjectSpec{source, "sub/other.cpp", {}}); }) ==
          std::format("GitProject({}): sub/other.cpp not found in clone", source.url));
    // Taking ".git" off the last part of this URL leaves no name for a clone folder.
    CHECK(Failure([&] { GitProject(GitProjectSpec{GitSource{"/repos/.git", "", ""}, "project.cpp", {}}); }) ==
          "GitProject: could not derive name from URL '/repos/.git'");
    std::string missing = (TheWorld().scratch.path / "repos" / "missing").string();
    // Just the start is compared, because the rest carries git's own message, which depends on its
    // version and language.
    CHECK(Failure([&] { GitProject(GitProjectSpec{GitSource{missing, "", ""}, "project.cpp", {}}); })
              .starts_with(std::format("GitProject({}): `git clone --recursive -- ", missing)));
}

TEST_CASE("a sub-project that fails leaves the current folder as it was and is loaded again next time")
{
    // Called for its effect: it sets up the world and writes the project that the relative path
    // below names.
    LocalMath();
    fs::path before = fs::current_path();
    // The second round shows that a failed load is not remembered: the project function must run
    // and throw again. The folder is checked in each round, as loading moves into the project's
    // folder and has to come back on the exception too.
    for (int attempt = 0; attempt < 2; ++attempt) {
        CHECK(Failure([] { LocalProject(LocalProjectSpec{"mathlib/project.cpp", {"--throw"}}); }) ==
              "the math project refuses");
        CHECK(fs::current_path() == before);
    }
    CHECK(Failure([] { LocalProject(LocalProjectSpec{"nowhere/project.cpp", {}}); }) ==
          std::format("LocalProject: {} not found", (before / "nowhere" / "project.cpp").string()));
}

TEST_CASE("a project file uses zlib through pkg-config and its program compresses and decompresses")
{
    fs::path root = TheWorld().scratch.path / "zapp";
    TestSupport::WriteText(root / "project.cpp", R"cpp(import std;
import Wendrel.Build;

extern "C" Wendrel::Configuration WendrelBuildProject(std::span<const std::string_view> args)
{
    Wendrel::Configuration configuration;
    configuration.name = configuration.outputName = "zapp";
    configuration.path = std::filesystem::current_path();
    Wendrel::ApplyStandardArgs(configuration, args);
    Wendrel::UseSystemLibrary(configuration, "zlib");
    configuration.GetInterfacesAndImplementations({}, std::vector<std::filesystem::path>{"main"});
    return configuration;
}
)cpp");
    // The program returns 1 if compressing fails and 2 if decompressing fails, so the exit code
    // tells which step broke. compress2 replaces packedSize, at first the upper bound, with the
    // real size; 10000 equal bytes shrink below 100, so the comparison prints 1 and the whole
    // output is "same 1".
    TestSupport::WriteText(root / "main.cpp", R"cpp(#include <zlib.h>
import std;

extern "C++" int main()
{
    std::string text(10000, 'z');
    uLongf packedSize = compressBound(text.size());
    std::vector<Bytef> packed(packedSize);
    if (compress2(packed.data(), &packedSize, reinterpret_cast<const Bytef*>(text.data()), text.size(), 9) != Z_OK) return 1;
    std::string back(text.size(), '\0');
    uLongf backSize = back.size();
    if (uncompress(reinterpret_cast<Bytef*>(back.data()), &backSize, packed.data(), packedSize) != Z_OK) return 2;
    std::cout << (back == text ? "same" : "different") << ' ' << (packedSize < 100) << '\n';
}
)cpp");
    Configuration* zapp = LocalProject(LocalProjectSpec{root / "project.cpp", {}});
    // The flag comes from pkg-config, by way of UseSystemLibrary in the project file; one
    // occurrence means that it was neither lost nor doubled.
    CHECK(std::ranges::count(zapp->linkFlags, "-lz") == 1);
    BuildResult result = TestSupport::BuildRun(*zapp);
    REQUIRE(result.error == "");
    CommandResult run = RunCommandChecked(ShellQuote(OutputPath(*zapp).string()));
    CHECK(run.exitCode == 0);
    CHECK(run.output == "same 1\n");

    Configuration other;
    CHECK(Failure([&] { UseSystemLibrary(other, "no-such-package-here"); })
              .starts_with("UseSystemLibrary('no-such-package-here'): pkg-config does not know the package: "));
    // A name that looks like an option must be taken as a package name. Read as an option, it
    // would make pkg-config print its version and succeed.
    CHECK(Failure([&] { UseSystemLibrary(other, "--version"); })
              .starts_with("UseSystemLibrary('--version'): pkg-config does not know the package: "));
    // Both failed calls must leave the configuration untouched, with no half-added flags.
    CHECK(other.compileFlags.empty());
    CHECK(other.linkFlags.empty());
}

TEST_CASE("pkg-config's answer becomes shell words")
{
    struct Case {
        std::string text;
        std::vector<std::string> words;
    };
    // The rows cover trailing blanks, an empty answer, repeated spaces and escapes. In the last
    // one the backslash keeps "my lib" in one word, which is then quoted for the shell, and the
    // dollar sign is escaped so that the shell does not run $(y) as a command.
    for (const Case& each : std::vector<Case>{
             {"-lz \n", {"-lz"}},
             {"", {}},
             {"  -I/usr/include/libpng16  -lpng16 -lz\n", {"-I/usr/include/libpng16", "-lpng16", "-lz"}},
             {"-I/opt/my\\ lib/include -DX=$(y)", {"\"-I/opt/my lib/include\"", "\"-DX=\\$(y)\""}}}) {
        CAPTURE(each.text);
        CHECK(PkgConfigWords(each.text) == each.words);
    }
}
