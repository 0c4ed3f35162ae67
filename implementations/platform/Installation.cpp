// Locating the installation and the cache, the cache lock, and small shared helpers.
module;
#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstring>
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

namespace {

[[noreturn]] void RefuseLockFile(const fs::path& file, std::string_view kind)
{
    throw std::runtime_error(
        std::format("{} is {}, not a lock file: remove it, and wendrel-build makes a new one", file.string(), kind));
}

// Opens <directory>/.lock for locking, creating it when missing. It is never opened through
// a symbolic link (its target would be written to) and must be a regular file. Returns -1
// when the folder does not let it be opened (read-only, missing): the caller goes on
// without a lock. Anything else that is in the way is an error that names the file.
int OpenLockFile(const fs::path& directory)
{
    fs::path file = directory / ".lock";
    struct stat seen{};
    if (::lstat(file.c_str(), &seen) == 0) {
        if (S_ISLNK(seen.st_mode)) RefuseLockFile(file, "a symbolic link");
        if (S_ISDIR(seen.st_mode)) RefuseLockFile(file, "a folder");
        if (!S_ISREG(seen.st_mode)) RefuseLockFile(file, "not a regular file");
    }
    int descriptor = ::open(file.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK, 0644);
    if (descriptor < 0) {
        int error = errno;
        if (error == EACCES || error == EPERM || error == EROFS || error == ENOENT) return -1;
        if (error == ELOOP) RefuseLockFile(file, "a symbolic link");
        if (error == EISDIR) RefuseLockFile(file, "a folder");
        throw std::runtime_error(std::format("cannot open the lock file {}: {}", file.string(), std::strerror(error)));
    }
    struct stat opened{};
    if (::fstat(descriptor, &opened) != 0 || !S_ISREG(opened.st_mode)) {
        ::close(descriptor);
        RefuseLockFile(file, "not a regular file");
    }
    return descriptor;
}

void LockBlocking(int descriptor)
{
    while (::flock(descriptor, LOCK_EX) != 0 && errno == EINTR) {
    }
}

} // namespace

CacheLock::CacheLock(const fs::path& directory)
{
    descriptor = OpenLockFile(directory);
    if (descriptor >= 0) LockBlocking(descriptor);
}

CacheLock::~CacheLock()
{
    if (descriptor >= 0) ::close(descriptor);
}

namespace {

std::mutex g_heldFoldersMutex;
std::set<std::string> g_heldFolders;

// The build folder lock files this process holds, each with the offset at which the next
// noted command group is written.
std::mutex g_lockFilesMutex;
std::map<int, off_t> g_lockFileEnds;

bool TryLock(int descriptor)
{
    for (;;) {
        if (::flock(descriptor, LOCK_EX | LOCK_NB) == 0) return true;
        if (errno != EINTR) return errno != EWOULDBLOCK;
    }
}

// What a lock file says: "<pid> <start time>" of its holder on the first line, then
// "group <id> <leader's start time>" for each command the holder started.
struct LockFileContent {
    int holder = 0;
    std::uint64_t holderStartTime = 0;
    std::vector<ProcessGroup> groups;
};

LockFileContent ReadLockFile(int descriptor)
{
    LockFileContent content;
    struct stat info{};
    if (::fstat(descriptor, &info) != 0 || info.st_size <= 0) return content;
    std::string text(static_cast<std::size_t>(info.st_size), '\0');
    ssize_t got = ::pread(descriptor, text.data(), text.size(), 0);
    text.resize(got > 0 ? static_cast<std::size_t>(got) : 0);
    bool first = true;
    for (auto piece : std::views::split(text, '\n')) {
        std::string_view line(piece.begin(), piece.end());
        bool holderLine = std::exchange(first, false);
        if (holderLine) {
            auto [end, error] = std::from_chars(line.data(), line.data() + line.size(), content.holder);
            if (error == std::errc() && end != line.data() + line.size() && *end == ' ')
                std::from_chars(end + 1, line.data() + line.size(), content.holderStartTime);
            continue;
        }
        if (!line.starts_with("group ")) continue;
        line.remove_prefix(6);
        int group = 0;
        std::uint64_t start = 0;
        auto [end, error] = std::from_chars(line.data(), line.data() + line.size(), group);
        if (error != std::errc() || end == line.data() + line.size() || *end != ' ') continue;
        if (std::from_chars(end + 1, line.data() + line.size(), start).ec == std::errc() && group > 0)
            content.groups.push_back({group, start});
    }
    return content;
}

std::string HolderLine()
{
    return std::format("{} {}\n", ::getpid(), ProcessStartTime(::getpid()));
}

std::string GroupLine(int group, std::uint64_t start)
{
    return std::format("group {} {}\n", group, start);
}

// New content first, then the old rest cut off: a holder killed between the two leaves
// lines of its predecessor, never an empty file.
void RewriteLockFile(int descriptor, std::string_view content)
{
    if (::pwrite(descriptor, content.data(), content.size(), 0) == static_cast<ssize_t>(content.size()))
        (void)::ftruncate(descriptor, static_cast<off_t>(content.size()));
}

// A holder that has ended (killed, say) lets go of its lock a moment after its end: the
// kernel closes a dead process's files late when the machine is busy. Waits that moment out,
// up to a few seconds, rather than report a build that is no longer running. True once the
// lock is taken.
bool LockOfEndedHolder(int descriptor)
{
    using namespace std::chrono;
    auto giveUp = steady_clock::now() + seconds(5);
    for (;;) {
        LockFileContent content = ReadLockFile(descriptor);
        if (content.holder <= 0 || !ProcessEnded(content.holder, content.holderStartTime)) return false;
        if (TryLock(descriptor)) return true;
        if (steady_clock::now() > giveUp || InterruptSignal() != 0) return false;
        std::this_thread::sleep_for(milliseconds(10));
    }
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
    auto release = [&] {
        if (descriptor >= 0) ::close(descriptor);
        descriptor = -1;
        std::lock_guard lock(g_heldFoldersMutex);
        g_heldFolders.erase(key);
    };
    auto interrupted = [&] {
        if (InterruptSignal() == 0) return false;
        release();
        throw std::runtime_error("interrupted");
    };
    try {
        descriptor = OpenLockFile(folder);
    } catch (...) {
        release();
        throw;
    }
    // Without a lock file (a read-only folder) the build goes on unlocked; it fails where it
    // has to write.
    if (descriptor < 0) return;
    bool quiet = Progress::GetVerbosity() == Progress::Verbosity::Quiet;
    if (!TryLock(descriptor) && !LockOfEndedHolder(descriptor)) {
        int holder = ReadLockFile(descriptor).holder;
        std::string who = holder > 0 ? std::format(" (process {})", holder) : "";
        if (quiet) {
            release();
            throw std::runtime_error(std::format("another wendrel-build{} is building in {}", who, folder.string()));
        }
        Progress::Clear();
        std::fflush(stdout);
        std::println(stderr, "waiting for another wendrel-build in {}{}", folder.string(), who);
        while (!TryLock(descriptor)) {
            interrupted();
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
        }
    }
    // Commands that a killed holder left running may still write into the folder.
    std::string holderLine = HolderLine();
    std::vector<ProcessGroup> left = LiveProcessGroups(ReadLockFile(descriptor).groups);
    std::string content = holderLine;
    for (const ProcessGroup& group : left) content += GroupLine(group.id, group.leaderStartTime);
    RewriteLockFile(descriptor, content);
    if (!left.empty()) {
        if (!quiet) {
            Progress::Clear();
            std::fflush(stdout);
            std::println(stderr, "waiting for {} command{} that a stopped wendrel-build left running in {}", left.size(),
                         left.size() == 1 ? "" : "s", folder.string());
        }
        while (!(left = LiveProcessGroups(left)).empty()) {
            interrupted();
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
        }
        RewriteLockFile(descriptor, holderLine);
    }
    std::lock_guard lock(g_lockFilesMutex);
    g_lockFileEnds[descriptor] = static_cast<off_t>(holderLine.size());
}

BuildFolderLock::~BuildFolderLock()
{
    if (descriptor >= 0) {
        bool noted = false;
        {
            std::lock_guard lock(g_lockFilesMutex);
            if (auto it = g_lockFileEnds.find(descriptor); it != g_lockFileEnds.end()) {
                noted = it->second > static_cast<off_t>(HolderLine().size());
                g_lockFileEnds.erase(it);
            }
        }
        // Every command this holder started has ended: the next holder need not look at them.
        if (noted) RewriteLockFile(descriptor, HolderLine());
        ::close(descriptor);
    }
    std::lock_guard lock(g_heldFoldersMutex);
    g_heldFolders.erase(key);
}

void NoteCommandGroup(int processGroup)
{
    std::lock_guard lock(g_lockFilesMutex);
    if (g_lockFileEnds.empty()) return;
    std::string line = GroupLine(processGroup, ProcessStartTime(processGroup));
    for (auto& [descriptor, end] : g_lockFileEnds) {
        ssize_t written = ::pwrite(descriptor, line.data(), line.size(), end);
        if (written > 0) end += written;
    }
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

std::string PlainFileNamePart(std::string_view text, bool& replaced)
{
    std::string part(text);
    for (char& c : part) {
        bool plain = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '.' ||
                     c == '_' || c == '+' || c == '-';
        if (plain) continue;
        c = '_';
        replaced = true;
    }
    return part;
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
        // Each block is read as a little-endian number: in one load where the machine is.
        std::uint64_t k = 0;
        if constexpr (std::endian::native == std::endian::little) std::memcpy(&k, bytes + i * 8, sizeof k);
        else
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
        // The buffer grows without being cleared first: read() fills it and what it did not
        // fill is cut off. One byte more than the size lets the end show in the first round;
        // a file that grew since fstat is read to its end all the same.
        std::size_t filled = 0;
        std::size_t capacity = static_cast<std::size_t>(info.st_size) + 1;
        for (bool atEnd = false; !atEnd; capacity = capacity * 2 + 4096)
            text.resize_and_overwrite(capacity, [&](char* buffer, std::size_t size) {
                while (filled < size) {
                    ssize_t got = ::read(descriptor, buffer + filled, size - filled);
                    if (got < 0 && errno == EINTR) continue;
                    if (got <= 0) {
                        atEnd = true;
                        break;
                    }
                    filled += static_cast<std::size_t>(got);
                }
                return filled;
            });
    }
    ::close(descriptor);
    return text;
}

void WriteFileAtomically(const fs::path& destination, std::string_view content)
{
    fs::path temporary = TemporaryBeside(destination);
    // The system's own reason is kept (a full disk, a read-only file system), not a general one.
    auto fail = [&](int error) {
        std::error_code ignored;
        fs::remove(temporary, ignored);
        throw fs::filesystem_error("cannot write file", destination, std::error_code(error, std::generic_category()));
    };
    int descriptor = ::open(temporary.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0666);
    if (descriptor < 0) fail(errno);
    int error = 0;
    for (std::string_view rest = content; !rest.empty() && error == 0;) {
        ssize_t written = ::write(descriptor, rest.data(), rest.size());
        if (written < 0 && errno == EINTR) continue;
        if (written < 0) error = errno;
        else rest.remove_prefix(static_cast<std::size_t>(written));
    }
    if (::close(descriptor) != 0 && error == 0) error = errno;
    if (error != 0) fail(error);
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
