// The build cache in a folder that many processes and machines may share (over NFS too):
// <folder>/ac/<2>/<key> and <folder>/cas/<2>/<sha256>. A file is written under a name of its
// own and renamed into place, so a reader sees a whole entry or none; every read checks the
// content against its digest, and a damaged file is removed and read as a miss. Reading an
// entry marks it used; when the folder outgrows its size limit, the entries used longest ago
// are removed.
module;
#include <cerrno>
#include <fcntl.h>
#include <openssl/evp.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>
module Wendrel.Build;
import std;
import :Cache;
import :Toolkit;

namespace Wendrel {

namespace fs = std::filesystem;

namespace {

std::string Hex(const unsigned char* bytes, std::size_t size)
{
    static constexpr char kDigits[] = "0123456789abcdef";
    std::string text;
    text.reserve(size * 2);
    for (std::size_t i = 0; i < size; ++i) {
        text += kDigits[bytes[i] >> 4];
        text += kDigits[bytes[i] & 15];
    }
    return text;
}

// libcrypto's digests, opened when a cache first needs one: a build without a cache starts
// without loading it.
struct CryptoFunctions {
    decltype(&EVP_MD_CTX_new) ctx_new;
    decltype(&EVP_MD_CTX_free) ctx_free;
    decltype(&EVP_sha256) sha256;
    decltype(&EVP_DigestInit_ex) init;
    decltype(&EVP_DigestUpdate) update;
    decltype(&EVP_DigestFinal_ex) final;
};

const CryptoFunctions& Crypto()
{
    static const CryptoFunctions functions = [] {
        constexpr const char* kCrypto = "libcrypto.so.3";
        void* library = OpenLibrary(kCrypto, "the build cache");
        CryptoFunctions f{};
        BindSymbol(f.ctx_new, library, kCrypto, "EVP_MD_CTX_new");
        BindSymbol(f.ctx_free, library, kCrypto, "EVP_MD_CTX_free");
        BindSymbol(f.sha256, library, kCrypto, "EVP_sha256");
        BindSymbol(f.init, library, kCrypto, "EVP_DigestInit_ex");
        BindSymbol(f.update, library, kCrypto, "EVP_DigestUpdate");
        BindSymbol(f.final, library, kCrypto, "EVP_DigestFinal_ex");
        return f;
    }();
    return functions;
}

class Sha256 {
public:
    Sha256() : crypto(Crypto()), context(crypto.ctx_new()) { crypto.init(context, crypto.sha256(), nullptr); }
    ~Sha256() { crypto.ctx_free(context); }
    Sha256(const Sha256&) = delete;
    Sha256& operator=(const Sha256&) = delete;
    void Add(std::string_view bytes) { crypto.update(context, bytes.data(), bytes.size()); }
    std::string Hex()
    {
        unsigned char digest[EVP_MAX_MD_SIZE];
        unsigned size = 0;
        crypto.final(context, digest, &size);
        return Wendrel::Hex(digest, size);
    }

private:
    const CryptoFunctions& crypto;
    EVP_MD_CTX* context;
};

constexpr std::size_t kTrailer = 64;

} // namespace

std::string Sha256Hex(std::string_view bytes)
{
    Sha256 sha;
    sha.Add(bytes);
    return sha.Hex();
}

std::string Sha256OfFile(const fs::path& file)
{
    int descriptor = ::open(file.c_str(), O_RDONLY | O_CLOEXEC);
    if (descriptor < 0) return {};
    Sha256 sha;
    std::vector<char> buffer(1 << 20);
    for (;;) {
        ssize_t got = ::read(descriptor, buffer.data(), buffer.size());
        if (got < 0 && errno == EINTR) continue;
        if (got < 0) {
            ::close(descriptor);
            return {};
        }
        if (got == 0) break;
        sha.Add(std::string_view(buffer.data(), static_cast<std::size_t>(got)));
    }
    ::close(descriptor);
    return sha.Hex();
}

namespace {

std::optional<std::string> ReadWhole(const fs::path& file)
{
    int descriptor = ::open(file.c_str(), O_RDONLY | O_CLOEXEC);
    if (descriptor < 0) return std::nullopt;
    std::string bytes;
    char buffer[1 << 16];
    for (;;) {
        ssize_t got = ::read(descriptor, buffer, sizeof buffer);
        if (got < 0 && errno == EINTR) continue;
        if (got <= 0) {
            ::close(descriptor);
            if (got < 0) return std::nullopt;
            return bytes;
        }
        bytes.append(buffer, static_cast<std::size_t>(got));
    }
}

bool IsHexKey(std::string_view key)
{
    return key.size() == 64 && std::ranges::all_of(key, [](char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'); });
}

class FolderStore final : public BlobStore {
public:
    FolderStore(fs::path folder, std::uint64_t sizeLimit) : folder(std::move(folder)), sizeLimit(sizeLimit) {}

    std::optional<std::string> GetAction(const std::string& key) override
    {
        // An action entry is named by its key, not by its content: a digest of the content
        // follows it, so a damaged one reads as a miss.
        std::optional<std::string> bytes = Read("ac", key);
        if (!bytes) return std::nullopt;
        if (bytes->size() < kTrailer || Sha256Hex(std::string_view(*bytes).substr(0, bytes->size() - kTrailer)) !=
                                            std::string_view(*bytes).substr(bytes->size() - kTrailer)) {
            Discard("ac", key);
            return std::nullopt;
        }
        bytes->resize(bytes->size() - kTrailer);
        return bytes;
    }
    void PutAction(const std::string& key, std::string_view bytes) override
    {
        std::string stored(bytes);
        stored += Sha256Hex(bytes);
        Write("ac", key, stored);
    }
    std::optional<std::string> GetBlob(const std::string& digest) override
    {
        std::optional<std::string> bytes = Read("cas", digest);
        if (bytes && Sha256Hex(*bytes) != digest) {
            Discard("cas", digest);
            return std::nullopt;
        }
        return bytes;
    }
    void PutBlob(const std::string& digest, std::string_view bytes) override
    {
        // Content under its digest is the same whoever wrote it: a blob that is there stays.
        std::error_code error;
        fs::path path = PathOf("cas", digest);
        if (fs::exists(path, error)) {
            MarkUsed(path);
            return;
        }
        Write("cas", digest, bytes);
    }
    std::string Problem() const override
    {
        std::lock_guard lock(mutex);
        return problem;
    }

private:
    fs::path PathOf(std::string_view kind, const std::string& name) const
    {
        return folder / kind / name.substr(0, 2) / name;
    }

    std::optional<std::string> Read(std::string_view kind, const std::string& name)
    {
        if (!IsHexKey(name)) return std::nullopt;
        fs::path path = PathOf(kind, name);
        std::optional<std::string> bytes = ReadWhole(path);
        if (bytes) MarkUsed(path);
        return bytes;
    }

    static void MarkUsed(const fs::path& path)
    {
        // The modification time is the time of last use: trimming removes the oldest first.
        ::utimensat(AT_FDCWD, path.c_str(), nullptr, 0);
    }

    void Discard(std::string_view kind, const std::string& name)
    {
        std::error_code ignored;
        fs::remove(PathOf(kind, name), ignored);
    }

    void Fail(std::string text)
    {
        std::lock_guard lock(mutex);
        if (!problem.empty()) return;
        problem = std::move(text);
        CacheWarning(std::format("build cache {}: {}; results are not kept for this run", folder.string(), problem));
    }

    void Write(std::string_view kind, const std::string& name, std::string_view bytes)
    {
        if (!IsHexKey(name) || !Problem().empty()) return;
        fs::path path = PathOf(kind, name);
        std::error_code error;
        fs::create_directories(path.parent_path(), error);
        if (error) return Fail(std::format("cannot make {}: {}", path.parent_path().string(), error.message()));
        static std::atomic<std::uint64_t> counter = 0;
        fs::path temporary = path.parent_path() /
                             std::format(".{}.{}-{}-{}", name, ::gethostid(), ::getpid(), counter.fetch_add(1));
        try {
            WriteFileAtomically(temporary, path, bytes);
        } catch (const std::exception& exception) {
            return Fail(exception.what());
        }
        Grew(bytes.size());
    }

    static void WriteFileAtomically(const fs::path& temporary, const fs::path& path, std::string_view bytes)
    {
        int descriptor = ::open(temporary.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
        if (descriptor < 0) throw std::runtime_error(std::format("cannot write {}: {}", temporary.string(), std::strerror(errno)));
        std::size_t written = 0;
        while (written < bytes.size()) {
            ssize_t put = ::write(descriptor, bytes.data() + written, bytes.size() - written);
            if (put < 0 && errno == EINTR) continue;
            if (put <= 0) {
                int code = errno;
                ::close(descriptor);
                ::unlink(temporary.c_str());
                throw std::runtime_error(std::format("cannot write {}: {}", temporary.string(), std::strerror(code)));
            }
            written += static_cast<std::size_t>(put);
        }
        if (::close(descriptor) != 0 || ::rename(temporary.c_str(), path.c_str()) != 0) {
            int code = errno;
            ::unlink(temporary.c_str());
            throw std::runtime_error(std::format("cannot write {}: {}", path.string(), std::strerror(code)));
        }
    }

    // The folder's size is counted once per run, at the first write, and then kept up to
    // date with what this process writes; above the limit, the least recently used entries
    // go until a tenth of the limit is free again.
    void Grew(std::uint64_t bytes)
    {
        std::unique_lock lock(sizeMutex);
        if (!sizeKnown) {
            size = TotalSize();
            sizeKnown = true;
        }
        size += bytes;
        if (size <= sizeLimit) return;
        size = Trim(sizeLimit - sizeLimit / 10, size);
    }

    std::uint64_t TotalSize() const
    {
        std::uint64_t total = 0;
        for (const auto& [path, used, bytes] : Entries()) total += bytes;
        return total;
    }

    std::vector<std::tuple<fs::path, std::int64_t, std::uint64_t>> Entries() const
    {
        std::vector<std::tuple<fs::path, std::int64_t, std::uint64_t>> entries;
        for (std::string_view kind : {"ac", "cas"}) {
            std::error_code error;
            for (fs::recursive_directory_iterator it(folder / kind, error), end; !error && it != end; it.increment(error)) {
                struct stat info{};
                if (::lstat(it->path().c_str(), &info) != 0 || !S_ISREG(info.st_mode)) continue;
                std::int64_t used = static_cast<std::int64_t>(info.st_mtim.tv_sec) * 1'000'000'000 + info.st_mtim.tv_nsec;
                entries.emplace_back(it->path(), used, static_cast<std::uint64_t>(info.st_size));
            }
        }
        return entries;
    }

    std::uint64_t Trim(std::uint64_t target, std::uint64_t current)
    {
        // One process trims at a time; the others go on and count what is there afterwards.
        int lock = ::open((folder / ".trim-lock").c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0644);
        if (lock < 0) return current;
        if (::flock(lock, LOCK_EX | LOCK_NB) != 0) {
            ::close(lock);
            return current;
        }
        auto entries = Entries();
        std::ranges::sort(entries, {}, [](const auto& entry) { return std::get<1>(entry); });
        std::uint64_t total = 0;
        for (const auto& entry : entries) total += std::get<2>(entry);
        for (const auto& [path, used, bytes] : entries) {
            if (total <= target) break;
            std::error_code ignored;
            if (fs::remove(path, ignored)) total -= bytes;
        }
        ::close(lock);
        return total;
    }

    fs::path folder;
    std::uint64_t sizeLimit;
    mutable std::mutex mutex;
    std::string problem;
    std::mutex sizeMutex;
    bool sizeKnown = false;
    std::uint64_t size = 0;
};

} // namespace

std::unique_ptr<BlobStore> MakeFolderStore(const fs::path& folder, std::uint64_t sizeLimit)
{
    Crypto();
    return std::make_unique<FolderStore>(folder, sizeLimit);
}

} // namespace Wendrel
