// A project built by an earlier version of the tool builds correctly after the upgrade: its
// build folders hold a record in the earlier format, files that layout kept (module files in
// bmi/, a std module copy per variant, a project library with a note of the engine it was
// compiled against, a scan cache, a compile database fingerprint), and outputs newer than the
// sources edited since; the user cache holds the earlier layout's module files of the system.
// The first build after the upgrade rebuilds at most what a clean build does and gives the
// program of the edited sources; the next build runs nothing.
// Quoted sources spell "module" as m\157dule, so that scanning this file for its own module
// declarations, as the build does, does not take the quoted text for one.
module;
#define DOCTEST_CONFIG_IMPLEMENT_WITH_MAIN
#include <doctest/doctest.h>
#include "../support/Subprocess.h"
module Wendrel.Build;
import std;

using namespace TestSupport;
namespace fs = std::filesystem;

namespace {

// The project file of each version names its program differently, so that the program a
// build runs tells which project library planned it.
std::string ProgramName(int version) { return "hello-" + std::to_string(version); }

std::string Project(int version)
{
    return std::format(R"cpp(import std;
import Wendrel.Build;

extern "C" Wendrel::Configuration WendrelBuildProject(std::span<const std::string_view> args)
{{
    Wendrel::Configuration app;
    app.path = std::filesystem::path(__FILE__).parent_path();
    app.name = "hello";
    app.outputName = "{}";
    Wendrel::ApplyStandardArgs(app, args);
    std::vector<std::filesystem::path> interfaces = {{"src/Hello"}};
    std::vector<std::filesystem::path> implementations = {{"src/main"}};
    app.GetInterfacesAndImplementations(interfaces, implementations);
    return app;
}}
)cpp",
                       ProgramName(version));
}

void WriteVersion(const fs::path& root, int version)
{
    WriteText(root / "project.cpp", Project(version));
    WriteText(root / "src" / "Hello.cppm",
              std::format("export m\157dule Hello;\nexport int ModuleVersion() {{ return {}; }}\n", version));
    WriteText(root / "src" / "main.cpp", "import std;\nimport Hello;\n"
                                         "int main() { std::println(\"module {}\", ModuleVersion()); }\n");
}

// What the earlier format's record looks like: its magic line, then framed path and entry
// payloads ([u32 size][u64 hash][payload]).
std::string EarlierRecord(const fs::path& output)
{
    std::string text = "wendrel-build record 1\n";
    auto frame = [&](std::string payload) {
        std::uint32_t size = static_cast<std::uint32_t>(payload.size());
        std::uint64_t hash = Wendrel::StringHash(payload);
        text.append(reinterpret_cast<const char*>(&size), sizeof size);
        text.append(reinterpret_cast<const char*>(&hash), sizeof hash);
        text += payload;
    };
    frame("P" + output.string());
    std::string entry = "E";
    entry.append(16, '\0');      // output id and command hash
    entry.append(25, '\x7f');    // the output's stamp
    entry.append(4, '\0');       // no inputs
    frame(entry);
    return text;
}

std::vector<fs::path> Variants(const fs::path& folder)
{
    std::vector<fs::path> found;
    for (const fs::directory_entry& entry : fs::directory_iterator(folder))
        if (entry.is_directory()) found.push_back(entry.path());
    return found;
}

void SetTreeTime(const fs::path& folder, fs::file_time_type when)
{
    for (const fs::directory_entry& entry : fs::recursive_directory_iterator(folder))
        if (entry.is_regular_file()) fs::last_write_time(entry.path(), when);
}

// Turns the folders a build made into what the earlier version left, its outputs newer than
// every source, so that nothing but a record tells them from current ones.
void MakeEarlierLayout(const fs::path& root, const fs::path& cache)
{
    fs::path build = root / "build";
    fs::remove(build / ".build-record");
    fs::path engine = RepoRoot() / "out" / "lib" / "libwendrel-build.so";
    WriteText(build / "project.so.against", std::format("{}\n0 {} 0\n", engine.string(), fs::file_size(engine)));
    WriteText(build / "scan-cache", "scan cache of an earlier version\n");
    for (const fs::path& variant : Variants(build)) {
        WriteText(variant / ".build-record", EarlierRecord(variant / "Hello.o"));
        WriteText(variant / "compile-commands.fingerprint", "0123456789abcdef 0 0 0 /nowhere\n");
        fs::create_directories(variant / "bmi");
        fs::copy_file(variant / "Hello.pcm", variant / "bmi" / "Hello.pcm");
        WriteText(variant / "std.pcm", "a std module of an earlier version\n");
    }
    // The earlier layout kept the system's module files beside std.pcm in the user cache.
    for (const fs::directory_entry& entry : fs::recursive_directory_iterator(cache))
        if (entry.is_regular_file() && entry.path().filename() == "std.pcm")
            for (const char* name : {"Wendrel.Build.pcm", "Wendrel.Build-Clang.pcm", "Wendrel.Build-Platform.pcm"})
                WriteText(entry.path().parent_path() / name, "a module file of an earlier version\n");
    auto later = fs::file_time_type::clock::now() + std::chrono::hours(1);
    SetTreeTime(build, later);
    SetTreeTime(root / "bin", later);
}

// The count of the closing "Built N steps" line; 0 when nothing was built.
std::size_t StepsBuilt(const Outcome& outcome)
{
    for (const std::string* text : {&outcome.err, &outcome.out})
        if (std::size_t at = text->find("Built "); at != std::string::npos)
            return static_cast<std::size_t>(std::atoi(text->c_str() + at + 6));
    return 0;
}

} // namespace

TEST_CASE("a build folder and cache of the earlier version build the edited sources, once, after the upgrade")
{
    ScratchDir scratch("upgrade");
    fs::path root = scratch / "app";
    fs::path cache = scratch / "cache";
    Environment environment{{"XDG_CACHE_HOME", cache.string()}};
    WriteVersion(root, 1);
    Outcome clean = RunFrontEnd(root, {"-r"}, environment);
    REQUIRE_MESSAGE(clean.status == 0, clean.err);
    CHECK(clean.out.contains("module 1"));
    std::size_t cleanSteps = StepsBuilt(clean);
    CHECK(cleanSteps > 0);

    WriteVersion(root, 2);
    MakeEarlierLayout(root, cache);

    Outcome upgraded = RunFrontEnd(root, {"-r"}, environment);
    REQUIRE_MESSAGE(upgraded.status == 0, upgraded.err);
    CHECK(upgraded.out.contains("module 2"));
    CHECK(StepsBuilt(upgraded) <= cleanSteps);
    std::vector<fs::path> variants = Variants(root / "bin");
    REQUIRE(variants.size() == 1);
    CHECK(fs::exists(variants.front() / ProgramName(2)));
    for (const fs::path& variant : Variants(root / "build")) {
        CHECK_FALSE(fs::exists(variant / "bmi"));
        CHECK_FALSE(fs::exists(variant / "std.pcm"));
    }

    Outcome again = RunFrontEnd(root, {"-r"}, environment);
    REQUIRE_MESSAGE(again.status == 0, again.err);
    CHECK(again.out.contains("module 2"));
    CHECK_MESSAGE(StepsBuilt(again) == 0, again.err);
}
