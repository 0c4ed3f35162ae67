// Locating the installation and the cache, the cache lock, and small shared helpers.
module;
#include <cerrno>
#include <csignal>
#include <cstdio>
#include <dlfcn.h>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>
module Wendrel.Build;
import std;
import :Toolkit;

namespace Wendrel {

namespace fs = std::filesystem;

fs::path ExecutablePath()
{
    std::error_code error;
    fs::path path = fs::read_symlink("/proc/self/exe", error);
    if (error || path.empty()) throw std::runtime_error("readlink(/proc/self/exe) failed");
    return path;
}

fs::path LibraryPath()
{
    Dl_info info{};
    if (::dladdr(reinterpret_cast<void*>(&LibraryPath), &info) == 0 || info.dli_fname == nullptr)
        return ExecutablePath();
    std::error_code error;
    fs::path path = fs::canonical(info.dli_fname, error);
    return error ? fs::path(info.dli_fname) : path;
}

fs::path GetWendrelBuildHome()
{
    if (const char* home = std::getenv("WENDREL_BUILD_HOME")) return fs::path(home);
    fs::path executable = ExecutablePath();
    fs::path dir = executable.parent_path();
    std::vector<fs::path> tried;
    for (;;) {
        fs::path candidate = dir / "share" / "wendrel-build";
        tried.push_back(candidate);
        std::error_code error;
        if (fs::exists(candidate / "Wendrel.Build.cppm", error)) return candidate;
        if (!dir.has_parent_path() || dir.parent_path() == dir) break;
        dir = dir.parent_path();
    }
    std::string message = std::format(
        "could not locate wendrel-build runtime assets relative to {} (set WENDREL_BUILD_HOME). Tried:",
        executable.string());
    for (const fs::path& candidate : tried) message += "\n  " + candidate.string();
    throw std::runtime_error(message);
}

fs::path GetCacheDir()
{
    const char* xdg = std::getenv("XDG_CACHE_HOME");
    if (xdg != nullptr && *xdg != '\0') return fs::path(xdg) / "wendrel.build";
    const char* home = std::getenv("HOME");
    if (home != nullptr && *home != '\0') return fs::path(home) / ".cache" / "wendrel.build";
    throw std::runtime_error("XDG_CACHE_HOME and HOME not set");
}

CacheLock::CacheLock(const fs::path& directory)
{
    descriptor = ::open((directory / ".lock").c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0644);
    if (descriptor < 0) return;
    while (::flock(descriptor, LOCK_EX) != 0 && errno == EINTR) {
    }
}

CacheLock::~CacheLock()
{
    if (descriptor >= 0) ::close(descriptor);
}

namespace {

std::mutex g_heldFoldersMutex;
std::set<std::string> g_heldFolders;

bool TryLock(int descriptor)
{
    for (;;) {
        if (::flock(descriptor, LOCK_EX | LOCK_NB) == 0) return true;
        if (errno != EINTR) return errno != EWOULDBLOCK;
    }
}

// The holder writes its process id into the lock file. Commands inherit the lock, so after a
// holder was killed its commands hold the folder until they end; the holder itself is gone.
void NoteHolder(int descriptor)
{
    std::string pid = std::format("{}\n", ::getpid());
    if (::ftruncate(descriptor, 0) == 0) (void)::pwrite(descriptor, pid.data(), pid.size(), 0);
}

bool HolderIsGone(int descriptor)
{
    char text[32] = {};
    ssize_t got = ::pread(descriptor, text, sizeof text - 1, 0);
    int pid = 0;
    if (got <= 0 || std::from_chars(text, text + got, pid).ec != std::errc() || pid <= 0) return false;
    return ::kill(pid, 0) != 0 && errno == ESRCH;
}

} // namespace

BuildFolderLock::BuildFolderLock(const fs::path& folder) : key(fs::absolute(folder).lexically_normal().string())
{
    {
        std::lock_guard lock(g_heldFoldersMutex);
        if (!g_heldFolders.insert(key).second)
            throw std::runtime_error(std::format(
                "{} is being built twice at the same time in this run (two configurations with the same name and settings?)",
                folder.string()));
    }
    // Without a lock file (a read-only folder) the build goes on unlocked; it fails where it
    // has to write.
    descriptor = ::open((folder / ".lock").c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0644);
    if (descriptor < 0) return;
    if (TryLock(descriptor)) {
        NoteHolder(descriptor);
        return;
    }
    std::string message = std::format("waiting for another wendrel-build in {}", folder.string());
    auto release = [&] {
        ::close(descriptor);
        descriptor = -1;
        std::lock_guard lock(g_heldFoldersMutex);
        g_heldFolders.erase(key);
    };
    // Commands left by a killed run end on their own soon; a quiet run waits for them too.
    bool quiet = Progress::GetVerbosity() == Progress::Verbosity::Quiet;
    if (quiet && !HolderIsGone(descriptor)) {
        release();
        throw std::runtime_error(message);
    }
    if (!quiet) {
        Progress::Clear();
        std::fflush(stdout);
        std::println(stderr, "{}", message);
    }
    while (!TryLock(descriptor)) {
        if (InterruptSignal() != 0) {
            release();
            throw std::runtime_error("interrupted");
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    NoteHolder(descriptor);
}

BuildFolderLock::~BuildFolderLock()
{
    if (descriptor >= 0) ::close(descriptor);
    std::lock_guard lock(g_heldFoldersMutex);
    g_heldFolders.erase(key);
}

std::string ShellQuote(std::string_view text)
{
    std::string quoted;
    quoted.reserve(text.size() + 2);
    quoted += '"';
    for (std::size_t start = 0;;) {
        std::size_t special = text.find_first_of("\"\\$`", start);
        quoted.append(text.substr(start, special - start));
        if (special == std::string_view::npos) break;
        quoted += '\\';
        quoted += text[special];
        start = special + 1;
    }
    quoted += '"';
    return quoted;
}

std::string ShellWord(std::string_view text)
{
    auto plain = [](char c) {
        return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') ||
               std::string_view("_./=:,+@%^-").contains(c);
    };
    if (!text.empty() && std::ranges::all_of(text, plain)) return std::string(text);
    return ShellQuote(text);
}

int BuildJobsSetting()
{
    const char* text = std::getenv("WENDREL_BUILD_JOBS");
    if (text == nullptr || *text == '\0') return 0;
    std::string_view value = text;
    int jobs = 0;
    auto [end, error] = std::from_chars(value.data(), value.data() + value.size(), jobs);
    if (error != std::errc() || end != value.data() + value.size() || jobs < 1)
        throw std::runtime_error(std::format("WENDREL_BUILD_JOBS must be a positive whole number, not '{}'", value));
    return jobs;
}

std::uint64_t StringHash(std::string_view text)
{
    constexpr std::uint64_t m = 0xc6a4a7935bd1e995ULL;
    constexpr int r = 47;
    constexpr std::uint64_t seed = 0xc70f6907ULL;
    const auto* bytes = reinterpret_cast<const unsigned char*>(text.data());
    std::size_t length = text.size();
    std::uint64_t h = seed ^ (static_cast<std::uint64_t>(length) * m);
    std::size_t blocks = length / 8;
    for (std::size_t i = 0; i < blocks; ++i) {
        std::uint64_t k = 0;
        for (int b = 7; b >= 0; --b) k = (k << 8) | bytes[i * 8 + static_cast<std::size_t>(b)];
        k *= m;
        k ^= k >> r;
        k *= m;
        h ^= k;
        h *= m;
    }
    const unsigned char* tail = bytes + blocks * 8;
    std::size_t rest = length & 7;
    if (rest > 0) {
        for (std::size_t b = rest; b-- > 0;) h ^= static_cast<std::uint64_t>(tail[b]) << (8 * b);
        h *= m;
    }
    h ^= h >> r;
    h *= m;
    h ^= h >> r;
    return h;
}

namespace {

fs::path TemporaryBeside(const fs::path& destination)
{
    static std::atomic<unsigned> counter = 0;
    return fs::path(std::format("{}.tmp.{}.{}", destination.string(), ::getpid(), counter++));
}

void RenameIntoPlace(const fs::path& temporary, const fs::path& destination)
{
    std::error_code error;
    fs::rename(temporary, destination, error);
    if (error) {
        std::error_code ignored;
        fs::remove(temporary, ignored);
        throw fs::filesystem_error("cannot replace file", temporary, destination, error);
    }
}

} // namespace

std::string TrimLineEnds(std::string text)
{
    while (!text.empty() && (text.back() == '\n' || text.back() == '\r')) text.pop_back();
    return text;
}

std::string ReadFileText(const fs::path& file)
{
    int descriptor = ::open(file.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK);
    if (descriptor < 0) return {};
    std::string text;
    struct stat info{};
    if (::fstat(descriptor, &info) == 0 && S_ISREG(info.st_mode)) {
        text.resize(static_cast<std::size_t>(info.st_size));
        std::size_t filled = 0;
        for (;;) {
            if (filled == text.size()) text.resize(text.size() * 2 + 4096);
            ssize_t got = ::read(descriptor, text.data() + filled, text.size() - filled);
            if (got < 0 && errno == EINTR) continue;
            if (got <= 0) break;
            filled += static_cast<std::size_t>(got);
        }
        text.resize(filled);
    }
    ::close(descriptor);
    return text;
}

void WriteFileAtomically(const fs::path& destination, std::string_view content)
{
    fs::path temporary = TemporaryBeside(destination);
    {
        std::ofstream out(temporary, std::ios::binary | std::ios::trunc);
        out.write(content.data(), static_cast<std::streamsize>(content.size()));
        out.close();
        if (!out) {
            std::error_code ignored;
            fs::remove(temporary, ignored);
            throw fs::filesystem_error("cannot write file", destination,
                                       std::make_error_code(std::errc::io_error));
        }
    }
    RenameIntoPlace(temporary, destination);
}

void CopyFileAtomically(const fs::path& source, const fs::path& destination)
{
    fs::path temporary = TemporaryBeside(destination);
    try {
        fs::copy_file(source, temporary, fs::copy_options::overwrite_existing);
    } catch (...) {
        std::error_code ignored;
        fs::remove(temporary, ignored);
        throw;
    }
    RenameIntoPlace(temporary, destination);
}

} // namespace Wendrel
