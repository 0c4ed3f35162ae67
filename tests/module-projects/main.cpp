// Two projects laid out as real module projects are, built from clean with the real front
// end and clang, from a folder outside them: an interpreter (interfaces in .ixx, .mpp and
// .cxx, partitions, a global module fragment, std.compat, one test driver run on several
// data folders) and a library (interfaces saved as .cpp with dotted names, C++23, tests
// that depend on the returned library, a test framework whose headers draw warnings).
module;
#define DOCTEST_CONFIG_IMPLEMENT
#include <doctest/doctest.h>
#include "../support/loading_fixture.h"
module Wendrel.Build;
import std;

namespace fs = std::filesystem;
using namespace loading_fixture;

namespace {

fs::path g_repo;

struct Outcome {
    int status;
    std::string output;
};

// Runs the bootstrapped front end in dir, with the cache the test run has.
Outcome RunFrontEnd(const fs::path& dir, std::string_view arguments)
{
    std::string command = std::format("cd {} && {} {} 2>&1", Wendrel::ShellQuote(dir.string()),
                                      Wendrel::ShellQuote((g_repo / "out" / "bin" / "wendrel-build").string()), arguments);
    Wendrel::CommandResult result = Wendrel::RunCommandChecked(command);
    return {result.exitCode, result.output};
}

fs::path CopyFixture(const fs::path& root, std::string_view name)
{
    fs::path copy = root / name;
    fs::copy(g_repo / "tests" / "fixtures" / name, copy, fs::copy_options::recursive);
    return copy;
}

// The progress lines of finished steps that name part (a line naming a step still running
// is not one).
std::size_t Count(std::string_view text, std::string_view part)
{
    std::size_t count = 0;
    std::istringstream lines{std::string(text)};
    for (std::string line; std::getline(lines, line);)
        if (line.starts_with("[") && line.contains(part)) ++count;
    return count;
}

std::vector<std::string> FilesNamed(const fs::path& root, std::string_view name)
{
    std::vector<std::string> found;
    for (const fs::directory_entry& entry : fs::recursive_directory_iterator(root))
        if (entry.path().filename() == name) found.push_back(entry.path().lexically_relative(root).string());
    std::ranges::sort(found);
    return found;
}

bool IsEmptyFolder(const fs::path& folder) { return fs::is_directory(folder) && fs::is_empty(folder); }

} // namespace

TEST_CASE("an interpreter in .ixx, .mpp and .cxx units builds, and its test driver runs once built on each data folder")
{
    TempDir root("module-projects-interpreter");
    fs::path project = CopyFixture(root.Path(), "realcode-interpreter");
    fs::path elsewhere = root.Path() / "elsewhere";
    fs::create_directories(elsewhere);
    std::string projectArgument = "--project=" + Wendrel::ShellQuote((project / "project.cpp").string());

    Outcome tested = RunFrontEnd(elsewhere, "test " + projectArgument);
    CAPTURE(tested.output);
    CHECK(tested.status == 0);
    CHECK(tested.output.contains("3 passed"));
    CHECK(Count(tested.output, "Linking scripts-arith") == 1);
    CHECK(Count(tested.output, "Compiling driver.cpp") == 1);
    CHECK_FALSE(tested.output.contains("Linking scripts-strings"));

    Outcome built = RunFrontEnd(elsewhere, projectArgument);
    CAPTURE(built.output);
    CHECK(built.status == 0);
    std::string lox = Wendrel::ShellQuote((project / "bin").string()) + "/lox-*/lox";
    CHECK(Wendrel::RunCommandChecked(lox + " 2 21 '*' print").output == "42\n");

    // Nothing was written outside the project, and the variant reads the cache's std.pcm
    // where it is, without a copy.
    CHECK(IsEmptyFolder(elsewhere));
    CHECK(FilesNamed(project, "std.pcm").empty());

    // A diagnostic names the real file, as the project lists it.
    std::ofstream(project / "src" / "Config.ixx", std::ios::app) << "export int broken = ;\n";
    Outcome failed = RunFrontEnd(elsewhere, projectArgument);
    CHECK(failed.status != 0);
    CHECK(failed.output.contains((project / "src" / "Config.ixx").string() + ":\n"));
    CHECK(failed.output.contains((project / "src" / "Config.ixx").string() + ":8:"));
}

TEST_CASE("a library in .cpp interfaces with dotted names, C++23 and a warning test framework builds and tests")
{
    TempDir root("module-projects-library");
    fs::path project = CopyFixture(root.Path(), "realcode-library");
    fs::path elsewhere = root.Path() / "elsewhere";
    fs::create_directories(elsewhere);
    std::string projectArgument = "--project=" + Wendrel::ShellQuote((project / "project.cpp").string());

    Outcome tested = RunFrontEnd(elsewhere, "test " + projectArgument);
    CAPTURE(tested.output);
    CHECK(tested.status == 0);
    CHECK(tested.output.contains("2 passed"));
    // The framework's own folder stays as it was: its outputs are under the project's.
    std::vector<std::string> vendor;
    for (const fs::directory_entry& entry : fs::directory_iterator(project / "third_party" / "minitest"))
        vendor.push_back(entry.path().filename().string());
    CHECK(vendor == std::vector<std::string>{"include"});
    CHECK(IsEmptyFolder(elsewhere));
    CHECK(FilesNamed(project, "std.pcm").empty());

    // The framework's header warns when it is not a system header: the project's own code
    // must be warning-free, and a unit that only warns fails with a note saying why.
    fs::path test = project / "tests" / "ring_test.cc";
    std::string text = std::format("#include \"{}\"\n", (project / "third_party" / "minitest" / "include" / "minitest" / "minitest.h").string());
    std::ofstream(test, std::ios::trunc) << text << "import std;\nimport acme;\nint main() { return minitest::RunAll(); }\n";
    Outcome warned = RunFrontEnd(elsewhere, "test " + projectArgument);
    CAPTURE(warned.output);
    CHECK(warned.status != 0);
    CHECK(warned.output.contains("[-Wreturn-type]"));
    CHECK(warned.output.contains(test.string() + ": the compiler printed only warnings, and warnings are errors in "
                                                 "wendrel-build builds"));
}

extern "C++" int main(int argc, char** argv)
{
    const char* repo = std::getenv("WENDREL_REPO");
    g_repo = repo != nullptr ? fs::path(repo) : fs::current_path();
    if (!fs::exists(g_repo / "out" / "bin" / "wendrel-build")) {
        std::println("the bootstrapped front end is missing (run scripts/bootstrap.sh)");
        return 1;
    }
    doctest::Context context(argc, argv);
    return context.run();
}
