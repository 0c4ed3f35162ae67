// What each output was made from: file stamps, the build record of a variant folder, the
// stat cache of one build and the dependency files compilers write.
module Wendrel.Build:Record;
import std;
import :Platform;

namespace Wendrel {

// A file as stat sees it: modification time in nanoseconds, size and inode. Two stamps of
// one path differ when the file was written, replaced or removed in between. Unknown()
// matches no file, so an input recorded with it makes its output rebuild next time.
struct FileStamp {
    std::int64_t mtime = 0;
    std::uint64_t size = 0;
    std::uint64_t inode = 0;
    bool exists = false;

    static FileStamp Unknown();
    bool operator==(const FileStamp&) const = default;
};

FileStamp StampOf(const std::filesystem::path& file);
// The coarse clock that stamps file modifications: a file written after this moment has an
// mtime at or after it.
std::int64_t FileClockNow();

struct RecordedInput {
    std::string path;
    FileStamp stamp;
};

struct RecordEntry {
    std::uint64_t commandHash = 0;
    FileStamp output;
    std::vector<RecordedInput> inputs;
};

// The build record of one variant folder: for each output, the hash of the command that
// made it, the output's stamp and the stamps its inputs had when the command started. The
// file is read once, when the record is opened; each entry is appended as soon as its output
// is made, in one write with a checksum, so a build killed at any moment or a torn file loses
// entries, never keeps a wrong one, and a missing entry means a rebuild. Thread-safe.
class BuildRecord {
public:
    explicit BuildRecord(std::filesystem::path file);
    ~BuildRecord();
    BuildRecord(const BuildRecord&) = delete;
    BuildRecord& operator=(const BuildRecord&) = delete;

    std::optional<RecordEntry> Find(const std::string& output) const;
    // Whether the output has an entry with this command hash and the output and every input
    // still have their recorded stamps, as stampOf tells them; stampOf is given the record's
    // own copy of each path, which lives as long as the record.
    bool IsUnchanged(const std::string& output, std::uint64_t commandHash,
                     const std::function<FileStamp(const std::string&)>& stampOf) const;
    void Record(const std::string& output, const RecordEntry& entry);
    void Forget(const std::string& output);
    std::vector<std::string> Outputs() const;
    // Rewrites the file with the live entries alone when it holds many dead ones.
    void Compact();

private:
    struct StoredInput {
        std::uint32_t id;
        const std::string* path;
        FileStamp stamp;
    };
    struct StoredEntry {
        std::uint64_t commandHash = 0;
        FileStamp output;
        std::vector<StoredInput> inputs;
    };

    std::uint32_t Intern(std::string_view path);
    std::string Encode(std::uint32_t output, const StoredEntry* entry);
    void Load();
    void Append(const std::string& bytes);
    void Rewrite();

    std::filesystem::path file;
    mutable std::mutex mutex;
    // Paths are kept once; entries point at them (a deque never moves its elements).
    std::deque<std::string> paths;
    std::unordered_map<std::string_view, std::uint32_t> pathIds;
    // The number each path has in the file, when the file names it.
    std::vector<std::uint32_t> fileIds;
    std::uint32_t nextFileId = 0;
    std::unordered_map<std::string, std::shared_ptr<const StoredEntry>> entries;
    std::size_t deadRecords = 0;
    int descriptor = -1;
    bool writable = true;
    bool mustRewrite = false;
};

// The stamps one build looks at, each taken once, with the coarse file-clock time at which it
// was taken (a file modified in that same tick may change again without a new stamp).
class StatCache {
public:
    struct Seen {
        FileStamp stamp;
        std::int64_t takenAt = 0;
    };
    Seen Get(const std::string& path);
    // The same for a path string that outlives the cache and is the only string holding its
    // path (the build record keeps each path once): found by its address.
    Seen GetKept(const std::string& path);
    // Takes the stamp again, after the build wrote the file.
    FileStamp Refresh(const std::string& path);

private:
    std::mutex mutex;
    std::unordered_map<std::string, Seen> seen;
    // Elements of `seen` keep their place in the map, so these stay valid and see refreshes.
    std::unordered_map<const std::string*, const Seen*> kept;
};

// The prerequisites named by a make-style dependency file ("out: in1 in2 \" with "\ " for a
// blank and "$$" for a dollar), in order; the targets are left out.
std::vector<std::string> ParseDepfile(std::string_view text);

} // namespace Wendrel
