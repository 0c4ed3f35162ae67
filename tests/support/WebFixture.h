// The web target's tests: a fresh copy of tests/fixtures/web-app and the bootstrapped front
// end run in it. Include after `import std;` and `import Wendrel.Build;` and after ../support/loading_fixture.h.
#pragma once

namespace web_fixture {

namespace fs = std::filesystem;

inline fs::path Repo()
{
    const char* repo = std::getenv("WENDREL_REPO");
    return repo != nullptr ? fs::path(repo) : fs::current_path();
}

inline fs::path FrontEnd() { return Repo() / "out" / "bin" / "wendrel-build"; }

inline fs::path NodeRunner() { return Repo() / "wasi-runtime" / "node-wasi-runner.mjs"; }

// The fixture's sources in a fresh folder, without the build and bin folders of earlier runs.
inline fs::path FreshCopy(const fs::path& into)
{
    fs::path source = Repo() / "tests" / "fixtures" / "web-app";
    fs::path copy = into / "web-app";
    loading_fixture::CopySources(source, copy);
    return copy;
}

// Runs the front end in dir with the arguments, after the environment settings in `prefix`
// (shell words such as NAME=value), and returns its status and everything it printed.
inline Wendrel::CommandResult RunFrontEnd(const fs::path& dir, std::string_view arguments, std::string_view prefix = {})
{
    return Wendrel::RunCommandChecked(std::format("cd {} && {} {} {} 2>&1", Wendrel::ShellQuote(dir.string()), prefix,
                                                  Wendrel::ShellQuote(FrontEnd().string()), arguments));
}

} // namespace web_fixture
