// The browser build in headless Chromium: -r serves the bin folder of a build packaged with
// EnableWasiBrowserRuntime, and the page runs the program with the browser runtime, shows
// both of its output streams and its exit status, with cross-origin isolation.
// Needs Debian's chromium and playwright-core in tests/web-browser/node_modules (both from
// scripts/setup.sh); without Chromium this test is skipped.
module;
#define DOCTEST_CONFIG_IMPLEMENT
#include <doctest/doctest.h>
#include "../support/Subprocess.h"
#include "../support/loading_fixture.h"
module Wendrel.Build;
import std;

#include "../support/WebFixture.h"

using namespace web_fixture;
using loading_fixture::TempDir;

namespace {

std::string g_chromium;

// The port that `-r` announces, once it has printed "listening on port :N".
std::optional<int> AnnouncedPort(const fs::path& log, TestSupport::BackgroundProgram& server)
{
    auto deadline = std::chrono::steady_clock::now() + std::chrono::minutes(3);
    while (std::chrono::steady_clock::now() < deadline) {
        std::string text = loading_fixture::ReadFile(log);
        if (auto at = text.find("listening on port :"); at != std::string::npos && text.find('\n', at) != std::string::npos)
            return std::stoi(text.substr(at + 19));
        if (server.Wait(std::chrono::milliseconds(50))) return std::nullopt;
    }
    return std::nullopt;
}

} // namespace

TEST_CASE("-r serves a browser build whose page runs the program and shows its output and exit status")
{
    TempDir root("wendrel-web-browser");
    fs::path app = FreshCopy(root.Path());
    fs::path log = root.Path() / "serve.log";
    std::string command = std::format("exec {} --browser -r > {} 2>&1", Wendrel::ShellQuote(FrontEnd().string()),
                                      Wendrel::ShellQuote(log.string()));
    TestSupport::BackgroundProgram server({"/bin/sh", "-c", command}, {}, app);
    std::optional<int> port = AnnouncedPort(log, server);
    INFO(loading_fixture::ReadFile(log));
    REQUIRE(port.has_value());

    std::string url = std::format("http://127.0.0.1:{}/index.html?arg=from-the-page", *port);
    Wendrel::CommandResult page = Wendrel::RunCommandChecked(std::format(
        "node {} {} {} 2>&1", Wendrel::ShellQuote((Repo() / "tests" / "web-browser" / "drive-page.mjs").string()),
        Wendrel::ShellQuote(url), Wendrel::ShellQuote(g_chromium)));
    CAPTURE(page.output);
    REQUIRE(page.exitCode == 0);
    CHECK(page.output.contains(R"("isolated":true)"));
    CHECK(page.output.contains(
        R"("output":"hello from wasm32\nasset: bundled message\narguments: 1\nasset length: 15\n")"));
    CHECK(page.output.contains(R"("stderr":"asset: bundled message\n")"));
    CHECK(page.output.contains(R"("status":"exit status 3","exitCode":"3")"));
    CHECK(page.output.contains(R"("problems":[])"));

    // What the runtime offers: the listed files read-only below ".", the environment from the
    // address and from an environment script, sleeping, the clocks and random bytes.
    url = std::format("http://127.0.0.1:{}/index.html?arg=--probe&env=GREETING_MODE=page", *port);
    Wendrel::CommandResult probe = Wendrel::RunCommandChecked(std::format(
        "node {} {} {} 2>&1", Wendrel::ShellQuote((Repo() / "tests" / "web-browser" / "drive-page.mjs").string()),
        Wendrel::ShellQuote(url), Wendrel::ShellQuote(g_chromium)));
    CAPTURE(probe.output);
    REQUIRE(probe.exitCode == 0);
    CHECK(probe.output.contains(R"("output":"nested: deep file (10 bytes)\nlisting: data message.txt\nwriting: refused\n)"
                                R"(missing: No such file or directory\nenvironment: page from-settings-js\nslept: yes\n)"
                                R"(realtime: yes\nrandom: yes\n")"));
    CHECK(probe.output.contains(R"("status":"exit status 0","exitCode":"0")"));
}

extern "C++" int main(int argc, char** argv)
{
    const char* chosen = std::getenv("CHROMIUM");
    if (chosen != nullptr && *chosen != '\0') {
        g_chromium = chosen;
    } else {
        Wendrel::CommandResult found = Wendrel::RunCommandChecked("command -v chromium");
        g_chromium = found.output.substr(0, found.output.find('\n'));
        if (found.exitCode != 0 || g_chromium.empty()) {
            std::println("skipped: Chromium is not installed (scripts/setup.sh installs Debian's chromium)");
            return 77;
        }
    }
    if (!fs::exists(Repo() / "tests" / "web-browser" / "node_modules" / "playwright-core")) {
        std::println("playwright-core is missing in tests/web-browser/node_modules (run scripts/setup.sh)");
        return 1;
    }
    doctest::Context context(argc, argv);
    return context.run();
}
