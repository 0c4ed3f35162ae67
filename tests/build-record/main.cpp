// The build record: entries survive a reopen, and a record cut short, damaged or foreign
// never yields a wrong entry; file stamps tell apart every kind of change.
module;
#define DOCTEST_CONFIG_IMPLEMENT_WITH_MAIN
#include <doctest/doctest.h>
#include "../support/BuildFixtures.h"
// Being a unit of the module itself lets this test import the :Record partition, which code
// outside the module cannot do.
module Wendrel.Build;
import std;
import :Record;

using namespace Wendrel;
namespace fs = std::filesystem;

namespace {

// The folder is made on the first call and then shared by the test cases, so each case picks its
// own file names in it. Tests that reuse one name in a loop overwrite the file on each pass.
TestSupport::TempFolder& Scratch()
{
    static TestSupport::TempFolder folder("build-record");
    return folder;
}

// An entry for output with inputs, each field filled from hash so entries differ.
RecordEntry Entry(const std::string& output, std::uint64_t hash, std::initializer_list<std::string> inputs)
{
    // With hash 11 the output gets a stamp starting 77, 121, 11, 12 and the digest 33. Two entries
    // for one output thus differ in nearly every field when their hashes differ, and a mix of old
    // and new fields would show up in Same.
    RecordEntry entry;
    entry.identity = hash;
    entry.durationMs = static_cast<std::uint32_t>(hash % 1000);
    auto signedHash = static_cast<std::int64_t>(hash);
    entry.outputs.push_back({output, FileStamp{signedHash * 7, signedHash * 11, hash, hash + 1, true}, hash * 3, true, false});
    // Braced lists are evaluated left to right, so the ++n in the stamp counts before the later
    // uses of n. The first input gets stamp times 1 and 2 and digest hash + 1 with both flags
    // false; the second sets the first flag, the third the other one.
    std::int64_t n = 0;
    for (const std::string& input : inputs)
        entry.inputs.push_back({input, FileStamp{++n, n + 1, hash, 3, true}, hash + static_cast<std::uint64_t>(n),
                                n % 2 == 0, n % 3 == 0});
    return entry;
}

// Order counts: the same files listed in another order are not the same. The size check comes
// first because the loop indexes b by a's length.
bool SameFiles(const std::vector<RecordedFile>& a, const std::vector<RecordedFile>& b)
{
    if (a.size() != b.size()) return false;
    for (std::size_t i = 0; i < a.size(); ++i)
        if (a[i].path != b[i].path || a[i].stamp != b[i].stamp || a[i].digest != b[i].digest ||
            a[i].generated != b[i].generated || a[i].verify != b[i].verify)
            return false;
    return true;
}

// Compares every field that Entry fills, and also value, which Entry leaves at its default and one
// entry of Written() sets.
bool Same(const RecordEntry& a, const RecordEntry& b)
{
    return a.identity == b.identity && a.durationMs == b.durationMs && a.value == b.value &&
           SameFiles(a.outputs, b.outputs) && SameFiles(a.inputs, b.inputs);
}

const std::map<std::string, RecordEntry>& Written()
{
    // Built once and used as the reference for what a record may give back. Each key equals the
    // path of its entry's output. Some paths occur in several entries, such as /src/a.h, and
    // /out/b.pcm is an output in one and an input in another. The value below is given with its
    // length, as a plain C string would end at the embedded zero byte; the 20 bytes take in the
    // literal's closing zero too.
    static const std::map<std::string, RecordEntry> entries = [] {
        std::map<std::string, RecordEntry> all = {
            {"/out/a.o", Entry("/out/a.o", 11, {"/src/a.cpp", "/src/a.h", "/cache/std.pcm"})},
            {"/out/b.pcm", Entry("/out/b.pcm", 22, {"/src/b.cppm", "/src/a.h"})},
            {"/out/c.o", Entry("/out/c.o", 33, {"/out/b.pcm"})},
            {"/out/with blank and \"quote\".o", Entry("/out/with blank and \"quote\".o", 44, {})},
            {"scan:/src/b.cppm", Entry("scan:/src/b.cppm", 55, {"/src/b.cppm"})},
        };
        // A value a step answers with rather than a file, bytes of every kind.
        all.at("scan:/src/b.cppm").value = std::string("export module B;\0\xff\n", 20);
        // The output here is a key and not a file on disk, so its stamp is the default one. This
        // also puts a default stamp through the round trip.
        all.at("scan:/src/b.cppm").outputs.front().stamp = FileStamp{};
        return all;
    }();
    return entries;
}

// Starts from no file, since opening an existing record would bring its old entries along. The
// BuildRecord is gone by the time the caller gets the path, so the tests read what reached the
// disk.
fs::path WriteRecord(const std::string& name)
{
    fs::path file = Scratch().path / name;
    fs::remove(file);
    BuildRecord record(file);
    for (const auto& [output, entry] : Written()) record.Record(entry);
    return file;
}

// Every entry the record gives back is one that was written, unchanged.
void CheckNothingWrong(const fs::path& file)
{
    // Walks the keys the record offers rather than Written(), so lost entries pass and a wrong or
    // made-up one fails. The REQUIRE guards the at() after it, which would throw for an unknown
    // key.
    BuildRecord record(file);
    for (const std::string& output : record.Keys()) {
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
        // The inner scope closes this record before the file is opened again, so the checks after
        // it rest on the file and not on memory.
        BuildRecord record(file);
        CHECK(record.Keys().size() == Written().size());
        for (const auto& [output, entry] : Written()) CHECK(Same(*record.Find(output), entry));
        CHECK_FALSE(record.Find("/out/never.o"));
        record.Record(Entry("/out/a.o", 99, {"/src/a.cpp"}));
        record.Forget("/out/c.o");
    }
    BuildRecord record(file);
    CHECK(Same(*record.Find("/out/a.o"), Entry("/out/a.o", 99, {"/src/a.cpp"})));
    CHECK_FALSE(record.Find("/out/c.o"));
    // Replacing /out/a.o adds no key and forgetting /out/c.o takes one away, so five keys become
    // four.
    CHECK(record.Keys().size() == Written().size() - 1);
}

TEST_CASE("a record cut short at any byte gives back only whole entries, and takes new ones after it")
{
    fs::path original = WriteRecord("whole");
    std::string bytes = Bytes(original);
    // Runs from an empty file up to one byte short of the whole, so the cut falls inside every
    // part of the format, the header included.
    for (std::size_t length = 0; length < bytes.size(); ++length) {
        CAPTURE(length);
        fs::path cut = Scratch().path / "cut";
        TestSupport::WriteText(cut, bytes.substr(0, length));
        CheckNothingWrong(cut);
        {
            BuildRecord record(cut);
            record.Record(Entry("/out/new.o", 55, {"/src/new.cpp"}));
        }
        // The new entry was written after whatever the cut left behind. If it were simply appended
        // to half an entry, a reader could take its bytes for the rest of that entry and lose it
        // here.
        BuildRecord reopened(cut);
        REQUIRE(reopened.Find("/out/new.o"));
        CHECK(Same(*reopened.Find("/out/new.o"), Entry("/out/new.o", 55, {"/src/new.cpp"})));
    }
}

TEST_CASE("a damaged byte anywhere never yields a wrong entry")
{
    fs::path original = WriteRecord("damaged");
    std::string bytes = Bytes(original);
    for (std::size_t at = 0; at < bytes.size(); ++at) {
        CAPTURE(at);
        std::string damaged = bytes;
        // XOR with a nonzero mask changes every byte value, so no pass tests an undamaged file by
        // chance.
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
            CHECK(record.Keys().empty());
            record.Record(Written().at("/out/a.o"));
        }
        BuildRecord record(file);
        // Comparing the whole key list shows that the entry can be read back and that nothing of
        // the foreign content turned into an entry.
        CHECK(record.Keys() == std::vector<std::string>{"/out/a.o"});
    }
}

TEST_CASE("compacting keeps the live entries and drops the replaced ones")
{
    fs::path file = WriteRecord("compact");
    {
        BuildRecord record(file);
        // Leaves 205 written entries of which five are live. The last hash is 1199, which is the
        // one that must survive compacting.
        for (int i = 0; i < 200; ++i) record.Record(Entry("/out/a.o", static_cast<std::uint64_t>(1000 + i), {"/src/a.cpp"}));
    }
    auto before = fs::file_size(file);
    {
        BuildRecord record(file);
        record.Compact();
    }
    // The bound also shows that replaced entries do take up room until Compact runs; if they did
    // not, the file could not shrink to a quarter.
    CHECK(fs::file_size(file) < before / 4);
    BuildRecord record(file);
    CHECK(Same(*record.Find("/out/a.o"), Entry("/out/a.o", 1199, {"/src/a.cpp"})));
    CHECK(Same(*record.Find("/out/b.pcm"), Written().at("/out/b.pcm")));
}

TEST_CASE("two processes appending to one record keep each other's entries, and a reload sees them")
{
    fs::path file = WriteRecord("shared");
    // Two holders in one process stand for the two processes. Both open the file before either
    // appends, so neither has the other's entries in memory.
    BuildRecord one(file);
    BuildRecord other(file);
    // Paths are known by their hash, so appends of one holder name paths the other never saw.
    one.Record(Entry("/out/one.o", 71, {"/src/one.cpp", "/src/common.h"}));
    other.Record(Entry("/out/other.o", 72, {"/src/other.cpp", "/src/common.h"}));
    one.Record(Entry("/out/late.o", 73, {"/src/late.cpp"}));
    // Appending does not pull in what others wrote; another holder's entry shows up after Reload.
    CHECK_FALSE(one.Find("/out/other.o"));
    one.Reload();
    for (const auto& [key, hash] : {std::pair{"/out/one.o", 71}, {"/out/other.o", 72}, {"/out/late.o", 73}}) {
        CAPTURE(key);
        REQUIRE(one.Find(key));
        CHECK(one.Find(key)->identity == static_cast<std::uint64_t>(hash));
    }
    BuildRecord third(file);
    CHECK(third.Keys().size() == Written().size() + 3);
    CHECK(Same(*third.Find("/out/other.o"), Entry("/out/other.o", 72, {"/src/other.cpp", "/src/common.h"})));
}

TEST_CASE("an entry looked up stays whole while the record replaces it and reloads")
{
    fs::path file = WriteRecord("held");
    BuildRecord record(file);
    // The shared pointer keeps the old entry alive by itself. A caller may go on reading it after
    // the record has moved to newer data, and held must still expand to the entry as first
    // written.
    std::shared_ptr<const StoredEntry> held = record.Lookup("/out/a.o");
    REQUIRE(held);
    record.Record(Entry("/out/a.o", 98, {"/src/other.cpp"}));
    record.Reload();
    CHECK(Same(held->Expand(), Written().at("/out/a.o")));
    CHECK(Same(*record.Find("/out/a.o"), Entry("/out/a.o", 98, {"/src/other.cpp"})));
}

TEST_CASE("after a reload of a file another holder rewrote, paths it no longer names are named again")
{
    fs::path file = WriteRecord("rewritten");
    BuildRecord one(file);
    // A file of another format is replaced by the next entry: the new file names its paths only.
    TestSupport::WriteText(file, "not a record\n");
    {
        BuildRecord other(file);
        other.Record(Entry("/out/other.o", 81, {"/src/other.cpp"}));
    }
    // Before this, one knows the paths of the old file as already named. The reload has to drop
    // that knowledge: the entry recorded next uses paths the old file named and the new one does
    // not, and if they were left out, the reopened record could not resolve them.
    one.Reload();
    RecordEntry again = Entry("/out/b.pcm", 82, {"/src/b.cppm", "/src/a.h"});
    one.Record(again);
    BuildRecord reopened(file);
    REQUIRE(reopened.Find("/out/b.pcm"));
    CHECK(Same(*reopened.Find("/out/b.pcm"), again));
    // The append must also leave the other holder's entry in place.
    CHECK(reopened.Find("/out/other.o"));
}

TEST_CASE("an entry is current only when every input the step has now is among those recorded")
{
    // Files that do not exist, recorded as missing: only the inputs the step names decide.
    BuildRecord record;
    RecordEntry entry;
    entry.identity = 5;
    entry.outputs.push_back({"/wendrel-none/out.o", FileStamp{}, 0, true, false});
    for (std::string path : {"/wendrel-none/z/named-at-length-1.pcm", "/wendrel-none/a/Mod-1.pcm",
                             "/wendrel-none/a/Mod-2.pcm", "/wendrel-none/m.cpp", "x"})
        entry.inputs.push_back({path, FileStamp{}, 0, true, false});
    record.Record(entry);
    struct Case {
        std::vector<std::string_view> inputs;
        std::string why; // empty when current
    };
    // The inputs given are those the step has now. They may be fewer than the recorded ones, even
    // none, and in any order. The recorded output does not count as an input, so naming it makes
    // the entry stale.
    const Case cases[] = {
        {{}, ""},
        {{"/wendrel-none/m.cpp", "/wendrel-none/a/Mod-2.pcm", "x", "/wendrel-none/z/named-at-length-1.pcm"}, ""},
        {{"/wendrel-none/a/Mod-3.pcm"}, "new input /wendrel-none/a/Mod-3.pcm"},
        // The same length and ending as recorded ones, another folder.
        {{"/wendrel-none/a/Mod-1.pcm", "/wendrel-none/b/Mod-1.pcm"}, "new input /wendrel-none/b/Mod-1.pcm"},
        {{"/wendrel-none/y/named-at-length-1.pcm"}, "new input /wendrel-none/y/named-at-length-1.pcm"},
        {{"y"}, "new input y"},
        {{"/wendrel-none/out.o"}, "new input /wendrel-none/out.o"},
    };
    StatCache stats;
    std::shared_ptr<const StoredEntry> stored = record.Lookup("/wendrel-none/out.o");
    REQUIRE(stored);
    for (const Case& each : cases) {
        CAPTURE(each.why);
        std::string why;
        // The result and the reason have to agree: the reason stays empty exactly when the entry
        // is current. It is declared afresh in each pass so that no earlier text is left in it.
        CHECK(EntryIsCurrent(*stored, 5, each.inputs, stats, nullptr, &why) == each.why.empty());
        CHECK(why == each.why);
    }
    std::string why;
    // No inputs are named, so the identity, 6 against the recorded 5, is what makes the entry
    // stale.
    CHECK_FALSE(EntryIsCurrent(*stored, 6, {}, stats, nullptr, &why));
    CHECK(why == "its command changed");
}

TEST_CASE("path numbers and checksums keep their values, so records of earlier builds stay readable")
{
    // The expected values are written out because hashes computed here would change along with the
    // function and still match. A changed result would make the hashes stored in existing records
    // useless.
    const std::pair<std::string_view, std::uint64_t> known[] = {
        {"", 0x553e93901e462a6eULL},
        {"a", 0x454ddee488c1ed6bULL},
        {"/src/a.cppm", 0xd6af8025dd80bef4ULL},
        {"wendrel-build record 2\n the quick brown fox", 0xdbb6a20ad0dde389ULL},
    };
    for (const auto& [text, hash] : known) {
        CAPTURE(text);
        CHECK(StringHash(text) == hash);
    }
}

TEST_CASE("a record that cannot be written keeps its entries in memory and does not throw")
{
    // A regular file stands where the record's folder would be, so the record can be neither
    // opened nor created, whatever the user's permissions.
    fs::path blocker = Scratch().path / "a-file";
    TestSupport::WriteText(blocker, "x");
    BuildRecord record(blocker / "record");
    record.Record(Written().at("/out/a.o"));
    CHECK(Same(*record.Find("/out/a.o"), Written().at("/out/a.o")));
    CHECK_FALSE(fs::exists(blocker / "record"));
}

TEST_CASE("stamps differ for every kind of change, and the unknown stamp matches no file")
{
    fs::path file = Scratch().path / "stamped.txt";
    TestSupport::WriteText(file, "one");
    FileStamp first = StampOf(file);
    CHECK(first.exists);
    // An untouched file must give an equal stamp, or the differences checked below would prove
    // nothing.
    CHECK(StampOf(file) == first);

    struct Change {
        const char* what;
        std::function<void()> make;
    };
    // The changes run in this order on one file, each starting from what the one before left:
    // "two", then "three", then "THREE", then a copy of it, then no file. Removal has to stay
    // last, as the earlier steps read the file's time.
    const std::vector<Change> changes = {
        {"same size, new time", [&] { TestSupport::WriteText(file, "two"); fs::last_write_time(file, fs::last_write_time(file) + std::chrono::seconds(1)); }},
        {"same time, new size", [&] { auto time = fs::last_write_time(file); TestSupport::WriteText(file, "three"); fs::last_write_time(file, time); }},
        {"same size and time, other bytes (the time set back)", [&] {
             auto time = fs::last_write_time(file);
             // Size and modification time end up as they were, so the stamp must rest on something
             // else, such as the time of the last status change. The pause lets the file system's
             // clock move on; without it, two quick writes could get the same time.
             std::this_thread::sleep_for(std::chrono::milliseconds(20));
             TestSupport::WriteText(file, "THREE");
             fs::last_write_time(file, time);
         }},
        {"replaced by an older file of the same size and time", [&] {
             auto time = fs::last_write_time(file);
             std::string text = TestSupport::ReadText(file);
             fs::path other = Scratch().path / "other.txt";
             TestSupport::WriteText(other, text);
             fs::last_write_time(other, time);
             // The rename puts a different file under the old name with equal bytes, size and
             // modification time, so comparing contents would not notice the change.
             fs::rename(other, file);
         }},
        {"removed", [&] { fs::remove(file); }},
    };
    for (const Change& change : changes) {
        CAPTURE(change.what);
        // Taken anew for each change, so a stamp is compared with the state just before it and not
        // with the first one.
        FileStamp before = StampOf(file);
        change.make();
        CHECK(StampOf(file) != before);
    }
    CHECK_FALSE(StampOf(file).exists);
    TestSupport::WriteText(file, "back");
    CHECK(StampOf(file) != FileStamp::Unknown());
    // A missing file has a definite stamp as well, so it is not confused with a file whose state
    // is unknown.
    CHECK(StampOf(Scratch().path / "missing") != FileStamp::Unknown());
}
