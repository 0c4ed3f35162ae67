// Packaging for the browser: the page made from the installed template, the list of data
// files in files.json, and the three files added to the configuration.
module;
#define DOCTEST_CONFIG_IMPLEMENT_WITH_MAIN
#include <doctest/doctest.h>
#include "../support/loading_fixture.h"
// Each case calls EnableWasiBrowserRuntime on a temporary project and checks the index.html and
// files.json it writes and the entries it adds to the configuration's files. The template comes
// from the folder named by WENDREL_BUILD_HOME, which TestHome points at a folder of its own and
// later puts back. That variable belongs to the whole process, so a guard must be alive during the
// call and cases must not overlap in threads. The build id differs between runs, so it is read
// back from the page before texts are compared.
module Wendrel.Build;
import std;

using namespace Wendrel;
using loading_fixture::ReadFile;
using loading_fixture::TempDir;
using loading_fixture::WriteFile;
namespace fs = std::filesystem;

namespace {

// A home of its own whose template shows every placeholder, each more than once, for as
// long as the guard lives.
struct TestHome {
    TempDir dir{"wendrel-browser-home"};
    std::string previous;
    // Tells a variable that was unset from one that was set to an empty string, so each is
    // restored as it was.
    bool had = false;

    explicit TestHome(std::string_view page = "<{{WASM}}|{{WASM}}>\n[{{ENV_SCRIPTS}}]\n{{BUILDID}}/{{BUILDID}}\n")
    {
        // The value is copied into a string because the pointer from getenv may no longer be valid
        // after the setenv below.
        if (const char* home = std::getenv("WENDREL_BUILD_HOME")) previous = home, had = true;
        ::setenv("WENDREL_BUILD_HOME", dir.Path().c_str(), 1);
        // An empty page gives a home without either runtime file, for the case about missing
        // files.
        if (!page.empty()) {
            WriteFile(dir / "wasi-runtime" / "runtime.js", "// runtime\n");
            WriteFile(dir / "wasi-runtime" / "index.html.in", page);
        }
    }
    ~TestHome()
    {
        if (had) ::setenv("WENDREL_BUILD_HOME", previous.c_str(), 1);
        else ::unsetenv("WENDREL_BUILD_HOME");
    }
};

Configuration Make(const fs::path& path, std::string name)
{
    Configuration configuration;
    configuration.path = path;
    configuration.name = configuration.outputName = std::move(name);
    configuration.target = "wasm32-wasip1";
    return configuration;
}

// The folder is named after name and not outputName, which matters where a case gives the two
// different values.
fs::path Bundle(const Configuration& configuration)
{
    return configuration.path / "build" / "wasi-runtime" / configuration.name;
}

// Takes what follows the last slash, without the final newline. In "12/12\n" the slash is at 2 and
// the size is 6, so it takes 6 - 2 - 2 = 2 characters from position 3. The page must end in a
// slash, the id and one newline.
std::string BuildIdOf(const std::string& page) { return page.substr(page.rfind('/') + 1, page.size() - page.rfind('/') - 2); }

} // namespace

TEST_CASE("a configuration without scripts or assets: an empty script block, [] and the three files in order")
{
    TestHome home;
    TempDir project("wendrel-browser");
    Configuration app = Make(project.Path(), "app");
    app.files = {project / "readme.txt"};
    EnableWasiBrowserRuntime(app);
    REQUIRE(app.files.size() == 4);
    CHECK(app.files[1] == home.dir / "wasi-runtime" / "runtime.js");
    CHECK(app.files[2] == Bundle(app) / "index.html");
    CHECK(app.files[3] == Bundle(app) / "files.json");
    // Only the project's own file is listed; the three files added by the call are not.
    CHECK(ReadFile(Bundle(app) / "files.json") == R"(["readme.txt"])");
    std::string page = ReadFile(Bundle(app) / "index.html");
    std::string id = BuildIdOf(page);
    CHECK(page == std::format("<app.wasm|app.wasm>\n[]\n{}/{}\n", id, id));
    auto now = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::system_clock::now().time_since_epoch());
    // The id is a time in milliseconds since the epoch, checked to lie within a minute of now.
    CHECK(std::abs(std::stoll(id) - now.count()) < 60'000);

    Configuration empty = Make(project.Path(), "empty");
    EnableWasiBrowserRuntime(empty);
    CHECK(ReadFile(Bundle(empty) / "files.json") == "[]");
}

TEST_CASE("scripts and data files come from the whole dependency graph, each once, in depth-first order")
{
    TestHome home;
    TempDir project("wendrel-browser");
    fs::create_directories(project / "folder" / "inside");
    WriteFile(project / "textures" / "a" / "Grass.PNG", "png");
    Configuration common = Make(project / "common", "common");
    common.files = {"lib/env.js", "lib/shared.dat"};
    Configuration b = Make(project / "b", "b");
    b.files = {"b/env.js", "b/extra.js", "b/shared.dat"};
    b.dependencies = {&common};
    Configuration app = Make(project.Path(), "app");
    app.files = {"web/env.js", "web/runtime.js", "web/page.html", "data/level.bin", project / "folder"};
    app.assets = {project / "textures", "art/model.OBJ", "docs/notes.txt", "art/Wall.jpeg", "art/raw"};
    app.dependencies = {&b, &common}; // common is reached twice
    EnableWasiBrowserRuntime(app);

    // The app's files come first, then its assets, then the dependencies. Scripts and the HTML
    // page are left out, images and meshes appear under their converted names, and shared.dat is
    // listed once although b and common both have one.
    CHECK(ReadFile(Bundle(app) / "files.json") ==
          R"(["level.bin","folder","textures/a/Grass.ctex","model.cmesh","notes.txt","Wall.ctex","raw","shared.dat"])");
    std::string page = ReadFile(Bundle(app) / "index.html");
    std::string id = BuildIdOf(page);
    std::string tag = R"(        <script src="{}?v={}" type="module"></script>)";
    // Three configurations have an env.js, but one tag is written. The app's own runtime.js gets
    // none in this block.
    CHECK(page.contains("[" + std::vformat(tag, std::make_format_args("env.js", id)) + "\n" +
                        std::vformat(tag, std::make_format_args("extra.js", id)) + "\n]"));
    // Five own files and the three added ones: the files of the dependencies are not copied into
    // the app.
    CHECK(app.files.size() == 8);
}

TEST_CASE("names reach the page and the list as they are")
{
    TestHome home("{{WASM}}");
    TempDir project("wendrel-browser");
    Configuration app = Make(project.Path(), "app");
    // In a regex replacement, $& and $1 would be expanded; here they must come through literally.
    app.outputName = "a$&b$1";
    app.files = {R"(odd "quoted" \name.txt)"};
    EnableWasiBrowserRuntime(app);
    CHECK(ReadFile(Bundle(app) / "index.html") == "a$&b$1.wasm");
    // Any file name gives a list that JSON readers accept.
    CHECK(ReadFile(Bundle(app) / "files.json") == R"(["odd \"quoted\" \\name.txt"])");
}

TEST_CASE("calling twice adds the files twice and writes the page again with a new build id")
{
    TestHome home;
    TempDir project("wendrel-browser");
    Configuration app = Make(project.Path(), "app");
    EnableWasiBrowserRuntime(app);
    std::string first = BuildIdOf(ReadFile(Bundle(app) / "index.html"));
    // The id counts milliseconds, so a short wait is enough to make the second one strictly
    // larger.
    std::this_thread::sleep_for(std::chrono::milliseconds(3));
    EnableWasiBrowserRuntime(app);
    std::string second = BuildIdOf(ReadFile(Bundle(app) / "index.html"));
    CHECK(std::stoll(second) > std::stoll(first));
    REQUIRE(app.files.size() == 6);
    CHECK(app.files[0] == app.files[3]);
    CHECK(app.files[2] == app.files[5]);
}

TEST_CASE("missing runtime files are an error that writes nothing and adds nothing")
{
    TempDir project("wendrel-browser");
    // Neither file present, then only one of the two: each round must fail with the same message.
    for (std::string_view present : {"", "runtime.js", "index.html.in"}) {
        CAPTURE(present);
        TestHome home("");
        if (!present.empty()) WriteFile(home.dir / "wasi-runtime" / present, "x");
        Configuration app = Make(project.Path(), "app");
        app.files = {"a.txt"};
        std::string expected = std::format("wasi-runtime assets missing under {} (set WENDREL_BUILD_HOME or reinstall)",
                                           (home.dir / "wasi-runtime").string());
        CHECK_THROWS_WITH_AS(EnableWasiBrowserRuntime(app), expected.c_str(), std::runtime_error);
        CHECK(app.files.size() == 1);
        CHECK_FALSE(fs::exists(Bundle(app)));
    }
}

TEST_CASE("a page that cannot be written is an error, not a stale page served as new")
{
    TestHome home;
    TempDir project("wendrel-browser");
    Configuration app = Make(project.Path(), "app");
    // A folder that is not empty stands where the page belongs, so the page cannot be written
    // there.
    fs::create_directories(Bundle(app) / "index.html" / "in-the-way");
    CHECK_THROWS_WITH_AS(EnableWasiBrowserRuntime(app),
                         doctest::Contains(("cannot write " + (Bundle(app) / "index.html").string()).c_str()),
                         std::runtime_error);
    CHECK(app.files.empty());
}

TEST_CASE("the installed template and runtime")
{
    // The home of the bootstrapped build: the files a user's page is made from.
    const char* installed = std::getenv("WENDREL_BUILD_HOME");
    // Stops the case when the variable is unset, since a path must not be made from a null
    // pointer. The earlier guards have to have restored the variable for this to see the real
    // home.
    REQUIRE(installed != nullptr);
    std::string page = ReadFile(fs::path(installed) / "wasi-runtime" / "index.html.in");
    for (std::string_view placeholder : {"{{WASM}}", "{{ENV_SCRIPTS}}", "{{BUILDID}}"}) CHECK(page.contains(placeholder));
    // Environment scripts come before the runtime, so they run first.
    CHECK(page.find("{{ENV_SCRIPTS}}") < page.find("runtime.js"));
    CHECK(fs::exists(fs::path(installed) / "wasi-runtime" / "runtime.js"));
}
