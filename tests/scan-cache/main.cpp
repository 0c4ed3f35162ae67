// Remembered source scans: an unchanged source is not read again, a changed stamp (time,
// size) means a new scan, and the cache file of a project survives only when it is sound.
// Whether a source was read is seen by giving it new content of the same size and putting
// its time back: a scan taken from the cache still shows the old imports.
// Quoted sources spell "module" as m\157dule, so that scanning this file for its own module
// declarations, as the build does, does not take the quoted text for one.
module;
#define DOCTEST_CONFIG_IMPLEMENT_WITH_MAIN
#include <doctest/doctest.h>
#include "../support/BuildFixtures.h"
#include <sys/stat.h>
module Wendrel.Build;
import std;
import :Scanning;

using namespace Wendrel;
namespace fs = std::filesystem;
using namespace std::chrono_literals;

namespace {

TestSupport::TempFolder& Scratch()
{
    static TestSupport::TempFolder folder("scan-cache");
    return folder;
}

const fs::path& g_ready = TestSupport::UseFakeToolchain(Scratch().path);

// Writes a source whose time lies an hour back, old enough for its scan to be remembered.
void WriteSettled(const fs::path& file, const std::string& text)
{
    TestSupport::WriteText(file, text);
    TestSupport::SetTime(file, -3600s);
}

// Gives a file new content of the same size in place (same inode) and puts its time back,
// so its stamp does not change.
void ReplaceKeepingStamp(const fs::path& file, const std::string& text)
{
    REQUIRE(fs::file_size(file) == text.size());
    fs::file_time_type time = fs::last_write_time(file);
    std::ofstream(file, std::ios::binary | std::ios::in | std::ios::out) << text;
    fs::last_write_time(file, time);
}

std::vector<std::string> ImportsOf(const fs::path& file)
{
    std::optional<SourceScan> scan = ScanModuleSourceFile(file);
    REQUIRE(scan.has_value());
    std::vector<std::string> names;
    for (const ScannedImport& import : scan->imports) names.push_back(import.name);
    return names;
}

const std::string kImportsB = "export m\157dule A;\nimport B;\n";
const std::string kImportsC = "export m\157dule A;\nimport C;\n";

} // namespace

TEST_CASE("a second discovery of an unchanged tree reads no source; a changed stamp is scanned again")
{
    fs::path dir = Scratch().path / "tree";
    WriteSettled(dir / "A.cppm", kImportsB);
    WriteSettled(dir / "B.cppm", "export m\157dule B;\n");
    WriteSettled(dir / "C.cppm", "export m\157dule C;\n");
    WriteSettled(dir / "main.cpp", "import B;\n");
    auto discover = [&] {
        Configuration configuration;
        configuration.path = dir;
        std::vector<fs::path> interfaces{"A", "B", "C"};
        std::vector<fs::path> implementations{"main"};
        configuration.GetInterfacesAndImplementations(interfaces, implementations);
        std::string text = configuration.interfaces.at(0)->moduleDependencies.at(0)->name;
        return text + " " + configuration.implementations.at(0).moduleDependencies.at(0)->name;
    };
    CHECK(discover() == "B B");

    ReplaceKeepingStamp(dir / "A.cppm", kImportsC);
    ReplaceKeepingStamp(dir / "main.cpp", "import C;\n");
    CHECK(discover() == "B B");

    SUBCASE("same size, new time")
    {
        TestSupport::SetTime(dir / "A.cppm", -1800s);
        TestSupport::SetTime(dir / "main.cpp", -1800s);
        CHECK(discover() == "C C");
    }
    SUBCASE("same time, new size")
    {
        fs::file_time_type time = fs::last_write_time(dir / "A.cppm");
        TestSupport::WriteText(dir / "A.cppm", kImportsC + "\n");
        fs::last_write_time(dir / "A.cppm", time);
        CHECK(discover() == "C B");
    }
    SUBCASE("a new file in the same place")
    {
        fs::file_time_type time = fs::last_write_time(dir / "A.cppm");
        TestSupport::WriteText(dir / "other", kImportsC); // while A.cppm exists, so on another inode
        fs::rename(dir / "other", dir / "A.cppm");
        fs::last_write_time(dir / "A.cppm", time);
        CHECK(discover() == "C B");
    }
}

TEST_CASE("a source modified in the clock tick it is read in, or later, is scanned every time")
{
    // Within one tick of the file clock a source can change again without a new stamp; a
    // time in the future stands for that tick here.
    fs::path file = Scratch().path / "fresh" / "A.cppm";
    TestSupport::WriteText(file, kImportsB);
    TestSupport::SetTime(file, 3600s);
    CHECK(ImportsOf(file) == std::vector<std::string>{"B"});
    ReplaceKeepingStamp(file, kImportsC);
    CHECK(ImportsOf(file) == std::vector<std::string>{"C"});
}

TEST_CASE("a missing source, a folder or a named pipe reads as nothing, without waiting")
{
    fs::path dir = Scratch().path / "odd";
    fs::create_directories(dir);
    REQUIRE(::mkfifo((dir / "pipe.cppm").c_str(), 0600) == 0);
    CHECK_FALSE(ScanModuleSourceFile(dir / "missing.cppm").has_value());
    CHECK_FALSE(ScanModuleSourceFile(dir).has_value());
    CHECK_FALSE(ScanModuleSourceFile(dir / "pipe.cppm").has_value());
}

TEST_CASE("a project's scan cache file keeps scans between loads, and a damaged one is ignored")
{
    fs::path dir = Scratch().path / "persisted";
    fs::path cacheFile = dir / "build" / "scan-cache";
    fs::create_directories(cacheFile.parent_path());
    fs::path a = dir / "A.cppm";
    fs::path b = dir / "B.cppm";
    WriteSettled(a, kImportsB);
    WriteSettled(b, "export m\157dule B;\nimport std;\n");
    {
        ScanCacheScope scope(cacheFile);
        CHECK(ImportsOf(a) == std::vector<std::string>{"B"});
        CHECK(ImportsOf(b) == std::vector<std::string>{"std"});
        scope.Save();
    }
    REQUIRE(fs::exists(cacheFile));
    std::string saved = TestSupport::ReadText(cacheFile);
    ReplaceKeepingStamp(a, kImportsC);

    SUBCASE("a later load takes the scans from the file and does not write it again")
    {
        fs::file_time_type written = fs::last_write_time(cacheFile);
        ScanCacheScope scope(cacheFile);
        CHECK(ImportsOf(a) == std::vector<std::string>{"B"});
        SourceScan expected{ModuleUnitKind::Primary, "B", "", false, {{"std", false, false}}};
        CHECK(ScanModuleSourceFile(b) == expected);
        scope.Save();
        CHECK(fs::last_write_time(cacheFile) == written);
    }
    SUBCASE("a torn, truncated, foreign or older file is ignored")
    {
        std::string flipped = saved;
        flipped[flipped.size() / 2] ^= 0x20;
        // Another version of the format, sound in itself.
        std::string body = saved.substr(0, saved.rfind("end "));
        body.replace(body.find(" 1\n"), 3, " 0\n");
        std::string otherFormat = body + std::format("end {:016x}\n", StringHash(body));
        std::vector<std::string> damaged = {"",
                                            saved.substr(0, saved.size() / 2),
                                            saved.substr(0, saved.size() - 1),
                                            flipped,
                                            otherFormat,
                                            "export m\157dule A;\n",
                                            std::string(5000, '\xff'),
                                            saved + saved};
        for (std::size_t cut = 0; cut < saved.size(); cut += 7) damaged.push_back(saved.substr(0, cut));
        for (const std::string& text : damaged) {
            TestSupport::WriteText(cacheFile, text);
            ScanCacheScope scope(cacheFile);
            CHECK(ImportsOf(a) == std::vector<std::string>{"C"});
        }
    }
    SUBCASE("of two loads at a time the last to save wins, and the file stays sound")
    {
        TestSupport::SetTime(a, -1800s);
        fs::path c = dir / "C.cppm";
        WriteSettled(c, "export m\157dule C;\n");
        auto first = std::make_unique<ScanCacheScope>(cacheFile);
        CHECK(ImportsOf(a) == std::vector<std::string>{"C"}); // a new time: scanned again
        {
            ScanCacheScope second(cacheFile); // loaded before the first saves
            CHECK(ImportsOf(c).empty());
            second.Save();
        }
        first->Save();
        first.reset();
        ReplaceKeepingStamp(a, kImportsB);
        ReplaceKeepingStamp(c, "import B;\nint x;\n");
        ScanCacheScope third(cacheFile);
        CHECK(ImportsOf(a) == std::vector<std::string>{"C"}); // the first load's scans
        CHECK(ImportsOf(b) == std::vector<std::string>{"std"});
        CHECK(ImportsOf(c) == std::vector<std::string>{"B"}); // the second's were replaced
    }
}

TEST_CASE("a scan cache scope is used by its own thread only and ends with its lifetime")
{
    fs::path dir = Scratch().path / "scoped";
    fs::path a = dir / "A.cppm";
    WriteSettled(a, kImportsB);
    {
        ScanCacheScope scope(dir / "scan-cache");
        CHECK(ImportsOf(a) == std::vector<std::string>{"B"});
        ReplaceKeepingStamp(a, kImportsC);
        // Another thread has the cache of the process, which never saw the file.
        std::vector<std::string> elsewhere;
        std::thread([&] { elsewhere = ImportsOf(a); }).join();
        CHECK(elsewhere == std::vector<std::string>{"C"});
        CHECK(ImportsOf(a) == std::vector<std::string>{"B"});
    }
    // Back on the cache of the process, which has the scan the other thread made.
    ReplaceKeepingStamp(a, kImportsB);
    CHECK(ImportsOf(a) == std::vector<std::string>{"C"});
}
