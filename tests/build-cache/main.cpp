// The shared build cache in a folder, through the front end and real clang: a checkout in
// another folder builds from what the first one kept; a header edited in one checkout only
// compiles what reads it; a fresh user cache takes the std module, the system's module files
// and the project library from it; a wrapper script in front of the compiler is another
// compiler; damaged or missing entries end in a correct build; a reader adds nothing; the
// folder keeps to its size limit; settings it cannot use are named.
module;
#define DOCTEST_CONFIG_IMPLEMENT_WITH_MAIN
#include <doctest/doctest.h>
#include "../support/Subprocess.h"
module Wendrel.Build;
import std;
import :Cache;

using namespace TestSupport;
namespace fs = std::filesystem;

namespace {

// An executable of a module with a partition, an implementation unit, a main that includes a
// header, and a C source; it prints 25 + 2 * OFFSET.
const std::string kProject = R"cpp(import std;
import Wendrel.Build;

extern "C" Wendrel::Configuration WendrelBuildProject(std::span<const std::string_view> args)
{
    Wendrel::Configuration app;
    app.path = std::filesystem::path(__FILE__).parent_path();
    app.name = app.outputName = "geo";
    Wendrel::ApplyStandardArgs(app, args);
    std::vector<std::filesystem::path> interfaces = {"src/Geo", "src/Geo-Vec"};
    std::vector<std::filesystem::path> implementations = {"src/Geo", "src/main"};
    app.GetInterfacesAndImplementations(interfaces, implementations);
    app.cFiles.push_back(app.path / "src" / "scale");
    return app;
}
)cpp";

void WriteOffset(const fs::path& root, int offset)
{
    WriteText(root / "include" / "offset.h", std::format("#pragma once\n#define OFFSET {}\n", offset));
}

fs::path NewCheckout(const fs::path& root)
{
    WriteText(root / "project.cpp", kProject);
    WriteText(root / "src" / "Geo-Vec.cppm",
              "export module Geo:Vec;\nexport namespace geo {\nstruct Vec { int x; int y; };\n"
              "inline int Dot(Vec a, Vec b) { return a.x * b.x + a.y * b.y; }\n}\n");
    WriteText(root / "src" / "Geo.cppm", "export module Geo;\nexport import :Vec;\nexport namespace geo { int Norm2(Vec v); }\n");
    WriteText(root / "src" / "Geo.cpp", "module Geo;\nnamespace geo { int Norm2(Vec v) { return Dot(v, v); } }\n");
    WriteText(root / "src" / "main.cpp",
              "#include \"../include/offset.h\"\nimport std;\nimport Geo;\nextern \"C\" int scale(int);\n"
              "int main() { std::println(\"{}\", geo::Norm2({3, 4}) + scale(OFFSET)); }\n");
    WriteText(root / "src" / "scale.c", "int scale(int x) { return 2 * x; }\n");
    WriteOffset(root, 7);
    return root;
}

Environment WithCache(const fs::path& cache, Environment more = {})
{
    Environment environment = SuiteCache();
    environment["WENDREL_BUILD_CACHE"] = cache.string();
    for (auto& [name, value] : more) environment[name] = value;
    return environment;
}

Outcome BuildAndRun(const fs::path& root, const Environment& environment)
{
    return RunFrontEnd(root, {"-r"}, environment);
}

// The lines of a build's output that say a step came from the cache.
std::vector<std::string> CachedLines(const Outcome& outcome)
{
    std::vector<std::string> found;
    for (const std::string& line : Lines(outcome.out))
        if (line.contains("] Cached ")) found.push_back(line.substr(line.find("] Cached ") + 9));
    return found;
}

bool Says(const Outcome& outcome, std::string_view step)
{
    return std::ranges::contains(CachedLines(outcome), std::string(step));
}

// The variant folder of the only configuration.
fs::path VariantFolder(const fs::path& root)
{
    for (const fs::directory_entry& entry : fs::directory_iterator(root / "build"))
        if (entry.is_directory()) return entry.path();
    FAIL("no variant folder under " << root / "build");
    return {};
}

fs::path StoredBlob(const fs::path& cache, const fs::path& output)
{
    std::string digest = Wendrel::Sha256OfFile(output);
    return cache / "cas" / digest.substr(0, 2) / digest;
}

std::size_t FilesBelow(const fs::path& folder)
{
    std::size_t count = 0;
    std::error_code error;
    for (fs::recursive_directory_iterator it(folder, error), end; !error && it != end; it.increment(error))
        if (it->is_regular_file()) ++count;
    return count;
}

// The progress lines name interface units as the build names them, without their extension.
const std::vector<std::string> kCachedSteps = {"Geo-Vec", "Geo", "Geo.cpp", "main.cpp", "scale.c", "geo"};

} // namespace

TEST_CASE("a checkout in another folder builds from the cache; a header only one checkout has compiles what reads it")
{
    ScratchDir scratch("build-cache");
    fs::path cache = scratch / "cache";
    Outcome first = BuildAndRun(NewCheckout(scratch / "one"), WithCache(cache));
    REQUIRE_MESSAGE(first.status == 0, first.err << first.out);
    CHECK(first.out.contains("39\n"));
    CHECK(CachedLines(first).empty());

    fs::path two = NewCheckout(scratch / "two");
    Outcome second = BuildAndRun(two, WithCache(cache));
    REQUIRE_MESSAGE(second.status == 0, second.err << second.out);
    CHECK(second.out.contains("39\n"));
    for (const std::string& step : kCachedSteps) CHECK_MESSAGE(Says(second, step), step << " in\n" << second.out);
    // The project library names its folder (its __FILE__): it is built for each checkout.
    CHECK(second.out.contains("Compiling project.cpp"));
    CHECK(second.out.contains(std::format(", {} from the cache", kCachedSteps.size())));

    // Only the second checkout has the new header: the unit that includes it compiles.
    WriteOffset(two, 8);
    Outcome edited = BuildAndRun(two, WithCache(cache));
    REQUIRE_MESSAGE(edited.status == 0, edited.err << edited.out);
    CHECK(edited.out.contains("41\n"));
    CHECK(edited.out.contains("Compiling main.cpp"));
    CHECK_FALSE(Says(edited, "main.cpp"));

    // A third checkout with the old header finds the compile of that one, and one with the new
    // header finds the second's.
    for (int offset : {7, 8}) {
        fs::path other = NewCheckout(scratch / std::format("offset-{}", offset));
        WriteOffset(other, offset);
        Outcome built = BuildAndRun(other, WithCache(cache));
        REQUIRE_MESSAGE(built.status == 0, built.err << built.out);
        CHECK(built.out.contains(std::format("{}\n", 25 + 2 * offset)));
        CHECK_MESSAGE(Says(built, "main.cpp"), built.out);
    }
}

TEST_CASE("a fresh user cache builds from the shared one; a wrapper in front of the compiler is another compiler")
{
    ScratchDir scratch("build-cache-wrapper");
    fs::path cache = scratch / "cache";
    REQUIRE(BuildAndRun(NewCheckout(scratch / "plain"), WithCache(cache)).status == 0);

    // Scripts that run the compilers the suite uses, which they find as the tool does.
    auto wrapper = [&](const std::string& name, const std::string& compiler) {
        fs::path script = scratch / name;
        WriteText(script, std::format("#!/bin/sh\nexec {} \"$@\"\n", compiler));
        fs::permissions(script, fs::perms::owner_all | fs::perms::group_read | fs::perms::others_read);
        return script.string();
    };
    std::string cxx = wrapper("wrapped-cxx", Wendrel::CompilerCommand());
    std::string cc = wrapper("wrapped-cc", Wendrel::CCompilerCommand());
    auto wrapped = [&](const std::string& userCache) {
        return WithCache(cache, {{"WENDREL_CXX", cxx}, {"WENDREL_CC", cc}, {"XDG_CACHE_HOME", (scratch / userCache).string()}});
    };
    Outcome first = BuildAndRun(NewCheckout(scratch / "one"), wrapped("user-one"));
    REQUIRE_MESSAGE(first.status == 0, first.err << first.out);
    CHECK(first.out.contains("39\n"));
    CHECK_MESSAGE(CachedLines(first).empty(), first.out);

    Outcome second = BuildAndRun(NewCheckout(scratch / "two"), wrapped("user-two"));
    REQUIRE_MESSAGE(second.status == 0, second.err << second.out);
    CHECK(second.out.contains("39\n"));
    std::vector<std::string> cached = CachedLines(second);
    CHECK_MESSAGE(std::ranges::any_of(cached, [](const std::string& line) { return line.starts_with("std PCM"); }),
                  second.out);
    CHECK_MESSAGE(Says(second, "Wendrel.Build PCM"), second.out);
    for (const std::string& step : kCachedSteps) CHECK_MESSAGE(Says(second, step), step << " in\n" << second.out);

    // The same checkout again with a fresh user cache: its project library comes from the
    // cache too, since its folder is the same.
    fs::remove_all(scratch / "two" / "build");
    Outcome again = BuildAndRun(scratch / "two", wrapped("user-three"));
    REQUIRE_MESSAGE(again.status == 0, again.err << again.out);
    CHECK_MESSAGE(Says(again, "project.cpp"), again.out);
}

TEST_CASE("damaged and missing entries end in a correct build, and are kept anew")
{
    struct Fault {
        std::string name;
        // Damages the cache after a build of `built`; names the step that must compile again.
        std::function<std::string(const fs::path& cache, const fs::path& built)> apply;
    };
    std::vector<Fault> faults = {
        {"a flipped byte in a stored object",
         [](const fs::path& cache, const fs::path& built) {
             fs::path blob = StoredBlob(cache, VariantFolder(built) / "main_impl.o");
             std::string bytes = ReadText(blob);
             bytes[bytes.size() / 2] ^= 0x20;
             WriteText(blob, bytes);
             return std::string("main.cpp");
         }},
        {"a truncated module file",
         [](const fs::path& cache, const fs::path& built) {
             fs::path blob = StoredBlob(cache, VariantFolder(built) / "Geo-Vec.pcm");
             fs::resize_file(blob, fs::file_size(blob) / 2);
             return std::string("Geo-Vec");
         }},
        {"an entry whose outputs are missing",
         [](const fs::path& cache, const fs::path& built) {
             fs::remove(StoredBlob(cache, VariantFolder(built) / "scale_source.o"));
             return std::string("scale.c");
         }},
        {"a damaged action entry",
         [](const fs::path& cache, const fs::path&) {
             for (const fs::directory_entry& entry : fs::recursive_directory_iterator(cache / "ac"))
                 if (entry.is_regular_file()) fs::resize_file(entry.path(), 3);
             return std::string();
         }},
    };
    for (const Fault& fault : faults) {
        CAPTURE(fault.name);
        ScratchDir scratch("build-cache-fault");
        fs::path cache = scratch / "cache";
        fs::path one = NewCheckout(scratch / "one");
        REQUIRE(BuildAndRun(one, WithCache(cache)).status == 0);
        std::string compiled = fault.apply(cache, one);

        Outcome built = BuildAndRun(NewCheckout(scratch / "two"), WithCache(cache));
        REQUIRE_MESSAGE(built.status == 0, built.err << built.out);
        CHECK(built.out.contains("39\n"));
        CHECK(built.err.empty());
        if (!compiled.empty()) CHECK_FALSE_MESSAGE(Says(built, compiled), built.out);
        else CHECK_MESSAGE(CachedLines(built).empty(), built.out);

        // What the local compile made is kept again: a third checkout takes all of it.
        Outcome third = BuildAndRun(NewCheckout(scratch / "three"), WithCache(cache));
        REQUIRE_MESSAGE(third.status == 0, third.err << third.out);
        CHECK(third.out.contains("39\n"));
        for (const std::string& step : kCachedSteps) CHECK_MESSAGE(Says(third, step), step << " in\n" << third.out);
    }
}

TEST_CASE("a reader takes what is there and adds nothing; the folder keeps to its size limit")
{
    ScratchDir scratch("build-cache-read");
    fs::path cache = scratch / "cache";
    REQUIRE(BuildAndRun(NewCheckout(scratch / "one"), WithCache(cache)).status == 0);
    std::size_t files = FilesBelow(cache);

    fs::path two = NewCheckout(scratch / "two");
    WriteOffset(two, 9);
    Outcome read = BuildAndRun(two, WithCache(cache, {{"WENDREL_BUILD_CACHE_MODE", "read"}}));
    REQUIRE_MESSAGE(read.status == 0, read.err << read.out);
    CHECK(read.out.contains("43\n"));
    CHECK(Says(read, "Geo.cpp"));
    CHECK_FALSE(Says(read, "main.cpp"));
    CHECK(FilesBelow(cache) == files);

    // A limit below what one build keeps: the entries used longest ago go.
    fs::path small = scratch / "small";
    Outcome limited = BuildAndRun(NewCheckout(scratch / "three"), WithCache(small, {{"WENDREL_BUILD_CACHE_SIZE", "40K"}}));
    REQUIRE_MESSAGE(limited.status == 0, limited.err << limited.out);
    CHECK(limited.out.contains("39\n"));
    std::uint64_t size = 0;
    for (const fs::directory_entry& entry : fs::recursive_directory_iterator(small))
        if (entry.is_regular_file()) size += entry.file_size();
    CHECK(size <= 40 * 1024);
}

TEST_CASE("settings the cache cannot use are named, and nothing is built")
{
    ScratchDir scratch("build-cache-settings");
    fs::path root = NewCheckout(scratch / "one");
    struct Case {
        Environment environment;
        std::string named;
    };
    std::vector<Case> cases = {
        {{{"WENDREL_BUILD_CACHE_MODE", "write"}}, "WENDREL_BUILD_CACHE_MODE must be read or read-write, not 'write'"},
        {{{"WENDREL_BUILD_CACHE_SIZE", "lots"}}, "WENDREL_BUILD_CACHE_SIZE must be a size such as 500M or 20G"},
        {{{"WENDREL_BUILD_CACHE_TIMEOUT", "0"}}, "WENDREL_BUILD_CACHE_TIMEOUT must be a whole number of seconds"},
        {{{"WENDREL_BUILD_CACHE", "ftp://example.com/cache"}}, "WENDREL_BUILD_CACHE must be a folder or an http://"},
        // A token is a secret: it does not travel over plain http to another machine.
        {{{"WENDREL_BUILD_CACHE", "http://cache.example.com:8080/c"}, {"WENDREL_BUILD_CACHE_TOKEN", "s3cret"}},
         "WENDREL_BUILD_CACHE_TOKEN is sent only over https:// or to this machine"},
    };
    for (const Case& each : cases) {
        CAPTURE(each.named);
        Outcome outcome = RunFrontEnd(root, {}, WithCache(scratch / "cache", each.environment));
        CHECK(outcome.status == 1);
        CHECK_MESSAGE(outcome.err.contains(each.named), outcome.err);
        CHECK_FALSE(outcome.err.contains("s3cret"));
        CHECK_FALSE(fs::exists(root / "bin"));
    }
}
