// Faults a new user meets in the first hour, tried as they would try them: the front end and
// real clang on small projects. A copied project builds its own sources; a library that fails
// to compile shows its own error; two files for one place in bin resolve the same way every
// build; the progress total of a project with dependencies is fixed from the first line; an
// internal partition builds wherever it is listed, and an import of it from outside its
// module is named as such.
module;
#define DOCTEST_CONFIG_IMPLEMENT_WITH_MAIN
#include <doctest/doctest.h>
#include "../support/Subprocess.h"
#include <sys/stat.h>
// Builds small projects with the front end as a child process and checks exit status, both output
// streams and the files left behind. The cases share one project file text, kProject: arguments
// passed to Build choose its sources, its staged files and the optional library, so a case changes
// the project's shape without writing another project.cpp. Later builds in a case start from what
// earlier ones left in the tree, so the order of steps is part of the test. The last case also
// writes into the cache folder that SuiteCache names, outside its scratch folder.
module Wendrel.Build;
import std;

using namespace TestSupport;
namespace fs = std::filesystem;

namespace {

// Arguments are taken by value so that a braced list written at the call can be moved on without
// another copy.
Outcome Build(const fs::path& folder, std::vector<std::string> args = {}) { return RunFrontEnd(folder, std::move(args)); }

// The one variant folder under bin/ (or build/).
fs::path OnlyVariant(const fs::path& root, std::string_view kind)
{
    std::vector<fs::path> found;
    // The iterator throws when the folder is missing, so a build must have made it first. Plain
    // files beside the variant are passed over.
    for (const fs::directory_entry& entry : fs::directory_iterator(root / kind))
        if (entry.is_directory()) found.push_back(entry.path());
    // REQUIRE ends the case, so front() is not reached with an empty vector. Two variants fail as
    // well, since directory order would make the choice between them arbitrary.
    REQUIRE(found.size() == 1);
    return found.front();
}

// An executable "app" of the sources listed, from a project file whose arguments pick them:
// --library adds a library "bl" of lib/BL.cppm that the app depends on.
const std::string kProject = R"cpp(import std;
import Wendrel.Build;

namespace {
Wendrel::Configuration g_library;
}

extern "C" Wendrel::Configuration WendrelBuildProject(std::span<const std::string_view> args)
{
    std::filesystem::path here = std::filesystem::path(__FILE__).parent_path();
    Wendrel::Configuration app;
    app.path = here;
    app.name = app.outputName = "app";
    Wendrel::ArgQuery query = Wendrel::ApplyStandardArgs(app, args);
    std::vector<std::filesystem::path> interfaces;
    std::vector<std::filesystem::path> implementations = {"src/main"};
    for (std::string_view arg : args) {
        if (arg.starts_with("--interface=")) interfaces.emplace_back(arg.substr(12));
        if (arg.starts_with("--implementation=")) implementations.emplace_back(arg.substr(17));
        if (arg.starts_with("--file=")) app.files.emplace_back(arg.substr(7));
        if (arg.starts_with("--")) Wendrel::UseArgument(arg);
    }
    if (query.Has("--library")) {
        g_library = Wendrel::Configuration();
        g_library.path = here;
        g_library.name = g_library.outputName = "bl";
        g_library.type = Wendrel::ConfigurationType::Library;
        std::vector<std::filesystem::path> libraryInterfaces = {"lib/BL", "lib/BL-Parts"};
        std::vector<std::filesystem::path> none;
        g_library.GetInterfacesAndImplementations(libraryInterfaces, none);
        app.dependencies.push_back(&g_library);
    }
    app.GetInterfacesAndImplementations(interfaces, implementations);
    return app;
}
)cpp";

// The printed argument is pasted in as an expression, not as text: "Word()" makes the program call
// std::println("{}", Word()). The doubled braces in the format string come out single, which
// leaves the program its own {} placeholder.
void WriteMain(const fs::path& root, std::string_view imports, std::string_view printed)
{
    WriteText(root / "src" / "main.cpp",
              std::format("import std;\n{}\nint main() {{ std::println(\"{{}}\", {}); }}\n", imports, printed));
}

// Writes project.cpp alone. That file lists src/main for any arguments, so a case must call
// WriteMain before its first build.
fs::path NewProject(const ScratchDir& scratch, std::string_view name)
{
    fs::path root = scratch / std::string(name);
    WriteText(root / "project.cpp", kProject);
    return root;
}

// The search goes on after the end of each hit, so overlapping hits count once: "aa" in "aaa"
// gives 1. The part must not be empty, as the search would then stay at one position.
std::size_t Count(std::string_view text, std::string_view part)
{
    std::size_t count = 0;
    for (std::size_t at = text.find(part); at != std::string_view::npos; at = text.find(part, at + part.size())) ++count;
    return count;
}

} // namespace

TEST_CASE("a copied project builds and runs its own sources; the original stays as it was")
{
    ScratchDir scratch("faults-copy");
    fs::path original = NewProject(scratch, "app");
    // The escape \157 is octal for the letter o, so the file on disk begins with "export module
    // Word;". The other sources written here use it the same way.
    WriteText(original / "src" / "Word.cppm", "export m\157dule Word;\nexport const char* Word() { return \"original\"; }\n");
    WriteMain(original, "import Word;", "Word()");
    // With -q the program's output is all that is expected on standard output, so it can be
    // compared whole; a stray progress line would fail the case.
    Outcome first = Build(original, {"-q", "-r", "--interface=src/Word"});
    REQUIRE_MESSAGE(first.status == 0, first.err);
    REQUIRE(first.out == "original\n");

    // cp -a keeps the times, so the copy's project library is no older than its project file.
    fs::path copy = scratch / "app-copy";
    // The whole tree is copied, with whatever the first build left in it. Those results were made
    // under the original's path and could still point there.
    REQUIRE(RunProgram({"/bin/cp", "-a", original.string(), copy.string()}).status == 0);
    // Only the returned text differs between the two trees, so the output tells whose Word was
    // compiled.
    WriteText(copy / "src" / "Word.cppm", "export m\157dule Word;\nexport const char* Word() { return \"copy\"; }\n");
    Outcome copied = Build(copy, {"-q", "-r", "--interface=src/Word"});
    CHECK_MESSAGE(copied.status == 0, copied.err);
    CHECK(copied.out == "copy\n");
    // The slash matters: "app" is also the start of "app-copy", so without it the copy's own paths
    // would match and the check would fail for a correct file.
    CHECK(ReadText(copy / "compile_commands.json").find(original.string() + "/") == std::string::npos);

    // Runs after the copy was built, so a copy that had written into the original's folders would
    // show here as "copy".
    Outcome again = Build(original, {"-q", "-r", "--interface=src/Word"});
    CHECK_MESSAGE(again.status == 0, again.err);
    CHECK(again.out == "original\n");
}

TEST_CASE("a library whose interface fails shows its own error, three runs of three; the app's units wait")
{
    ScratchDir scratch("faults-dependency");
    fs::path root = NewProject(scratch, "app");
    // BL fails at undeclared_value while its partition compiles, so the failure comes after
    // another unit of the library could already have succeeded.
    WriteText(root / "lib" / "BL.cppm", "export m\157dule BL;\nexport import :Parts;\n"
                                        "export int Value() { return undeclared_value + Part(); }\n");
    WriteText(root / "lib" / "BL-Parts.cppm", "export m\157dule BL:Parts;\nexport int Part() { return 1; }\n");
    WriteText(root / "src" / "Shown.cppm", "export m\157dule Shown;\nimport BL;\nexport int Shown() { return Value(); }\n");
    // This unit imports nothing, so it may be compiled whether or not the library fails. The
    // checks below leave its progress line open for that reason.
    WriteText(root / "src" / "alone.cpp", "int Alone() { return 3; }\n");
    WriteMain(root, "import Shown;", "Shown()");
    std::string library = (root / "lib" / "BL.cppm").string();
    // Each run starts from the state the failed one before it left. The error must be reported
    // afresh and not be lost to results kept on disk.
    for (int run = 0; run < 3; ++run) {
        CAPTURE(run);
        Outcome built = Build(root, {"--library", "--interface=src/Shown", "--implementation=src/alone"});
        CAPTURE(built.out);
        CAPTURE(built.err);
        CHECK(built.status == 1);
        CHECK(built.err.contains(library + ":\n"));
        CHECK(built.err.contains("use of undeclared identifier 'undeclared_value'"));
        CHECK(built.err.contains("app was not built: its dependency bl failed"));
        // Guards against a follow-on error: a unit that was started without BL's module file would
        // complain about the missing module and hide the real cause.
        CHECK_FALSE(built.err.contains("not found"));
        // Units that import the failed module never start; the others may.
        CHECK_FALSE(built.out.contains("Shown.cppm"));
        CHECK_FALSE(built.out.contains("main.cpp"));
        CHECK_FALSE(built.out.contains("Linking app"));
    }

    // Mended, the library and then the app build, and the app runs.
    WriteText(root / "lib" / "BL.cppm", "export m\157dule BL;\nexport import :Parts;\n"
                                        "export int Value() { return 41 + Part(); }\n");
    Outcome mended = Build(root, {"-q", "-r", "--library", "--interface=src/Shown", "--implementation=src/alone"});
    CHECK_MESSAGE(mended.status == 0, mended.err);
    // Part() gives 1, so Value() is 41 + 1 = 42, which Shown() hands on to main.
    CHECK(mended.out == "42\n");
}

TEST_CASE("two files for one place in bin: the first listed is staged every build, the other is named, nothing is copied again")
{
    ScratchDir scratch("faults-staging");
    fs::path root = NewProject(scratch, "app");
    WriteMain(root, "", "1");
    WriteText(root / "a" / "x.txt", "from a\n");
    WriteText(root / "b" / "x.txt", "from b\n");
    std::vector<std::string> args = {"--file=a/x.txt", "--file=b/x.txt"};
    // The expected text names the losing file first and the winner second. It stops before the
    // place in bin, so the check does not depend on how that is written.
    std::string warning = std::format("warning: files: {} is not staged: {} is staged as ", (root / "b" / "x.txt").string(),
                                      (root / "a" / "x.txt").string());
    Outcome first = Build(root, args);
    REQUIRE_MESSAGE(first.status == 0, first.err);
    CHECK(first.err.contains(warning));
    // This path is used again after the order is swapped at the end: the --file arguments are not
    // expected to lead to another variant folder.
    fs::path staged = OnlyVariant(root, "bin") / "x.txt";
    CHECK(ReadText(staged) == "from a\n");
    struct stat before {};
    REQUIRE(::stat(staged.c_str(), &before) == 0);
    for (int run = 0; run < 3; ++run) {
        CAPTURE(run);
        Outcome again = Build(root, args);
        CHECK_MESSAGE(again.status == 0, again.err);
        // This build has no -q, so the empty output shows that no step ran. The warning is still
        // due on standard error, as the clash is still there.
        CHECK(again.out == "");
        CHECK(again.err.contains(warning));
        CHECK(ReadText(staged) == "from a\n");
        struct stat after {};
        REQUIRE(::stat(staged.c_str(), &after) == 0);
        // A replaced file usually has another inode, and one rewritten in place gets a new
        // modification time. Comparing both, down to the nanoseconds, covers either way of
        // copying.
        CHECK(after.st_ino == before.st_ino);
        CHECK(after.st_mtim.tv_nsec == before.st_mtim.tv_nsec);
        CHECK(after.st_mtim.tv_sec == before.st_mtim.tv_sec);
    }

    // Listed the other way round, the other one wins, as listed.
    Outcome swapped = Build(root, {"-q", "--file=b/x.txt", "--file=a/x.txt"});
    CHECK_MESSAGE(swapped.status == 0, swapped.err);
    // Both texts are 7 bytes long, so a comparison of sizes alone would miss that the staged file
    // has to change.
    CHECK(ReadText(staged) == "from b\n");
}

TEST_CASE("with a dependency the progress total is one number from the first step to the last")
{
    ScratchDir scratch("faults-progress");
    fs::path root = NewProject(scratch, "app");
    WriteText(root / "lib" / "BL.cppm", "export m\157dule BL;\nexport import :Parts;\nexport int Value() { return Part(); }\n");
    WriteText(root / "lib" / "BL-Parts.cppm", "export m\157dule BL:Parts;\nexport int Part() { return 7; }\n");
    WriteText(root / "src" / "Shown.cppm", "export m\157dule Shown;\nimport BL;\nexport int Shown() { return Value(); }\n");
    WriteMain(root, "import Shown;", "Shown()");
    std::vector<std::string> args = {"--library", "--interface=src/Shown"};
    // The edit is made at the foot of the loop: the first pass builds an empty tree, the second
    // one finds the partition changed. The edit after the second pass has no build to follow it.
    for (const char* kind : {"a cold build", "an edit of the library"}) {
        CAPTURE(kind);
        Outcome built = Build(root, args);
        REQUIRE_MESSAGE(built.status == 0, built.err);
        std::vector<std::string> lines = Lines(built.out);
        REQUIRE(lines.size() >= 2);
        // Takes a line such as "[3/7] Compiling x" apart into 3, 7 and the rest. regex_match needs
        // the whole line to fit, so other text among the steps fails the case.
        std::regex step(R"(\[(\d+)/(\d+)\] (.*))");
        std::set<std::string> totals;
        int last = 0;
        // The bound leaves out the last line, which is not held to the step pattern. That is why
        // at least two lines are required above.
        for (std::size_t i = 0; i + 1 < lines.size(); ++i) {
            std::smatch match;
            REQUIRE_MESSAGE(std::regex_match(lines[i], match, step), lines[i]);
            std::string what = match[3].str();
            // Loading the project file (and the std module when the cache has none) has its own count.
            if (what == "Compiling project.cpp" || what.contains(" PCM")) continue;
            // Numbers must rise, but a gap is not caught here: 1, 3, 5 passes.
            CHECK(std::stoi(match[1].str()) > last);
            last = std::stoi(match[1].str());
            totals.insert(match[2].str());
        }
        CHECK(totals.size() == 1);
        // The last step must reach the total: a run that ends with 5/5 passes, one that ends with
        // 4/5 fails.
        CHECK(*totals.begin() == std::to_string(last));
        WriteText(root / "lib" / "BL-Parts.cppm", "export m\157dule BL:Parts;\nexport int Part() { return 8; }\n");
    }
}

TEST_CASE("an internal partition builds listed either way; imported from outside its module it is named")
{
    ScratchDir scratch("faults-partition");
    fs::path root = NewProject(scratch, "app");
    WriteText(root / "src" / "M.cppm", "export m\157dule M;\nimport :Detail;\nexport int Answer() { return Detail() + 1; }\n");
    // Without export in front of module this is an internal partition: units of M may import
    // :Detail, code outside M may not.
    WriteText(root / "src" / "M-Detail.cppm", "m\157dule M:Detail;\nint Detail() { return 41; }\n");
    // Nothing calls Twice(). The file is here so that an implementation unit needs the partition
    // too, beside the interface.
    WriteText(root / "src" / "M-impl.cpp", "m\157dule M;\nimport :Detail;\nint Twice() { return 2 * Detail(); }\n");
    WriteMain(root, "import M;", "Answer()");
    struct Listing {
        std::string name;
        std::vector<std::string> args;
    };
    // Only the place of M-Detail differs. Listed as an implementation it is given with its .cppm
    // ending, while the other entries have none.
    std::vector<Listing> listings = {
        {"as an interface", {"-r", "--interface=src/M", "--interface=src/M-Detail", "--implementation=src/M-impl"}},
        {"as an implementation", {"-r", "--interface=src/M", "--implementation=src/M-Detail.cppm", "--implementation=src/M-impl"}},
    };
    for (const Listing& listing : listings) {
        CAPTURE(listing.name);
        // The second listing is built in the tree the first one left, so the partition changes its
        // role between two builds of one project.
        Outcome built = Build(root, listing.args);
        CHECK_MESSAGE(built.status == 0, built.err);
        // Progress lines come first, as -q is not given, so only the end is compared: 41 + 1 = 42.
        CHECK(built.out.ends_with("42\n"));
        CHECK_FALSE(built.err.contains("warning"));
    }

    WriteMain(root, "import M:Detail;", "Detail()");
    Outcome outside = Build(root, {"--interface=src/M", "--interface=src/M-Detail"});
    CHECK(outside.status == 1);
    CHECK_MESSAGE(outside.err.contains("imports M:Detail, but the partition Detail is internal to the module M"), outside.err);
    // The message must also lead the user to the file that holds the import.
    CHECK(Count(outside.err, "main.cpp") >= 1);
}

TEST_CASE("module files that an earlier layout left beside std.pcm are never read")
{
    // Older builds kept the system's module files in the std module's folder; an upgraded
    // tool keeps its own in a folder of the installation, which is searched first.
    ScratchDir scratch("faults-leftovers");
    fs::path root = NewProject(scratch, "app");
    WriteMain(root, "", "5");
    // This build comes first so that the cache has a folder with std.pcm to plant files in.
    std::string host = Build(root, {"-q", "-r"}).out;
    REQUIRE(host == "5\n");
    fs::path cache = fs::path(*SuiteCache().at("XDG_CACHE_HOME")) / "wendrel.build";
    std::vector<fs::path> hosts;
    for (const fs::directory_entry& entry : fs::directory_iterator(cache))
        if (fs::exists(entry.path() / "std.pcm") && entry.path().filename().string().ends_with("-native")) hosts.push_back(entry.path());
    // Without a matching folder nothing would be planted, and the case would pass without having
    // tested anything.
    REQUIRE(!hosts.empty());
    // Files already there are left alone, and the planted ones are not removed afterwards. They
    // stay in the cache for later runs that use it.
    for (const fs::path& folder : hosts)
        for (const char* name : {"Wendrel.Build.pcm", "Wendrel.Build-Clang.pcm", "Wendrel.Build-Platform.pcm"})
            if (!fs::exists(folder / name)) WriteText(folder / name, "not a module file\n");
    // The added line changes project.cpp, so that it has to be compiled again. It imports
    // Wendrel.Build, and that import is what could pick up a planted file.
    WriteText(root / "project.cpp", kProject + "// edited\n");
    Outcome rebuilt = Build(root, {"-q", "-r"});
    CHECK_MESSAGE(rebuilt.status == 0, rebuilt.err);
    CHECK(rebuilt.out == "5\n");
}
