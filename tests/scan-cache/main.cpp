// Remembered source scans: the build record keeps each source's scan with its stamp and
// digest, so an unchanged source is not opened again, and any change of its bytes (also one
// of the same size with its time set back) means a new scan. Whether a source was opened is
// seen through inotify.
// Quoted sources spell "module" as m\157dule, so that scanning this file for its own module
// declarations, as the build does, does not take the quoted text for one.
module;
#define DOCTEST_CONFIG_IMPLEMENT_WITH_MAIN
#include <doctest/doctest.h>
#include "../support/BuildFixtures.h"
#include <sys/inotify.h>
#include <sys/stat.h>
#include <unistd.h>
module Wendrel.Build;
import std;
import :Record;
import :Graph;
import :Session;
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

// Gives a file new content of the same size in place (same inode) and puts its time back.
void ReplaceKeepingTime(const fs::path& file, const std::string& text)
{
    REQUIRE(fs::file_size(file) == text.size());
    fs::file_time_type time = fs::last_write_time(file);
    std::ofstream(file, std::ios::binary | std::ios::in | std::ios::out) << text;
    fs::last_write_time(file, time);
}

// The names of the files of a folder that were opened while it was watched.
class OpenWatch {
public:
    explicit OpenWatch(const fs::path& folder) : descriptor(::inotify_init1(IN_NONBLOCK | IN_CLOEXEC))
    {
        REQUIRE(descriptor >= 0);
        REQUIRE(::inotify_add_watch(descriptor, folder.c_str(), IN_OPEN) >= 0);
    }
    ~OpenWatch() { ::close(descriptor); }
    std::set<std::string> Opened()
    {
        std::set<std::string> names;
        alignas(inotify_event) char buffer[8192];
        for (ssize_t n; (n = ::read(descriptor, buffer, sizeof buffer)) > 0;)
            for (char* at = buffer; at < buffer + n;) {
                auto* event = reinterpret_cast<inotify_event*>(at);
                if (event->len > 0) names.insert(event->name);
                at += sizeof(inotify_event) + event->len;
            }
        return names;
    }

private:
    int descriptor;
};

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

TEST_CASE("a second discovery of an unchanged tree opens no source; a changed source is scanned again")
{
    fs::path dir = Scratch().path / "tree";
    WriteSettled(dir / "A.cppm", kImportsB);
    WriteSettled(dir / "B.cppm", "export m\157dule B;\n");
    WriteSettled(dir / "C.cppm", "export m\157dule C;\n");
    WriteSettled(dir / "main.cpp", "import B;\n");
    BuildRecord record(dir / "record");
    auto discover = [&] {
        // Each discovery is a run of its own, with the record the project keeps.
        Session session;
        ScanRecordScope scans(record);
        Configuration configuration;
        configuration.path = dir;
        std::vector<fs::path> interfaces{"A", "B", "C"};
        std::vector<fs::path> implementations{"main"};
        configuration.GetInterfacesAndImplementations(interfaces, implementations);
        std::string text = configuration.interfaces.at(0)->moduleDependencies.at(0)->name;
        return text + " " + configuration.implementations.at(0).moduleDependencies.at(0)->name;
    };
    CHECK(discover() == "B B");
    OpenWatch watch(dir);
    CHECK(discover() == "B B");
    CHECK(watch.Opened().empty());

    struct Change {
        const char* what;
        std::function<void()> make;
        std::string expected;
    };
    const Change changes[] = {
        {"new bytes", [&] { TestSupport::WriteText(dir / "A.cppm", kImportsC); }, "C B"},
        {"bytes of the same size with the time set back",
         [&] { ReplaceKeepingTime(dir / "main.cpp", "import C;\n"); }, "C C"},
        {"a new file in the same place with the old one's time", [&] {
             fs::file_time_type time = fs::last_write_time(dir / "A.cppm");
             TestSupport::WriteText(dir / "other", kImportsB);
             fs::rename(dir / "other", dir / "A.cppm");
             fs::last_write_time(dir / "A.cppm", time);
         }, "B C"},
    };
    for (const Change& change : changes) {
        CAPTURE(change.what);
        change.make();
        CHECK(discover() == change.expected);
    }
    // A touch alone is looked at by content: the scan is kept, the new time with it, so the
    // next discovery opens nothing.
    for (const char* name : {"A.cppm", "B.cppm", "main.cpp"}) TestSupport::SetTime(dir / name, -1800s);
    CHECK(discover() == "B C");
    watch.Opened();
    CHECK(discover() == "B C");
    CHECK(watch.Opened().empty());
}

TEST_CASE("a listed source whose scan is kept is refused once it is gone or a folder, with its own message")
{
    fs::path dir = Scratch().path / "gone";
    WriteSettled(dir / "A.cppm", "export m\157dule A;\n");
    BuildRecord record(dir / "record");
    auto discover = [&]() -> std::string {
        Session session;
        ScanRecordScope scans(record);
        Configuration configuration;
        configuration.path = dir;
        std::vector<fs::path> interfaces{"A"};
        try {
            configuration.GetInterfacesAndImplementations(interfaces, {});
        } catch (const std::runtime_error& error) {
            return error.what();
        }
        return configuration.interfaces.at(0)->name;
    };
    REQUIRE(discover() == "A");
    const std::string missing = "no such file: " + (dir / "A.cppm").string();
    for (const char* what : {"removed", "a folder in its place"}) {
        CAPTURE(what);
        fs::remove(dir / "A.cppm");
        if (std::string_view(what) != "removed") fs::create_directory(dir / "A.cppm");
        CHECK(discover().contains(missing));
        fs::remove(dir / "A.cppm");
        WriteSettled(dir / "A.cppm", "export m\157dule A;\n");
        CHECK(discover() == "A");
    }
}

TEST_CASE("a source modified in the clock tick it is read in, or in the future, is judged by its content")
{
    // Within one tick of the file clock a source can change again without a new stamp; a
    // time in the future stands for that tick here.
    fs::path file = Scratch().path / "fresh" / "A.cppm";
    TestSupport::WriteText(file, kImportsB);
    TestSupport::SetTime(file, 3600s);
    Session session;
    CHECK(ImportsOf(file) == std::vector<std::string>{"B"});
    ReplaceKeepingTime(file, kImportsC);
    Session next;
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

TEST_CASE("a project's record keeps scans between loads, and a damaged record costs a new scan only")
{
    fs::path dir = Scratch().path / "persisted";
    fs::path recordFile = dir / "build" / ".build-record";
    fs::create_directories(recordFile.parent_path());
    fs::path a = dir / "A.cppm";
    fs::path b = dir / "B.cppm";
    WriteSettled(a, kImportsB);
    WriteSettled(b, "export m\157dule B;\nimport std;\n");
    {
        Session session;
        BuildRecord record(recordFile);
        ScanRecordScope scope(record);
        CHECK(ImportsOf(a) == std::vector<std::string>{"B"});
        CHECK(ImportsOf(b) == std::vector<std::string>{"std"});
    }
    std::string saved = TestSupport::ReadText(recordFile);
    REQUIRE_FALSE(saved.empty());
    {
        OpenWatch watch(dir);
        Session session;
        BuildRecord record(recordFile);
        ScanRecordScope scope(record);
        SourceScan expected{ModuleUnitKind::Primary, "B", "", false, false, {{"std", false, false, ""}}};
        CHECK(ScanModuleSourceFile(b) == expected);
        CHECK(ImportsOf(a) == std::vector<std::string>{"B"});
        CHECK(watch.Opened().empty());
    }
    std::string flipped = saved;
    flipped[flipped.size() / 2] ^= 0x20;
    for (const std::string& damaged : {std::string(), saved.substr(0, saved.size() / 2), flipped, std::string(5000, '\xff')}) {
        TestSupport::WriteText(recordFile, damaged);
        Session session;
        BuildRecord record(recordFile);
        ScanRecordScope scope(record);
        CHECK(ImportsOf(a) == std::vector<std::string>{"B"});
        CHECK(ImportsOf(b) == std::vector<std::string>{"std"});
    }
}

TEST_CASE("a scan record scope is used by its own thread only and ends with its lifetime")
{
    fs::path dir = Scratch().path / "scoped";
    fs::path a = dir / "A.cppm";
    WriteSettled(a, kImportsB);
    BuildRecord record;
    {
        ScanRecordScope scope(record);
        CHECK(ImportsOf(a) == std::vector<std::string>{"B"});
        // Another thread has a session and a record of its own, which never saw the file.
        OpenWatch watch(dir);
        std::thread([&] { CHECK(ImportsOf(a) == std::vector<std::string>{"B"}); }).join();
        CHECK(watch.Opened().contains("A.cppm"));
        CHECK(ImportsOf(a) == std::vector<std::string>{"B"});
        CHECK_FALSE(watch.Opened().contains("A.cppm"));
    }
    CHECK(record.Find("scan:" + a.string()));
}
