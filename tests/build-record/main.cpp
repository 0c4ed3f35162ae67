// The build record: entries survive a reopen, and a record cut short, damaged or foreign
// never yields a wrong entry; file stamps tell apart every kind of change.
module;
#define DOCTEST_CONFIG_IMPLEMENT_WITH_MAIN
#include <doctest/doctest.h>
#include "../support/BuildFixtures.h"
module Wendrel.Build;
import std;
import :Record;

using namespace Wendrel;
namespace fs = std::filesystem;

namespace {

TestSupport::TempFolder& Scratch()
{
    static TestSupport::TempFolder folder("build-record");
    return folder;
}

RecordEntry Entry(std::uint64_t hash, std::initializer_list<std::string> inputs)
{
    RecordEntry entry;
    entry.commandHash = hash;
    entry.output = FileStamp{static_cast<std::int64_t>(hash) * 7, hash, hash + 1, true};
    std::int64_t n = 0;
    for (const std::string& input : inputs) entry.inputs.push_back({input, FileStamp{++n, hash, 3, true}});
    return entry;
}

bool Same(const RecordEntry& a, const RecordEntry& b)
{
    if (a.commandHash != b.commandHash || a.output != b.output || a.inputs.size() != b.inputs.size()) return false;
    for (std::size_t i = 0; i < a.inputs.size(); ++i)
        if (a.inputs[i].path != b.inputs[i].path || a.inputs[i].stamp != b.inputs[i].stamp) return false;
    return true;
}

const std::map<std::string, RecordEntry>& Written()
{
    static const std::map<std::string, RecordEntry> entries = {
        {"/out/a.o", Entry(11, {"/src/a.cpp", "/src/a.h", "/cache/std.pcm"})},
        {"/out/b.pcm", Entry(22, {"/src/b.cppm", "/src/a.h"})},
        {"/out/c.o", Entry(33, {"/out/b.pcm"})},
        {"/out/with blank and \"quote\".o", Entry(44, {})},
    };
    return entries;
}

fs::path WriteRecord(const std::string& name)
{
    fs::path file = Scratch().path / name;
    fs::remove(file);
    BuildRecord record(file);
    for (const auto& [output, entry] : Written()) record.Record(output, entry);
    return file;
}

// Every entry the record gives back is one that was written, unchanged.
void CheckNothingWrong(const fs::path& file)
{
    BuildRecord record(file);
    for (const std::string& output : record.Outputs()) {
        CAPTURE(output);
        REQUIRE(Written().contains(output));
        CHECK(Same(*record.Find(output), Written().at(output)));
    }
}

std::string Bytes(const fs::path& file)
{
    return TestSupport::ReadText(file);
}

} // namespace

TEST_CASE("entries survive a reopen; a later entry replaces an earlier one; a forgotten one is gone")
{
    fs::path file = WriteRecord("roundtrip");
    {
        BuildRecord record(file);
        CHECK(record.Outputs().size() == Written().size());
        for (const auto& [output, entry] : Written()) CHECK(Same(*record.Find(output), entry));
        CHECK_FALSE(record.Find("/out/never.o"));
        record.Record("/out/a.o", Entry(99, {"/src/a.cpp"}));
        record.Forget("/out/c.o");
    }
    BuildRecord record(file);
    CHECK(Same(*record.Find("/out/a.o"), Entry(99, {"/src/a.cpp"})));
    CHECK_FALSE(record.Find("/out/c.o"));
    CHECK(record.Outputs().size() == Written().size() - 1);
}

TEST_CASE("a record cut short at any byte gives back only whole entries, and takes new ones after it")
{
    fs::path original = WriteRecord("whole");
    std::string bytes = Bytes(original);
    for (std::size_t length = 0; length < bytes.size(); ++length) {
        CAPTURE(length);
        fs::path cut = Scratch().path / "cut";
        TestSupport::WriteText(cut, bytes.substr(0, length));
        CheckNothingWrong(cut);
        {
            BuildRecord record(cut);
            record.Record("/out/new.o", Entry(55, {"/src/new.cpp"}));
        }
        BuildRecord reopened(cut);
        REQUIRE(reopened.Find("/out/new.o"));
        CHECK(Same(*reopened.Find("/out/new.o"), Entry(55, {"/src/new.cpp"})));
    }
}

TEST_CASE("a damaged byte anywhere never yields a wrong entry")
{
    fs::path original = WriteRecord("damaged");
    std::string bytes = Bytes(original);
    for (std::size_t at = 0; at < bytes.size(); ++at) {
        CAPTURE(at);
        std::string damaged = bytes;
        damaged[at] = static_cast<char>(damaged[at] ^ 0x5a);
        fs::path file = Scratch().path / "flipped";
        TestSupport::WriteText(file, damaged);
        CheckNothingWrong(file);
    }
}

TEST_CASE("a foreign or empty file reads as an empty record, which the first entry replaces")
{
    for (std::string content : {std::string(), std::string("not a record\n"), std::string(4096, '\xff')}) {
        fs::path file = Scratch().path / "foreign";
        TestSupport::WriteText(file, content);
        {
            BuildRecord record(file);
            CHECK(record.Outputs().empty());
            record.Record("/out/a.o", Written().at("/out/a.o"));
        }
        BuildRecord record(file);
        CHECK(record.Outputs() == std::vector<std::string>{"/out/a.o"});
    }
}

TEST_CASE("compacting keeps the live entries and drops the replaced ones")
{
    fs::path file = WriteRecord("compact");
    {
        BuildRecord record(file);
        for (int i = 0; i < 200; ++i) record.Record("/out/a.o", Entry(static_cast<std::uint64_t>(1000 + i), {"/src/a.cpp"}));
    }
    auto before = fs::file_size(file);
    {
        BuildRecord record(file);
        record.Compact();
    }
    CHECK(fs::file_size(file) < before / 4);
    BuildRecord record(file);
    CHECK(Same(*record.Find("/out/a.o"), Entry(1199, {"/src/a.cpp"})));
    CHECK(Same(*record.Find("/out/b.pcm"), Written().at("/out/b.pcm")));
}

TEST_CASE("a record that cannot be written keeps its entries in memory and does not throw")
{
    fs::path blocker = Scratch().path / "a-file";
    TestSupport::WriteText(blocker, "x");
    BuildRecord record(blocker / "record");
    record.Record("/out/a.o", Written().at("/out/a.o"));
    CHECK(Same(*record.Find("/out/a.o"), Written().at("/out/a.o")));
    CHECK_FALSE(fs::exists(blocker / "record"));
}

TEST_CASE("stamps differ for every kind of change, and the unknown stamp matches no file")
{
    fs::path file = Scratch().path / "stamped.txt";
    TestSupport::WriteText(file, "one");
    FileStamp first = StampOf(file);
    CHECK(first.exists);
    CHECK(StampOf(file) == first);

    struct Change {
        const char* what;
        std::function<void()> make;
    };
    const std::vector<Change> changes = {
        {"same size, new time", [&] { TestSupport::WriteText(file, "two"); fs::last_write_time(file, fs::last_write_time(file) + std::chrono::seconds(1)); }},
        {"same time, new size", [&] { auto time = fs::last_write_time(file); TestSupport::WriteText(file, "three"); fs::last_write_time(file, time); }},
        {"replaced by an older file of the same size and time", [&] {
             auto time = fs::last_write_time(file);
             std::string text = TestSupport::ReadText(file);
             fs::path other = Scratch().path / "other.txt";
             TestSupport::WriteText(other, text);
             fs::last_write_time(other, time);
             fs::rename(other, file);
         }},
        {"removed", [&] { fs::remove(file); }},
    };
    for (const Change& change : changes) {
        CAPTURE(change.what);
        FileStamp before = StampOf(file);
        change.make();
        CHECK(StampOf(file) != before);
    }
    CHECK_FALSE(StampOf(file).exists);
    TestSupport::WriteText(file, "back");
    CHECK(StampOf(file) != FileStamp::Unknown());
    CHECK(StampOf(Scratch().path / "missing") != FileStamp::Unknown());
}
