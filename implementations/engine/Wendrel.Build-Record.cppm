// What each output was made from: file stamps and content digests, the build records that
// keep them, the stat cache of one build and the dependency files compilers write. The one
// rule for what is current lives here: a step is current when its identity, its outputs and
// every input it read are as its record entry says.
module Wendrel.Build:Record;
import std;
import :Platform;

namespace Wendrel {

// A file as stat sees it: modification and status-change times in nanoseconds, size and
// inode. Two stamps of one path differ when the file was written, replaced, removed or had
// its time set back in between (setting a time changes the status-change time).
// Unknown() matches no file, so an input recorded with it makes its output rebuild next time.
struct FileStamp {
    std::int64_t mtime = 0;
    std::int64_t ctime = 0;
    std::uint64_t size = 0;
    std::uint64_t inode = 0;
    bool exists = false;

    static FileStamp Unknown();
    bool operator==(const FileStamp&) const = default;
    // The same file content as far as stamps tell for a file that builds write: written
    // anew by a rename, never changed in place, so the status-change time is left out.
    bool SameWrite(const FileStamp& other) const;
};

FileStamp StampOf(const std::filesystem::path& file);
// The coarse clock that stamps file modifications: a file written after this moment has an
// mtime at or after it.
std::int64_t FileClockNow();
// Whether a file stamped `stamp`, looked at when the file clock said `takenAt`, may still be
// written again without a new stamp: its mtime is within the file system's time resolution
// of that moment, or in the future. A file system that keeps whole seconds only (an mtime
// without nanoseconds) has a resolution of one second. This is the one place that decides it.
bool MayChangeUnseen(const FileStamp& stamp, std::int64_t takenAt);

// A digest of a file's content, or of a folder's listing (the names in it, without the
// scratch files editors make); 0 stands for none (a missing or unreadable file).
using ContentDigest = std::uint64_t;
ContentDigest DigestOfFile(const std::filesystem::path& file);
ContentDigest DigestOfText(std::string_view text);
// Names that editors and tools create and remove beside sources (swap, lock and backup
// files), which no include names: a folder's listing leaves them out.
bool IsScratchName(std::string_view name);

// The files of a build as the engine sees them: the real file system, or a virtual one.
class Disk {
public:
    virtual ~Disk() = default;
    virtual FileStamp Stat(const std::string& path) = 0;
    // The file clock (see FileClockNow).
    virtual std::int64_t Now() = 0;
    virtual ContentDigest Digest(const std::string& path) = 0;
    virtual std::string Read(const std::string& path) = 0;
    virtual bool SameContent(const std::string& one, const std::string& other) = 0;
    // Both return the reason on failure, empty on success.
    virtual std::string Rename(const std::string& from, const std::string& to) = 0;
    virtual void Remove(const std::string& path) = 0;
    virtual void MakeFolders(const std::string& folder) = 0;
    // A folder held open for stats of the names in it, or -1 when there is none (a disk that
    // opens no folders, a path that is no folder): then each name is stat'd by its whole path.
    virtual int OpenFolder(const std::string&) { return -1; }
    // The stamp of `name` in an opened folder; `path` is the folder's path with the name.
    virtual FileStamp StatIn(int, const char*, const std::string& path) { return Stat(path); }
    virtual void CloseFolder(int) {}
};

// The real file system.
Disk& RealDisk();

// A file an entry names, with its stamp and, when known, the digest of its content.
struct RecordedFile {
    std::string path;
    FileStamp stamp;
    ContentDigest digest = 0;
    // Compared by its whole stamp (a file people edit) or only as builds write files.
    bool generated = false;
    // The stamp could not tell when it was taken (the file might have changed again within the
    // file system's time resolution): the digest decides even when the stamp is the same.
    bool verify = false;
};

// What a step made and from what: its identity (the hash of its command), its outputs (the
// first is the entry's key), every input it read, how long it took, and, for a step that
// answers with a value instead of a file (a scan, a probe), the value.
struct RecordEntry {
    std::uint64_t identity = 0;
    std::vector<RecordedFile> outputs;
    std::vector<RecordedFile> inputs;
    std::uint32_t durationMs = 0;
    std::string value;
};

// A file of an entry as the record keeps it: its path is the record's own copy, which lives as
// long as the record does.
struct StoredFile {
    const std::string* path = nullptr;
    // The number the record knows the path by: the StringHash of it.
    std::uint64_t id = 0;
    FileStamp stamp;
    ContentDigest digest = 0;
    bool generated = false;
    bool verify = false;
};

// An entry as the record keeps it, read in place: never changed once stored (a later entry for
// the key replaces it), so a holder may read it while the record takes new entries. Its
// outputs come first among its files.
struct StoredEntry {
    std::uint64_t identity = 0;
    std::vector<StoredFile> files;
    std::uint32_t outputCount = 0;
    std::uint32_t durationMs = 0;
    std::string value;

    std::span<const StoredFile> Outputs() const { return std::span(files).first(outputCount); }
    std::span<const StoredFile> Inputs() const { return std::span(files).subspan(outputCount); }
    // A copy with paths of its own.
    RecordEntry Expand() const;
};

// The build record of one folder: for each key, its latest entry. The file is read once, when
// the record is opened; each entry is appended as soon as its step is done, in one write with
// a checksum, so a build killed at any moment or a torn file loses entries, never keeps a wrong
// one, and a missing entry means a rebuild. Paths are numbered by their hash, so several
// processes may append to one record without agreeing on numbers. A record without a file
// lives in memory only. Thread-safe.
class BuildRecord {
public:
    explicit BuildRecord(std::filesystem::path file = {});
    ~BuildRecord();
    BuildRecord(const BuildRecord&) = delete;
    BuildRecord& operator=(const BuildRecord&) = delete;

    const std::filesystem::path& File() const { return file; }
    std::optional<RecordEntry> Find(std::string_view key) const;
    // The key's entry as stored, without copying it; valid while the record lives.
    std::shared_ptr<const StoredEntry> Lookup(std::string_view key) const;
    // The recorded duration of the key's entry, without copying the entry.
    std::optional<std::uint32_t> DurationOf(std::string_view key) const;
    void Record(const RecordEntry& entry);
    void Forget(std::string_view key);
    // The keys of every entry, sorted.
    std::vector<std::string> Keys() const;
    // Rewrites the file with the live entries alone when it holds many dead ones.
    void Compact();
    // Reads the file again, with what other processes appended to it since.
    void Reload();

private:
    // A path the record knows; `named` when this process wrote its name to the file or read
    // it from the file as it is now.
    struct KnownPath {
        std::string text;
        bool named = false;
    };

    // An entry: as the file has it, read when looked up, or as this process recorded it.
    struct Slot {
        const std::string* key = nullptr;
        // The path of its first output, none without outputs; it must be the key's.
        const std::string* firstOutput = nullptr;
        std::uint32_t durationMs = 0;
        // The payload after its kind, in the file as it was loaded, and where the paths of
        // its files begin in loadedPaths.
        std::string_view encoded;
        std::size_t pathsAt = 0;
        std::shared_ptr<const StoredEntry> recorded;
    };

    // The path known by `id`, added as `path` when there is none.
    KnownPath& Known(std::uint64_t id, std::string_view path);
    const KnownPath* KnownById(std::uint64_t id, bool mustBeNamed) const;
    const std::string* Intern(std::string_view path);
    std::string Encode(std::uint64_t key, const StoredEntry* entry);
    void Load();
    std::optional<Slot> CheckEntry(std::string_view body);
    std::shared_ptr<const StoredEntry> Materialize(const Slot& slot) const;
    void Append(const std::string& bytes);
    void Rewrite();
    // The key's entry, or nothing when there is none or another path has the key's hash.
    const Slot* Stored(std::string_view key) const;

    std::filesystem::path file;
    mutable std::mutex mutex;
    // Never erased while the record lives (a reload keeps them): stored entries point at them.
    std::unordered_map<std::uint64_t, KnownPath> paths;
    std::unordered_map<std::uint64_t, Slot> entries;
    // The file as it was last loaded (mapped or read), which loaded slots point into.
    std::shared_ptr<const void> loaded;
    // The paths of the files of the loaded entries, each entry's in a row.
    std::vector<const std::string*> loadedPaths;
    std::size_t deadRecords = 0;
    int descriptor = -1;
    bool writable = true;
    bool mustRewrite = false;
};

// What one build saw of each file, each looked at once: the stamp with the file-clock time
// at which it was taken, and the digest of the content, taken when first asked for.
class StatCache {
public:
    // Room for the files of a build of some hundred units from the start: growing the table
    // step by step would move every entry a dozen times.
    explicit StatCache(Disk& disk = RealDisk()) : disk(disk) { seen.reserve(4096); }
    struct Seen {
        FileStamp stamp;
        std::int64_t takenAt = 0;
    };
    Seen Get(const std::string& path);
    // Takes the stamp again, after the build wrote the file.
    FileStamp Refresh(const std::string& path);
    ContentDigest Digest(const std::string& path);
    // Called once for each file seen with an mtime in the future (clock skew).
    std::function<void(const std::string& path, std::int64_t secondsAhead)> onFuture;
    // Between these, while the build only looks, stats go through folders opened once each, so
    // the kernel resolves a folder's path once rather than for every file in it. A handle keeps
    // the folder it was opened on: one that the build replaces (a step removing and making it
    // again, or renaming another over it) would still show the old one. So folders are closed
    // before the first step starts, and every stat after that goes by path again. While one
    // build writes (its steps run), another (one nested in a step) opens none.
    void OpenFolders();
    void CloseFolders();
    void StartWriting();
    void StopWriting();

private:
    struct Folder {
        Disk& disk;
        int descriptor;
        ~Folder()
        {
            if (descriptor >= 0) disk.CloseFolder(descriptor);
        }
    };
    struct TextHash {
        using is_transparent = void;
        std::size_t operator()(std::string_view text) const { return std::hash<std::string_view>{}(text); }
    };
    FileStamp StatNow(const std::string& path);

    Disk& disk;
    std::mutex mutex;
    bool foldersOpen = false;
    std::size_t writers = 0;
    std::size_t foldersHeld = 0;
    std::unordered_map<std::string, std::shared_ptr<const Folder>, TextHash, std::equal_to<>> folders;
    std::unordered_map<std::string, Seen> seen;
    std::unordered_map<std::string, ContentDigest> digests;
    std::unordered_set<std::string> warned;
};

// Whether the entry still describes the files as they are: its identity is the step's, every
// output and every input it names has its recorded stamp or, where the stamp changed or could
// not tell (a file that may have changed unseen when it was recorded), its recorded digest.
// `inputs` are the inputs the step has now; each must be among those recorded. Stamps and
// digests come from stats. `restamped`, when given, receives the entry with the stamps of
// today for the files whose digest alone showed them unchanged (kept, the next check needs
// no digest); it stays empty when nothing needs it.
bool EntryIsCurrent(const StoredEntry& entry, std::uint64_t identity, std::span<const std::string_view> inputs,
                    StatCache& stats, std::optional<RecordEntry>* restamped = nullptr, std::string* why = nullptr);
// The record of one input as a step reads it now: its stamp as seen, and its digest when it
// is a file people edit (taken now, before the step reads it). One that may change unseen is
// marked for its digest to decide; one written while the step ran is recorded as unknown.
RecordedFile RecordInput(const std::string& path, bool generated, StatCache& stats);

// With WENDREL_BUILD_EXPLAIN set, why each step runs (and each kept value is made again)
// goes to standard error.
bool Explaining();

// The prerequisites named by a make-style dependency file ("out: in1 in2 \" with "\ " for a
// blank and "$$" for a dollar), in order; the targets are left out.
std::vector<std::string> ParseDepfile(std::string_view text);

// The folders a compile searched for the headers it read: the folder of every file it read
// (a quoted include looks beside its includer first) and the folders its command names with
// -I, -iquote, -isystem or -idirafter, each with a trailing '/'. Recorded as inputs, they are
// compared by the names of the headers in them (names with a header's extension), so a new
// header that shadows an included one makes the compile run again, while a new source file
// beside them does not.
std::vector<std::string> IncludeSearchFolders(std::span<const std::string> read, std::string_view command);

} // namespace Wendrel
