// The build cache on an HTTP cache server (bazel-remote, BuildBuddy, nginx with WebDAV PUT):
// GET and PUT of <url>/ac/<key> and <url>/cas/<sha256>. Each runner thread that asks takes a
// connection of a small pool, so transfers run in parallel and connections are kept alive.
// A server that is down, slow or refusing is reported once, and the run goes on without it.
module;
#include <curl/curl.h>
// MakeHttpStore checks the token against the address, opens libcurl and hands out an HttpStore
// behind the BlobStore interface. Its four get and put methods only build a path and go through
// Get or Put, which borrow a handle from the pool, set it up afresh, run one blocking transfer and
// judge the result. Body bytes pass through the callbacks Collect and Supply. Failures end in
// Fail, whose recorded text later calls consult through Usable: a failed read stops reads and
// writes, a failed write stops writes alone.
module Wendrel.Build;
import std;
import :Cache;

namespace Wendrel {

namespace {

// libcurl, opened when the first HTTP cache is made: a build without one starts without the
// thirty libraries it brings.
struct CurlFunctions {
    decltype(&curl_global_init) global_init;
    decltype(&curl_slist_append) slist_append;
    decltype(&curl_slist_free_all) slist_free_all;
    decltype(&curl_easy_init) easy_init;
    decltype(&curl_easy_cleanup) easy_cleanup;
    decltype(&curl_easy_reset) easy_reset;
    decltype(&curl_easy_setopt) easy_setopt;
    decltype(&curl_easy_perform) easy_perform;
    decltype(&curl_easy_getinfo) easy_getinfo;
    decltype(&curl_easy_strerror) easy_strerror;
};

const CurlFunctions& Curl()
{
    // The initialiser of a static local runs once even when several threads arrive together, so
    // global_init is called a single time and before any handle exists. If opening the library
    // throws, the static stays unset and the next call tries again.
    static const CurlFunctions functions = [] {
        constexpr const char* kCurl = "libcurl.so.4";
        void* library = OpenLibrary(kCurl, "an HTTP build cache");
        CurlFunctions f{};
        BindSymbol(f.global_init, library, kCurl, "curl_global_init");
        BindSymbol(f.slist_append, library, kCurl, "curl_slist_append");
        BindSymbol(f.slist_free_all, library, kCurl, "curl_slist_free_all");
        BindSymbol(f.easy_init, library, kCurl, "curl_easy_init");
        BindSymbol(f.easy_cleanup, library, kCurl, "curl_easy_cleanup");
        BindSymbol(f.easy_reset, library, kCurl, "curl_easy_reset");
        BindSymbol(f.easy_setopt, library, kCurl, "curl_easy_setopt");
        BindSymbol(f.easy_perform, library, kCurl, "curl_easy_perform");
        BindSymbol(f.easy_getinfo, library, kCurl, "curl_easy_getinfo");
        BindSymbol(f.easy_strerror, library, kCurl, "curl_easy_strerror");
        f.global_init(CURL_GLOBAL_DEFAULT);
        return f;
    }();
    return functions;
}

// The address as messages show it: without a user name or password in it.
std::string ShownAddress(const std::string& url)
{
    std::size_t scheme = url.find("://");
    if (scheme == std::string::npos) return url;
    std::size_t hostStart = scheme + 3;
    std::size_t at = url.find('@', hostStart);
    std::size_t slash = url.find('/', hostStart);
    if (at == std::string::npos || (slash != std::string::npos && at > slash)) return url;
    return url.substr(0, hostStart) + url.substr(at + 1);
}

std::string HostOf(const std::string& url)
{
    std::size_t start = url.find("://");
    start = start == std::string::npos ? 0 : start + 3;
    std::size_t end = url.find_first_of("/?#", start);
    std::string authority = url.substr(start, end == std::string::npos ? std::string::npos : end - start);
    if (std::size_t at = authority.rfind('@'); at != std::string::npos) authority.erase(0, at + 1);
    if (authority.starts_with('[')) return authority.substr(1, authority.find(']') - 1);
    return authority.substr(0, authority.find(':'));
}

// Credentials go only where nobody on the way can read them: over https, or to this machine.
bool MaySendCredentials(const std::string& url)
{
    if (url.starts_with("https://")) return true;
    std::string host = HostOf(url);
    return host == "localhost" || host == "::1" || host.starts_with("127.");
}

// 4 GiB, or 4294967296 bytes: the most of one response body that is held in memory.
constexpr std::uint64_t kLargestBody = 4ull << 30;

struct Download {
    std::string bytes;
    bool tooLarge = false;
};

// libcurl's write callback, which may run many times for one body. Returning fewer bytes than were
// offered makes libcurl abort the transfer with an error; tooLarge lets Get tell that abort from a
// broken connection.
std::size_t Collect(char* data, std::size_t size, std::size_t count, void* user)
{
    auto* download = static_cast<Download*>(user);
    if (download->bytes.size() + size * count > kLargestBody) {
        download->tooLarge = true;
        return 0;
    }
    download->bytes.append(data, size * count);
    return size * count;
}

// The part of the body not sent yet. It is a view, so the caller's bytes must outlive the
// transfer; Put blocks until that is over.
struct Upload {
    std::string_view rest;
};

// libcurl's read callback: copies what fits and moves the view on. A 10-byte body through a 4-byte
// buffer goes out as 4, 4 and 2; a return of 0 means the end.
std::size_t Supply(char* buffer, std::size_t size, std::size_t count, void* user)
{
    auto* upload = static_cast<Upload*>(user);
    std::size_t taken = std::min(size * count, upload->rest.size());
    std::memcpy(buffer, upload->rest.data(), taken);
    upload->rest.remove_prefix(taken);
    return taken;
}

class HttpStore final : public BlobStore {
public:
    // The time-out is at least 1 second because libcurl takes 0 as its own long default for
    // connecting and as no limit at all for slow transfers.
    HttpStore(std::string url, std::string token, int timeoutSeconds)
        : base(std::move(url)), timeoutSeconds(std::max(timeoutSeconds, 1))
    {
        while (base.ends_with('/')) base.pop_back();
        // A header name with nothing after the colon removes that header. Otherwise libcurl may
        // announce a larger upload with "Expect: 100-continue" and wait for the server's answer
        // before sending the body.
        headers = Curl().slist_append(headers, "Expect:");
        headers = Curl().slist_append(headers, "Content-Type: application/octet-stream");
        if (!token.empty()) headers = Curl().slist_append(headers, ("Authorization: Bearer " + token).c_str());
        credentials = MaySendCredentials(base);
    }

    // Only idle handles are cleaned up, so no transfer may still be running. The header list goes
    // after the handles, which may still point to it.
    ~HttpStore() override
    {
        for (CURL* handle : idle) Curl().easy_cleanup(handle);
        Curl().slist_free_all(headers);
    }

    std::optional<std::string> GetAction(const std::string& key) override { return Get("/ac/" + key); }
    void PutAction(const std::string& key, std::string_view bytes) override { Put("/ac/" + key, bytes); }
    std::optional<std::string> GetBlob(const std::string& digest) override { return Get("/cas/" + digest); }
    void PutBlob(const std::string& digest, std::string_view bytes) override { Put("/cas/" + digest, bytes); }

    std::string Problem() const override
    {
        std::lock_guard lock(mutex);
        return readProblem;
    }

private:
    // A connection of the pool, given back when the transfer is done.
    class Connection {
    public:
        explicit Connection(HttpStore& store) : store(store), handle(store.Take()) {}
        ~Connection() { store.Give(handle); }
        Connection(const Connection&) = delete;
        Connection& operator=(const Connection&) = delete;
        CURL* operator*() const { return handle; }

    private:
        HttpStore& store;
        CURL* handle;
    };

    // Reuses the handle given back last, or makes one when none is idle, outside the lock. The
    // pool thus grows to the largest number of simultaneous transfers and shrinks only in the
    // destructor. The result is null if libcurl cannot make a handle.
    CURL* Take()
    {
        {
            std::lock_guard lock(mutex);
            if (!idle.empty()) {
                CURL* handle = idle.back();
                idle.pop_back();
                return handle;
            }
        }
        return Curl().easy_init();
    }

    void Give(CURL* handle)
    {
        if (handle == nullptr) return;
        std::lock_guard lock(mutex);
        idle.push_back(handle);
    }

    void Prepare(CURL* handle, const std::string& path)
    {
        // Clears the options of the previous transfer, among them pointers to locals of a Get or
        // Put that has returned, but keeps the live connections.
        Curl().easy_reset(handle);
        std::string url = base + path;
        // libcurl copies this string, so url may end with the function. The header list below is
        // not copied and has to live as long as the store.
        Curl().easy_setopt(handle, CURLOPT_URL, url.c_str());
        // Transfers run on several threads, and libcurl's signal-based time-outs are not fit for
        // that.
        Curl().easy_setopt(handle, CURLOPT_NOSIGNAL, 1L);
        Curl().easy_setopt(handle, CURLOPT_PROTOCOLS_STR, "http,https");
        Curl().easy_setopt(handle, CURLOPT_CONNECTTIMEOUT, static_cast<long>(timeoutSeconds));
        // A server that stops sending or taking bytes for the time-out is given up on.
        Curl().easy_setopt(handle, CURLOPT_LOW_SPEED_LIMIT, 1L);
        // Together with the limit of 1 byte per second this bounds a stall, not the whole
        // transfer: a large body that keeps moving may take longer than the time-out.
        Curl().easy_setopt(handle, CURLOPT_LOW_SPEED_TIME, static_cast<long>(timeoutSeconds));
        Curl().easy_setopt(handle, CURLOPT_HTTPHEADER, credentials ? headers : nullptr);
        if (credentials) Curl().easy_setopt(handle, CURLOPT_NETRC, static_cast<long>(CURL_NETRC_OPTIONAL));
    }

    bool Usable(bool forWrite) const
    {
        std::lock_guard lock(mutex);
        return readProblem.empty() && (!forWrite || writeProblem.empty());
    }

    // Keeps the first reason of each kind, and nothing more once reading has failed. A read
    // failure after a write failure is still recorded and stops the reads, but warned keeps it
    // from printing a second message.
    void Fail(bool forWrite, const std::string& why)
    {
        std::lock_guard lock(mutex);
        std::string& problem = forWrite ? writeProblem : readProblem;
        if (!problem.empty() || !readProblem.empty()) return;
        problem = why;
        if (std::exchange(warned, true)) return;
        CacheWarning(std::format("build cache {}: {}; {} for this run", ShownAddress(base), why,
                                 forWrite ? "results are not kept" : "building without it"));
    }

    std::optional<std::string> Get(const std::string& path)
    {
        if (!Usable(false)) return std::nullopt;
        Connection connection(*this);
        if (*connection == nullptr) return std::nullopt;
        Prepare(*connection, path);
        Download download;
        Curl().easy_setopt(*connection, CURLOPT_WRITEFUNCTION, Collect);
        Curl().easy_setopt(*connection, CURLOPT_WRITEDATA, &download);
        CURLcode code = Curl().easy_perform(*connection);
        long status = 0;
        Curl().easy_getinfo(*connection, CURLINFO_RESPONSE_CODE, &status);
        if (code != CURLE_OK) {
            // A body over the limit is a miss for this key alone; other transport errors end the
            // use of the cache.
            if (!download.tooLarge) Fail(false, Curl().easy_strerror(code));
            return std::nullopt;
        }
        if (status == 200) return std::move(download.bytes);
        // 404 is the ordinary miss. Any other status but 200 counts as a server failure, a
        // redirect too, since libcurl does not follow one unless told to.
        if (status != 404) Fail(false, std::format("GET answered {}", status));
        return std::nullopt;
    }

    void Put(const std::string& path, std::string_view bytes)
    {
        if (!Usable(true)) return;
        Connection connection(*this);
        if (*connection == nullptr) return;
        Prepare(*connection, path);
        Upload upload{bytes};
        Download ignored;
        Curl().easy_setopt(*connection, CURLOPT_UPLOAD, 1L);
        Curl().easy_setopt(*connection, CURLOPT_READFUNCTION, Supply);
        Curl().easy_setopt(*connection, CURLOPT_READDATA, &upload);
        // With the size known, libcurl sends a Content-Length instead of a chunked body.
        Curl().easy_setopt(*connection, CURLOPT_INFILESIZE_LARGE, static_cast<curl_off_t>(bytes.size()));
        // Without a write callback libcurl would print the server's reply to standard output.
        Curl().easy_setopt(*connection, CURLOPT_WRITEFUNCTION, Collect);
        Curl().easy_setopt(*connection, CURLOPT_WRITEDATA, &ignored);
        CURLcode code = Curl().easy_perform(*connection);
        long status = 0;
        Curl().easy_getinfo(*connection, CURLINFO_RESPONSE_CODE, &status);
        if (code != CURLE_OK) return Fail(true, Curl().easy_strerror(code));
        if (status < 200 || status > 299) Fail(true, std::format("PUT answered {}", status));
    }

    std::string base;
    int timeoutSeconds;
    curl_slist* headers = nullptr;
    bool credentials = false;
    // Guards idle, both problem texts and warned. The fields above it are set in the constructor
    // and then only read, so transfers use them without the lock.
    mutable std::mutex mutex;
    std::vector<CURL*> idle;
    std::string readProblem;
    std::string writeProblem;
    bool warned = false;
};

} // namespace

std::unique_ptr<BlobStore> MakeHttpStore(const std::string& url, const std::string& token, int timeoutSeconds)
{
    if (!token.empty() && !MaySendCredentials(url))
        throw std::runtime_error(std::format(
            "WENDREL_BUILD_CACHE_TOKEN is sent only over https:// or to this machine, not to {}", ShownAddress(url)));
    // Both libraries open now: one that is missing is an error before the build, not a cache
    // that misses through it.
    Curl();
    Sha256Hex({});
    return std::make_unique<HttpStore>(url, token, timeoutSeconds);
}

} // namespace Wendrel
