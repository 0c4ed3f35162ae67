// The fake compiler of the build tests (fake_compiler.py beside this file, started through
// its launcher fake-compiler): a stand-in for clang++, clang and llvm-ar whose controls are
// environment variables (FAKE_LOG, FAKE_SLOW, ...), described at the top of the script.
// Header-only; include it before `import std;`.
#pragma once
#include <cstdlib>
#include <filesystem>

namespace TestSupport {

// The tests run from the repository's root, or name it in WENDREL_REPO.
inline std::filesystem::path FakeCompilerPath()
{
    const char* repo = std::getenv("WENDREL_REPO");
    std::filesystem::path root = repo != nullptr ? std::filesystem::path(repo) : std::filesystem::current_path();
    return root / "tests" / "support" / "fake-compiler";
}

// Makes the fake compiler the compiler, the C compiler and the archiver of everything this
// process starts from now on.
inline void UseFakeCompilerTools()
{
    const std::string fake = FakeCompilerPath().string();
    ::setenv("WENDREL_CXX", fake.c_str(), 1);
    ::setenv("WENDREL_CC", fake.c_str(), 1);
    ::setenv("WENDREL_AR", fake.c_str(), 1);
}

} // namespace TestSupport
