// Incremental builds give what a clean build gives, shown with a fake compiler that records
// in every output which versions of which sources went into it: modules whose primary
// interface imports another module, a build after a failed one, included headers, commands
// that fail silently, builds killed or disturbed half way, and units with the same file
// name. Every build runs in a process of its own, as one run of wendrel-build would.
// Quoted sources spell "module" as m\157dule, so that scanning this file for its own module
// declarations, as the build does, does not take the quoted text for one.
module;
#define DOCTEST_CONFIG_IMPLEMENT
#include <doctest/doctest.h>
#include "../support/Subprocess.h"
#include "FakeToolchain.h"
// As a unit of Wendrel.Build, the test sees the module's own declarations without an import,
// exported or not. That is how LoadSpec, BuildHelper and Project can use Configuration, Build and
// OutputPath directly.
module Wendrel.Build;
import std;

using namespace Wendrel;
namespace fs = std::filesystem;
using TestSupport::Environment;
using TestSupport::Outcome;

namespace {

// ---- Project descriptions ------------------------------------------------------------
// A project is described in <root>/project.spec, one field per line:
//   config <name> <executable|library|shared> <folder below root>
//   interfaces <unit>...        implementations <unit>...        c <source>...
//   depends <configuration name>...                              linkflags <flag>...
// Units and sources are relative to the configuration's folder, without extension. The
// last configuration is the one that is built.
struct SpecProject {
    // Held through unique_ptr so that the addresses stored in the dependencies lists stay valid
    // while the vector grows and when the whole project is moved out of LoadSpec.
    std::vector<std::unique_ptr<Configuration>> configurations;

    // Needs at least one config line in the spec, since back() on an empty vector is undefined.
    Configuration& Top() { return *configurations.back(); }
    // Throws rather than returning null. LoadSpec calls this while it is still reading, so a
    // depends line can name only configurations described above it, or its own.
    Configuration& Named(std::string_view name)
    {
        for (auto& configuration : configurations)
            if (configuration->name == name) return *configuration;
        throw std::runtime_error(std::format("no configuration {} in the project", name));
    }
};

// Works in two passes: the lines fill the configurations and collect the unit names, then
// GetInterfacesAndImplementations runs once per configuration with its complete lists. Both the
// build process and the test process call it, the latter to find out where outputs lie.
SpecProject LoadSpec(const fs::path& root)
{
    // The unit names of one configuration, kept aside because interfaces and implementations
    // arrive on separate lines but are handed over together. pending[i] belongs to
    // configurations[i], so both vectors must grow in step.
    struct Pending {
        std::vector<fs::path> interfaces, implementations;
    };
    SpecProject project;
    std::vector<Pending> pending;
    for (const std::string& line : TestSupport::Lines(TestSupport::ReadText(root / "project.spec"))) {
        std::istringstream words(line);
        std::string field;
        // An empty or blank line has no first word and is skipped.
        if (!(words >> field)) continue;
        std::vector<std::string> values{std::istream_iterator<std::string>(words), std::istream_iterator<std::string>()};
        if (field == "config") {
            auto configuration = std::make_unique<Configuration>();
            // The output takes the configuration's name, so "config app ..." builds an output
            // named app. The at() calls turn a config line with too few words into an exception,
            // which BuildHelper reports.
            configuration->name = configuration->outputName = values.at(0);
            // Any word other than library and shared counts as executable.
            configuration->type = values.at(1) == "library"  ? ConfigurationType::Library
                                  : values.at(1) == "shared" ? ConfigurationType::SharedLibrary
                                                             : ConfigurationType::Executable;
            configuration->path = (root / values.at(2)).lexically_normal();
            project.configurations.push_back(std::move(configuration));
            pending.emplace_back();
            continue;
        }
        // With no configuration yet, size() - 1 wraps round to the largest size_t and at() throws.
        // A field placed before the first config line therefore ends in an exception, before
        // pending.back() is reached on an empty vector.
        Configuration& current = *project.configurations.at(project.configurations.size() - 1);
        for (const std::string& value : values) {
            // Unit names are passed on as written, relative to the folder, while C sources are
            // joined to the configuration's path here.
            if (field == "interfaces") pending.back().interfaces.emplace_back(value);
            else if (field == "implementations") pending.back().implementations.emplace_back(value);
            else if (field == "c") current.cFiles.push_back(current.path / value);
            else if (field == "depends") current.dependencies.push_back(&project.Named(value));
            else if (field == "linkflags") current.linkFlags.push_back(value);
            else throw std::runtime_error("unknown field in project.spec: " + field);
        }
    }
    // Runs after the last line has been read, when no list can grow any more.
    for (std::size_t i = 0; i < pending.size(); ++i)
        project.configurations[i]->GetInterfacesAndImplementations(pending[i].interfaces, pending[i].implementations);
    return project;
}

// The body of `<this test> --build-helper <root>`: one build of the project, as one run.
int BuildHelper(const fs::path& root)
{
    // Both ways of failing, an error in the result and an exception, end as a message on stderr
    // and status 1. The tests rely on this, and on a successful build printing nothing to stderr,
    // which is why progress output is set to quiet.
    try {
        Progress::SetVerbosity(Progress::Verbosity::Quiet);
        SpecProject project = LoadSpec(root);
        
        
        BuildResult result = Build(project.Top());
        if (result.error.empty()) return 0;
        std::println(stderr, "{}", result.error);
    } catch (const std::exception& exception) {
        std::println(stderr, "{}", exception.what());
    }
    return 1;
}

// ---- The test side ---------------------------------------------------------------------

TestSupport::ScratchDir* g_scratch = nullptr;

// Links named like the tools to this test program, which then acts as them.
void UseFakeTools(const fs::path& dir)
{
    // The link's name is what counts: main looks at the file name in argv[0] and acts as a tool
    // when it starts with "fake-". An existing link is removed first because create_symlink fails
    // if the name is taken.
    for (const char* tool : {"fake-cxx", "fake-cc", "fake-ar"}) {
        fs::remove(dir / tool);
        fs::create_symlink(TestSupport::SelfPath(), dir / tool);
    }
    TestSupport::WriteText(dir / "libcxx" / "share" / "libc++" / "v1" / "std.cppm", "export m\157dule std;\n");
    ::setenv("WENDREL_CXX", (dir / "fake-cxx").c_str(), 1);
    ::setenv("WENDREL_CC", (dir / "fake-cc").c_str(), 1);
    ::setenv("WENDREL_AR", (dir / "fake-ar").c_str(), 1);
    ::setenv("LIBCXX_DIR", (dir / "libcxx").c_str(), 1);
    ::setenv("XDG_CACHE_HOME", (dir / "cache").c_str(), 1);
    // Full parallelism whatever the machine: more commands at once than CI has cores.
    ::setenv("WENDREL_BUILD_JOBS", "16", 1);
}

// Ends every line with a newline and gives an empty string for no lines, which CheckLikeCleanBuild
// uses to tell that nothing is stale.
std::string Joined(const std::vector<std::string>& lines)
{
    std::string text;
    for (const std::string& line : lines) text += line + "\n";
    return text;
}

// One project folder below the scratch folder. It keeps no state besides the root: paths are
// worked out from project.spec again on each call, so the spec must be written before Build,
// OutputOf or Clean is used.
struct Project {
    fs::path root;

    explicit Project(const std::string& name) : root(g_scratch->Path() / name)
    {
        // Several tests make a project of the same name for every case of a table. Wiping the
        // folder keeps sources and outputs of one case out of the next.
        fs::remove_all(root);
        fs::create_directories(root);
    }

    void Write(const fs::path& relative, const std::string& text) const { TestSupport::WriteText(root / relative, text); }
    std::string Read(const fs::path& relative) const { return TestSupport::ReadText(root / relative); }

    // Starts this same executable again with --build-helper, which main passes to BuildHelper.
    // Nothing held in memory can therefore carry over from one build to the next, only what is on
    // disk. The changes to the environment are for this one run, which is how a test makes a
    // single build slow, failing or killed.
    Outcome Build(const Environment& changes = {}) const
    {
        return TestSupport::RunProgram({TestSupport::SelfPath().string(), "--build-helper", root.string()}, changes);
    }

    // An empty name stands for the last configuration, the one that Build makes.
    fs::path OutputOf(std::string_view name = {}) const
    {
        SpecProject project = LoadSpec(root);
        return OutputPath(name.empty() ? project.Top() : project.Named(name));
    }
    // The loaded project is a temporary that lives until the end of the full expression, so the
    // returned path is complete before the configuration it came from is destroyed.
    fs::path BuildDirOf(std::string_view name) const { return LoadSpec(root).Named(name).BuildDir(); }

    std::string Program() const { return TestSupport::ReadText(OutputOf()); }

    // Removes every configuration's build and bin folders.
    void Clean() const
    {
        // Goes through the dependencies' folders too, not just the top configuration's, so that
        // the next build has to make the libraries again as well.
        SpecProject project = LoadSpec(root);
        for (const auto& configuration : project.configurations) {
            fs::remove_all(configuration->path / "build");
            fs::remove_all(configuration->path / "bin");
        }
    }
};

// The sources that went into a program in another version than the one on disk now.
std::vector<std::string> StaleInputs(const std::string& program)
{
    std::vector<std::string> stale;
    for (const std::string& line : TestSupport::Lines(program)) {
        if (!line.starts_with("src ")) continue;
        // A source line is "src ", a hash of 16 characters, a space and the path. The hash thus
        // fills positions 4 to 19, the space is at 20 and the path starts at 21.
        std::string hash = line.substr(4, 16);
        fs::path file = line.substr(21);
        // An empty optional means that the file could not be read, which is reported as deleted.
        // Otherwise the present text is hashed in the same way and compared with the recorded
        // hash.
        std::optional<std::string> now = FakeToolchain::ReadFile(file);
        if (!now) stale.push_back(file.string() + " (deleted since)");
        else if (FakeToolchain::Hash(*now) != hash) stale.push_back(file.string() + " (compiled in an older version)");
    }
    return stale;
}

// The space before and the newline after the path make it match as the end of a line, so a longer
// path that merely begins with this one does not count. The path is made absolute and normal first
// because the comparison is plain text.
bool Mentions(const std::string& program, const fs::path& file)
{
    return program.contains(" " + fs::absolute(file).lexically_normal().string() + "\n");
}

// The last build succeeded: its program is made from the sources as they are, and equals
// what a clean build of the same sources makes. Checks, rather than requires, so that the
// other cases of a table still run.
void CheckLikeCleanBuild(const Project& project)
{
    std::error_code error;
    // The overload with an error code returns false where the other would throw, so a missing
    // output becomes a failed check and the table goes on.
    bool built = fs::exists(project.OutputOf(), error);
    CHECK_MESSAGE(built, "the build left no program");
    if (!built) return;
    // Must be read before Clean, because the clean build writes its program to the same path. The
    // stale check comes first too and looks at the incremental program. The two checks differ: one
    // compares with the files on disk, the other also catches a program put together differently
    // from the same sources.
    std::string incremental = project.Program();
    std::string stale = Joined(StaleInputs(incremental));
    CHECK_MESSAGE(stale.empty(), "the program was made from older versions of:\n" << stale);
    project.Clean();
    Outcome clean = project.Build();
    CHECK_MESSAGE(clean.status == 0, "the clean build failed: " << clean.err);
    if (clean.status == 0) CHECK_MESSAGE(project.Program() == incremental, "a clean build makes another program");
}

// Output on stderr fails the test even when the status is 0, but the returned value depends on the
// status alone. Callers use it to skip steps that make no sense after a failed build.
bool CheckSucceeded(const Outcome& outcome)
{
    CHECK_MESSAGE(outcome.status == 0, outcome.err);
    CHECK(outcome.err == "");
    return outcome.status == 0;
}

// Reads the whole file and writes it back longer. The tests append a comment, which changes the
// file's content, and so its hash, without changing what the code means.
void Append(const Project& project, const fs::path& relative, const std::string& text)
{
    project.Write(relative, project.Read(relative) + text);
}

// Ends each line with a newline, so that more lines can follow. The views need to live only for
// the call, as the text is copied.
std::string Spec(std::initializer_list<std::string_view> lines)
{
    std::string text;
    for (std::string_view line : lines) text += std::string(line) + "\n";
    return text;
}

// A library greet (module Greet and an implementation unit) and an executable app
// (module App with a partition, main.cpp and a C source) that uses it.
void WriteGreetProject(const Project& project)
{
    project.Write("lib/Greet.cppm", "export m\157dule Greet;\nimport std;\nexport std::string Word();\n");
    project.Write("lib/Greet.cpp", "m\157dule Greet;\nimport std;\nstd::string Word() { return \"hello\"; }\n");
    project.Write("app/App.cppm", "export m\157dule App;\nexport import :Words;\n");
    project.Write("app/App-Words.cppm", "export m\157dule App:Words;\nimport std;\nimport Greet;\n"
                                        "export std::string Line() { return Word() + \", world\"; }\n");
    project.Write("app/main.cpp", "import std;\nimport App;\nextern \"C\" int twice(int);\n"
                                  "int main() { std::println(\"{} {}\", Line(), twice(21)); }\n");
    project.Write("app/util.c", "int twice(int x) { return 2 * x; }\n");
    project.Write("project.spec", Spec({"config greet library lib", "interfaces Greet", "implementations Greet",
                                        "config app executable app", "interfaces App App-Words",
                                        "implementations main", "c util", "depends greet"}));
}

} // namespace

// Mod0 imports Mod1, and so on up to Mod99, which imports no other numbered module. The spec lists
// them from 0 upwards, the reverse of the order in which their module files are needed, so a build
// that went by the listed order would reach Mod0 before Mod1 exists.
TEST_CASE("a cold build of a hundred modules whose primary interfaces import each other succeeds")
{
    Project project("hundred-modules");
    std::string interfaces = "interfaces";
    for (int i = 0; i < 100; ++i) {
        // The last module gets no import, which ends the chain: i = 98 imports Mod99, i = 99
        // imports nothing further.
        std::string import = i < 99 ? std::format("import Mod{};\n", i + 1) : "";
        project.Write(std::format("app/Mod{}.cppm", i),
                      std::format("export m\157dule Mod{};\nimport std;\n{}export constexpr int kMod{} = {};\n", i,
                                  import, i, i));
        interfaces += std::format(" Mod{}", i);
    }
    project.Write("app/main.cpp", "import std;\nimport Mod0;\nint main() { return kMod0; }\n");
    project.Write("project.spec", Spec({"config app executable app", interfaces, "implementations main"}));
    CheckSucceeded(project.Build());
    CheckLikeCleanBuild(project);
}

// A's own text stays the same throughout, so only its import of B can tell the build that it is
// out of date. kA goes from 2 + 1 = 3 to 40 + 1 = 41, and main.cpp, which imports A alone, depends
// on it in turn.
TEST_CASE("editing a module rebuilds the primary interfaces that import it")
{
    Project project("primary-imports");
    project.Write("app/A.cppm", "export m\157dule A;\nimport std;\nimport B;\nexport constexpr int kA = kB + 1;\n");
    project.Write("app/B.cppm", "export m\157dule B;\nexport constexpr int kB = 2;\n");
    project.Write("app/main.cpp", "import std;\nimport A;\nint main() { std::println(\"{}\", kA); }\n");
    project.Write("project.spec", Spec({"config app executable app", "interfaces A B", "implementations main"}));
    // A starts late, so this first build does not depend on the order of the two.
    CheckSucceeded(project.Build({{"FAKE_SLOW", "object:A.cppm"}}));
    project.Write("app/B.cppm", "export m\157dule B;\nexport constexpr int kB = 40;\n");
    CheckSucceeded(project.Build());
    CheckLikeCleanBuild(project);
}

// The danger is a build that judges M:B by whether M:A was compiled in this run. The failed build
// may already have renewed A without getting to B, so the next one finds A up to date and must
// still see that B was made from the old A: kB has to go from 1 * 2 = 2 to 10 * 2 = 20.
TEST_CASE("after a failed build, a partition whose imported sibling was rebuilt in it is rebuilt")
{
    Project project("after-failure");
    project.Write("app/M.cppm", "export m\157dule M;\nexport import :A;\nexport import :B;\nexport import :C;\n");
    project.Write("app/M-A.cppm", "export m\157dule M:A;\nexport constexpr int kA = 1;\n");
    project.Write("app/M-B.cppm", "export m\157dule M:B;\nimport :A;\nexport constexpr int kB = kA * 2;\n");
    project.Write("app/M-C.cppm", "export m\157dule M:C;\nexport constexpr int kC = 3;\n");
    project.Write("app/main.cpp", "import M;\nint main() { return kB + kC; }\n");
    project.Write("project.spec", Spec({"config app executable app", "interfaces M M-A M-B M-C", "implementations main"}));
    CheckSucceeded(project.Build());

    // A is edited, C gets a typo: C fails at once, while A is still being compiled.
    project.Write("app/M-A.cppm", "export m\157dule M:A;\nexport constexpr int kA = 10;\n");
    // The failure is ordered by a comment inside the source itself, so it goes away when the file
    // is written again below, with no environment variable involved.
    project.Write("app/M-C.cppm", "/* FAKE_FAIL M-C.cppm:2: error: unknown type name 'itn' */\nexport m\157dule M:C;\n");
    Outcome failed = project.Build({{"FAKE_SLOW", "object:M-A.cppm"}});
    CHECK(failed.status == 1);
    CHECK(failed.err.contains("unknown type name 'itn'"));

    // Of the sources, C alone changes between the failed build and this one. The edit to A was
    // made before the failure, so what the failed build left on disk must be enough to bring B up
    // to date.
    project.Write("app/M-C.cppm", "export m\157dule M:C;\nexport constexpr int kC = 4;\n");
    CheckSucceeded(project.Build());
    CheckLikeCleanBuild(project);
}

// No source file is touched between the two builds, only a header. The program is never run, but
// the values show what depends on what: twice(10) + 100 is 120 at first, and 130, 140 or 220 after
// the edit to util.h, config.h or main.h.
TEST_CASE("editing an included header rebuilds what includes it")
{
    struct Case {
        std::string what, header, edited;
    };
    const Case cases[] = {
        {"a header of a C source", "app/util.h", "#define FACTOR 3\n"},
        {"a header in the global module fragment of a partition", "app/config.h", "#define CONFIG_VALUE 20\n"},
        {"a header of an implementation unit", "app/main.h", "#define MAIN_OFFSET 200\n"},
    };
    for (const Case& each : cases) {
        CAPTURE(each.what);
        Project project("headers");
        project.Write("app/App.cppm", "export m\157dule App;\nexport import :Config;\n");
        project.Write("app/App-Config.cppm", "m\157dule;\n#include \"config.h\"\nexport m\157dule App:Config;\n"
                                             "export constexpr int kConfig = CONFIG_VALUE;\n");
        project.Write("app/config.h", "#define CONFIG_VALUE 10\n");
        project.Write("app/main.cpp", "#include \"main.h\"\nimport App;\nextern \"C\" int twice(int);\n"
                                      "int main() { return twice(kConfig) + MAIN_OFFSET; }\n");
        project.Write("app/main.h", "#define MAIN_OFFSET 100\n");
        project.Write("app/util.c", "#include \"util.h\"\nint twice(int x) { return FACTOR * x; }\n");
        project.Write("app/util.h", "#define FACTOR 2\n");
        project.Write("project.spec", Spec({"config app executable app", "interfaces App App-Config",
                                            "implementations main", "c util"}));
        if (!CheckSucceeded(project.Build())) continue;
        project.Write(each.header, each.edited);
        if (CheckSucceeded(project.Build())) CheckLikeCleanBuild(project);
    }
}

// Covers each kind of command: compiling a partition, an implementation unit and a C source,
// linking, and archiving. With nothing printed, the exit status is the only sign of failure, and
// the build has to make up a message itself.
TEST_CASE("a command that fails without printing anything fails the build")
{
    struct Case {
        std::string command; // the fake tool's key of the command that fails
        std::string edited;  // the source edited so that the command runs again
    };
    const Case cases[] = {
        {"object:App-Words.cppm", "app/App-Words.cppm"},
        {"object:main.cpp", "app/main.cpp"},                 {"object:util.c", "app/util.c"},
        {"link:app", "app/main.cpp"},                        {"archive:libgreet.a", "lib/Greet.cpp"},
    };
    for (const Case& each : cases) {
        CAPTURE(each.command);
        Project project("silent-failure");
        WriteGreetProject(project);
        if (!CheckSucceeded(project.Build())) continue;
        // Without an edit the command would be up to date and would not run, so there would be
        // nothing to fail. For the link and the archive, it is a source further up that is edited.
        Append(project, each.edited, "// edited\n");

        Outcome failed = project.Build({{"FAKE_SILENT_FAIL", each.command}});
        CHECK(failed.status == 1);
        // The part after the colon is what the error must contain: "archive:libgreet.a" gives
        // "libgreet.a".
        std::string file = each.command.substr(each.command.find(':') + 1);
        CHECK_MESSAGE(failed.err.contains(file), "the error names the command: " << failed.err);
        // The word boundaries ask for a 1 standing by itself, so a status of 1 matches while the
        // digit inside 10 or 127 does not.
        CHECK_MESSAGE(std::regex_search(failed.err, std::regex(R"(\b1\b)")), "the error names the status: " << failed.err);

        // The sources are as they were in the failed build. The failed command must therefore not
        // have been recorded as done, or this build would skip it and keep the old output.
        if (CheckSucceeded(project.Build())) CheckLikeCleanBuild(project);
    }
}

TEST_CASE("a build killed or disturbed half way leaves nothing that stays wrong")
{
    // Library calc (module Calc) and executable app, whose partition App:Show imports its
    // sibling App:Value and the module Calc.
    auto writeSources = [](const Project& project) {
        project.Write("calc/Calc.cppm",
                      "export m\157dule Calc;\nexport constexpr int kBase = 1;\nexport int Add(int a, int b);\n");
        project.Write("calc/Calc.cpp", "m\157dule Calc;\nint Add(int a, int b) { return a + b; }\n");
        project.Write("app/App.cppm", "export m\157dule App;\nexport import :Value;\nexport import :Show;\n");
        project.Write("app/App-Value.cppm", "export m\157dule App:Value;\nexport constexpr int kValue = 1;\n");
        project.Write("app/App-Show.cppm", "export m\157dule App:Show;\nimport :Value;\nimport Calc;\n"
                                           "export inline int Show() { return Add(kValue, kBase); }\n");
        project.Write("app/main.cpp", "import App;\nint main() { return Show(); }\n");
        project.Write("project.spec", Spec({"config calc library calc", "interfaces Calc", "implementations Calc",
                                            "config app executable app", "interfaces App App-Value App-Show",
                                            "implementations main", "depends calc"}));
    };
    // kBase goes from 1 to 20. App:Show uses it in an inline function, so the importer in the
    // other configuration has to be compiled again as well as Calc.
    const std::string editedCalc =
        "export m\157dule Calc;\nexport constexpr int kBase = 20;\nexport int Add(int a, int b);\n";
    // One command at a time, so that nothing else is running when the build is killed.
    auto killedAt = [](const Project& project, const char* command) {
        // A process ended by a signal is reported as 128 plus its number, 137 for SIGKILL, which
        // is 9. That signal cannot be caught, so the build has no chance to tidy up or save
        // anything on its way out.
        Outcome killed = project.Build({{"FAKE_KILL", command}, {"WENDREL_BUILD_JOBS", "1"}});
        CHECK_MESSAGE(killed.status == 128 + SIGKILL, "the build was not killed at " << command << ": " << killed.err);
        return killed.status == 128 + SIGKILL;
    };

    struct Case {
        std::string what;
        std::function<bool(const Project&)> disturb; // after a first successful build; false: give up
    };
    const Case cases[] = {
        {"killed while a unit compiles, on a cold build",
         [&](const Project& project) {
             project.Clean();
             return killedAt(project, "object:Calc.cppm");
         }},
        {"killed while a unit compiles, after an edit",
         [&](const Project& project) {
             project.Write("calc/Calc.cppm", editedCalc);
             return killedAt(project, "object:Calc.cppm");
         }},
        {"killed between the module files and the units that import them",
         [&](const Project& project) {
             // With one job, the new module file of App:Value is there when the build dies, but
             // App:Show is still the old one. The next build must not take the finished sibling as
             // a sign that its importer is done too.
             project.Write("app/App-Value.cppm", "export m\157dule App:Value;\nexport constexpr int kValue = 30;\n");
             return killedAt(project, "object:App-Show.cppm");
         }},
        {"killed while an importer compiles against a module file whose own compile goes on",
         [&](const Project& project) {
             project.Write("calc/Calc.cppm", editedCalc);
             // Does not use killedAt, because that allows one job only. Here two commands must
             // overlap: App:Show compiles against Calc's new module file while Calc's own compile
             // is still running, so the kill leaves that module file without a finished object.
             Outcome killed = project.Build({{"FAKE_SLOW_CODEGEN", "object:Calc.cppm"}, {"FAKE_KILL", "object:App-Show.cppm"}});
             CHECK_MESSAGE(killed.status == 128 + SIGKILL, "the build was not killed: " << killed.err);
             return killed.status == 128 + SIGKILL;
         }},
        {"the build folder was read-only during a build",
         [&](const Project& project) {
             project.Write("calc/Calc.cppm", editedCalc);
             fs::path buildDir = project.BuildDirOf("calc");
             // Without write permission on the folder, no file can be created, renamed or removed
             // in it. The change applies to the folder alone and not to what it contains.
             fs::permissions(buildDir, fs::perms::owner_write | fs::perms::group_write | fs::perms::others_write,
                             fs::perm_options::remove);
             Outcome failed = project.Build();
             // Given back before the check and before the next build, which has to write there
             // again.
             fs::permissions(buildDir, fs::perms::owner_write, fs::perm_options::add);
             CHECK(failed.status == 1);
             return true;
         }},
        {"a source saved again while its unit compiles",
         [&](const Project& project) {
             project.Write("calc/Calc.cppm", editedCalc);
             // A second version for the fake compiler to put in place during the compile. The
             // build starts with kBase = 20 on disk and ends with 300, so what it records for
             // Calc.cppm must not claim that the later text was compiled. The file being gone
             // afterwards shows that the swap took place.
             project.Write("calc/Calc.cppm.next",
                           "export m\157dule Calc;\nexport constexpr int kBase = 300;\nexport int Add(int a, int b);\n");
             bool built = CheckSucceeded(project.Build());
             CHECK_MESSAGE(!fs::exists(project.root / "calc" / "Calc.cppm.next"), "the source was not compiled");
             return built;
         }},
    };
    for (const Case& each : cases) {
        CAPTURE(each.what);
        Project project("disturbed");
        writeSources(project);
        // Gives up on a case whose first build failed or whose disturbance did not happen, as the
        // checks below would then prove nothing.
        if (!CheckSucceeded(project.Build()) || !each.disturb(project)) continue;
        // Neither the next build nor any later one may go wrong.
        if (CheckSucceeded(project.Build()) && CheckSucceeded(project.Build())) CheckLikeCleanBuild(project);
    }
}

TEST_CASE("units with the same file name in different folders are all built and linked")
{
    struct Case {
        std::string what;
        std::vector<std::pair<std::string, std::string>> files;
        std::string spec;
    };
    const Case cases[] = {
        {"implementation units",
         {{"App.cppm", "export m\157dule App;\nexport int A();\nexport int B();\n"},
          {"src/a/impl.cpp", "m\157dule App;\nint A() { return 1; }\n"},
          {"src/b/impl.cpp", "m\157dule App;\nint B() { return 2; }\n"},
          {"main.cpp", "import App;\nint main() { return A() + B(); }\n"}},
         "interfaces App\nimplementations src/a/impl src/b/impl main\n"},
        {"C sources",
         {{"src/a/util.c", "int a(void) { return 1; }\n"},
          {"src/b/util.c", "int b(void) { return 2; }\n"},
          {"main.cpp", "extern \"C\" int a();\nextern \"C\" int b();\nint main() { return a() + b(); }\n"}},
         "implementations main\nc src/a/util src/b/util\n"},
        {"interface units",
         {{"A.cppm", "export m\157dule A;\nexport import :Part;\n"},
          {"src/a/Part.cppm", "export m\157dule A:Part;\nexport constexpr int kA = 1;\n"},
          {"B.cppm", "export m\157dule B;\nexport import :Part;\n"},
          {"src/b/Part.cppm", "export m\157dule B:Part;\nexport constexpr int kB = 2;\n"},
          {"main.cpp", "import A;\nimport B;\nint main() { return kA + kB; }\n"}},
         "interfaces A src/a/Part B src/b/Part\nimplementations main\n"},
    };
    for (const Case& each : cases) {
        CAPTURE(each.what);
        Project project("same-names");
        for (const auto& [file, text] : each.files) project.Write("app" / fs::path(file), text);
        project.Write("project.spec", "config app executable app\n" + each.spec);
        if (!CheckSucceeded(project.Build())) continue;
        // Looking for every file matters because the comparison with a clean build cannot find
        // this error: if both builds dropped the same unit, their programs would still be equal.
        // The program is read before CheckLikeCleanBuild removes and rebuilds it.
        std::string program = project.Program();
        for (const auto& [file, text] : each.files)
            CHECK_MESSAGE(Mentions(program, project.root / "app" / file), file << " is part of the program");
        CheckLikeCleanBuild(project);
    }
}

// The linkage specification attaches main to the global module. Without it, main would belong to
// the named module this file is part of, which the language does not allow.
extern "C++" int main(int argc, char** argv)
{
    // Started through one of the links, argv[0] carries the link's name. This test comes first
    // because all the arguments then belong to the tool and must not be read as the test program's
    // own.
    std::string tool = fs::path(argc > 0 ? argv[0] : "").filename().string();
    if (tool.starts_with("fake-")) return FakeToolchain::Main(argc, argv);
    // Handled before the scratch folder and doctest are set up, so a build process neither makes a
    // folder of its own nor runs any tests.
    if (argc == 3 && std::string_view(argv[1]) == "--build-helper") return BuildHelper(argv[2]);

    // Lives until main returns, past context.run(), since every Project reaches it through
    // g_scratch. The tools must also be set up before the cases run, as their builds depend on the
    // links and variables.
    TestSupport::ScratchDir scratch("build-regressions");
    g_scratch = &scratch;
    UseFakeTools(scratch.Path());
    doctest::Context context(argc, argv);
    return context.run();
}
