// The precompiled std module: built once and only when stale, one builder at a time across
// threads and processes, the MinGW and MSVC source lookups and their errors, and a real
// build with the installed clang.
// Quoted sources spell "module" as m\157dule, so that scanning this file for its own module
// declarations, as the build does, does not take the quoted text for one.
module;
#define DOCTEST_CONFIG_IMPLEMENT
#include <doctest/doctest.h>
#include "../support/Subprocess.h"
#include "../support/FakeCompiler.h"
// Tests BuildStdPcm, mostly against a fake compiler that appends its invocations to a log; the
// tests count and read those log lines to learn whether and how a compile ran. main() creates the
// fake toolchain and points the environment at it before doctest starts, and the cases override
// single variables for their own scope. Where a case needs a separate process or a different
// compiler, RunHelper has the work done by main()'s helper branch, which prints the result for the
// test to compare. The log and the fake libc++ tree are shared by all cases, so counts are taken
// relative to a starting value and changed sources are put back.
module Wendrel.Build;
import std;
import :Toolkit;
import :Steps;
import :Toolchain;

using namespace Wendrel;
using namespace TestSupport;
namespace fs = std::filesystem;

namespace {

// Set up by main() before anything resolves the compiler.
fs::path g_fakeRoot;

// A function and not a constant, because g_fakeRoot is still empty while globals are initialised
// and gets its value in main().
fs::path CompileLog() { return g_fakeRoot / "compiler.log"; }
fs::path LibcxxDir() { return g_fakeRoot / "libcxx"; }

// The compiler's invocations that precompiled something.
std::vector<std::string> Compiles()
{
    // The log grows over the whole run and is never cleared here, so a test notes the size first
    // and compares with before + n. Helper processes write to the same log and are counted too.
    std::vector<std::string> compiles;
    for (const std::string& line : Lines(ReadText(CompileLog())))
        if (line.find("--precompile") != std::string::npos) compiles.push_back(line);
    return compiles;
}

Configuration ForTarget(std::string target, std::string mtune = "native")
{
    Configuration configuration;
    configuration.name = "std";
    configuration.target = std::move(target);
    configuration.mtune = std::move(mtune);
    return configuration;
}

void SetTime(const fs::path& file, fs::file_time_type time) { fs::last_write_time(file, time); }

// A fresh cache folder for one case.
struct CacheFolder {
    ScratchDir scratch{"std-cache"};
    fs::path Pcm() const { return scratch / "std.pcm"; }
};

// Whether another holder can take the folder's lock within a few seconds: proves that a
// call released its lock, also on a throwing path.
bool LockIsFree(const fs::path& directory)
{
    // The lock is tried on another thread so that the wait can be limited. Held() is read before
    // the lock object is destroyed at the end of the lambda, so the probe gives the lock back.
    // get() is reached only when the answer is ready, and a lock that was not obtained counts as
    // not free.
    auto taken = std::async(std::launch::async, [directory] { CacheLock lock(directory); return lock.Held(); });
    return taken.wait_for(std::chrono::seconds(5)) == std::future_status::ready && taken.get();
}

std::string Verbosely(const std::function<void()>& action)
{
    // Capturing starts before the verbosity is raised, so the first printed command is caught.
    // Afterwards the level goes back to Quiet, the level main() sets for all tests.
    CapturedStdout capture;
    Progress::SetVerbosity(Progress::Verbosity::Verbose);
    action();
    std::string printed = capture.Stop();
    Progress::SetVerbosity(Progress::Verbosity::Quiet);
    return printed;
}

// The std.cc of a MinGW version folder: it names its version.
std::string MingwStdSource(const std::string& version)
{
    // The version in the first line makes each source different, so a test can tell from the
    // copied text which folder was chosen.
    return "// " + version + "\nexport m\157dule std;\n";
}

// A MinGW-style tree: <prefix>/include/c++/<version>/bits/std.cc for each given version.
fs::path MingwTree(const ScratchDir& scratch, std::initializer_list<std::string> versions)
{
    fs::path prefix = scratch / "mingw";
    // Made even for an empty version list, so the tree then has the c++ folder but nothing to
    // choose from.
    fs::create_directories(prefix / "include" / "c++");
    for (const std::string& version : versions) WriteText(prefix / "include" / "c++" / version / "bits" / "std.cc", MingwStdSource(version));
    return prefix;
}

} // namespace

TEST_CASE("std.pcm is built once, and again only when its source changed or the module file is damaged")
{
    CacheFolder cache;
    // doctest runs the case from the top once for each subcase, so every subcase gets its own
    // cache folder, its own first build and a newly read count.
    std::size_t before = Compiles().size();
    // An empty string means success; any other return value is the error message.
    CHECK(BuildStdPcm(ForTarget("x86_64-pc-linux-gnu"), cache.Pcm()) == "");
    REQUIRE(Compiles().size() == before + 1);
    CHECK(fs::exists(cache.Pcm()));
    const std::string command = Compiles().back();
    CHECK(command.find("--target=x86_64-pc-linux-gnu") != std::string::npos);
    CHECK(command.find("-march=native ") != std::string::npos);
    CHECK(command.find((LibcxxDir() / "share" / "libc++" / "v1" / "std.cppm").string()) != std::string::npos);
    CHECK(command.find("-std=c++26") != std::string::npos);

    SUBCASE("a second call runs no compiler, also for another -mtune, which changes no module file")
    {
        // The two calls below differ only in -mtune. As the flag is not in the command, both must
        // find the same module file current.
        CHECK_FALSE(command.contains("-mtune"));
        CHECK(BuildStdPcm(ForTarget("x86_64-pc-linux-gnu"), cache.Pcm()) == "");
        CHECK(BuildStdPcm(ForTarget("x86_64-pc-linux-gnu", "generic"), cache.Pcm()) == "");
        CHECK(Compiles().size() == before + 1);
    }
    SUBCASE("a touched source is looked at by its content; a changed one rebuilds")
    {
        fs::path source = LibcxxDir() / "share" / "libc++" / "v1" / "std.cppm";
        // main() dates the source one hour back. Moving it to 30 minutes ago changes the time but
        // not the content, so the count stays at before + 1.
        SetTime(source, fs::file_time_type::clock::now() - std::chrono::minutes(30));
        CHECK(BuildStdPcm(ForTarget("x86_64-pc-linux-gnu"), cache.Pcm()) == "");
        CHECK(Compiles().size() == before + 1);
        WriteText(source, "export m\157dule std; // changed\n");
        // Set to 20 minutes ago, so that the time differs from the 30 minutes above whatever the
        // clock's resolution. With new content as well, the count goes to before + 2.
        SetTime(source, fs::file_time_type::clock::now() - std::chrono::minutes(20));
        CHECK(BuildStdPcm(ForTarget("x86_64-pc-linux-gnu"), cache.Pcm()) == "");
        CHECK(Compiles().size() == before + 2);
        // The source belongs to the tree all cases share, so both its text and its age of one hour
        // are restored for the cases that follow.
        WriteText(source, "export m\157dule std;\n");
        SetTime(source, fs::file_time_type::clock::now() - std::chrono::hours(1));
    }
    SUBCASE("a damaged module file (cut short, zeroed, emptied, removed) is built again")
    {
        std::size_t compiles = Compiles().size();
        // Opening with in and out together keeps the file's length, so the second damage
        // overwrites only the first four bytes. That leaves a file of the right size with a wrong
        // beginning, which a check of size or existence alone would miss.
        const std::function<void()> damages[] = {
            [&] { fs::resize_file(cache.Pcm(), 1); },
            [&] { std::ofstream(cache.Pcm(), std::ios::binary | std::ios::in | std::ios::out) << std::string(4, '\0'); },
            [&] { WriteText(cache.Pcm(), ""); },
            [&] { fs::remove(cache.Pcm()); },
        };
        for (const auto& damage : damages) {
            damage();
            CHECK(BuildStdPcm(ForTarget("x86_64-pc-linux-gnu"), cache.Pcm()) == "");
            // The count is raised once per damage, so each one must cause exactly one compile. The
            // rebuilt file is then the sound starting point for the next damage.
            CHECK(Compiles().size() == ++compiles);
            CHECK(ReadText(cache.Pcm()).starts_with("pcm std\n"));
        }
    }
    // Reached at the end of each subcase's run, so the lock is checked after cached calls as well
    // as after rebuilds.
    CHECK(LockIsFree(cache.scratch.Path()));
}

TEST_CASE("builders asking at once build std.pcm once")
{
    SUBCASE("threads")
    {
        CacheFolder cache;
        std::size_t before = Compiles().size();
        std::vector<std::future<std::string>> results;
        for (int i = 0; i < 4; ++i)
            results.push_back(std::async(std::launch::async, [&cache] { return BuildStdPcm(ForTarget("x86_64-pc-linux-gnu"), cache.Pcm()); }));
        // Waiting for all four results before counting matters: a builder still running could add
        // a compile after the count was read.
        for (auto& result : results) CHECK(result.get() == "");
        CHECK(Compiles().size() == before + 1);
    }
    SUBCASE("processes")
    {
        CacheFolder cache;
        std::size_t before = Compiles().size();
        std::vector<std::future<Outcome>> runs;
        // Each run is this same program in helper mode, so the builders share no memory and only
        // something outside the process can keep them from compiling together.
        for (int i = 0; i < 3; ++i)
            runs.push_back(std::async(std::launch::async, [&cache] { return RunHelper("build-std", {"x86_64-pc-linux-gnu", cache.Pcm().string()}); }));
        for (auto& run : runs) {
            Outcome outcome = run.get();
            CHECK(outcome.status == 0);
            CHECK(outcome.out == "ok");
        }
        CHECK(Compiles().size() == before + 1);
    }
}

TEST_CASE("what the compiler prints is the failure; a silent failure is one too")
{
    CacheFolder cache;
    Outcome noisy = RunHelper("build-std", {"x86_64-pc-linux-gnu", cache.Pcm().string()}, {{"FAKE_FAIL_ON", "*"}, {"FAKE_FAIL_TEXT", "error: out of cheese"}});
    // Status 0 with an error text means BuildStdPcm returned the failure. Had it thrown, the
    // helper would print "threw: " and exit with 1.
    CHECK(noisy.status == 0);
    CHECK(noisy.out.ends_with(":\nerror: out of cheese\n"));
    Outcome silent = RunHelper("build-std", {"x86_64-pc-linux-gnu", cache.Pcm().string()}, {{"FAKE_SILENT_FAIL", "*"}});
    CHECK(silent.status == 0);
    CHECK(silent.out != "ok");
    // With no compiler output to pass on, the message must at least name the module file that was
    // not made.
    CHECK(silent.out.find(cache.Pcm().string()) != std::string::npos);
}

TEST_CASE("WebAssembly: the std module gets the units' flags and the WASI sysroot made from Debian's folders")
{
    ScratchDir scratch("wasi");
    ScopedEnv cacheHome("XDG_CACHE_HOME", scratch.Path().string());
    fs::path root = scratch / "usr";
    ScopedEnv wasiRoot("WENDREL_WASI_ROOT", root.string());
    for (const fs::path& file : {fs::path("include/wasm32-wasi/c++/v1/vector"), fs::path("include/wasm32-wasi/stdio.h"),
                                 fs::path("lib/wasm32-wasi/libc.a"), fs::path("lib/wasm32-wasi/libc++.a")})
        WriteText(root / file, "");
    Configuration wasm = ForTarget("wasm32-wasi");
    fs::path dir = StdPcmDir(wasm);
    fs::create_directories(dir);
    // All log lines are counted here, not only the precompiling ones, so an extra compiler call of
    // any kind would show as well.
    std::size_t logged = Lines(ReadText(CompileLog())).size();
    CHECK(BuildStdPcm(wasm, dir / "std.pcm") == "");
    // The configuration says wasm32-wasi, but the compiler is called with wasm32-wasip1 and looks
    // for folders of that name. The links in the sysroot lead from the new name to the installed
    // folders.
    CHECK(fs::read_symlink(WasiSysroot(wasm) / "include" / "wasm32-wasip1") == root / "include" / "wasm32-wasi");
    CHECK(fs::read_symlink(WasiSysroot(wasm) / "lib" / "wasm32-wasip1") == root / "lib" / "wasm32-wasi");
    std::vector<std::string> calls = Lines(ReadText(CompileLog()));
    REQUIRE(calls.size() == logged + 1);
    // One long string is compared, so the order of the flags and the spacing between them are
    // checked too.
    CHECK(calls[logged].contains("--target=wasm32-wasip1" + std::string(kWasmCompileFlags) + " --sysroot=" +
                                 WasiSysroot(wasm).string() + " -O3 "));

    // Nothing is compiled again while the module is current.
    CHECK(BuildStdPcm(wasm, dir / "std.pcm") == "");
    CHECK(Lines(ReadText(CompileLog())).size() == logged + 1);

    // The support object an executable links is compiled once, from a source written beside it.
    std::string unwritable;
    // The step is only described, not run: the test looks at its command and at the C source,
    // which must already be on disk when the function returns.
    std::optional<BuildStep> support = WasiSupportStep(wasm, unwritable);
    CHECK(unwritable == "");
    REQUIRE(support);
    CHECK(support->command.contains("--target=wasm32-wasip1 -O3 -c"));
    CHECK(support->command.contains(fs::path(WasiSupportObject(wasm)).replace_extension(".c").string()));
    CHECK(fs::exists(fs::path(WasiSupportObject(wasm)).replace_extension(".c")));

    // Without the WebAssembly libc++ the packages to install are named.
    fs::remove(root / "lib" / "wasm32-wasi" / "libc++.a");
    // std.pcm is still current at this point, yet the missing library is reported, so a current
    // module file does not hide an incomplete install.
    std::string problem = BuildStdPcm(wasm, dir / "std.pcm");
    CHECK(problem.contains((root / "lib" / "wasm32-wasi" / "libc++.a").string() + " is missing"));
    CHECK(problem.contains("libc++-22-dev-wasm32"));
    CHECK(LockIsFree(dir));
}

TEST_CASE("a libc++ tree without std.cppm is reported")
{
    CacheFolder cache;
    ScratchDir empty("no-libcxx");
    ScopedEnv libcxx("LIBCXX_DIR", empty.Path().string());
    std::size_t before = Compiles().size();
    CHECK(BuildStdPcm(ForTarget("x86_64-pc-linux-gnu"), cache.Pcm()) ==
          std::format("std.cppm not found at {}", (empty / "share" / "libc++" / "v1" / "std.cppm").string()));
    // The missing source is found before any compiler is started.
    CHECK(Compiles().size() == before);
}

TEST_CASE("MinGW: the newest version folder is chosen, numerically, and its std.cc is copied")
{
    struct Case {
        std::initializer_list<std::string> folders;
        std::string chosen;
    };
    // Compared as text, "9.4.0" would beat "13.2.0", and "13.2.0" would beat "13.10.1"; by numbers
    // 13.10.1 wins. A longer version beats its own prefix, and of two folders with the same number
    // 12-win32 is taken over 12-posix.
    const Case cases[] = {
        {{"9.4.0", "13.2.0", "13.10.1"}, "13.10.1"},
        {{"13.1", "13"}, "13.1"},
        {{"12-posix", "9", "12-win32"}, "12-win32"},
        {{"tr1", "current", "9.4.0"}, "9.4.0"}, // a folder that is no version is taken only when there is none
        {{"current"}, "current"},
    };
    for (const Case& c : cases) {
        CAPTURE(c.chosen);
        ScratchDir scratch("mingw-order");
        fs::path prefix = MingwTree(scratch, c.folders);
        // By its number this name would win in every row, so the test fails if plain files are
        // considered.
        WriteText(prefix / "include" / "c++" / "99-not-a-folder", "a plain file is no version\n");
        ScopedEnv mingw("WENDREL_MINGW_DIR", prefix.string());
        CacheFolder cache;
        CHECK(BuildStdPcm(ForTarget("x86_64-w64-mingw32"), cache.Pcm()) == "");
        CHECK(ReadText(cache.scratch / "std.cppm") == MingwStdSource(c.chosen));
    }

    ScratchDir scratch("mingw");
    fs::path prefix = MingwTree(scratch, {"13.2.0", "9.4.0"});
    ScopedEnv mingw("WENDREL_MINGW_DIR", prefix.string());
    CacheFolder cache;
    std::string result;
    std::string printed = Verbosely([&] { result = BuildStdPcm(ForTarget("x86_64-w64-mingw32"), cache.Pcm()); });
    CHECK(result == "");
    fs::path copy = cache.scratch / "std.cppm";
    CHECK(ReadText(copy) == MingwStdSource("13.2.0"));
    // The whole line is compared, so any change of flags or order must be made here too. The
    // compiler writes to std.pcm.new and not to std.pcm itself, and the source it reads is the
    // copy in the cache folder, not the file in the MinGW tree.
    CHECK(printed == std::format("$ {} --target=x86_64-w64-mingw32 -march=native --sysroot=\"{}\" -femulated-tls -O3 "
                                 "-std=c++26 -Wno-reserved-identifier -Wno-reserved-module-identifier --precompile \"{}\" -o \"{}.new\""
                                 " -MD -MF \"{}.d\"\n",
                                 CompilerCommand(), prefix.string(), copy.string(), cache.Pcm().string(), cache.Pcm().string()));

    SUBCASE("a current pcm is not compiled again; a copy changed by hand is made again from the source")
    {
        std::size_t before = Compiles().size();
        CHECK(BuildStdPcm(ForTarget("x86_64-w64-mingw32", "generic"), cache.Pcm()) == "");
        CHECK(Compiles().size() == before);
        WriteText(copy, "changed by hand\n");
        CHECK(BuildStdPcm(ForTarget("x86_64-w64-mingw32"), cache.Pcm()) == "");
        CHECK(ReadText(copy) == MingwStdSource("13.2.0"));
        // Once restored, the copy has the text that was compiled before, so the module file still
        // fits and no compile is needed.
        CHECK(Compiles().size() == before);
    }
    SUBCASE("a symbolic link to a folder counts as a version")
    {
        // The link's name, 99, is higher than 13.2.0 but it leads to 9.4.0. Finding the text of
        // 9.4.0 in the copy therefore proves that the link was followed and ranked by its own
        // name.
        fs::create_directory_symlink(prefix / "include" / "c++" / "9.4.0", prefix / "include" / "c++" / "99");
        CacheFolder other;
        CHECK(BuildStdPcm(ForTarget("x86_64-w64-mingw32"), other.Pcm()) == "");
        CHECK(ReadText(other.scratch / "std.cppm") == MingwStdSource("9.4.0"));
    }
}

TEST_CASE("MinGW errors")
{
    ScratchDir scratch("mingw-errors");
    CacheFolder cache;
    fs::path prefix = scratch / "mingw";
    ScopedEnv mingw("WENDREL_MINGW_DIR", prefix.string());
    const Configuration configuration = ForTarget("x86_64-w64-mingw32");
    std::size_t before = Compiles().size();

    fs::create_directories(prefix);
    // A tree without a usable version folder is reported by an exception, while a missing std.cc
    // or a failed copy further down comes back as the returned string. Callers have to handle
    // both.
    CHECK_THROWS_WITH_AS(BuildStdPcm(configuration, cache.Pcm()),
                         std::format("mingw-w64 not found at {} (install msys2 mingw-w64-x86_64-toolchain or set WENDREL_MINGW_DIR)",
                                     prefix.string()).c_str(),
                         std::runtime_error);
    CHECK(LockIsFree(cache.scratch.Path()));

    // Now include/c++ exists but holds only a plain file, which gets past the first error and
    // reaches the next one.
    WriteText(prefix / "include" / "c++" / "README", "no versions here\n");
    CHECK_THROWS_WITH_AS(BuildStdPcm(configuration, cache.Pcm()),
                         std::format("no C++ versions under {}", (prefix / "include" / "c++").string()).c_str(), std::runtime_error);
    CHECK(LockIsFree(cache.scratch.Path()));

    // The newest version is taken even when it lacks std.cc and an older one has it.
    fs::create_directories(prefix / "include" / "c++" / "13.2.0");
    WriteText(prefix / "include" / "c++" / "9.4.0" / "bits" / "std.cc", "// 9\n");
    CHECK(BuildStdPcm(configuration, cache.Pcm()) ==
          std::format("std.cc not found at {}", (prefix / "include" / "c++" / "13.2.0" / "bits" / "std.cc").string()));

    fs::create_directories(prefix / "include" / "c++" / "13.2.0" / "bits");
    WriteText(prefix / "include" / "c++" / "13.2.0" / "bits" / "std.cc", "// 13\n");
    // A folder with something in it stands where the copy has to go, so the file cannot be written
    // there. Only the start of the message is compared, since the rest is the reason for the
    // failure.
    fs::create_directories(cache.scratch / "std.cppm" / "in-the-way");
    std::string copyFailure = BuildStdPcm(configuration, cache.Pcm());
    CHECK(copyFailure.starts_with(std::format("copy {} -> {}: ", (prefix / "include" / "c++" / "13.2.0" / "bits" / "std.cc").string(),
                                              (cache.scratch / "std.cppm").string())));
    // None of the four errors got as far as running the compiler.
    CHECK(Compiles().size() == before);
}

TEST_CASE("MSVC: LIBCXX_DIR names the libc++ install")
{
    CacheFolder cache;
    const Configuration configuration = ForTarget("x86_64-pc-windows-msvc");
    std::size_t before = Compiles().size();
    {
        // An unset variable and an empty one must give the same message. Both overrides end with
        // this block, and main()'s LIBCXX_DIR applies again below.
        ScopedEnv unset("LIBCXX_DIR", std::nullopt);
        CHECK(BuildStdPcm(configuration, cache.Pcm()) == "MSVC target requires LIBCXX_DIR pointing at a Windows libc++ install");
        ScopedEnv empty("LIBCXX_DIR", "");
        CHECK(BuildStdPcm(configuration, cache.Pcm()) == "MSVC target requires LIBCXX_DIR pointing at a Windows libc++ install");
    }
    CHECK(Compiles().size() == before);

    std::string result;
    std::string printed = Verbosely([&] { result = BuildStdPcm(configuration, cache.Pcm()); });
    CHECK(result == "");
    // Doubled braces in the format string print as single ones, so the expected command contains
    // ${LIBCXX_DIR} itself and not its value.
    CHECK(printed == std::format("$ {} --target=x86_64-pc-windows-msvc -march=native -isystem ${{LIBCXX_DIR}}/include/c++/v1 "
                                 "-nostdinc++ -nostdlib++ -std=c++26 -Wno-reserved-identifier -Wno-reserved-module-identifier "
                                 "--precompile ${{LIBCXX_DIR}}/modules/c++/v1/std.cppm -o \"{}.new\" -MD -MF \"{}.d\"\n",
                                 CompilerCommand(), cache.Pcm().string(), cache.Pcm().string()));
    REQUIRE(Compiles().size() == before + 1);
    // The shell expanded the references.
    CHECK(Compiles().back().find((LibcxxDir() / "modules" / "c++" / "v1" / "std.cppm").string()) != std::string::npos);
    CHECK(BuildStdPcm(configuration, cache.Pcm()) == "");
    CHECK(Compiles().size() == before + 1);

    // A source that has gone is named.
    ScratchDir gone("libcxx-gone");
    ScopedEnv elsewhere("LIBCXX_DIR", gone.Path().string());
    // The module file built above is still there, but a missing source is an error all the same
    // and not a reason to go on using it.
    CHECK(BuildStdPcm(configuration, cache.Pcm()) ==
          std::format("std.cppm not found at {}/modules/c++/v1/std.cppm", gone.Path().string()));
    CHECK(LockIsFree(cache.scratch.Path()));
    CHECK(Compiles().size() == before + 1);
}

TEST_CASE("the manifest's std source is found beside it, else in the LLVM tree the compiler reports")
{
    ScratchDir scratch("manifest");
    fs::path manifest = scratch / "usr" / "lib" / "x86_64-linux-gnu" / "libc++.modules.json";
    WriteText(manifest, R"({"version": 1, "modules": [{"logical-name": "std", "source-path": "../share/libc++/v1/std.cppm",
  "is-std-library": true}, {"logical-name": "std.compat", "source-path": "../share/libc++/v1/std.compat.cppm"}]})");
    fs::path installedBin = scratch / "llvm" / "bin";
    // The manifest's path is relative to the manifest's own folder: from usr/lib/x86_64-linux-gnu,
    // "../share" leads to usr/lib/share.
    fs::path beside = scratch / "usr" / "lib" / "share" / "libc++" / "v1" / "std.cppm";
    fs::path inTree = scratch / "llvm" / "share" / "libc++" / "v1" / "std.cppm";
    // The third place tried is relative to the compiler's real location: links are resolved first,
    // then the file name and its folder are dropped.
    fs::path besideCompiler = fs::canonical(FakeCompilerIn(g_fakeRoot)).parent_path().parent_path() / "share" / "libc++" / "v1" / "std.cppm";
    auto build = [&](const std::string& tag) {
        ScratchDir cache("manifest-cache-" + tag); // probe answers are cached: a fresh cache per case
        // Removing LIBCXX_DIR is what makes the lookup turn to the manifest, since main() sets it
        // for everything else. The two FAKE_ variables supply the manifest and the folder that the
        // fake compiler reports.
        return RunHelper("build-std", {"x86_64-pc-linux-gnu", (cache / "std.pcm").string()},
                         {{"LIBCXX_DIR", std::nullopt}, {"XDG_CACHE_HOME", cache.Path().string()},
                          {"FAKE_MANIFEST", manifest.string()}, {"FAKE_INSTALLED_DIR", installedBin.string()}});
    };

    Outcome missing = build("missing");
    CHECK(missing.out == std::format("std.cppm not found: the module manifest {} names ../share/libc++/v1/std.cppm "
                                     "(install libc++-22-dev or set LIBCXX_DIR). Tried:\n  {}\n  {}\n  {}",
                                     manifest.string(), beside.string(), inTree.string(), besideCompiler.string()));

    // The places are filled from the later to the earlier. Here only the LLVM tree has the file,
    // so the search must pass over the missing one beside the manifest.
    WriteText(inTree, "export m\157dule std;\n");
    Outcome fromTree = build("tree");
    CHECK(fromTree.out == "ok");
    REQUIRE_FALSE(Compiles().empty());
    CHECK(Compiles().back().contains(inTree.string()));

    // Both files exist now, and the compile must use this one, which shows that the place beside
    // the manifest comes first.
    WriteText(beside, "export m\157dule std;\n");
    Outcome fromBeside = build("beside");
    CHECK(fromBeside.out == "ok");
    CHECK(Compiles().back().contains(beside.string()));
}

TEST_CASE("the installed clang precompiles a std module that programs can import, also through a wrapper")
{
    REQUIRE_MESSAGE(std::system("command -v clang++-22 > /dev/null 2>&1") == 0,
                    "clang++-22 is not installed (scripts/setup.sh installs it)");
    ScratchDir scratch("real-std");
    // Removing both variables undoes main()'s setup for this process, so the real compiler and its
    // own libc++ are used.
    Outcome built = RunHelper("build-std", {"x86_64-pc-linux-gnu", (scratch / "std.pcm").string()},
                              {{"WENDREL_CXX", std::nullopt}, {"LIBCXX_DIR", std::nullopt}});
    REQUIRE(built.out == "ok");
    CHECK(built.status == 0);
    WriteText(scratch / "hello.cpp", "import std;\nint main() { std::println(\"hello {}\", 42); }\n");
    // The program runs only if it compiled. Compiler messages are sent to the same output, so
    // comparing with exactly "hello 42" also fails on a warning. The language, library and -march
    // flags have to suit those std.pcm was built with, or clang refuses to load it.
    CommandResult compiled = RunCommandChecked(std::format(
        "clang++-22 -stdlib=libc++ -std=c++26 -march=native -fprebuilt-module-path={} {} -o {} 2>&1 && {}",
        ShellQuote(scratch.Path().string()), ShellQuote((scratch / "hello.cpp").string()),
        ShellQuote((scratch / "hello").string()), ShellQuote((scratch / "hello").string())));
    CHECK(compiled.exitCode == 0);
    CHECK(compiled.output == "hello 42\n");

    // A wrapper outside the LLVM tree, as ccache-style wrappers are: the manifest's relative
    // path does not lead to std.cppm from the wrapper's folder, the compiler's own answer does.
    ScratchDir wrapped("wrapped-std");
    fs::path wrapper = wrapped / "bin" / "clang++";
    WriteScript(wrapper, "exec clang++-22 \"$@\"\n");
    // The separate XDG_CACHE_HOME keeps answers cached for the direct compiler out of this run, so
    // the wrapper itself has to be asked.
    Outcome viaWrapper = RunHelper("build-std", {"x86_64-pc-linux-gnu", (wrapped / "std.pcm").string()},
                                   {{"WENDREL_CXX", wrapper.string()}, {"LIBCXX_DIR", std::nullopt},
                                    {"XDG_CACHE_HOME", (wrapped / "cache").string()}});
    REQUIRE(viaWrapper.out == "ok");
    CommandResult wrappedProgram = RunCommandChecked(std::format(
        "{} -stdlib=libc++ -std=c++26 -march=native -fprebuilt-module-path={} {} -o {} 2>&1 && {}", ShellQuote(wrapper.string()),
        ShellQuote(wrapped.Path().string()), ShellQuote((scratch / "hello.cpp").string()),
        ShellQuote((wrapped / "hello").string()), ShellQuote((wrapped / "hello").string())));
    CHECK(wrappedProgram.exitCode == 0);
    CHECK(wrappedProgram.output == "hello 42\n");
}

// This file is a unit of a named module, and main may not belong to one. The linkage specification
// attaches it to the global module instead.
extern "C++" int main(int argc, char** argv)
{
    // The helper branch comes before the setup below on purpose: a helper takes its environment
    // from the test that started it, and the setenv calls would overwrite overrides such as a
    // removed WENDREL_CXX. The arguments are the target and the path of the module file.
    if (argc >= 5 && std::string_view(argv[1]) == "--helper" && std::string_view(argv[2]) == "build-std") {
        try {
            std::string result = BuildStdPcm(ForTarget(argv[3]), argv[4]);
            // Success is printed as "ok", because an empty output could not be told from a helper
            // that printed nothing.
            std::cout << (result.empty() ? "ok" : result);
            return 0;
        } catch (const std::exception& error) {
            std::cout << "threw: " << error.what();
            return 1;
        }
    }
    // Lives until main() returns, so the compiler, the log and the libc++ tree stay in place for
    // the whole test run.
    ScratchDir fake("fake-toolchain");
    g_fakeRoot = fake.Path();
    WriteText(LibcxxDir() / "share" / "libc++" / "v1" / "std.cppm", "export m\157dule std;\n");
    WriteText(LibcxxDir() / "modules" / "c++" / "v1" / "std.cppm", "export m\157dule std;\n");
    // An age of one hour leaves room for the tests to give the source later times that still lie
    // in the past.
    fs::last_write_time(LibcxxDir() / "share" / "libc++" / "v1" / "std.cppm", fs::file_time_type::clock::now() - std::chrono::hours(1));
    // Every compile takes a little time, so that builders asking at once overlap.
    ::setenv("WENDREL_CXX", FakeCompilerIn(g_fakeRoot).c_str(), 1);
    ::setenv("WENDREL_CC", FakeCompilerIn(g_fakeRoot).c_str(), 1);
    ::setenv("FAKE_LOG", CompileLog().c_str(), 1);
    ::setenv("FAKE_SLOW", "*=0.3", 1);
    ::setenv("LIBCXX_DIR", LibcxxDir().c_str(), 1);
    Progress::SetVerbosity(Progress::Verbosity::Quiet);
    return doctest::Context(argc, argv).run();
}
