// Two checkouts in different folders build in turns through one build cache, and after every
// random edit the program the checkout builds must be what a clean build of the same tree
// without the cache gives (or both builds must fail). The checkouts take the edits at their
// own pace, so each often has headers and units the other does not; now and then the compiler
// becomes another one at the same path (the fake compiler with WENDREL_FAKE_SALT), after which
// a checkout builds from nothing, as people do after a compiler upgrade.
//
// With the fake compiler (tests/support/FakeClang.h) in process, through a cache folder and
// through nginx; and with real clang through the front end, also both ways, where the result
// must be what the project's model says the program prints and the other compiler is a
// wrapper script in front of clang.
//
// Environment (defaults in brackets): WENDREL_DIFF_SEED [20261221], WENDREL_CACHE_DIFF_EDITS
// [40, per store], WENDREL_CACHE_DIFF_REAL_EDITS [3, per store]. A failure names the seed,
// the store and the edit; the same seed and counts replay it. scripts/cache-differential.sh
// runs the long form.
module;
#define DOCTEST_CONFIG_IMPLEMENT_WITH_MAIN
#include <doctest/doctest.h>
#include "../support/Subprocess.h"
#include "../support/RandomEdits.h"
#include "../support/FakeClang.h"
#include "../support/CacheServers.h"
module Wendrel.Build;
import std;
import :Graph;
import :Session;
import :Planning;

namespace fs = std::filesystem;
using namespace RandomProject;

namespace {

struct ScratchPath {
    TestSupport::ScratchDir dir{"build-cache-differential"};
    fs::path path = dir.Path();
};

ScratchPath& Scratch()
{
    static ScratchPath folder;
    return folder;
}

// The compiler the in-process builds run: a script at one path in front of the fake compiler,
// rewritten to make it another compiler.
fs::path CompilerScript() { return Scratch().path / "toolchain" / "cxx"; }

void UseCompiler(int variant)
{
    fs::path fake = Scratch().path / "fake-clang";
    std::string salt = variant == 0 ? "" : std::format("WENDREL_FAKE_SALT={} ", variant);
    TestSupport::WriteText(CompilerScript(), std::format("#!/bin/sh\n{}exec {} \"$@\"\n", salt, fake.string()));
    fs::permissions(CompilerScript(), fs::perms::owner_all | fs::perms::group_read | fs::perms::others_read);
}

bool SetUpFakeCompiler()
{
    if (TestSupport::WriteFakeClang(Scratch().path).empty()) return false;
    UseCompiler(0);
    for (const char* tool : {"WENDREL_CXX", "WENDREL_CC", "WENDREL_AR"}) ::setenv(tool, CompilerScript().c_str(), 1);
    ::setenv("LIBCXX_DIR", (Scratch().path / "libcxx").c_str(), 1);
    ::setenv("XDG_CACHE_HOME", (Scratch().path / "user-cache").c_str(), 1);
    Wendrel::Progress::SetVerbosity(Wendrel::Progress::Verbosity::Quiet);
    return true;
}

const bool g_fakeReady = SetUpFakeCompiler();

void Describe(const ConfigDescription& description, const fs::path& root, Wendrel::Configuration& configuration)
{
    configuration.path = root / description.folder;
    configuration.name = configuration.outputName = description.name;
    std::vector<fs::path> interfaces(description.interfaces.begin(), description.interfaces.end());
    std::vector<fs::path> implementations(description.implementations.begin(), description.implementations.end());
    configuration.GetInterfacesAndImplementations(interfaces, implementations);
    for (const std::string& file : description.cFiles) configuration.cFiles.push_back(root / description.folder / file);
    for (const auto& [name, value] : description.defines) configuration.defines.push_back({name, value});
    configuration.linkFlags = description.linkFlags;
}

struct Built {
    std::string error;
    std::string program;
    std::size_t cached = 0;
};

// Builds the tree in process, with the build cache at `cache` (none when empty); the tree's
// folder is the project folder of the run.
Built BuildTree(const fs::path& root, const Description& description, const std::string& cache)
{
    TestSupport::ScopedEnv setting("WENDREL_BUILD_CACHE",
                                   cache.empty() ? std::nullopt : std::optional<std::string>(cache));
    Wendrel::Configuration project;
    project.path = root;
    Wendrel::SetParentProject(&project);
    Wendrel::Configuration lib;
    Wendrel::Configuration app;
    Built built;
    try {
        Describe(description.lib, root, lib);
        lib.type = Wendrel::ConfigurationType::Library;
        Describe(description.app, root, app);
        app.dependencies = {&lib};
        Wendrel::Session session;
        Wendrel::Planner planner(session);
        const Wendrel::PlannedBuild& plan = planner.Plan(app);
        if (!plan.error.empty()) {
            built.error = plan.error;
        } else {
            Wendrel::BuildOutcome outcome = session.Run(plan.targets);
            built.cached = outcome.cached;
            if (!outcome.succeeded) built.error = outcome.error.empty() ? "failed" : outcome.error;
        }
        if (built.error.empty()) {
            built.program = TestSupport::ReadText(Wendrel::OutputPath(app));
            if (built.program.empty()) built.error = "the build succeeded but left no program";
        }
    } catch (const std::exception& exception) {
        built.error = std::string("the build threw: ") + exception.what();
    }
    Wendrel::SetParentProject(nullptr);
    return built;
}

void RemoveOutputs(const fs::path& root)
{
    for (const char* folder : {"build", "bin"}) fs::remove_all(root / folder);
    for (const char* side : {"lib", "app"})
        for (const char* folder : {"build", "bin"}) fs::remove_all(root / side / folder);
}

// A checkout: where it is, the files it has written and the compiler it last built with.
struct Checkout {
    fs::path root;
    std::map<std::string, std::string> written;
    int compiler = 0;
};

struct Tally {
    int edits = 0;
    int mismatches = 0;
    int toolchainChanges = 0;
    std::size_t cached = 0;
    std::size_t steps = 0;
};

// The checkouts take turns at random; every `toolchainEvery` edits the compiler changes.
Tally RunTurns(const std::string& store, const std::string& cache, std::uint64_t seed, int edits)
{
    fs::path base = Scratch().path / ("turns-through-" + store);
    fs::remove_all(base);
    std::vector<Checkout> checkouts{{base / "first-checkout"}, {base / "elsewhere" / "second"}};
    fs::path clean = base / "clean";
    Model model(seed, Options{});
    Rng turns(seed * 7 + 1);
    std::vector<std::string> log{"edit 0: the first project"};
    int compiler = 0;
    Tally tally;
    for (int edit = 0; edit <= edits; ++edit) {
        if (edit > 0) log.push_back(model.RandomEdit());
        if (edit > 0 && edit % 13 == 0) {
            compiler = compiler == 0 ? 1 : 0;
            ++tally.toolchainChanges;
            log.push_back(std::format("edit {}: the compiler is now variant {}", edit, compiler));
        }
        UseCompiler(compiler);
        Checkout& checkout = checkouts[turns.Next() % 2];
        if (checkout.compiler != compiler) RemoveOutputs(checkout.root);
        checkout.compiler = compiler;
        std::map<std::string, std::string> files = model.Files();
        Description description = model.Describe();
        SyncTree(checkout.root, files, checkout.written);
        Built mine = BuildTree(checkout.root, description, cache);

        fs::remove_all(clean);
        std::map<std::string, std::string> none;
        SyncTree(clean, files, none);
        Built theirs = BuildTree(clean, description, "");
        ++tally.edits;
        tally.cached += mine.cached;
        if (mine.error.empty() == theirs.error.empty() && mine.program == theirs.program) continue;
        ++tally.mismatches;
        if (tally.mismatches <= 5)
            FAIL_CHECK(std::format("{} (through {}): {}\nseed {} edit {}, checkout {}\nlast edits:\n{}replay: WENDREL_DIFF_SEED={} "
                                   "WENDREL_CACHE_DIFF_EDITS={}",
                                   mine.error.empty() && theirs.error.empty() ? "the programs differ"
                                   : mine.error.empty()                       ? "only the clean build failed: " + theirs.error
                                                                              : "only the cached build failed: " + mine.error,
                                   store, cache, seed, edit, checkout.root.string(), LastEdits(log, 6), seed, edit));
        RemoveOutputs(checkout.root);
    }
    return tally;
}

std::string Summary(const std::string& kind, const std::string& store, const Tally& tally, double seconds)
{
    return std::format("build-cache-differential ({}, {}): {} edits, {} compiler changes, {} mismatches, {} steps from "
                       "the cache, {:.1f} s",
                       kind, store, tally.edits, tally.toolchainChanges, tally.mismatches, tally.cached, seconds);
}

// The newest clang++-NN of 19 or later on PATH, else clang++: the compiler the front end
// finds itself when WENDREL_CXX is not set.
std::string RealCompiler()
{
    std::string best = "clang++";
    int bestVersion = 0;
    const char* path = std::getenv("PATH");
    for (auto folder : std::views::split(std::string_view(path != nullptr ? path : ""), ':')) {
        std::error_code error;
        for (fs::directory_iterator it(fs::path(std::string_view(folder.begin(), folder.end())), error), end;
             !error && it != end; it.increment(error)) {
            std::string name = it->path().filename().string();
            int version = 0;
            if (!name.starts_with("clang++-")) continue;
            auto [at, failed] = std::from_chars(name.data() + 8, name.data() + name.size(), version);
            if (failed == std::errc() && at == name.data() + name.size() && version >= 19 && version > bestVersion) {
                bestVersion = version;
                best = it->path().string();
            }
        }
    }
    return best;
}

struct RealTally {
    int edits = 0;
    int mismatches = 0;
    int toolchainChanges = 0;
    std::size_t cached = 0;
};

// The progress lines of steps that came from the cache (a failed build prints no summary).
std::size_t CachedCount(const std::string& out)
{
    std::size_t count = 0;
    for (std::size_t at = out.find("] Cached "); at != std::string::npos; at = out.find("] Cached ", at + 1)) ++count;
    return count;
}

// With real clang through the front end: the checkouts take turns as above, every result is
// checked against what the model says the program prints (or that the build fails). The
// compiler changes now and then from the one the tool finds to a wrapper script in front of
// it, which is another compiler to the cache.
RealTally RunRealTurns(const std::string& store, const std::string& cache, std::uint64_t seed, int edits)
{
    fs::path base = Scratch().path / ("real-through-" + store);
    fs::remove_all(base);
    std::vector<Checkout> checkouts{{base / "first-checkout"}, {base / "elsewhere" / "second"}};
    std::string real = RealCompiler();
    fs::path wrappers = base / "wrapped";
    auto wrapper = [&](const std::string& name, const std::string& compiler) {
        TestSupport::WriteText(wrappers / name, std::format("#!/bin/sh\nexec {} \"$@\"\n", compiler));
        fs::permissions(wrappers / name, fs::perms::owner_all | fs::perms::group_read | fs::perms::others_read);
    };
    std::string realC = real;
    if (std::size_t at = realC.rfind("clang++"); at != std::string::npos) realC.replace(at, 7, "clang");
    wrapper("clang++", real);
    wrapper("clang", realC);
    Options options;
    options.libModules = 3;
    options.appModules = 2;
    options.libHeaders = 2;
    options.appHeaders = 1;
    options.stdPercent = 5;
    Model model(seed, options);
    Rng turns(seed * 5 + 3);
    std::vector<std::string> log{"edit 0: the first project"};
    int compiler = 0;
    RealTally tally;
    for (int edit = 0; edit <= edits; ++edit) {
        if (edit > 0) log.push_back(model.RandomEdit());
        if (edit > 0 && edit % 5 == 2) {
            compiler = 1 - compiler;
            ++tally.toolchainChanges;
            log.push_back(std::format("edit {}: the compiler is now {}", edit, compiler == 0 ? real : "a wrapper"));
        }
        TestSupport::Environment environment = TestSupport::SuiteCache();
        environment["WENDREL_BUILD_CACHE"] = cache;
        environment["LIBCXX_DIR"] = std::nullopt;
        environment["WENDREL_AR"] = std::nullopt;
        environment["WENDREL_CXX"] = compiler == 0 ? std::nullopt : std::optional<std::string>((wrappers / "clang++").string());
        environment["WENDREL_CC"] = compiler == 0 ? std::nullopt : std::optional<std::string>((wrappers / "clang").string());
        Checkout& checkout = checkouts[turns.Next() % 2];
        std::map<std::string, std::string> files = model.Files();
        files["project.cpp"] = ProjectFile(model.Describe());
        SyncTree(checkout.root, files, checkout.written);
        TestSupport::Outcome built = TestSupport::RunFrontEnd(checkout.root, {"-r"}, environment);
        ++tally.edits;
        tally.cached += CachedCount(built.out);
        bool right = model.MustFail() ? built.status != 0 : built.status == 0 && built.out.ends_with(model.ExpectedOutput());
        if (right) continue;
        ++tally.mismatches;
        if (tally.mismatches <= 5)
            FAIL_CHECK(std::format("real clang through {} ({}): the build {}\nexpected {}\nseed {} edit {}, checkout {}\nlast "
                                   "edits:\n{}replay: WENDREL_DIFF_SEED={} WENDREL_CACHE_DIFF_REAL_EDITS={}",
                                   store, cache, built.status == 0 ? "printed:\n" + built.out : "failed: " + built.err + built.out,
                                   model.MustFail() ? std::string("a failure") : "to print:\n" + model.ExpectedOutput(), seed,
                                   edit, checkout.root.string(), LastEdits(log, 6), seed, edit));
        RemoveOutputs(checkout.root);
    }
    return tally;
}

} // namespace

TEST_CASE("two checkouts taking turns through one cache build what the model says: real clang")
{
    std::uint64_t seed = EnvNumber("WENDREL_DIFF_SEED", 20261221);
    int edits = static_cast<int>(EnvNumber("WENDREL_CACHE_DIFF_REAL_EDITS", 3));
    TestSupport::NginxCache nginx(Scratch().path / "nginx-real");
    for (auto [store, cache] : {std::pair<std::string, std::string>{"folder", (Scratch().path / "real-cache").string()},
                                std::pair<std::string, std::string>{"nginx", nginx.Url()}}) {
        auto start = std::chrono::steady_clock::now();
        RealTally tally = RunRealTurns(store, cache, seed + 1, edits);
        std::string summary = std::format(
            "build-cache-differential (real clang, {}): {} edits, {} compiler changes, {} mismatches, {} steps from the "
            "cache, {:.1f} s",
            store, tally.edits, tally.toolchainChanges, tally.mismatches, tally.cached,
            std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count());
        std::println("{}", summary);
        MESSAGE(summary);
        CHECK(tally.mismatches == 0);
        CHECK(tally.cached > 0);
    }
}

TEST_CASE("two checkouts taking turns through one cache build what clean builds give: fake compiler")
{
    REQUIRE_MESSAGE(g_fakeReady, "python3 is needed for the fake compiler (scripts/setup.sh installs it)");
    std::uint64_t seed = EnvNumber("WENDREL_DIFF_SEED", 20261221);
    int edits = static_cast<int>(EnvNumber("WENDREL_CACHE_DIFF_EDITS", 40));
    TestSupport::NginxCache nginx(Scratch().path / "nginx");
    for (auto [store, cache] : {std::pair<std::string, std::string>{"folder", (Scratch().path / "cache").string()},
                                std::pair<std::string, std::string>{"nginx", nginx.Url()}}) {
        auto start = std::chrono::steady_clock::now();
        Tally tally = RunTurns(store, cache, seed, edits);
        std::string summary =
            Summary("fake compiler", store, tally, std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count());
        std::println("{}", summary);
        MESSAGE(summary);
        CHECK(tally.mismatches == 0);
        // The turns share work: most steps of a checkout's build came from the other's.
        CHECK(tally.cached > 0);
    }
}
