// Remembered source scans, so that a run in which nothing changed opens no source: each
// scan is kept with the file's stamp and reused while the stamp stays the same. Loading a
// project keeps them in a file in its build folder; other callers keep them in memory.
module;
#include <errno.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
module Wendrel.Build;
import std;
import :Record;
import :Scanning;

namespace Wendrel {

namespace fs = std::filesystem;

struct ScanCacheScope::Store {
    struct Entry {
        FileStamp stamp;
        SourceScan scan;
    };
    fs::path file; // empty for the cache of the process
    std::mutex mutex;
    std::map<std::string, Entry> entries;
    bool changed = false;
};

namespace {

thread_local ScanCacheScope::Store* t_currentStore = nullptr;

ScanCacheScope::Store& ProcessStore()
{
    static ScanCacheScope::Store store;
    return store;
}

FileStamp StampFrom(const struct ::stat& status)
{
    return {static_cast<std::int64_t>(status.st_mtim.tv_sec) * 1'000'000'000 + status.st_mtim.tv_nsec,
            static_cast<std::uint64_t>(status.st_size), static_cast<std::uint64_t>(status.st_ino), true};
}

struct ReadSource {
    std::string text;
    FileStamp stamp;
};

// The text of a regular file with the stamp it had when it was opened, so a change while
// it is read shows as a different stamp next time. Opening does not wait for a writer
// when the path is a named pipe.
std::optional<ReadSource> ReadWithStamp(const fs::path& file)
{
    int descriptor = ::open(file.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK);
    if (descriptor < 0) return std::nullopt;
    ReadSource read;
    struct ::stat status {};
    bool ok = ::fstat(descriptor, &status) == 0 && S_ISREG(status.st_mode);
    if (ok) {
        read.stamp = StampFrom(status);
        char buffer[65536];
        for (;;) {
            ::ssize_t count = ::read(descriptor, buffer, sizeof buffer);
            if (count < 0 && errno == EINTR) continue;
            if (count < 0) ok = false;
            if (count <= 0) break;
            read.text.append(buffer, static_cast<std::size_t>(count));
        }
    }
    ::close(descriptor);
    if (!ok) return std::nullopt;
    return read;
}

// ---- The cache file ----
// A first line naming the format, then one record per source, then "end" and the hash of
// everything before it. Texts are written as <length>:<bytes>, so any path fits.

constexpr std::string_view kFormatLine = "wendrel-build source scans 1\n";

void PutText(std::string& out, std::string_view text) { out += std::format("{}:{}", text.size(), text); }

std::string Serialise(const std::map<std::string, ScanCacheScope::Store::Entry>& entries)
{
    std::string out(kFormatLine);
    for (const auto& [path, entry] : entries) {
        const SourceScan& scan = entry.scan;
        PutText(out, path);
        out += std::format(" {} {} {} {} {} ", entry.stamp.mtime, entry.stamp.size, entry.stamp.inode,
                           static_cast<int>(scan.kind), scan.globalModuleFragment ? 1 : 0);
        PutText(out, scan.moduleName);
        out += ' ';
        PutText(out, scan.partitionName);
        out += std::format(" {}\n", scan.imports.size());
        for (const ScannedImport& import : scan.imports) {
            out += std::format("{} ", (import.partition ? 1 : 0) + (import.exported ? 2 : 0));
            PutText(out, import.name);
            out += '\n';
        }
    }
    out += std::format("end {:016x}\n", StringHash(out));
    return out;
}

// Reads the fields of the cache file; every reader fails, and stays failed, at the first
// thing that is not as written by Serialise.
class CacheReader {
public:
    explicit CacheReader(std::string_view text) : rest(text) {}

    bool Failed() const { return failed; }
    bool AtEnd() const { return rest.empty(); }

    void Expect(char c)
    {
        if (!failed && !rest.empty() && rest.front() == c) rest.remove_prefix(1);
        else failed = true;
    }

    template <class Number>
    Number Read()
    {
        Number value{};
        if (failed) return value;
        auto [end, error] = std::from_chars(rest.data(), rest.data() + rest.size(), value);
        if (error != std::errc() || end == rest.data()) {
            failed = true;
            return value;
        }
        rest.remove_prefix(static_cast<std::size_t>(end - rest.data()));
        return value;
    }

    std::string Text()
    {
        std::size_t length = Read<std::size_t>();
        Expect(':');
        if (failed || length > rest.size()) {
            failed = true;
            return {};
        }
        std::string text(rest.substr(0, length));
        rest.remove_prefix(length);
        return text;
    }

private:
    std::string_view rest;
    bool failed = false;
};

std::optional<ScanCacheScope::Store::Entry> ReadEntry(CacheReader& in, std::string& path)
{
    ScanCacheScope::Store::Entry entry;
    path = in.Text();
    in.Expect(' ');
    entry.stamp.exists = true;
    entry.stamp.mtime = in.Read<std::int64_t>();
    in.Expect(' ');
    entry.stamp.size = in.Read<std::uint64_t>();
    in.Expect(' ');
    entry.stamp.inode = in.Read<std::uint64_t>();
    in.Expect(' ');
    int kind = in.Read<int>();
    in.Expect(' ');
    int fragment = in.Read<int>();
    in.Expect(' ');
    entry.scan.moduleName = in.Text();
    in.Expect(' ');
    entry.scan.partitionName = in.Text();
    in.Expect(' ');
    std::size_t imports = in.Read<std::size_t>();
    in.Expect('\n');
    if (in.Failed() || kind < 0 || kind > static_cast<int>(ModuleUnitKind::ImplementationPartition) ||
        (fragment != 0 && fragment != 1))
        return std::nullopt;
    entry.scan.kind = static_cast<ModuleUnitKind>(kind);
    entry.scan.globalModuleFragment = fragment == 1;
    for (std::size_t i = 0; i < imports && !in.Failed(); ++i) {
        int flags = in.Read<int>();
        in.Expect(' ');
        std::string name = in.Text();
        in.Expect('\n');
        if (flags < 0 || flags > 3) return std::nullopt;
        entry.scan.imports.push_back({std::move(name), (flags & 1) != 0, (flags & 2) != 0});
    }
    if (in.Failed()) return std::nullopt;
    return entry;
}

// The entries of a cache file; none when the file is missing, torn or not one of ours.
std::map<std::string, ScanCacheScope::Store::Entry> Load(const fs::path& file)
{
    std::map<std::string, ScanCacheScope::Store::Entry> entries;
    std::string text = ReadFileText(file);
    constexpr std::size_t kTrailer = std::string_view("end 0123456789abcdef\n").size();
    if (!text.starts_with(kFormatLine) || text.size() < kFormatLine.size() + kTrailer) return entries;
    std::string_view body = std::string_view(text).substr(0, text.size() - kTrailer);
    if (text.substr(body.size()) != std::format("end {:016x}\n", StringHash(body))) return entries;
    CacheReader in(body.substr(kFormatLine.size()));
    while (!in.AtEnd()) {
        std::string path;
        std::optional<ScanCacheScope::Store::Entry> entry = ReadEntry(in, path);
        if (!entry) return {};
        entries.insert_or_assign(std::move(path), std::move(*entry));
    }
    return entries;
}

} // namespace

std::optional<SourceScan> ScanModuleSourceFile(const fs::path& file)
{
    std::string key = fs::absolute(file).lexically_normal().string();
    FileStamp stamp = StampOf(key);
    if (!stamp.exists) return std::nullopt;
    ScanCacheScope::Store& store = t_currentStore != nullptr ? *t_currentStore : ProcessStore();
    {
        std::lock_guard lock(store.mutex);
        auto found = store.entries.find(key);
        if (found != store.entries.end() && found->second.stamp == stamp) return found->second.scan;
    }
    std::int64_t readAt = FileClockNow();
    std::optional<ReadSource> read = ReadWithStamp(key);
    if (!read) return std::nullopt;
    SourceScan scan = ScanModuleSource(read->text);
    std::lock_guard lock(store.mutex);
    // A file modified in the clock tick in which it was read may change again without a
    // new stamp; its scan is not remembered.
    if (read->stamp.mtime < readAt) {
        store.entries.insert_or_assign(key, ScanCacheScope::Store::Entry{read->stamp, scan});
        store.changed = true;
    } else if (store.entries.erase(key) != 0) {
        store.changed = true;
    }
    return scan;
}

ScanCacheScope::ScanCacheScope(const fs::path& file) : store(std::make_unique<Store>()), previous(t_currentStore)
{
    store->file = file;
    store->entries = Load(file);
    t_currentStore = store.get();
}

ScanCacheScope::~ScanCacheScope() { t_currentStore = previous; }

void ScanCacheScope::Save()
{
    std::lock_guard lock(store->mutex);
    if (!store->changed) return;
    // Sources that changed or went away since their scan would only be scanned again.
    std::erase_if(store->entries, [](const auto& item) { return StampOf(item.first) != item.second.stamp; });
    try {
        WriteFileAtomically(store->file, Serialise(store->entries));
        store->changed = false;
    } catch (const std::exception&) {
    }
}

} // namespace Wendrel
