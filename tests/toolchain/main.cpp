// Choosing the compiler, the C compiler and the archiver, and the head of every compile
// command for each kind of target.
module;
#define DOCTEST_CONFIG_IMPLEMENT
#include <doctest/doctest.h>
#include "../support/Subprocess.h"
#include "../support/FakeCompiler.h"
// An implementation unit of the module can import its :Toolkit partition, so the tests reach what
// the partition declares without it being exported. The textual headers stand before this line, in
// the global module fragment, because their declarations must not become attached to the module.
module Wendrel.Build;
import std;
import :Toolkit;

using namespace Wendrel;
using namespace TestSupport;
namespace fs = std::filesystem;

namespace {

// Compared whole with what the helper process prints, so a changed wording in the build tool has
// to be changed here too.
const std::string kNotFound =
    "no clang++ 19 or newer found: looked for WENDREL_CXX, clang++ and clang++-NN on PATH (scripts/setup.sh installs clang 22)";

// The fake compiler under the given name, reporting the given version.
void FakeClang(const fs::path& file, const std::string& version)
{
    // The script sets FAKE_VERSION for the one command it execs, so several fakes with different
    // versions can stand in one folder. The path is quoted for the shell, and "$@" hands the
    // arguments on word by word.
    WriteScript(file, std::format("FAKE_VERSION={} exec {} \"$@\"\n", version,
                                  ShellQuote(FakeCompilerIn(file.parent_path()).string())));
}

// The compilers a fresh process resolves with the given environment: "cxx|cc|ar", or the error.
Outcome Resolve(const fs::path& pathDir, Environment environment = {})
{
    // try_emplace leaves a value given by the caller alone and marks the others as unset. Without
    // this the "fake-cxx" that main() puts in the environment would decide the result.
    environment.try_emplace("WENDREL_CXX", std::nullopt);
    environment.try_emplace("WENDREL_CC", std::nullopt);
    environment.try_emplace("WENDREL_AR", std::nullopt);
    // PATH is replaced, not extended, so a clang installed on the machine cannot be picked.
    environment["PATH"] = pathDir.string();
    return RunHelper("resolve", {}, environment);
}

} // namespace

TEST_CASE("the compiler is the first usable clang on PATH unless WENDREL_CXX names one")
{
    ScratchDir scratch("toolchain");
    // `expected` has the "cxx|cc|ar" form that the helper prints. "<dir>" in it stands for the
    // folder of the case, which is known only once the test runs.
    struct Case {
        const char* what;
        std::function<void(const fs::path&)> populate;
        Environment environment;
        std::string expected;
    };
    // The first case shows that a plain clang++ of version 20 wins over a newer clang++-22:
    // versioned names matter once the plain one is missing or older than 19. With no archiver in
    // the folder, the answer falls back to the bare name llvm-ar.
    const Case cases[] = {
        {"clang++ new enough",
         [](const fs::path& dir) { FakeClang(dir / "clang++", "20.1.8"); FakeClang(dir / "clang++-22", "22.0.0"); },
         {},
         "clang++|clang|llvm-ar"},
        {"clang++ too old: the newest versioned one",
         [](const fs::path& dir) {
             // 14 is below the minimum of 19, so the search moves on to the versioned names, where
             // 21 beats 19 and 18.
             FakeClang(dir / "clang++", "14.0.6");
             FakeClang(dir / "clang++-19", "19.1.0");
             FakeClang(dir / "clang++-21", "21.1.0");
             FakeClang(dir / "clang++-18", "18.1.0");
             // This name and the next two must be passed over: a suffix that is not a number, a
             // file that cannot be executed and a link without a target. 30 and 31 would win if
             // the names alone were compared.
             FakeClang(dir / "clang++-21x", "21.1.0");
             WriteText(dir / "clang++-30", "not executable\n");
             fs::create_symlink(dir / "nowhere", dir / "clang++-31");
             FakeClang(dir / "llvm-ar-21", "21");
         },
         {},
         "clang++-21|clang-21|llvm-ar-21"},
        {"llvm-ar beside the compiler",
         [](const fs::path& dir) {
             // The folder "real" is not on PATH and is reached through the link clang++-22. The C
             // compiler's name follows the link's name, while the archiver is found beside the
             // link's target.
             FakeClang(dir / "real" / "clang++", "22.0.0");
             FakeClang(dir / "real" / "llvm-ar", "22");
             fs::create_symlink(dir / "real" / "clang++", dir / "clang++-22");
         },
         {},
         "clang++-22|clang-22|<dir>/real/llvm-ar"},
        {"named by the environment", [](const fs::path&) {},
         {{"WENDREL_CXX", "/opt/x/my-c++"}, {"WENDREL_CC", "/opt/x/my-cc"}, {"WENDREL_AR", "/opt/x/my-ar"}},
         "/opt/x/my-c++|/opt/x/my-cc|/opt/x/my-ar"},
        {"an empty WENDREL_CXX is not set", [](const fs::path& dir) { FakeClang(dir / "clang++-19", "19.1.0"); },
         {{"WENDREL_CXX", ""}},
         "clang++-19|clang-19|llvm-ar"},
        {"only old compilers", [](const fs::path& dir) { FakeClang(dir / "clang++", "14.0.6"); FakeClang(dir / "clang++-18", "18"); },
         {},
         kNotFound},
        {"nothing at all", [](const fs::path&) {}, {}, kNotFound},
    };
    int index = 0;
    for (const Case& c : cases) {
        INFO(c.what);
        // A new folder for each case keeps the compilers of one case out of the next.
        fs::path dir = scratch / std::to_string(index++);
        fs::create_directories(dir);
        c.populate(dir);
        Outcome outcome = Resolve(dir, c.environment);
        std::string expected = c.expected;
        // The archiver's path is expected in double quotes. This puts in the opening one and the
        // next line the closing one, so in the third case "<dir>/real/llvm-ar" ends as
        // "\"…/2/real/llvm-ar\"", with the scratch folder in front of the 2.
        if (auto at = expected.find("<dir>"); at != std::string::npos) expected.replace(at, 5, "\"" + dir.string());
        if (expected.ends_with("/real/llvm-ar")) expected += "\"";
        CHECK(outcome.out == expected);
        // The helper returns 1 when resolving throws, and its output is then the error text.
        CHECK(outcome.status == (expected == kNotFound ? 1 : 0));
    }
}

TEST_CASE("a compiler put on PATH or taken off it is seen by the next run")
{
    // One cache home for every run, so each run finds what the one before it recorded.
    ScratchDir scratch("toolchain-record");
    fs::path dir = scratch / "bin";
    // On PATH from the first run but not created until a later step, so a folder that does not
    // exist yet has to be watched as well.
    fs::path later = scratch / "later";
    fs::create_directories(dir);
    Environment environment{{"XDG_CACHE_HOME", (scratch / "cache").string()},
                            {"WENDREL_CXX", std::nullopt},
                            {"WENDREL_CC", std::nullopt},
                            {"WENDREL_AR", std::nullopt}};
    // Keeps the part before the first '|', the C++ compiler. The error text has no '|', so find()
    // gives npos and substr() returns the whole message.
    auto resolve = [&] {
        environment["PATH"] = dir.string() + ":" + later.string();
        Outcome outcome = RunHelper("resolve", {}, environment);
        return outcome.out.substr(0, outcome.out.find('|'));
    };
    struct Step {
        const char* what;
        std::function<void()> change;
        std::string expected;
    };
    // The steps build on each other and must stay in this order. Making clang++-24 executable, or
    // creating the target of the clang++-25 link, changes nothing in the folder's own list of
    // entries, so a record that rests on the folder's time alone would miss both. Near the end a
    // plain clang++ of version 21 wins over clang++-26, as in the test above.
    const Step steps[] = {
        {"the first run", [&] { FakeClang(dir / "clang++-20", "20.1.0"); }, "clang++-20"},
        {"nothing changed", [] {}, "clang++-20"},
        {"a newer one added", [&] { FakeClang(dir / "clang++-23", "23.0.0"); }, "clang++-23"},
        {"the newer one removed", [&] { fs::remove(dir / "clang++-23"); }, "clang++-20"},
        {"a newer one not executable", [&] { WriteText(dir / "clang++-24", "#!/bin/sh\n"); }, "clang++-20"},
        {"made executable",
         [&] { fs::permissions(dir / "clang++-24", fs::perms::owner_exec, fs::perm_options::add); }, "clang++-24"},
        {"a link to nowhere", [&] { fs::create_symlink(scratch / "real-25", dir / "clang++-25"); }, "clang++-24"},
        {"its target made", [&] { FakeClang(scratch / "real-25", "25.0.0"); }, "clang++-25"},
        {"a folder of PATH made later", [&] { FakeClang(later / "clang++-26", "26.0.0"); }, "clang++-26"},
        {"an unversioned one new enough", [&] { FakeClang(later / "clang++", "21.0.0"); }, "clang++"},
        {"all gone", [&] { fs::remove_all(dir); fs::remove_all(later); }, kNotFound},
    };
    for (const Step& step : steps) {
        INFO(std::string(step.what));
        step.change();
        CHECK(resolve() == step.expected);
    }
}

TEST_CASE("without a compiler the host target is empty instead of an error")
{
    ScratchDir scratch("no-compiler");
    Outcome outcome = RunHelper("host", {}, {{"WENDREL_CXX", std::nullopt}, {"PATH", scratch.Path().string()}});
    CHECK(outcome.status == 0);
    // The brackets come from the helper, so an empty target can be told from no output at all.
    CHECK(outcome.out == "[]");
}

TEST_CASE("the head of every compile command")
{
    // main() sets WENDREL_CXX to "fake-cxx".
    struct Case {
        std::string target;
        std::optional<std::string> mingw;
        std::string expected;
    };
    // The Linux case with a MinGW folder shows that the variable has no effect on other targets.
    // An empty value gives the same default folder as an unset one, the folder with a space needs
    // its quotes, and ${LIBCXX_DIR} stays in the command unexpanded.
    const Case cases[] = {
        {"x86_64-pc-linux-gnu", std::nullopt, "fake-cxx -stdlib=libc++"},
        {"wasm32-wasip1", std::nullopt, "fake-cxx -stdlib=libc++"},
        {"aarch64-linux-gnu", "/opt/mingw", "fake-cxx -stdlib=libc++"},
        {"x86_64-pc-windows-msvc", std::nullopt, "fake-cxx -nostdinc++ -nostdlib++ -isystem ${LIBCXX_DIR}/include/c++/v1"},
        {"x86_64-w64-mingw32", std::nullopt, "fake-cxx --sysroot=\"/usr/x86_64-w64-mingw32\" -femulated-tls"},
        {"x86_64-w64-mingw32", "", "fake-cxx --sysroot=\"/usr/x86_64-w64-mingw32\" -femulated-tls"},
        {"x86_64-w64-mingw32", "/opt/my mingw", "fake-cxx --sysroot=\"/opt/my mingw\" -femulated-tls"},
    };
    for (const Case& c : cases) {
        CAPTURE(c.target);
        CAPTURE(c.mingw.value_or("<unset>"));
        // Has to be in place before GetBaseCommand runs, and lasts for one pass of the loop.
        ScopedEnv mingw("WENDREL_MINGW_DIR", c.mingw);
        Configuration configuration;
        configuration.target = c.target;
        CHECK(GetBaseCommand(configuration) == c.expected);
    }
    ScopedEnv empty("WENDREL_MINGW_DIR", "");
    CHECK(MingwPrefix() == "/usr/x86_64-w64-mingw32");
}

TEST_CASE("the installed toolchain resolves and names the host")
{
    // PATH is left as it is here, so this test needs a real clang. REQUIRE ends it at once with a
    // hint when there is none.
    REQUIRE_MESSAGE(std::system("command -v clang++-22 > /dev/null 2>&1") == 0,
                    "clang++-22 is not installed (scripts/setup.sh installs it)");
    Outcome outcome = RunHelper("host", {}, {{"WENDREL_CXX", std::nullopt}});
    CHECK(outcome.status == 0);
    CHECK(outcome.out.find("linux") != std::string::npos);
    CHECK(outcome.out.find('\n') == std::string::npos);
}

// The linkage specification attaches main to the global module, since main must not belong to a
// named module such as the one this file is a unit of.
extern "C++" int main(int argc, char** argv)
{
    // The helper mode is handled before WENDREL_CXX is set below, so the process resolves with
    // just the environment it was given.
    if (argc >= 3 && std::string_view(argv[1]) == "--helper") {
        std::string_view mode = argv[2];
        try {
            // The operands of << are evaluated from left to right, so when CompilerCommand()
            // throws nothing has been printed yet and the output is the error text alone.
            if (mode == "resolve") std::cout << CompilerCommand() << '|' << CCompilerCommand() << '|' << ArchiverCommand();
            if (mode == "host") std::cout << '[' << HostTarget() << ']';
            return 0;
        } catch (const std::exception& error) {
            std::cout << error.what();
            return 1;
        }
    }
    ::setenv("WENDREL_CXX", "fake-cxx", 1);
    return doctest::Context(argc, argv).run();
}
