// The build record of a variant folder, file stamps and the stat cache of one build.
//
// File layout: a magic line, then records of [u32 payload size][u64 payload hash][payload].
// A payload is a path ('P', its bytes; paths are numbered in the order they appear), an
// entry ('E': output path id, command hash, output stamp, input count, then id and stamp of
// each input) or a forgotten output ('D': its path id). A later entry for the same output
// replaces the earlier one. Reading stops at the first record that is cut short or whose
// hash does not match; the file is then rewritten before anything is appended to it.
module;
#include <cerrno>
#include <fcntl.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>
module Wendrel.Build;
import std;
import :Record;

namespace Wendrel {

namespace fs = std::filesystem;

namespace {

constexpr std::string_view kMagic = "wendrel-build record 1\n";
constexpr std::size_t kStampSize = 8 + 8 + 8 + 1;
constexpr std::uint32_t kNoFileId = std::numeric_limits<std::uint32_t>::max();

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
    FileStamp GetStamp()
    {
        FileStamp stamp;
        stamp.mtime = Get<std::int64_t>();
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

} // namespace

FileStamp FileStamp::Unknown()
{
    return FileStamp{std::numeric_limits<std::int64_t>::min(), 0, 0, true};
}

FileStamp StampOf(const fs::path& file)
{
    struct stat info{};
    if (::stat(file.c_str(), &info) != 0) return FileStamp{};
    return FileStamp{static_cast<std::int64_t>(info.st_mtim.tv_sec) * 1'000'000'000 + info.st_mtim.tv_nsec,
                     static_cast<std::uint64_t>(info.st_size), static_cast<std::uint64_t>(info.st_ino), true};
}

std::int64_t FileClockNow()
{
    timespec now{};
    ::clock_gettime(CLOCK_REALTIME_COARSE, &now);
    return static_cast<std::int64_t>(now.tv_sec) * 1'000'000'000 + now.tv_nsec;
}

BuildRecord::BuildRecord(fs::path file) : file(std::move(file))
{
    Load();
}

BuildRecord::~BuildRecord()
{
    if (descriptor >= 0) ::close(descriptor);
}

std::uint32_t BuildRecord::Intern(std::string_view path)
{
    if (auto it = pathIds.find(path); it != pathIds.end()) return it->second;
    auto id = static_cast<std::uint32_t>(paths.size());
    const std::string& kept = paths.emplace_back(path);
    pathIds.emplace(kept, id);
    fileIds.push_back(kNoFileId);
    return id;
}

void BuildRecord::Load()
{
    std::string text = ReadFileText(file);
    if (!text.starts_with(kMagic)) {
        // Missing or foreign: start empty; the first entry rewrites the file.
        mustRewrite = true;
        return;
    }
    std::vector<std::uint32_t> byFileId; // file numbering to our own
    std::string_view rest = std::string_view(text).substr(kMagic.size());
    auto known = [&](std::uint32_t fileId) { return fileId < byFileId.size(); };
    while (!rest.empty()) {
        Reader header{rest};
        auto size = header.Get<std::uint32_t>();
        auto hash = header.Get<std::uint64_t>();
        if (header.bad || header.data.size() < size) break;
        std::string_view payload = header.data.substr(0, size);
        if (payload.empty() || StringHash(payload) != hash) break;
        Reader reader{payload.substr(1)};
        bool good = true;
        if (payload[0] == 'P') {
            std::uint32_t id = Intern(payload.substr(1));
            fileIds[id] = static_cast<std::uint32_t>(byFileId.size());
            byFileId.push_back(id);
        } else if (payload[0] == 'E') {
            auto outputId = reader.Get<std::uint32_t>();
            auto entry = std::make_shared<StoredEntry>();
            entry->commandHash = reader.Get<std::uint64_t>();
            entry->output = reader.GetStamp();
            auto count = reader.Get<std::uint32_t>();
            good = !reader.bad && known(outputId) && reader.data.size() == std::size_t(count) * (4 + kStampSize);
            for (std::uint32_t i = 0; good && i < count; ++i) {
                auto input = reader.Get<std::uint32_t>();
                FileStamp stamp = reader.GetStamp();
                good = known(input);
                if (good) entry->inputs.push_back({byFileId[input], &paths[byFileId[input]], stamp});
            }
            if (good && !entries.insert_or_assign(paths[byFileId[outputId]], std::move(entry)).second) ++deadRecords;
        } else if (payload[0] == 'D') {
            auto outputId = reader.Get<std::uint32_t>();
            good = !reader.bad && known(outputId);
            if (good && entries.erase(paths[byFileId[outputId]]) > 0) deadRecords += 2;
        } else {
            good = false;
        }
        if (!good) break;
        rest = header.data.substr(size);
    }
    nextFileId = static_cast<std::uint32_t>(byFileId.size());
    // A torn or unreadable tail: rewrite before appending, so new records are not lost behind it.
    if (!rest.empty()) mustRewrite = true;
}

std::optional<RecordEntry> BuildRecord::Find(const std::string& output) const
{
    std::shared_ptr<const StoredEntry> stored;
    {
        std::lock_guard lock(mutex);
        auto it = entries.find(output);
        if (it == entries.end()) return std::nullopt;
        stored = it->second;
    }
    RecordEntry entry{stored->commandHash, stored->output, {}};
    for (const StoredInput& input : stored->inputs) entry.inputs.push_back({*input.path, input.stamp});
    return entry;
}

bool BuildRecord::IsUnchanged(const std::string& output, std::uint64_t commandHash,
                              const std::function<FileStamp(const std::string&)>& stampOf) const
{
    std::shared_ptr<const StoredEntry> stored;
    const std::string* kept = nullptr; // the record's own copy of the path, which never moves
    {
        std::lock_guard lock(mutex);
        auto it = entries.find(output);
        if (it == entries.end()) return false;
        stored = it->second;
        kept = &paths[pathIds.at(output)];
    }
    if (stored->commandHash != commandHash || !stored->output.exists || stampOf(*kept) != stored->output) return false;
    return std::ranges::all_of(stored->inputs, [&](const StoredInput& input) { return stampOf(*input.path) == input.stamp; });
}

std::vector<std::string> BuildRecord::Outputs() const
{
    std::lock_guard lock(mutex);
    std::vector<std::string> outputs;
    for (const auto& [output, entry] : entries) outputs.push_back(output);
    std::ranges::sort(outputs);
    return outputs;
}

// The payloads of the paths the file does not name yet, followed by the entry itself (or,
// without an entry, the output's tombstone).
std::string BuildRecord::Encode(std::uint32_t output, const StoredEntry* entry)
{
    std::string bytes;
    auto fileIdOf = [&](std::uint32_t id) {
        if (fileIds[id] == kNoFileId) {
            fileIds[id] = nextFileId++;
            bytes += Frame("P" + paths[id]);
        }
        return fileIds[id];
    };
    std::string payload;
    if (entry == nullptr) {
        payload = "D";
        Put(payload, fileIdOf(output));
        return bytes + Frame(payload);
    }
    std::uint32_t outputId = fileIdOf(output);
    std::vector<std::uint32_t> inputIds;
    for (const StoredInput& input : entry->inputs) inputIds.push_back(fileIdOf(input.id));
    payload = "E";
    Put(payload, outputId);
    Put(payload, entry->commandHash);
    PutStamp(payload, entry->output);
    Put(payload, static_cast<std::uint32_t>(entry->inputs.size()));
    for (std::size_t i = 0; i < inputIds.size(); ++i) {
        Put(payload, inputIds[i]);
        PutStamp(payload, entry->inputs[i].stamp);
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
    std::ranges::fill(fileIds, kNoFileId);
    nextFileId = 0;
    std::string content(kMagic);
    std::vector<std::string> outputs;
    for (const auto& [output, entry] : entries) outputs.push_back(output);
    std::ranges::sort(outputs);
    for (const std::string& output : outputs) content += Encode(Intern(output), entries.at(output).get());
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

void BuildRecord::Record(const std::string& output, const RecordEntry& entry)
{
    std::lock_guard lock(mutex);
    auto stored = std::make_shared<StoredEntry>();
    stored->commandHash = entry.commandHash;
    stored->output = entry.output;
    for (const RecordedInput& input : entry.inputs) {
        std::uint32_t id = Intern(input.path);
        stored->inputs.push_back({id, &paths[id], input.stamp});
    }
    std::uint32_t outputId = Intern(output);
    if (!entries.insert_or_assign(output, stored).second) ++deadRecords;
    Append(Encode(outputId, stored.get()));
}

void BuildRecord::Forget(const std::string& output)
{
    std::lock_guard lock(mutex);
    if (entries.erase(output) == 0) return;
    deadRecords += 2;
    Append(Encode(Intern(output), nullptr));
}

void BuildRecord::Compact()
{
    std::lock_guard lock(mutex);
    if (writable && deadRecords > entries.size() / 2 + 64) Rewrite();
}

StatCache::Seen StatCache::Get(const std::string& path)
{
    {
        std::lock_guard lock(mutex);
        if (auto it = seen.find(path); it != seen.end()) return it->second;
    }
    Seen fresh{FileStamp{}, FileClockNow()};
    fresh.stamp = StampOf(path);
    std::lock_guard lock(mutex);
    return seen.emplace(path, fresh).first->second;
}

StatCache::Seen StatCache::GetKept(const std::string& path)
{
    {
        std::lock_guard lock(mutex);
        if (auto it = kept.find(&path); it != kept.end()) return *it->second;
    }
    Seen result = Get(path);
    std::lock_guard lock(mutex);
    kept.emplace(&path, &seen.at(path));
    return result;
}

FileStamp StatCache::Refresh(const std::string& path)
{
    Seen fresh{FileStamp{}, FileClockNow()};
    fresh.stamp = StampOf(path);
    std::lock_guard lock(mutex);
    seen.insert_or_assign(path, fresh);
    return fresh.stamp;
}

} // namespace Wendrel
