// Stamps, digests and the one rule for what is current: an entry is current when its identity
// is the step's and every file it names is as recorded, by stamp or, where the stamp cannot
// tell, by the digest of its content.
module;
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

constexpr std::int64_t kSecond = 1'000'000'000;

std::int64_t Nanoseconds(const timespec& time)
{
    return static_cast<std::int64_t>(time.tv_sec) * kSecond + time.tv_nsec;
}

} // namespace

FileStamp FileStamp::Unknown()
{
    return FileStamp{std::numeric_limits<std::int64_t>::min(), 0, 0, 0, true};
}

bool FileStamp::SameWrite(const FileStamp& other) const
{
    return mtime == other.mtime && size == other.size && inode == other.inode && exists == other.exists;
}

namespace {

FileStamp StampFrom(const struct stat& info)
{
    return FileStamp{Nanoseconds(info.st_mtim), Nanoseconds(info.st_ctim), static_cast<std::uint64_t>(info.st_size),
                     static_cast<std::uint64_t>(info.st_ino), true};
}

} // namespace

FileStamp StampOf(const fs::path& file)
{
    struct stat info{};
    if (::stat(file.c_str(), &info) != 0) return FileStamp{};
    return StampFrom(info);
}

std::int64_t FileClockNow()
{
    timespec now{};
    ::clock_gettime(CLOCK_REALTIME_COARSE, &now);
    return Nanoseconds(now);
}

bool MayChangeUnseen(const FileStamp& stamp, std::int64_t takenAt)
{
    if (!stamp.exists) return false;
    // A write sets the modification time to now, so only a file modified in the current tick
    // can be written again without a new one. Whole seconds only: the next write in the same
    // second keeps the stamp.
    bool wholeSeconds = stamp.mtime % kSecond == 0;
    return stamp.mtime + (wholeSeconds ? kSecond : 0) >= takenAt;
}

ContentDigest DigestOfText(std::string_view text)
{
    // 0 is kept for "no digest".
    ContentDigest digest = StringHash(text);
    return digest == 0 ? 1 : digest;
}

bool IsScratchName(std::string_view name)
{
    return name.empty() || name.front() == '.' || name.front() == '#' || name.back() == '~' ||
           name.back() == '#' || std::ranges::all_of(name, [](char c) { return c >= '0' && c <= '9'; });
}

namespace {

// Names that headers have: an include path is compared by these, so that the notes, data and
// sources people put beside headers do not make every compile there run again. A header
// without an extension is not among them.
bool IsHeaderName(std::string_view name)
{
    static constexpr std::string_view kExtensions[] = {".h", ".hh", ".hpp", ".hxx", ".h++", ".H", ".inc", ".inl",
                                                       ".ipp", ".tcc", ".tpp", ".txx", ".def"};
    return std::ranges::any_of(kExtensions, [&](std::string_view extension) { return name.ends_with(extension); });
}

// A folder's listing: the names in it, sorted, scratch names left out. A folder given with a
// trailing '/' is a folder of the include path, listed by the names of its headers, so a new
// header that shadows an included one is seen, and a new source file or folder beside it is
// not.
ContentDigest DigestOfListing(const fs::path& folder, bool headersOnly)
{
    std::vector<std::string> names;
    std::error_code error;
    for (fs::directory_iterator it(folder, error), end; !error && it != end; it.increment(error)) {
        std::string name = it->path().filename().string();
        if (IsScratchName(name)) continue;
        std::error_code kind;
        if (headersOnly && (!IsHeaderName(name) || it->is_directory(kind))) continue;
        names.push_back(std::move(name));
    }
    std::ranges::sort(names);
    std::string listing;
    for (const std::string& name : names) listing += name + '\n';
    return DigestOfText(listing);
}

} // namespace

ContentDigest DigestOfFile(const fs::path& file)
{
    std::error_code error;
    if (fs::is_directory(file, error)) return DigestOfListing(file, file.string().ends_with('/'));
    if (!fs::is_regular_file(file, error)) return 0;
    return DigestOfText(ReadFileText(file));
}

StatCache::Seen StatCache::Get(const std::string& path)
{
    {
        std::lock_guard lock(mutex);
        if (auto it = seen.find(path); it != seen.end()) return it->second;
    }
    Seen fresh{FileStamp{}, disk.Now()};
    fresh.stamp = StatNow(path);
    bool future = fresh.stamp.exists && fresh.stamp.mtime > fresh.takenAt + kSecond;
    std::function<void(const std::string&, std::int64_t)> warn;
    {
        std::lock_guard lock(mutex);
        auto [it, added] = seen.emplace(path, fresh);
        if (!added) return it->second;
        if (future && onFuture && warned.insert(path).second) warn = onFuture;
    }
    if (warn) warn(path, (fresh.stamp.mtime - fresh.takenAt) / kSecond);
    return fresh;
}

namespace {

// Past this many, folders are not held open (a process may hold a thousand descriptors).
constexpr std::size_t kMostFoldersHeld = 256;

} // namespace

void StatCache::OpenFolders()
{
    std::lock_guard lock(mutex);
    foldersOpen = writers == 0;
}

void StatCache::CloseFolders()
{
    std::lock_guard lock(mutex);
    foldersOpen = false;
    foldersHeld = 0;
    // A stat under way keeps its folder until it is done.
    folders.clear();
}

void StatCache::StartWriting()
{
    CloseFolders();
    std::lock_guard lock(mutex);
    ++writers;
}

void StatCache::StopWriting()
{
    std::lock_guard lock(mutex);
    --writers;
}

FileStamp StatCache::StatNow(const std::string& path)
{
    std::size_t slash = path.rfind('/');
    // A path ending in a slash names a folder, and "." or ".." one relative to it: by path.
    if (slash == std::string::npos || slash + 1 == path.size()) return disk.Stat(path);
    const char* name = path.c_str() + slash + 1;
    if (std::string_view(name) == "." || std::string_view(name) == "..") return disk.Stat(path);
    std::shared_ptr<const Folder> folder;
    {
        std::lock_guard lock(mutex);
        if (!foldersOpen) return disk.Stat(path);
        std::string_view folderPath = slash == 0 ? std::string_view("/") : std::string_view(path).substr(0, slash);
        auto it = folders.find(folderPath);
        if (it == folders.end()) {
            int descriptor = foldersHeld < kMostFoldersHeld ? disk.OpenFolder(std::string(folderPath)) : -1;
            if (descriptor >= 0) ++foldersHeld;
            it = folders.emplace(std::string(folderPath), std::make_shared<const Folder>(disk, descriptor)).first;
        }
        folder = it->second;
    }
    if (folder->descriptor < 0) return disk.Stat(path);
    return disk.StatIn(folder->descriptor, name, path);
}

FileStamp StatCache::Refresh(const std::string& path)
{
    Seen fresh{FileStamp{}, disk.Now()};
    fresh.stamp = disk.Stat(path);
    std::lock_guard lock(mutex);
    seen.insert_or_assign(path, fresh);
    digests.erase(path);
    return fresh.stamp;
}

ContentDigest StatCache::Digest(const std::string& path)
{
    {
        std::lock_guard lock(mutex);
        if (auto it = digests.find(path); it != digests.end()) return it->second;
    }
    ContentDigest digest = disk.Digest(path);
    std::lock_guard lock(mutex);
    return digests.emplace(path, digest).first->second;
}

bool Explaining()
{
    static const bool explain = [] {
        const char* value = std::getenv("WENDREL_BUILD_EXPLAIN");
        return value != nullptr && *value != '\0';
    }();
    return explain;
}

RecordedFile RecordInput(const std::string& path, bool generated, StatCache& stats)
{
    StatCache::Seen seen = stats.Get(path);
    if (!seen.stamp.exists) return RecordedFile{path, seen.stamp, 0, generated, false};
    // The digest lets a file that was made again with the same bytes, or touched, leave what
    // reads it alone.
    return RecordedFile{path, seen.stamp, stats.Digest(path), generated, MayChangeUnseen(seen.stamp, seen.takenAt)};
}

namespace {

// Whether a recorded file, stamped `now` today, is as it was; `restamp` is set when only its
// digest said so.
bool SameFile(const StoredFile& recorded, const FileStamp& now, StatCache& stats, bool& restamp)
{
    bool sameStamp = recorded.generated ? now.SameWrite(recorded.stamp) : now == recorded.stamp;
    if (sameStamp && !recorded.verify) return true;
    if (!now.exists || !recorded.stamp.exists) return sameStamp;
    if (recorded.digest == 0 || stats.Digest(*recorded.path) != recorded.digest) return false;
    restamp = true;
    return true;
}

// A number from a path's length and last sixteen bytes, where paths of one build differ most
// (their beginnings are the same long folders): cheap to take, sort and compare. Two paths
// with one number are told apart by the paths themselves.
std::uint64_t TailKey(std::string_view path)
{
    std::uint64_t last = 0;
    std::uint64_t before = 0;
    if (path.size() >= 16) {
        std::memcpy(&before, path.data() + path.size() - 16, sizeof before);
        std::memcpy(&last, path.data() + path.size() - 8, sizeof last);
    } else {
        char tail[16] = {};
        std::memcpy(tail + sizeof tail - path.size(), path.data(), path.size());
        std::memcpy(&before, tail, sizeof before);
        std::memcpy(&last, tail + sizeof before, sizeof last);
    }
    return (last * 0x9e3779b97f4a7c15ULL) ^ (before * 0xc2b2ae3d27d4eb4fULL) ^ path.size();
}

// Whether every input the step has now is among the recorded ones, looked up by their tail
// keys and confirmed by the paths.
bool HasEveryInput(std::span<const StoredFile> recordedFiles, std::span<const std::string_view> inputs,
                   std::string* missing)
{
    std::vector<std::pair<std::uint64_t, const std::string*>> recorded;
    recorded.reserve(recordedFiles.size());
    for (const StoredFile& file : recordedFiles) recorded.emplace_back(TailKey(*file.path), file.path);
    auto byKey = [](const auto& each) { return each.first; };
    std::ranges::sort(recorded, {}, byKey);
    for (std::string_view input : inputs) {
        std::uint64_t key = TailKey(input);
        auto match = std::ranges::lower_bound(recorded, key, {}, byKey);
        bool found = false;
        for (; !found && match != recorded.end() && match->first == key; ++match) found = *match->second == input;
        if (found) continue;
        *missing = std::string(input);
        return false;
    }
    return true;
}

} // namespace

bool EntryIsCurrent(const StoredEntry& entry, std::uint64_t identity, std::span<const std::string_view> inputs,
                    StatCache& stats, std::optional<RecordEntry>* restamped, std::string* why)
{
    auto stale = [&](std::string reason) {
        if (why != nullptr) *why = std::move(reason);
        return false;
    };
    std::span<const StoredFile> outputs = entry.Outputs();
    std::span<const StoredFile> recordedInputs = entry.Inputs();
    if (outputs.empty()) return stale("no outputs recorded");
    if (entry.identity != identity) return stale("its command changed");
    std::vector<std::size_t> restampOutputs;
    std::vector<std::size_t> restampInputs;
    for (std::size_t i = 0; i < outputs.size(); ++i) {
        // An entry that keeps a value rather than a file names its key as an output that
        // does not exist.
        if (!outputs[i].stamp.exists) continue;
        bool restamp = false;
        const std::string& path = *outputs[i].path;
        FileStamp now = stats.Get(path).stamp;
        if (!now.exists) return stale("missing output " + path);
        if (!SameFile(outputs[i], now, stats, restamp)) return stale("changed output " + path);
        if (restamp) restampOutputs.push_back(i);
    }
    for (std::size_t i = 0; i < recordedInputs.size(); ++i) {
        bool restamp = false;
        const std::string& path = *recordedInputs[i].path;
        if (!SameFile(recordedInputs[i], stats.Get(path).stamp, stats, restamp)) return stale("changed input " + path);
        if (restamp) restampInputs.push_back(i);
    }
    if (std::string missing; !inputs.empty() && !HasEveryInput(recordedInputs, inputs, &missing))
        return stale("new input " + missing);
    if (restamped != nullptr && (!restampOutputs.empty() || !restampInputs.empty())) {
        RecordEntry updated = entry.Expand();
        auto restamp = [&](RecordedFile& file) {
            StatCache::Seen seen = stats.Get(file.path);
            file.stamp = seen.stamp;
            file.verify = !file.generated && MayChangeUnseen(seen.stamp, seen.takenAt);
        };
        for (std::size_t i : restampOutputs) restamp(updated.outputs[i]);
        for (std::size_t i : restampInputs) restamp(updated.inputs[i]);
        *restamped = std::move(updated);
    }
    return true;
}

namespace {

class LocalDisk final : public Disk {
public:
    FileStamp Stat(const std::string& path) override { return StampOf(path); }
    int OpenFolder(const std::string& folder) override
    {
        return ::open(folder.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC);
    }
    // Follows a link as stat does, so a name answers as its whole path would.
    FileStamp StatIn(int folder, const char* name, const std::string&) override
    {
        struct stat info{};
        if (::fstatat(folder, name, &info, 0) != 0) return FileStamp{};
        return StampFrom(info);
    }
    void CloseFolder(int folder) override { ::close(folder); }
    std::int64_t Now() override { return FileClockNow(); }
    ContentDigest Digest(const std::string& path) override { return DigestOfFile(path); }
    std::string Read(const std::string& path) override { return ReadFileText(path); }
    bool SameContent(const std::string& one, const std::string& other) override
    {
        std::error_code error;
        auto size = fs::file_size(one, error);
        if (error || size != fs::file_size(other, error) || error) return false;
        return ReadFileText(one) == ReadFileText(other);
    }
    std::string Rename(const std::string& from, const std::string& to) override
    {
        std::error_code error;
        fs::rename(from, to, error);
        return error ? std::format("cannot move {} to {}: {}", from, to, error.message()) : std::string();
    }
    void Remove(const std::string& path) override
    {
        std::error_code ignored;
        if (!path.empty()) fs::remove(path, ignored);
    }
    void MakeFolders(const std::string& folder) override
    {
        std::error_code ignored;
        if (!folder.empty()) fs::create_directories(folder, ignored);
    }
};

} // namespace

Disk& RealDisk()
{
    static LocalDisk disk;
    return disk;
}

} // namespace Wendrel
