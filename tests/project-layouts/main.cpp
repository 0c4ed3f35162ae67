// Project layouts as real projects have them, with the fake compiler: libraries whose tests
// depend on them, configurations that were moved away, third-party folders that must stay
// clean, sources listed relative to a configuration's folder from any current folder, and
// std.compat precompiled only when a unit imports it.
// Quoted sources spell "module" as m\157dule so that the build's scanner skips them.
module;
#define DOCTEST_CONFIG_IMPLEMENT_WITH_MAIN
#include <doctest/doctest.h>
#include "../support/BuildFixtures.h"
module Wendrel.Build;
import std;
import :Planning;
import :Toolchain;

#include "../support/GreetProject.h"

using namespace Wendrel;
namespace fs = std::filesystem;

namespace {

TestSupport::TempFolder& Scratch()
{
    static TestSupport::TempFolder folder("project-layouts");
    return folder;
}

const fs::path& g_log = TestSupport::UseFakeToolchain(Scratch().path);

std::vector<std::string> TakeLog()
{
    std::vector<std::string> lines = TestSupport::ReadLines(g_log);
    fs::remove(g_log);
    return lines;
}

std::size_t CountContaining(const std::vector<std::string>& lines, std::string_view text)
{
    return static_cast<std::size_t>(std::ranges::count_if(lines, [&](const std::string& line) { return line.contains(text); }));
}

// A library with one interface and a test of it that depends on the library.
Configuration LibraryWithTest(const fs::path& root)
{
    TestSupport::WriteText(root / "src" / "acme.core.cpp", "export m\157dule acme.core;\n");
    TestSupport::WriteText(root / "tests" / "core_test.cc", "import acme.core;\nint main() { return 0; }\n");
    Configuration library;
    library.path = root;
    library.name = "acme";
    library.outputName = "acme";
    library.type = ConfigurationType::Library;
    std::vector<fs::path> interfaces{"src/acme.core.cpp"};
    library.GetInterfacesAndImplementations(interfaces, {});
    std::vector<fs::path> none;
    library.AddTest("core_test", none, {"tests/core_test.cc"}).Dependencies({&library});
    return library;
}

} // namespace

TEST_CASE("a returned library's tests follow it; a dependency on a moved or destroyed configuration is refused")
{
    fs::path root = Scratch().path / "library";
    // As a project function returns it: the tests' dependency follows the library.
    std::vector<Configuration> kept;
    kept.push_back(LibraryWithTest(root));
    Configuration& library = kept.back();
    REQUIRE(library.tests.size() == 1);
    Test& test = library.tests[0];
    CHECK(test.config.dependencies == std::vector<Configuration*>{&library});
    TakeLog();
    BuildResult built = TestSupport::BuildRun(test.config);
    CHECK(built.error == "");
    std::vector<std::string> log = TakeLog();
    CHECK(CountContaining(log, "acme.core.cpp -c -o") == 1);
    CHECK(CountContaining(log, "-x c++-module ") == 1);
    CHECK(CountContaining(log, "core_test.cc -c") == 1);

    // Moved into another place while a consumer still points at the old one.
    Configuration app;
    app.path = root;
    app.name = "app";
    app.outputName = "app";
    app.dependencies = {&kept.back()};
    Configuration moved = std::move(kept.back());
    std::string refused = "app depends on a configuration that was moved from or no longer exists (a local of the "
                          "project function that was returned or moved into a container): keep configurations that "
                          "others depend on in storage that stays, such as a static variable, or let a returned "
                          "library's tests depend on the library itself";
    CHECK(TestSupport::BuildRun(app).error == refused);
    // The same one level down, and for a configuration that is gone.
    Configuration top;
    top.path = root;
    top.name = "top";
    top.dependencies = {&app};
    CHECK(TestSupport::BuildRun(top).error == refused);
    {
        Configuration gone;
        app.dependencies = {&gone};
    }
    CHECK(TestSupport::BuildRun(app).error == refused);
    // Moved back, it is a configuration again.
    kept.back() = std::move(moved);
    app.dependencies = {&kept.back()};
    CHECK(TestSupport::BuildRun(app).error == "");
    CHECK(kept.back().tests[0].config.dependencies == std::vector<Configuration*>{&kept.back()});
    CHECK(TakeLog().size() > 0);
}

TEST_CASE("a configuration with an output folder leaves its own folder untouched")
{
    fs::path root = Scratch().path / "third-party";
    fs::path vendor = root / "usr-src" / "framework";
    TestSupport::WriteText(vendor / "include" / "framework" / "framework.h", "#pragma once\n");
    TestSupport::WriteText(vendor / "framework.c", "int framework_version(void) { return 1; }\n");
    Configuration framework;
    framework.path = vendor;
    framework.outputFolder = root / "project";
    framework.name = "framework";
    framework.outputName = "framework";
    framework.type = ConfigurationType::Library;
    framework.cFiles = {"framework"};
    TakeLog();
    CHECK(TestSupport::BuildRun(framework).error == "");
    CHECK(fs::exists(root / "project" / "bin" / framework.VariantId() / "libframework.a"));
    CHECK(fs::exists(root / "project" / "build" / framework.VariantId()));
    std::vector<std::string> entries;
    for (const fs::directory_entry& entry : fs::directory_iterator(vendor)) entries.push_back(entry.path().filename().string());
    std::ranges::sort(entries);
    CHECK(entries == std::vector<std::string>{"framework.c", "include"});
    std::vector<std::string> log = TakeLog();
    CHECK(CountContaining(log, (vendor / "framework.c").string() + " --target") == 1);
}

TEST_CASE("relative C sources, files and assets are in the configuration's folder, whatever the current folder")
{
    fs::path root = Scratch().path / "relative";
    fs::path project = root / "sub";
    TestSupport::WriteText(project / "native" / "fast.c", "int fast(void) { return 1; }\n");
    TestSupport::WriteText(project / "data" / "config.txt", "x\n");
    TestSupport::WriteText(project / "main.cpp", "int main() { return 0; }\n");
    // Sources older than the build, so that a second build finds every stamp trusted.
    TestSupport::SetTreeTime(project, -std::chrono::hours(48));
    fs::create_directories(root / "elsewhere");
    fs::path previous = fs::current_path();
    fs::current_path(root / "elsewhere");
    Configuration app;
    app.path = project;
    app.name = "app";
    app.outputName = "app";
    std::vector<fs::path> main{"main"};
    app.GetInterfacesAndImplementations({}, main);
    app.cFiles = {"native/fast"};
    app.files = {"data/config.txt"};
    TakeLog();
    BuildResult built = TestSupport::BuildRun(app);
    CHECK(built.error == "");
    CHECK(fs::exists(app.BinDir() / "config.txt"));
    std::vector<std::string> log = TakeLog();
    CHECK(CountContaining(log, (project / "native" / "fast.c").string() + " --target") == 1);

    // The compile database names the folder the commands run in, and absolute sources.
    WriteCompileDatabase(app, root / "compile_commands.json");
    std::string database = TestSupport::ReadText(root / "compile_commands.json");
    CHECK(database.contains(std::format("\"directory\": \"{}\"", fs::current_path().string())));
    CHECK(database.contains(std::format("\"file\": \"{}\"", (project / "native" / "fast.c").string())));

    // A C source may be listed with its extension too: the same file, so nothing to redo.
    app.cFiles = {"native/fast.c"};
    CHECK(TestSupport::BuildRun(app).error == "");
    CHECK(CountContaining(TakeLog(), "fast.c") == 0);

    // A listed source that does not exist is named as the project file wrote it.
    app.cFiles = {"native/fsat"};
    CHECK(TestSupport::BuildRun(app).error ==
          std::format("C source 'native/fsat' of app: no such file: {}", (project / "native" / "fsat.c").string()));
    app.cFiles = {};
    app.cudaFiles = {"gpu/kernel"};
    CHECK(TestSupport::BuildRun(app).error ==
          std::format("CUDA source 'gpu/kernel' of app: no such file: {}", (project / "gpu" / "kernel.cu").string()));
    fs::current_path(previous);
    TakeLog();
}

TEST_CASE("std.compat is precompiled beside std when a unit imports it, and only then")
{
    fs::path libcxx = Scratch().path / "libcxx" / "share" / "libc++" / "v1";
    TestSupport::WriteText(libcxx / "std.compat.cppm", "export m\157dule std.compat;\nexport import std;\n");
    fs::path root = Scratch().path / "compat";
    TestSupport::WriteText(root / "plain.cpp", "import std;\nint main() { return 0; }\n");
    TestSupport::WriteText(root / "compat.cpp", "import std.compat;\nint main() { return 0; }\n");
    struct Row {
        std::string source;
        bool precompiled;
    };
    for (const Row& row : {Row{"plain", false}, Row{"compat", true}}) {
        CAPTURE(row.source);
        Configuration app;
        app.path = root;
        app.name = row.source;
        app.outputName = row.source;
        std::vector<fs::path> units{row.source};
        app.GetInterfacesAndImplementations({}, units);
        TakeLog();
        CHECK(TestSupport::BuildRun(app).error == "");
        std::vector<std::string> log = TakeLog();
        CHECK(CountContaining(log, "std.compat.cppm -o ") == (row.precompiled ? 1u : 0u));
        if (row.precompiled) {
            fs::path pcm = StdPcmDir(app) / "std.compat.pcm";
            CHECK(fs::exists(pcm));
            auto it = std::ranges::find_if(log, [](const std::string& line) { return line.contains("std.compat.cppm"); });
            REQUIRE(it != log.end());
            CHECK(it->contains("-fprebuilt-module-path=" + StdPcmDir(app).string()));
            // Current now: the next build does not make it again.
            CHECK(TestSupport::BuildRun(app).error == "");
            CHECK(CountContaining(TakeLog(), "std.compat.cppm") == 0);
        }
    }
}

TEST_CASE("no variant folder keeps a copy of std.pcm: the one in the cache is read where it is")
{
    fs::path root = Scratch().path / "std-copies";
    std::vector<Configuration> kept;
    kept.push_back(LibraryWithTest(root));
    Configuration& library = kept.back();
    library.AddTestRun("core_test-again", "core_test");
    CHECK(TestSupport::BuildRun(library.tests[0].config).error == "");
    std::size_t copies = 0;
    for (const fs::directory_entry& entry : fs::recursive_directory_iterator(root))
        if (entry.path().filename() == "std.pcm") ++copies;
    CHECK(copies == 0);
    CHECK_FALSE(fs::exists(library.PcmDir() / "std.pcm"));
    TakeLog();
}
