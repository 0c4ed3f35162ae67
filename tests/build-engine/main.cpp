// The build driver with a fake compiler: what runs on a cold build, a no-op build and
// after touching one file; shared dependencies; failures; cycles; staging.
// Quoted sources spell "module" as m\157dule, so that scanning this file for its own module
// declarations, as the build does, does not take the quoted text for one.
module;
#define DOCTEST_CONFIG_IMPLEMENT_WITH_MAIN
#include <doctest/doctest.h>
#include "../support/BuildFixtures.h"
module Wendrel.Build;
import std;
import :Model;
import :Planning;

#include "../support/GreetProject.h"

using namespace Wendrel;
namespace fs = std::filesystem;
using namespace std::chrono_literals;

namespace {

// The folder is a function-local static because g_logReady reaches it through Log() during static
// initialization; a local static is made on first use, whatever the order of the globals. It lives
// for the whole process and the cases share it, so a new case needs a subfolder name that no other
// case uses.
TestSupport::TempFolder& Scratch()
{
    static TestSupport::TempFolder folder("build-engine");
    return folder;
}

// The first call sets up the fake toolchain and keeps the path of its log; later calls only return
// that path, so a case without a Fixture can call this again at no cost.
const fs::path& Log()
{
    static const fs::path log = TestSupport::UseFakeToolchain(Scratch().path);
    return log;
}

// The fake compiler must be in place before the library resolves its compiler.
const fs::path& g_logReady = Log();

// Reads the log and then empties it, so the result holds only the commands logged since the
// previous call. Cases call it before a build to drop what came earlier and after the build to see
// what that build ran. Calling it twice in a row loses nothing but returns an empty list the
// second time.
std::vector<std::string> TakeLog()
{
    auto lines = TestSupport::ReadLines(Log());
    std::ofstream(Log(), std::ios::trunc).close();
    return lines;
}

// Counts lines, not occurrences: a command that holds the text twice counts once. The match is a
// plain substring, so "Greet.cpp" also matches a line about Greet.cppm. Checks that mean only the
// implementation file therefore go on to " -c", while checks for zero can use the short text to
// rule out both files.
std::size_t CountContaining(const std::vector<std::string>& lines, std::string_view text)
{
    return static_cast<std::size_t>(std::ranges::count_if(lines, [&](const std::string& line) { return line.contains(text); }));
}

using TestSupport::Paths;

// Holds one project on disk and the two configurations that describe it. Dependencies are given as
// addresses of Configuration objects, so lib has to stay where it is for as long as app, or
// another configuration that points to it, is being built.
struct Fixture {
    fs::path root;
    Configuration lib;
    Configuration app;

    // The order matters: the sources must be on disk before the project is described, because
    // describing it scans them, and they are dated back before a case can build or edit anything.
    explicit Fixture(const std::string& name, ConfigurationType libType = ConfigurationType::Library)
    {
        Log();
        root = Scratch().path / name;
        TestSupport::WriteFixtureSources(root);
        // With the whole tree 48 hours old, a file that a case edits later, or sets to one or two
        // hours ago, gets a time that differs from the one the first build saw.
        TestSupport::SetTreeTime(root, -48h);
        TestSupport::DescribeGreetProject(root, libType, lib, app);
    }

    BuildResult BuildApp() { return TestSupport::BuildRun(app); }
};

} // namespace

TEST_CASE("a cold build compiles every unit and links; a second build runs nothing")
{
    Fixture fixture("cold");
    // The log is shared by the cases, and one that stopped early may have left lines in it; the
    // counts below would include them.
    TakeLog();
    BuildResult first = fixture.BuildApp();
    REQUIRE(first.error == "");
    CHECK(first.relinked);
    auto lines = TakeLog();
    for (const char* unit : {"Greet.cppm", "Greet-Text.cppm", "Greet-Format.cppm", "App.cppm", "App-Words.cppm",
                             "App-Banner.cppm", "App-Extra.cppm"})
        CHECK_MESSAGE(CountContaining(lines, std::string(unit) + " -c -o") == 1, unit);
    CHECK(CountContaining(lines, "main.cpp -c -o") == 1);
    // The " -c" after the name keeps this from counting the compile of Greet.cppm, which the loop
    // above has already checked.
    CHECK(CountContaining(lines, "Greet.cpp -c -o") == 1);
    CHECK(CountContaining(lines, "util.c") == 1);
    CHECK(CountContaining(lines, "rcs ") == 1);
    CHECK(fs::exists(OutputPath(fixture.app)));
    CHECK(fs::exists(OutputPath(fixture.lib)));
    // The library's implementation unit is compiled into the library's build folder; an object of
    // that name in the consumer's folder would mean the consumer had compiled it a second time.
    CHECK(fs::exists(fixture.app.BuildDir() / "Greet_impl.o") == false);
    CHECK(fs::exists(fixture.lib.BuildDir() / "Greet_impl.o"));
    CHECK(fs::exists(fixture.lib.BuildDir() / "Greet.o"));
    CHECK_FALSE(fs::exists(fixture.app.PcmDir() / "std.pcm"));

    BuildResult second = fixture.BuildApp();
    CHECK(second.error == "");
    CHECK_FALSE(second.relinked);
    // An empty log says more than relinked being false: no compile and no archive command ran
    // either.
    CHECK(TakeLog().empty());
}

// doctest runs the case from the top for each subcase, in the same folder. The Fixture writes the
// sources anew, which takes back the previous subcase's edit, and the build that follows brings
// the outputs up to date with them. Only after that is the log emptied, so each subcase sees just
// the commands its own change caused.
TEST_CASE("touching a partition rebuilds it, its importers, the primary unit and dependants only")
{
    Fixture fixture("touch");
    REQUIRE(fixture.BuildApp().error == "");
    TakeLog();

    SUBCASE("a partition of the executable's module")
    {
        TestSupport::AppendComment(fixture.root / "app" / "App-Words.cppm");
        BuildResult result = fixture.BuildApp();
        REQUIRE(result.error == "");
        CHECK(result.relinked);
        auto lines = TakeLog();
        CHECK(CountContaining(lines, "App-Words.cppm -c -o") == 1);
        CHECK(CountContaining(lines, "App-Banner.cppm -c -o") == 1);
        CHECK(CountContaining(lines, "App.cppm -c -o") == 1);
        CHECK(CountContaining(lines, "main.cpp -c") == 1);
        CHECK(CountContaining(lines, "/app -fuse-ld=lld") == 1);
        // App-Extra does not depend on App-Words, so belonging to the same module is not enough to
        // have it compiled again.
        CHECK(CountContaining(lines, "App-Extra.cppm") == 0);
        for (const char* unit : {"Greet.cppm", "Greet-Text.cppm", "Greet-Format.cppm", "Greet.cpp", "rcs "})
            CHECK_MESSAGE(CountContaining(lines, unit) == 0, unit);
        CHECK(CountContaining(lines, "util.c") == 0);
        // Five lines are three interface units (App-Words, App-Banner, App), main.cpp and the
        // link. The total catches a command that none of the searches above looks for.
        CHECK(lines.size() == 5);
    }
    // The change travels through imports across the two configurations: from Greet-Text to
    // Greet-Format and Greet, then to App-Banner, App and main.cpp. App-Words, App-Extra and
    // util.c read nothing from the library and must stay out of the log.
    SUBCASE("a partition of the library rebuilds the library and the units that import it")
    {
        TestSupport::AppendComment(fixture.root / "lib" / "Greet-Text.cppm");
        BuildResult result = fixture.BuildApp();
        REQUIRE(result.error == "");
        CHECK(result.relinked);
        auto lines = TakeLog();
        for (const char* unit : {"Greet-Text.cppm", "Greet-Format.cppm", "Greet.cppm", "App-Banner.cppm", "App.cppm"})
            CHECK_MESSAGE(CountContaining(lines, std::string(unit) + " -c -o") == 1, unit);
        CHECK(CountContaining(lines, "Greet.cpp -c") == 1);
        CHECK(CountContaining(lines, "main.cpp -c") == 1);
        CHECK(CountContaining(lines, "App-Words.cppm") == 0);
        CHECK(CountContaining(lines, "App-Extra.cppm") == 0);
        CHECK(CountContaining(lines, "rcs ") == 1);
        CHECK(CountContaining(lines, "util.c") == 0);
    }
    SUBCASE("a deleted output relinks without compiling")
    {
        fs::remove(OutputPath(fixture.app));
        BuildResult result = fixture.BuildApp();
        CHECK(result.relinked);
        auto lines = TakeLog();
        // REQUIRE ends the case when the count is wrong, so lines[0] is never read from an empty
        // list.
        REQUIRE(lines.size() == 1);
        CHECK(lines[0].contains("-fuse-ld=lld"));
    }
    SUBCASE("a library output changed by hand is made again, without compiling; the executable relinks when it differs")
    {
        // Only the time of the archive changes here, not its bytes. The archive command must be
        // the first to run; whether a link follows is left open, which is why the size is checked
        // as at least one. The second half, where the bytes are replaced, demands exactly one
        // command.
        TestSupport::SetTime(OutputPath(fixture.lib), -1h);
        BuildResult result = fixture.BuildApp();
        CHECK(result.error == "");
        auto lines = TakeLog();
        REQUIRE(lines.size() >= 1);
        CHECK(lines[0].starts_with("rcs "));
        // The archive made again has the bytes the executable was linked with: no link.
        TestSupport::WriteText(OutputPath(fixture.lib), "edited by hand\n");
        result = fixture.BuildApp();
        CHECK(result.error == "");
        lines = TakeLog();
        REQUIRE(lines.size() == 1);
        CHECK(lines[0].starts_with("rcs "));
        CHECK_FALSE(result.relinked);
    }
}

// The dependencies form a diamond: top needs app and other, and both need the library. The library
// must be compiled and archived once, and its -lm must reach top's result by way of the consumers.
// The closing loop splits each link command at " -lm": one occurrence gives two pieces, a repeated
// flag would give three.
TEST_CASE("a library shared by two consumers is built once and both receive its flags")
{
    Fixture fixture("shared-dependency");
    Configuration other;
    other.path = fixture.root / "other";
    other.name = other.outputName = "other";
    // This configuration has no sources; it exists only to open a second path to the library.
    // Nothing is written under its folder, so the case creates the folder itself.
    other.dependencies = {&fixture.lib};
    fs::create_directories(other.path);
    Configuration top;
    top.path = fixture.root / "top";
    top.name = top.outputName = "top";
    // Because top is itself a library, its result has to offer its own -L and -l flags to a
    // consumer as well as those it passes on from the library below.
    top.type = ConfigurationType::Library;
    top.dependencies = {&fixture.app, &other};
    fs::create_directories(top.path);
    fixture.lib.linkFlags = {"-lm"};
    TakeLog();
    
    
    BuildResult result = Build(top);
    REQUIRE(result.error == "");
    auto lines = TakeLog();
    CHECK(CountContaining(lines, "Greet.cppm -c -o") == 1);
    CHECK(CountContaining(lines, "rcs " + OutputPath(fixture.lib).string()) == 1);
    CHECK(std::ranges::contains(result.linkFlags, "-lm"));
    CHECK(std::ranges::contains(result.linkFlags, "-lgreet"));
    CHECK(std::ranges::contains(result.linkFlags, "-ltop"));
    // Link flags are already quoted for the shell, so the expected text has to go through the same
    // quoting to match.
    CHECK(std::ranges::contains(result.linkFlags, "-L" + ShellQuote(top.BinDir().string())));
    // -lm is written once in each link command although two paths lead to it.
    for (const std::string& line : lines)
        if (line.contains("-fuse-ld=lld")) CHECK(std::ranges::distance(std::views::split(line, std::string_view(" -lm"))) == 2);
}

TEST_CASE("a dependency's failure is its own, and nothing that needs it runs")
{
    Fixture fixture("failure");
    // The fake compiler prints the text after FAKE_FAIL and fails. The source still declares
    // Greet:Text, so the module graph stays as it was and the failure comes from the compile, not
    // from the scan.
    TestSupport::WriteText(fixture.root / "lib" / "Greet-Text.cppm",
                           "/* FAKE_FAIL Greet-Text.cppm:1: error: broken */\nexport m\157dule Greet:Text;\n");
    TakeLog();
    BuildResult result = fixture.BuildApp();
    std::string text = AbsolutePath(fixture.root / "lib" / "Greet-Text.cppm");
    // The library's own compiler output under its file name, then what it kept from being built.
    std::string expected = text + ":\nGreet-Text.cppm:1: error: broken\napp was not built: its dependency greet failed\n";
    CHECK(result.error == expected);
    CHECK_FALSE(result.relinked);
    // A failed build hands on no link flags, so a caller cannot link against a library that was
    // not made.
    CHECK(result.linkFlags.empty());
    auto lines = TakeLog();
    // The failing compile itself must be in the log once. The checks after it use shorter texts on
    // purpose: "Greet-Format" without an extension rules out any command that names the unit, be
    // it a compile, an archive or a link.
    CHECK(CountContaining(lines, "Greet-Text.cppm -c -o") == 1);
    CHECK(CountContaining(lines, "Greet-Format") == 0);
    CHECK(CountContaining(lines, "Greet.cppm") == 0);
    CHECK(CountContaining(lines, "Greet.cpp") == 0);
    // The units that import the library are not compiled (others may have started beside it).
    CHECK(CountContaining(lines, "App-Banner") == 0);
    CHECK(CountContaining(lines, "App.cppm") == 0);
    CHECK(CountContaining(lines, "main.cpp") == 0);
    CHECK(CountContaining(lines, "rcs") == 0);

    // The next build tries the failed unit again rather than taking its output for current.
    BuildResult again = fixture.BuildApp();
    // The text is the same to the letter, so the second build really ran the failing compile again
    // and reported what it printed.
    CHECK(again.error == expected);

    // Built on its own, the library fails with its own failure alone.
    CHECK(TestSupport::BuildRun(fixture.lib).error == text + ":\nGreet-Text.cppm:1: error: broken\n");
}

// The first half needs two failures in one build, the second a unit that succeeds with warnings.
// The slow marker matters in the first: a failure keeps waiting steps from starting, so a quick
// one could leave the other unit unbuilt and its message missing.
TEST_CASE("units failing together: each one's output under its file name, and a note for warnings only")
{
    Fixture fixture("two-failures");
    // Both precompiles are ready at once and slow, so both run and both finish.
    fs::path words = fixture.root / "app" / "App-Words.cppm";
    fs::path extra = fixture.root / "app" / "App-Extra.cppm";
    TestSupport::WriteText(words, "/* FAKE_SLOW */\n/* FAKE_FAIL words broke */\nexport m\157dule App:Words;\n");
    TestSupport::WriteText(extra, "/* FAKE_SLOW */\n/* FAKE_FAIL extra broke */\nexport m\157dule App:Extra;\n");
    BuildResult result = fixture.BuildApp();
    std::string wordsPart = AbsolutePath(words) + ":\nwords broke\n";
    std::string extraPart = AbsolutePath(extra) + ":\nextra broke\n";
    // Either unit may finish first, so both orders are accepted; a blank line stands between the
    // two parts. The inner parentheses turn the whole condition into one bool, since doctest
    // cannot take an expression with || apart.
    CHECK((result.error == wordsPart + "\n" + extraPart || result.error == extraPart + "\n" + wordsPart));
    TakeLog();

    // A unit that printed warnings and succeeded fails the build, and the message says why.
    TestSupport::WriteText(words, "export m\157dule App:Words;\n");
    TestSupport::WriteText(extra, "/* FAKE_WARN App-Extra.cppm:2: warning: unused [-Wunused-variable] */\nexport m\157dule App:Extra;\n");
    result = fixture.BuildApp();
    std::string file = AbsolutePath(extra);
    // The file name comes twice: once as the heading over what the compiler printed and once at
    // the start of the note. App-Words has been mended just before, so only App-Extra has anything
    // to say.
    CHECK(result.error == file + ":\nApp-Extra.cppm:2: warning: unused [-Wunused-variable]\n" + file +
                              ": the compiler printed only warnings, and warnings are errors in wendrel-build builds: fix "
                              "them, or silence one by adding its -Wno-<name> flag (the name in brackets after the "
                              "warning) to compileFlags\n");
    TakeLog();
}

TEST_CASE("cycles fail the build with the whole chain instead of hanging")
{
    Log();
    fs::path root = Scratch().path / "cycles";
    SUBCASE("import cycle between partitions")
    {
        TestSupport::WriteText(root / "Ring.cppm", "export m\157dule Ring;\nexport import :A;\n");
        TestSupport::WriteText(root / "Ring-A.cppm", "export m\157dule Ring:A;\nimport :B;\n");
        TestSupport::WriteText(root / "Ring-B.cppm", "export m\157dule Ring:B;\nimport :A;\n");
        Configuration ring;
        ring.path = root;
        ring.name = ring.outputName = "ring";
        ring.GetInterfacesAndImplementations(Paths({"Ring", "Ring-A", "Ring-B"}), {});
        TakeLog();
        
        
        BuildResult result = Build(ring);
        std::string a = (fs::absolute(root) / "Ring-A.cppm").lexically_normal().string();
        std::string b = (fs::absolute(root) / "Ring-B.cppm").lexically_normal().string();
        // Ring leads into the cycle but is not part of it, so the chain starts at Ring:A, the
        // first unit met again, and ends by repeating its name. Ring imports A, A imports B and B
        // imports A, which gives A -> B -> A. Paths are printed in absolute, normalized form.
        CHECK(result.error == std::format("import cycle: Ring:A ({}) -> Ring:B ({}) -> Ring:A", a, b));
        // The cycle has to be found before any command starts, or a build could compile some units
        // and then wait for ever on the rest.
        CHECK(TakeLog().empty());
    }
    SUBCASE("a partition that imports its own module")
    {
        // Here the primary unit is in the cycle: Self imports its partition, which imports Self.
        // The checks look at the start, middle and end of the message and leave the paths out.
        TestSupport::WriteText(root / "Self.cppm", "export m\157dule Self;\nexport import :P;\n");
        TestSupport::WriteText(root / "Self-P.cppm", "export m\157dule Self:P;\nimport Self;\n");
        Configuration self;
        self.path = root;
        self.name = self.outputName = "self";
        self.GetInterfacesAndImplementations(Paths({"Self", "Self-P"}), {});
        
        
        BuildResult result = Build(self);
        CHECK(result.error.starts_with("import cycle: Self ("));
        CHECK(result.error.contains(" -> Self:P ("));
        CHECK(result.error.ends_with(" -> Self"));
    }
    SUBCASE("configurations that depend on each other")
    {
        // Both objects must exist before either can point to the other. Neither names any source,
        // so the cycle lies in the dependencies alone, and the chain starts at the configuration
        // that was passed to Build.
        Configuration a;
        Configuration b;
        a.name = "a";
        a.path = root / "a";
        b.name = "b";
        b.path = root / "b";
        a.dependencies = {&b};
        b.dependencies = {&a};
        
        
        BuildResult result = Build(a);
        CHECK(result.error == std::format("dependency cycle: a ({}) -> b ({}) -> a", a.path.string(), b.path.string()));
    }
}

TEST_CASE("an exception inside a dependency's build is reported, after its workers have finished")
{
    Fixture fixture("throwing-dependency");
    ::setenv("WENDREL_MINGW_DIR", (fixture.root / "no-mingw").c_str(), 1);
    // The target makes the library's build look for mingw-w64 in a folder that does not exist, and
    // that lookup throws. The variable stays set for the rest of the process; the later cases set
    // no target, but a new one that does would find this value.
    fixture.lib.target = "x86_64-w64-mingw32";
    fixture.lib.files = {fixture.root / "lib" / "Greet.cppm"};
    BuildResult result = fixture.BuildApp();
    // The exception must not leave Build: its text arrives in the error behind the path of the
    // dependency whose build threw it.
    CHECK(result.error == std::format("dep build for {} threw: mingw-w64 not found at {} (install msys2 "
                                      "mingw-w64-x86_64-toolchain or set WENDREL_MINGW_DIR)",
                                      fixture.lib.path.string(), (fixture.root / "no-mingw").string()));
    TakeLog();
}

// A files entry that is a folder is copied under its own name, so levels/deep/two.txt keeps its
// place below bin, while a single file lands directly in bin. The library's files are expected in
// the executable's bin folder too.
TEST_CASE("files and dependency outputs are staged in the bin directory")
{
    Fixture fixture("staging", ConfigurationType::SharedLibrary);
    fs::path data = fixture.root / "data";
    TestSupport::WriteText(data / "levels" / "one.txt", "1");
    TestSupport::WriteText(data / "levels" / "deep" / "two.txt", "2");
    TestSupport::WriteText(data / "readme.txt", "fresh");
    fixture.app.files = {data / "levels", data / "readme.txt"};
    TestSupport::WriteText(data / "lib-note.txt", "from the library");
    fixture.lib.files = {data / "lib-note.txt"};
    fs::path bin = fixture.app.BinDir();
    TestSupport::WriteText(bin / "readme.txt", "a copy that was edited in place");
    // This makes the source older than the edited copy already in bin. A rule that copies only
    // when the source is newer would keep the edited copy; the case expects the source's text.
    TestSupport::SetTime(data / "readme.txt", -2h);
    TakeLog();
    BuildResult result = fixture.BuildApp();
    REQUIRE(result.error == "");
    CHECK(TestSupport::ReadText(bin / "levels" / "one.txt") == "1");
    CHECK(TestSupport::ReadText(bin / "levels" / "deep" / "two.txt") == "2");
    // The bin folder holds what a clean build puts there, whatever it held before.
    CHECK(TestSupport::ReadText(bin / "readme.txt") == "fresh");
    CHECK(TestSupport::ReadText(bin / "lib-note.txt") == "from the library");
    // An executable that uses a shared library gets it beside itself and finds it there.
    CHECK(fs::exists(bin / "libgreet.so"));
    auto lines = TakeLog();
    CHECK(CountContaining(lines, "-shared -o " + (fixture.lib.BinDir() / "libgreet.so").string() +
                                     " -Wl,-rpath,$ORIGIN -fuse-ld=lld") == 1);
    CHECK(TestSupport::ReadText(bin / "levels" / "one.txt") == "1");
    // The two commands are the link of the shared library and the link of the executable.
    CHECK(CountContaining(lines, "-Wl,-rpath,$ORIGIN") == 2);
    CHECK(CountContaining(lines, " -fPIC") > 0);
    // Only the library's units need position-independent code. The search is case-sensitive: "App"
    // finds the App sources and objects, while the lower-case folder name app does not match.
    for (const std::string& line : lines)
        if (line.contains("App")) CHECK_FALSE(line.contains("-fPIC"));

    // Nothing is staged without a change, and no temporary file stays behind.
    CHECK(fixture.BuildApp().error == "");
    for (const auto& entry : fs::recursive_directory_iterator(bin)) CHECK_FALSE(entry.path().string().contains(".tmp."));
    CHECK(TakeLog().empty());
}

TEST_CASE("a missing files entry fails the build with the filesystem's text")
{
    Fixture fixture("missing-file");
    fixture.app.files = {fixture.root / "nothing-here.txt"};
    BuildResult result = fixture.BuildApp();
    // Only the file name is checked, because the rest of the text comes from the standard library
    // and differs between implementations.
    CHECK(result.error.contains("nothing-here.txt"));
    TakeLog();
}

TEST_CASE("symbolic links in a files folder are copied as what they point to; a dangling one is named")
{
    Fixture fixture("linked-files");
    fs::path data = fixture.root / "linked-data";
    TestSupport::WriteText(fixture.root / "elsewhere" / "note.txt", "note");
    TestSupport::WriteText(fixture.root / "elsewhere" / "more" / "deep.txt", "deep");
    TestSupport::WriteText(data / "plain.txt", "plain");
    fs::create_symlink(fixture.root / "elsewhere" / "note.txt", data / "note-link.txt");
    fs::create_symlink(fixture.root / "elsewhere", data / "folder-link");
    fixture.app.files = {data};
    REQUIRE(fixture.BuildApp().error == "");
    fs::path bin = fixture.app.BinDir() / "linked-data";
    CHECK(TestSupport::ReadText(bin / "plain.txt") == "plain");
    CHECK(TestSupport::ReadText(bin / "note-link.txt") == "note");
    CHECK(TestSupport::ReadText(bin / "folder-link" / "more" / "deep.txt") == "deep");
    // The copy must be a file with its own bytes; a link carried over would still depend on the
    // folder it came from.
    CHECK_FALSE(fs::is_symlink(bin / "note-link.txt"));

    // One bad link and the exact error it must cause; what is printed only when a check fails.
    struct Case {
        const char* what;
        fs::path link;
        fs::path target;
        std::string said;
    };
    // The second link points to the folder that contains it, so a copy that simply followed it
    // would go on through loop/loop/loop without end. Both messages name the link itself, which is
    // what the user has to mend.
    const Case cases[] = {
        {"a link to nothing", data / "gone.txt", fixture.root / "no-such-file",
         std::format("files: {} is a symbolic link to {}, which does not exist", (data / "gone.txt").string(),
                     (fixture.root / "no-such-file").string())},
        {"a link to a folder that holds it", data / "loop", data,
         std::format("files: {} is a symbolic link to a folder that holds it", (data / "loop").string())},
    };
    for (const Case& c : cases) {
        INFO(std::string(c.what));
        fs::create_symlink(c.target, c.link);
        CHECK(fixture.BuildApp().error == c.said);
        // Without this the first bad link would still be in the folder when the second is tried,
        // and the error could name the wrong one.
        fs::remove(c.link);
    }
    TakeLog();
}

TEST_CASE("a command that cannot be started fails the build through its error, on every kind of worker")
{
    Fixture fixture("cannot-start");
    TakeLog();
    // An environment string longer than the kernel allows makes every exec fail.
    ::setenv("WENDREL_TEST_OVERSIZED", std::string(200'000, 'x').c_str(), 1);
    // Linux limits a single environment string to 131,072 bytes with 4 KiB pages, so 200,000
    // characters make exec fail with the shell itself intact. The variable is set around this one
    // build only, since every command started meanwhile would fail the same way.
    BuildResult result = fixture.BuildApp();
    ::unsetenv("WENDREL_TEST_OVERSIZED");
    CAPTURE(result.error);
    CHECK(result.error.contains("cannot start /bin/sh"));
    bool named = false;
    // Several kinds of unit are ready at the start, and which worker fails first depends on
    // scheduling, so any of these four names will do.
    for (const char* worker : {"Module::Compile", "ModulePartition::Compile", "Implementation::Compile", "Compiling util.c"})
        named = named || result.error.starts_with(std::string(worker) + " threw: cannot start /bin/sh");
    CHECK(named);
    CHECK(TakeLog().empty());
    // Nothing is left half done: the next build succeeds.
    CHECK(fixture.BuildApp().error == "");
    TakeLog();
}

TEST_CASE("an output changed by hand is made again, and so is everything that read it")
{
    Fixture fixture("changed-outputs");
    REQUIRE(fixture.BuildApp().error == "");
    TakeLog();
    fs::path source = fixture.root / "app" / "App-Extra.cppm";
    // The bytes stay as they are and the time becomes exactly the source's. A check that only asks
    // whether an output is older than its source would let this pass; the case expects the change
    // to be noticed all the same.
    fs::last_write_time(fixture.app.PcmDir() / "App-Extra.pcm", fs::last_write_time(source));
    fs::path mainSource = fixture.root / "app" / "main.cpp";
    fs::last_write_time(fixture.app.BuildDir() / "main_impl.o", fs::last_write_time(mainSource));
    REQUIRE(fixture.BuildApp().error == "");
    auto lines = TakeLog();
    CHECK(CountContaining(lines, "App-Extra.cppm -c -o") == 1);
    // The module file came out as it was: what imports it runs only when its record cannot
    // tell the bytes it read (a module file made in the tick its importer looked at it).
    CHECK(CountContaining(lines, "App.cppm -c -o") <= 1);
    CHECK(CountContaining(lines, "main.cpp -c") == 1);
    CHECK(CountContaining(lines, "App-Words.cppm") == 0);
}

TEST_CASE("a library named after discovery is still imported by file and tracked")
{
    Log();
    fs::path root = Scratch().path / "late-dependency";
    TestSupport::WriteFixtureSources(root);
    TestSupport::SetTreeTime(root, -48h);
    Configuration lib;
    // DescribeGreetProject fills in both configurations, but this one is never built; late takes
    // its place.
    Configuration app;
    TestSupport::DescribeGreetProject(root, ConfigurationType::Library, lib, app);
    // The same project, but the dependency is given only after the executable's sources
    // were scanned, so discovery could not find the library's modules.
    Configuration late;
    late.path = root / "app";
    late.name = late.outputName = "late";
    // The scan happens in this call, while late has no dependencies yet. Moving the assignment of
    // dependencies above it would turn this into the ordinary order and the case would test
    // nothing of its own.
    late.GetInterfacesAndImplementations(Paths({"App", "App-Words", "App-Banner", "App-Extra"}), Paths({"main"}));
    late.cFiles = {root / "app" / "util"};
    late.dependencies = {&lib};
    REQUIRE(TestSupport::BuildRun(late).error == "");
    TakeLog();

    TestSupport::AppendComment(root / "lib" / "Greet-Text.cppm");
    REQUIRE(TestSupport::BuildRun(late).error == "");
    // App-Banner and main.cpp must have been tracked against the library's module files although
    // the scan knew nothing of them. A module cannot import another module's partition, so
    // App-Banner gets to Greet:Text only through Greet; its command must name that partition's
    // file nevertheless.
    auto lines = TakeLog();
    CHECK(CountContaining(lines, "App-Banner.cppm -c -o") == 1);
    CHECK(CountContaining(lines, "main.cpp -c") == 1);
    CHECK(CountContaining(lines, "App-Words.cppm") == 0);
    for (const std::string& line : lines)
        if (line.contains("App-Banner.cppm -c -o")) CHECK(line.contains("-fmodule-file=Greet:Text="));
}

TEST_CASE("a unit compiled again to the same module file leaves its importers alone")
{
    Fixture fixture("cutoff");
    REQUIRE(fixture.BuildApp().error == "");
    TakeLog();

    // Touched, not changed: the record knows the bytes, so nothing runs at all.
    TestSupport::SetTime(fixture.root / "app" / "App-Words.cppm", -1h);
    REQUIRE(fixture.BuildApp().error == "");
    auto lines = TakeLog();
    CHECK(lines.empty());

    // A lost module file is made again from the same source: the same bytes, so what
    // imports it stays as it is.
    fs::remove(fixture.app.PcmDir() / "App-Words.pcm");
    REQUIRE(fixture.BuildApp().error == "");
    lines = TakeLog();
    CHECK(CountContaining(lines, "App-Words.cppm -c -o") == 1);
    for (const char* importer : {"App-Banner.cppm", "App.cppm", "main.cpp"})
        CHECK_MESSAGE(CountContaining(lines, importer) == 0, importer);
    // One more build shows that the record written after the repair is complete: it finds nothing
    // to do.
    REQUIRE(fixture.BuildApp().error == "");
    CHECK(TakeLog().empty());

    // A lost object runs the unit's one compile again; its module file comes out the same.
    fs::remove(fixture.app.BuildDir() / "App-Words.o");
    REQUIRE(fixture.BuildApp().error == "");
    lines = TakeLog();
    CHECK(CountContaining(lines, "App-Words.cppm -c -o") == 1);
    for (const char* importer : {"App-Banner.cppm", "App.cppm", "main.cpp"})
        CHECK_MESSAGE(CountContaining(lines, importer) == 0, importer);
    CHECK_FALSE(fs::exists(fixture.app.BuildDir() / "bmi"));
}

// The fake compiler behind a wrapper that logs when each command begins and ends, and takes
// a second over the library's implementation unit and its archive.
struct TimelineCompiler {
    // This is the path at which the plain fake compiler stands, so builds pick up the wrapper
    // without being told. The real fake is written to another folder and called from there.
    fs::path script = Scratch().path / "fake-compiler.sh";
    fs::path fake = Scratch().path / "timeline" / "fake-compiler.sh";
    fs::path timeline = Scratch().path / "timeline" / "timeline.log";

    // The fake is given the usual log, so TakeLog keeps working beside the timeline. The wrapper
    // saves the exit status before its last echo, which would overwrite it, and passes it on so
    // that failures still reach the build. The spaces put around the arguments let " rcs " match
    // as a whole word at either end.
    TimelineCompiler()
    {
        TestSupport::WriteFakeCompiler(fake.parent_path(), Log());
        TestSupport::WriteText(script, "#!/bin/sh\n"
                                       "echo \"begin $*\" >> " + timeline.string() + "\n"
                                       "case \" $* \" in *\"Greet.cpp -c\"*|*\" rcs \"*) sleep 1;; esac\n"
                                       "\"" + fake.string() + "\" \"$@\"; status=$?\n"
                                       "echo \"end $*\" >> " + timeline.string() + "\n"
                                       "exit $status\n");
        fs::permissions(script, fs::perms::owner_all);
    }
    // Puts the plain fake back over the wrapper; otherwise later cases would go on sleeping and
    // writing to the timeline.
    ~TimelineCompiler() { TestSupport::WriteFakeCompiler(Scratch().path, Log()); }

    // Where the first line that starts with `what` and contains `text` is, or -1.
    std::ptrdiff_t Find(const std::vector<std::string>& lines, std::string_view what, std::string_view text) const
    {
        for (std::size_t i = 0; i < lines.size(); ++i)
            if (lines[i].starts_with(what) && lines[i].contains(text)) return static_cast<std::ptrdiff_t>(i);
        return -1;
    }
};

TEST_CASE("a consumer's units start once the module files they import are made, not when the library is done")
{
    Fixture fixture("timeline");
    TimelineCompiler compiler;
    REQUIRE(fixture.BuildApp().error == "");
    // Each command appends its lines as it begins and ends, so a smaller index means an earlier
    // moment, and the checks below compare positions instead of clock times.
    auto lines = TestSupport::ReadLines(compiler.timeline);
    std::ptrdiff_t greetStarts = compiler.Find(lines, "begin", "Greet.cppm -c -o");
    std::ptrdiff_t bannerStarts = compiler.Find(lines, "begin", "App-Banner.cppm -c -o");
    std::ptrdiff_t libraryObject = compiler.Find(lines, "end", "Greet.cpp -c");
    std::ptrdiff_t archive = compiler.Find(lines, "end", " rcs ");
    std::ptrdiff_t link = compiler.Find(lines, "begin", "-fuse-ld=lld");
    // These must come before the comparisons: a missing line gives -1, which is less than any
    // index and would make a check such as greetStarts < bannerStarts pass.
    REQUIRE(greetStarts >= 0);
    REQUIRE(bannerStarts >= 0);
    REQUIRE(libraryObject >= 0);
    REQUIRE(archive >= 0);
    REQUIRE(link >= 0);
    CHECK(greetStarts < bannerStarts);
    // The wrapper holds the library's implementation unit for a second. A consumer that waited for
    // the finished library could not begin App-Banner before that compile ended.
    CHECK(bannerStarts < libraryObject);
    CHECK(compiler.Find(lines, "begin", "main.cpp -c") < archive);
    // The link needs what the library made.
    CHECK(archive < link);
}

TEST_CASE("one compile makes a unit's object and module file; a lost object runs it again")
{
    Fixture fixture("one-pass");
    TestSupport::WriteText(fixture.root / "app" / "Tool.cppm", "export m\157dule Tool;\nexport int tool() { return 1; }\n");
    Configuration app;
    app.path = fixture.root / "app";
    app.name = app.outputName = "app";
    // The dependency is set before the sources are scanned, so discovery can find the library's
    // modules. This configuration replaces fixture.app because its list of units includes Tool.
    app.dependencies = {&fixture.lib};
    app.GetInterfacesAndImplementations(Paths({"App", "App-Words", "App-Banner", "App-Extra", "Tool"}), Paths({"main"}));
    TakeLog();
    REQUIRE(TestSupport::BuildRun(app).error == "");
    auto lines = TakeLog();
    CHECK(CountContaining(lines, "Tool.cppm -c -o") == 1);
    // The object and the module file must come from the same command line: -c -o names one and
    // -fmodule-output= the other.
    for (const std::string& line : lines)
        if (line.contains("Tool.cppm -c -o")) CHECK(line.contains("-fmodule-output="));
    CHECK(CountContaining(lines, "App.cppm -c -o") == 1);
    CHECK(fs::exists(app.BuildDir() / "Tool.o"));
    CHECK(fs::exists(app.PcmDir() / "Tool.pcm"));
    REQUIRE(TestSupport::BuildRun(app).error == "");
    CHECK(TakeLog().empty());

    // A lost object runs the one compile again.
    fs::remove(app.BuildDir() / "Tool.o");
    REQUIRE(TestSupport::BuildRun(app).error == "");
    lines = TakeLog();
    CHECK(CountContaining(lines, "Tool.cppm -c -o") == 1);
    CHECK(lines.size() == 1); // the same object: nothing to link again
}
