// The web target with real clang and Debian's WASI packages: a module program with a
// partition, a C source and a bundled file, built for wasm32 and run under Node's WASI as
// the runner of its target (`wendrel-build test`), and -r without a browser page, which
// starts a WebAssembly runtime found on PATH.
module;
#define DOCTEST_CONFIG_IMPLEMENT_WITH_MAIN
#include <doctest/doctest.h>
#include "../support/loading_fixture.h"
module Wendrel.Build;
import std;

#include "../support/WebFixture.h"

using namespace web_fixture;
using loading_fixture::TempDir;

TEST_CASE("wasm32 tests run through the runner chosen for their target, with output, files and exit status")
{
    TempDir root("wendrel-web-target");
    fs::path app = FreshCopy(root.Path());
    std::string runner = "cmd:" + NodeRunner().string();
    Wendrel::CommandResult run =
        RunFrontEnd(app, "test --target=wasm32-wasip1", "WENDREL_BUILD_RUNNER_wasm32_wasip1=" + Wendrel::ShellQuote(runner));
    CAPTURE(run.output);
    CHECK(run.exitCode == 1); // exit-status ends with 3 by design
    CHECK(run.output.contains(std::format("✅ arguments ({})", runner)));
    CHECK(run.output.contains(std::format("❌ exit-status ({})", runner)));
    CHECK(run.output.contains(") exit 3\n"));
    CHECK(run.output.contains("1 passed, 1 failed"));
    // The program's output, both streams, reached the report and the log; the C source read
    // the file staged from its library.
    std::string log = loading_fixture::ReadFile(app / "build" / "test-logs" / "exit-status.log");
    for (std::string_view line : {"hello from wasm32\n", "arguments: 0\n", "asset: bundled message\n", "asset length: 15\n"}) {
        CHECK_MESSAGE(log.contains(line), line);
        CHECK_MESSAGE(run.output.contains(std::format("    {}", line)), line);
    }
    CHECK_FALSE(run.output.contains("warning"));
}

TEST_CASE("-r on a wasm32-wasi build without a page runs the module in the wasmtime on PATH")
{
    TempDir root("wendrel-web-run");
    fs::path app = FreshCopy(root.Path());
    // A wasmtime that hands the module to Node's WASI and records how it was called.
    fs::path tools = root.Path() / "tools";
    loading_fixture::WriteScript(tools / "wasmtime", std::format("#!/bin/sh\necho \"$@\" > {}\nexec {} \"$@\"\n",
                                                                 Wendrel::ShellQuote((root.Path() / "called").string()),
                                                                 Wendrel::ShellQuote(NodeRunner().string())));
    std::string path = Wendrel::ShellQuote(tools.string()) + ":\"$PATH\"";
    Wendrel::CommandResult run = RunFrontEnd(app, "-r --target=wasm32-wasi", "PATH=" + path);
    CAPTURE(run.output);
    // The deprecated spelling builds without a warning, which would have failed a compile.
    CHECK_FALSE(run.output.contains("deprecated"));
    CHECK(run.output.contains("hello from wasm32\n"));
    CHECK(run.output.contains("asset: bundled message\n"));
    CHECK(run.exitCode == 3); // -r ends with the program's own status
    fs::path module;
    for (const auto& entry : fs::directory_iterator(app / "bin"))
        if (entry.path().filename().string().starts_with("web-app-wasm32-wasi-")) module = entry.path() / "web-app.wasm";
    REQUIRE_FALSE(module.empty());
    CHECK(fs::exists(module));
    CHECK(loading_fixture::ReadFile(root.Path() / "called") == module.string() + "\n");
}
