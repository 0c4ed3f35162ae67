// The build record of a folder.
//
// File layout: a magic line, then records of [u32 payload size][u64 payload hash][payload].
// A payload is a path ('P', its bytes; a path is known by the hash of its bytes), an entry
// ('E': key path, identity, duration, value, then each output and each input as path, stamp,
// digest and flags) or a forgotten key ('D': its path). A later entry for the same key
// replaces the earlier one. Reading stops at the first record that is cut short, whose hash
// does not match or that names a path not named before it; the file is then rewritten before
// anything is appended to it. Since paths are known by their hash, processes that append to
// one record need no numbering of their own.
module;
#include <cerrno>
#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>
module Wendrel.Build;
import std;
import :Record;

namespace Wendrel {

namespace fs = std::filesystem;

namespace {

constexpr std::string_view kMagic = "wendrel-build record 2\n";
constexpr std::size_t kStampSize = 8 + 8 + 8 + 8 + 1;
constexpr std::size_t kFileSize = 8 + kStampSize + 8 + 1;

template <class T>
void Put(std::string& out, T value)
{
    char bytes[sizeof(T)];
    std::memcpy(bytes, &value, sizeof(T));
    out.append(bytes, sizeof(T));
}

void PutStamp(std::string& out, const FileStamp& stamp)
{
    Put(out, stamp.mtime);
    Put(out, stamp.ctime);
    Put(out, stamp.size);
    Put(out, stamp.inode);
    Put(out, static_cast<std::uint8_t>(stamp.exists ? 1 : 0));
}

// Reads values from a payload; any read past its end marks the reader bad.
struct Reader {
    std::string_view data;
    bool bad = false;

    template <class T>
    T Get()
    {
        T value{};
        if (data.size() < sizeof(T)) {
            bad = true;
            return value;
        }
        std::memcpy(&value, data.data(), sizeof(T));
        data.remove_prefix(sizeof(T));
        return value;
    }
    std::string_view Bytes(std::size_t count)
    {
        if (data.size() < count) {
            bad = true;
            return {};
        }
        std::string_view bytes = data.substr(0, count);
        data.remove_prefix(count);
        return bytes;
    }
    FileStamp GetStamp()
    {
        FileStamp stamp;
        stamp.mtime = Get<std::int64_t>();
        stamp.ctime = Get<std::int64_t>();
        stamp.size = Get<std::uint64_t>();
        stamp.inode = Get<std::uint64_t>();
        stamp.exists = Get<std::uint8_t>() != 0;
        return stamp;
    }
};

std::string Frame(std::string_view payload)
{
    std::string out;
    Put(out, static_cast<std::uint32_t>(payload.size()));
    Put(out, StringHash(payload));
    out.append(payload);
    return out;
}

std::uint64_t PathId(std::string_view path) { return StringHash(path); }

// A file's bytes, mapped read-only while they are parsed: no copy and no memory of the
// process's own, the pages are the page cache's, all mapped at once. A record is never
// shortened in place (it grows by appends and is replaced by renames), so what was mapped
// stays readable. Where a file cannot be mapped it is read instead.
class MappedFile {
public:
    explicit MappedFile(const fs::path& file)
    {
        int descriptor = ::open(file.c_str(), O_RDONLY | O_CLOEXEC);
        if (descriptor < 0) return;
        struct stat info{};
        if (::fstat(descriptor, &info) == 0 && S_ISREG(info.st_mode) && info.st_size > 0) {
            void* at = ::mmap(nullptr, static_cast<std::size_t>(info.st_size), PROT_READ, MAP_PRIVATE | MAP_POPULATE,
                              descriptor, 0);
            if (at != MAP_FAILED) mapped = {static_cast<const char*>(at), static_cast<std::size_t>(info.st_size)};
            else copy = ReadFileText(file);
        }
        ::close(descriptor);
    }
    ~MappedFile()
    {
        if (mapped.data() != nullptr) ::munmap(const_cast<char*>(mapped.data()), mapped.size());
    }
    MappedFile(const MappedFile&) = delete;
    MappedFile& operator=(const MappedFile&) = delete;

    std::string_view Text() const { return mapped.data() != nullptr ? mapped : std::string_view(copy); }

private:
    std::string_view mapped;
    std::string copy;
};

// The number of path and entry records in the records that follow the magic line, to size
// the tables once.
std::pair<std::size_t, std::size_t> CountPathsAndEntries(std::string_view rest)
{
    std::size_t paths = 0;
    std::size_t entries = 0;
    constexpr std::size_t kHeader = 4 + 8;
    while (rest.size() > kHeader) {
        std::uint32_t size = 0;
        std::memcpy(&size, rest.data(), sizeof size);
        if (size == 0 || rest.size() - kHeader < size) break;
        char kind = rest[kHeader];
        paths += kind == 'P' ? 1 : 0;
        entries += kind == 'E' ? 1 : 0;
        rest.remove_prefix(kHeader + size);
    }
    return {paths, entries};
}

} // namespace

BuildRecord::BuildRecord(fs::path file) : file(std::move(file))
{
    if (this->file.empty()) writable = false;
    else Load();
}

BuildRecord::~BuildRecord()
{
    if (descriptor >= 0) ::close(descriptor);
}

BuildRecord::KnownPath& BuildRecord::Known(std::uint64_t id, std::string_view path)
{
    auto it = paths.find(id);
    if (it == paths.end()) it = paths.emplace(id, KnownPath{std::string(path)}).first;
    return it->second;
}

const std::string* BuildRecord::Intern(std::string_view path)
{
    return &Known(PathId(path), path).text;
}

const BuildRecord::KnownPath* BuildRecord::KnownById(std::uint64_t id, bool mustBeNamed) const
{
    auto it = paths.find(id);
    if (it == paths.end() || (mustBeNamed && !it->second.named)) return nullptr;
    return &it->second;
}

// Checks the payload of an entry after its kind as the file has it: nothing cut short, nothing
// left over, every path named by the file before it. The paths of its files are kept, in
// order, for reading it later.
std::optional<BuildRecord::Slot> BuildRecord::CheckEntry(std::string_view body)
{
    Reader reader{body};
    Slot slot;
    slot.encoded = body;
    slot.pathsAt = loadedPaths.size();
    auto key = reader.Get<std::uint64_t>();
    reader.Get<std::uint64_t>(); // identity
    slot.durationMs = reader.Get<std::uint32_t>();
    reader.Bytes(reader.Get<std::uint32_t>()); // value
    const KnownPath* keyPath = KnownById(key, true);
    auto fail = [&] {
        loadedPaths.resize(slot.pathsAt);
        return std::nullopt;
    };
    if (reader.bad || keyPath == nullptr) return fail();
    slot.key = &keyPath->text;
    for (int part = 0; part < 2; ++part) {
        auto count = reader.Get<std::uint32_t>();
        if (reader.bad || reader.data.size() < std::size_t(count) * kFileSize) return fail();
        for (std::uint32_t i = 0; i < count; ++i) {
            const KnownPath* path = KnownById(reader.Get<std::uint64_t>(), true);
            if (path == nullptr) return fail();
            loadedPaths.push_back(&path->text);
            reader.Bytes(kFileSize - 8);
        }
        if (part == 0 && count > 0) slot.firstOutput = loadedPaths[slot.pathsAt];
    }
    if (!reader.data.empty()) return fail();
    return slot;
}

std::shared_ptr<const StoredEntry> BuildRecord::Materialize(const Slot& slot) const
{
    if (slot.recorded != nullptr) return slot.recorded;
    // Checked when the file was read: read as it was checked, with the paths found then.
    auto entry = std::make_shared<StoredEntry>();
    Reader reader{slot.encoded};
    reader.Get<std::uint64_t>(); // key
    entry->identity = reader.Get<std::uint64_t>();
    entry->durationMs = reader.Get<std::uint32_t>();
    entry->value = std::string(reader.Bytes(reader.Get<std::uint32_t>()));
    std::size_t next = slot.pathsAt;
    for (int part = 0; part < 2; ++part) {
        auto count = reader.Get<std::uint32_t>();
        if (part == 0) {
            // The inputs' count follows the outputs, each kFileSize bytes: one allocation for all.
            std::uint32_t inputs = 0;
            std::memcpy(&inputs, reader.data.data() + std::size_t(count) * kFileSize, sizeof inputs);
            entry->files.reserve(std::size_t(count) + inputs);
            entry->outputCount = count;
        }
        for (std::uint32_t i = 0; i < count; ++i) {
            StoredFile& stored = entry->files.emplace_back();
            stored.id = reader.Get<std::uint64_t>();
            stored.path = loadedPaths[next++];
            stored.stamp = reader.GetStamp();
            stored.digest = reader.Get<std::uint64_t>();
            auto flags = reader.Get<std::uint8_t>();
            stored.generated = (flags & 1) != 0;
            stored.verify = (flags & 2) != 0;
        }
    }
    return entry;
}

void BuildRecord::Load()
{
    auto mapping = std::make_shared<const MappedFile>(file);
    loaded = mapping;
    std::string_view text = mapping->Text();
    if (!text.starts_with(kMagic)) {
        // Missing, foreign or of an older format: start empty; the first entry rewrites it.
        mustRewrite = true;
        return;
    }
    std::string_view rest = text.substr(kMagic.size());
    // Room for every path and entry the file holds, so that the tables are not rebuilt as
    // they fill. Path numbers are hashes already: a power of two of buckets takes their low
    // bits, where any other count would divide each one.
    auto [pathCount, entryCount] = CountPathsAndEntries(rest);
    paths.rehash(std::bit_ceil(paths.size() + pathCount + 1));
    entries.rehash(std::bit_ceil(entryCount + 1));
    loadedPaths.reserve(rest.size() / kFileSize);
    while (!rest.empty()) {
        Reader header{rest};
        auto size = header.Get<std::uint32_t>();
        auto hash = header.Get<std::uint64_t>();
        if (header.bad || header.data.size() < size) break;
        std::string_view payload = header.data.substr(0, size);
        if (payload.empty() || StringHash(payload) != hash) break;
        bool good = true;
        if (payload[0] == 'P') {
            std::string_view path = payload.substr(1);
            KnownPath& known = Known(PathId(path), path);
            good = known.text == path; // two paths with one hash: trust nothing after it
            known.named = true;
        } else if (payload[0] == 'E') {
            // Kept as the file has it, read when looked up: most entries of a build are looked
            // at once, and the bytes are the mapped file's, not the process's.
            std::optional<Slot> slot = CheckEntry(payload.substr(1));
            good = slot.has_value();
            if (good) {
                std::uint64_t key = PathId(*slot->key);
                if (!entries.insert_or_assign(key, std::move(*slot)).second) ++deadRecords;
            }
        } else if (payload[0] == 'D') {
            Reader reader{payload.substr(1)};
            auto key = reader.Get<std::uint64_t>();
            good = !reader.bad && KnownById(key, true) != nullptr;
            if (good && entries.erase(key) > 0) deadRecords += 2;
        } else {
            good = false;
        }
        if (!good) break;
        rest = header.data.substr(size);
    }
    // A torn or unreadable tail: rewrite before appending, so new records are not lost behind it.
    if (!rest.empty()) mustRewrite = true;
}

RecordEntry StoredEntry::Expand() const
{
    RecordEntry entry{identity, {}, {}, durationMs, value};
    auto expand = [&](std::span<const StoredFile> files, std::vector<RecordedFile>& out) {
        out.reserve(files.size());
        for (const StoredFile& file : files)
            out.push_back({*file.path, file.stamp, file.digest, file.generated, file.verify});
    };
    expand(Outputs(), entry.outputs);
    expand(Inputs(), entry.inputs);
    return entry;
}

const BuildRecord::Slot* BuildRecord::Stored(std::string_view key) const
{
    auto it = entries.find(PathId(key));
    if (it == entries.end()) return nullptr;
    const Slot& slot = it->second;
    if (slot.firstOutput == nullptr || *slot.firstOutput != key) return nullptr;
    return &slot;
}

std::shared_ptr<const StoredEntry> BuildRecord::Lookup(std::string_view key) const
{
    std::lock_guard lock(mutex);
    const Slot* slot = Stored(key);
    return slot == nullptr ? nullptr : Materialize(*slot);
}

std::optional<RecordEntry> BuildRecord::Find(std::string_view key) const
{
    std::shared_ptr<const StoredEntry> stored = Lookup(key);
    if (stored == nullptr) return std::nullopt;
    return stored->Expand();
}

std::optional<std::uint32_t> BuildRecord::DurationOf(std::string_view key) const
{
    std::lock_guard lock(mutex);
    const Slot* slot = Stored(key);
    if (slot == nullptr) return std::nullopt;
    return slot->durationMs;
}

std::vector<std::string> BuildRecord::Keys() const
{
    std::lock_guard lock(mutex);
    std::vector<std::string> keys;
    keys.reserve(entries.size());
    for (const auto& [key, slot] : entries) keys.push_back(*slot.key);
    std::ranges::sort(keys);
    return keys;
}

// The payloads of the paths the file does not name yet, followed by the entry itself (or,
// without an entry, the key's tombstone).
std::string BuildRecord::Encode(std::uint64_t key, const StoredEntry* entry)
{
    std::string bytes;
    auto name = [&](std::uint64_t id) {
        KnownPath& known = paths.at(id);
        if (!known.named) bytes += Frame("P" + known.text);
        known.named = true;
        return id;
    };
    std::string payload;
    if (entry == nullptr) {
        payload = "D";
        Put(payload, name(key));
        return bytes + Frame(payload);
    }
    payload = "E";
    Put(payload, name(key));
    Put(payload, entry->identity);
    Put(payload, entry->durationMs);
    Put(payload, static_cast<std::uint32_t>(entry->value.size()));
    payload += entry->value;
    for (std::span<const StoredFile> files : {entry->Outputs(), entry->Inputs()}) {
        Put(payload, static_cast<std::uint32_t>(files.size()));
        for (const StoredFile& stored : files) {
            Put(payload, name(stored.id));
            PutStamp(payload, stored.stamp);
            Put(payload, stored.digest);
            Put(payload, static_cast<std::uint8_t>((stored.generated ? 1 : 0) | (stored.verify ? 2 : 0)));
        }
    }
    return bytes + Frame(payload);
}

// Writes the live entries alone under a temporary name and renames it into place, then
// appends to the new file. An unwritable folder leaves the record in memory only, so the
// next build rebuilds what this one made.
void BuildRecord::Rewrite()
{
    if (descriptor >= 0) ::close(descriptor);
    descriptor = -1;
    for (auto& [id, known] : paths) known.named = false;
    std::string content(kMagic);
    std::vector<std::pair<std::string_view, std::uint64_t>> keys;
    for (const auto& [key, slot] : entries) keys.emplace_back(*slot.key, key);
    std::ranges::sort(keys);
    for (const auto& [path, key] : keys) content += Encode(key, Materialize(entries.at(key)).get());
    deadRecords = 0;
    mustRewrite = false;
    try {
        WriteFileAtomically(file, content);
    } catch (const std::exception&) {
        writable = false;
        return;
    }
    descriptor = ::open(file.c_str(), O_WRONLY | O_APPEND | O_CLOEXEC);
    if (descriptor < 0) writable = false;
}

void BuildRecord::Append(const std::string& bytes)
{
    if (!writable) return;
    if (descriptor < 0) {
        if (mustRewrite) {
            Rewrite();
            return; // the rewrite already holds every entry, this one included
        }
        descriptor = ::open(file.c_str(), O_WRONLY | O_APPEND | O_CLOEXEC);
        if (descriptor < 0) {
            writable = false;
            return;
        }
    }
    // One write per entry: a kill between writes loses whole entries only.
    std::string_view rest = bytes;
    while (!rest.empty()) {
        ssize_t written = ::write(descriptor, rest.data(), rest.size());
        if (written < 0 && errno == EINTR) continue;
        if (written <= 0) {
            writable = false;
            return;
        }
        rest.remove_prefix(static_cast<std::size_t>(written));
    }
}

void BuildRecord::Record(const RecordEntry& entry)
{
    if (entry.outputs.empty()) return;
    std::lock_guard lock(mutex);
    auto stored = std::make_shared<StoredEntry>();
    stored->identity = entry.identity;
    stored->durationMs = entry.durationMs;
    stored->value = entry.value;
    stored->files.reserve(entry.outputs.size() + entry.inputs.size());
    stored->outputCount = static_cast<std::uint32_t>(entry.outputs.size());
    for (const std::vector<RecordedFile>* files : {&entry.outputs, &entry.inputs})
        for (const RecordedFile& each : *files)
            stored->files.push_back({Intern(each.path), PathId(each.path), each.stamp, each.digest, each.generated,
                                     each.verify});
    std::uint64_t key = PathId(entry.outputs.front().path);
    const std::string* keyPath = stored->files.front().path;
    if (!entries.insert_or_assign(key, Slot{keyPath, keyPath, entry.durationMs, {}, 0, stored}).second) ++deadRecords;
    Append(Encode(key, stored.get()));
}

void BuildRecord::Forget(std::string_view key)
{
    std::lock_guard lock(mutex);
    std::uint64_t id = PathId(key);
    if (entries.erase(id) == 0) return;
    deadRecords += 2;
    Append(Encode(id, nullptr));
}

void BuildRecord::Reload()
{
    std::lock_guard lock(mutex);
    if (file.empty()) return;
    // The file may have been replaced by a rewrite: append to whatever is there now.
    if (descriptor >= 0) ::close(descriptor);
    descriptor = -1;
    // The paths stay, for entries still held elsewhere; each is named again as the file names it.
    for (auto& [id, known] : paths) known.named = false;
    entries.clear();
    loadedPaths.clear();
    deadRecords = 0;
    mustRewrite = false;
    writable = true;
    Load();
}

void BuildRecord::Compact()
{
    std::lock_guard lock(mutex);
    if (writable && deadRecords > entries.size() / 2 + 64) Rewrite();
}

} // namespace Wendrel
