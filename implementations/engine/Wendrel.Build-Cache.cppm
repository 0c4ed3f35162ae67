// The shared build cache: compile and link results kept by a digest of everything that went
// into them, in a folder many machines may share or on an HTTP cache server. The builder asks
// it through BuildCache, on the runner's worker threads, so that a lookup or a download is work
// like a compile and never holds up the scheduling of other steps.
module Wendrel.Build:Cache;
import std;
import :Progress;

namespace Wendrel {

// The key of a step whose command is still running, settled once its command (and the store
// after it) ended: a step released early by a module file asks by it, so that it is keyed the
// same whether its maker compiled or came from the cache.
class PendingKey {
public:
    // The first settling counts; empty means the step has no key.
    void Settle(const std::string& key);
    // Nothing while the step still runs.
    std::optional<std::string> Peek() const;
    std::string Wait() const;

private:
    mutable std::mutex mutex;
    mutable std::condition_variable settledNow;
    bool settled = false;
    std::string key;
};

// A step as the cache sees it: the command as it runs, the files it writes (the first one
// under writtenAs when that is set) and the files it declares it reads, each with the cache key
// of the step that made it (empty for a source, or when that step's key is not known: the
// file's content stands for it then). A lookup with a maker still running is a miss; the store
// after it waits for that maker's key.
struct CacheQuery {
    struct Input {
        std::string path;
        std::string producerKey;
        // Instead of producerKey, for a maker still running.
        std::shared_ptr<PendingKey> pending;
    };
    std::string command;
    std::vector<std::string> outputs;
    std::string writtenAs;
    std::string depfile;
    std::vector<Input> inputs;
};

// What a lookup found. On a hit the outputs are written as the command would have written
// them, and printed is what the command printed then.
struct CacheAnswer {
    bool hit = false;
    std::string printed;
    std::uint32_t durationMs = 0;
    // The step's key: what steps that read its outputs are keyed by.
    std::string key;
    // What the lookup learnt that the store after a miss needs (the manifest it read).
    std::shared_ptr<const void> state;
};

class BuildCache {
public:
    virtual ~BuildCache() = default;
    // Runs on a runner's thread. Never throws and never fails a build: a damaged, missing or
    // unreachable entry is a miss.
    virtual CacheAnswer Fetch(const CacheQuery& query) = 0;
    // After the step's command succeeded: keeps its outputs (unless the cache is read-only) and
    // returns the step's key, empty when it has none (an output or a header it read is missing).
    virtual std::string Store(const CacheQuery& query, const CacheAnswer& lookup, std::string_view printed,
                              std::uint32_t durationMs) = 0;
};

// The cache WENDREL_BUILD_CACHE names (a folder, or an http:// or https:// address), with
// WENDREL_BUILD_CACHE_MODE, _SIZE, _TOKEN and _TIMEOUT; nothing when it is not set. Throws
// with a sentence naming the variable for a value it cannot use.
std::unique_ptr<BuildCache> MakeBuildCache();

// A library only a build cache needs (libcurl, libcrypto): opened at its first use, so that a
// build without a cache starts without loading it and the libraries it pulls in. Both throw
// with a sentence naming the library and what needs it.
void* OpenLibrary(const char* soname, std::string_view neededFor);
void* LibrarySymbol(void* library, const char* soname, const char* name);

template <class Function>
void BindSymbol(Function*& slot, void* library, const char* soname, const char* name)
{
    slot = reinterpret_cast<Function*>(LibrarySymbol(library, soname, name));
}

// The SHA-256 of bytes or of a file's content, in lower-case hexadecimal; a file that cannot
// be read gives an empty text.
std::string Sha256Hex(std::string_view bytes);
std::string Sha256OfFile(const std::filesystem::path& file);

// Where results are kept, by the HTTP cache protocol's two namespaces: action results under
// their key (/ac/), content under its SHA-256 (/cas/). Get answers nothing for a miss; a
// store that cannot be reached says why once through `problem` and answers misses from then on.
class BlobStore {
public:
    virtual ~BlobStore() = default;
    virtual std::optional<std::string> GetAction(const std::string& key) = 0;
    virtual void PutAction(const std::string& key, std::string_view bytes) = 0;
    virtual std::optional<std::string> GetBlob(const std::string& digest) = 0;
    virtual void PutBlob(const std::string& digest, std::string_view bytes) = 0;
    // Why the store stopped answering, empty while it works.
    virtual std::string Problem() const = 0;
};

std::unique_ptr<BlobStore> MakeFolderStore(const std::filesystem::path& folder, std::uint64_t sizeLimit);
std::unique_ptr<BlobStore> MakeHttpStore(const std::string& url, const std::string& token, int timeoutSeconds);
// A cache of compile results over any store; the folders are the project's and the user
// cache's, written into keys as placeholders so that checkouts elsewhere share entries.
std::unique_ptr<BuildCache> MakeBuildCache(std::unique_ptr<BlobStore> store, bool readOnly);

// An action result as the remote execution API's ActionResult message carries it.
struct ActionOutput {
    std::string path;
    std::string digest;
    std::int64_t size = 0;
    bool executable = false;
};
struct ActionRecord {
    std::vector<ActionOutput> outputs;
    std::int32_t exitCode = 0;
    std::string stdoutRaw;
};
std::string EncodeActionResult(const ActionRecord& record);
std::optional<ActionRecord> DecodeActionResult(std::string_view bytes);

// The folder of the first project file this process loads: the project folder that keys
// write as a placeholder (else the parent project's folder).
void NoteProjectFolder(const std::filesystem::path& folder);

// One warning line for the run, above the progress line.
void CacheWarning(const std::string& text);

} // namespace Wendrel

namespace Wendrel::Progress {
// The task's closing line says that its work came from the build cache ("Cached X"), and the
// summary counts it.
void ShowAsCached(const Task& task);
} // namespace Wendrel::Progress
