// Helpers for tests that start programs, write small scripts and use scratch folders.
// Header-only; include it before `import std;`.
#pragma once
#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <filesystem>
#include <fstream>
#include <initializer_list>
#include <map>
#include <optional>
#include <spawn.h>
#include <sstream>
#include <stdexcept>
#include <string>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>
#include <vector>

extern "C" char** environ;

namespace TestSupport {

namespace fs = std::filesystem;

// A fresh folder under the system's temporary directory, removed with its contents when
// the guard ends (kept when WENDREL_KEEP_SCRATCH is set, for debugging).
class ScratchDir {
public:
    explicit ScratchDir(const std::string& tag = "scratch")
    {
        std::string pattern = (fs::temp_directory_path() / ("wendrel-" + tag + "-XXXXXX")).string();
        if (::mkdtemp(pattern.data()) == nullptr) throw std::runtime_error("mkdtemp failed");
        root = fs::canonical(pattern);
    }
    ~ScratchDir()
    {
        if (std::getenv("WENDREL_KEEP_SCRATCH") != nullptr) return;
        std::error_code ignored;
        fs::permissions(root, fs::perms::owner_all, fs::perm_options::add, ignored);
        for (auto it = fs::recursive_directory_iterator(root, ignored); !ignored && it != fs::recursive_directory_iterator();
             it.increment(ignored))
            if (it->is_directory(ignored)) fs::permissions(it->path(), fs::perms::owner_all, fs::perm_options::add, ignored);
        fs::remove_all(root, ignored);
    }
    ScratchDir(const ScratchDir&) = delete;
    ScratchDir& operator=(const ScratchDir&) = delete;
    const fs::path& Path() const { return root; }
    fs::path operator/(const fs::path& relative) const { return root / relative; }

private:
    fs::path root;
};

inline void WriteText(const fs::path& file, const std::string& text)
{
    if (file.has_parent_path()) fs::create_directories(file.parent_path());
    std::ofstream out(file, std::ios::binary | std::ios::trunc);
    out << text;
    if (!out) throw std::runtime_error("cannot write " + file.string());
}

inline std::string ReadText(const fs::path& file)
{
    std::ifstream in(file, std::ios::binary);
    std::ostringstream text;
    text << in.rdbuf();
    return text.str();
}

// Writes an executable /bin/sh script.
inline void WriteScript(const fs::path& file, const std::string& body)
{
    WriteText(file, "#!/bin/sh\n" + body);
    fs::permissions(file, fs::perms::owner_all | fs::perms::group_read | fs::perms::group_exec |
                              fs::perms::others_read | fs::perms::others_exec);
}

inline fs::path SelfPath() { return fs::read_symlink("/proc/self/exe"); }

inline fs::path RepoRoot()
{
    const char* repo = std::getenv("WENDREL_REPO");
    return repo != nullptr ? fs::path(repo) : fs::current_path();
}

inline fs::path FrontEnd() { return RepoRoot() / "out" / "bin" / "wendrel-build"; }

// Changes to the environment of a started program: a value sets, no value removes.
using Environment = std::map<std::string, std::optional<std::string>>;

struct Outcome {
    int status = -1;     // exit status, or 128+N for a signal N
    std::string out;     // standard output
    std::string err;     // standard error
};

inline std::vector<std::string> MergedEnvironment(const Environment& changes)
{
    std::vector<std::string> entries;
    for (char** entry = environ; *entry != nullptr; ++entry) {
        std::string text = *entry;
        std::string name = text.substr(0, text.find('='));
        if (!changes.contains(name)) entries.push_back(text);
    }
    for (const auto& [name, value] : changes)
        if (value) entries.push_back(name + "=" + *value);
    return entries;
}

// Starts a program with the given arguments (argv[0] included), environment changes and
// working folder, standard input /dev/null and its output in the two descriptors; as the
// leader of a process group of its own when asked. Returns posix_spawn's answer.
inline int SpawnProgram(const std::vector<std::string>& argv, const Environment& changes, const fs::path& workingDir,
                        int outFd, int errFd, bool ownProcessGroup, pid_t& pid)
{
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
    posix_spawn_file_actions_adddup2(&actions, outFd, 1);
    posix_spawn_file_actions_adddup2(&actions, errFd, 2);
    if (!workingDir.empty()) posix_spawn_file_actions_addchdir_np(&actions, workingDir.c_str());
    posix_spawnattr_t attributes;
    posix_spawnattr_init(&attributes);
    if (ownProcessGroup) {
        posix_spawnattr_setflags(&attributes, POSIX_SPAWN_SETPGROUP);
        posix_spawnattr_setpgroup(&attributes, 0);
    }
    std::vector<std::string> env = MergedEnvironment(changes);
    std::vector<char*> envp;
    for (std::string& entry : env) envp.push_back(entry.data());
    envp.push_back(nullptr);
    std::vector<std::string> args = argv;
    std::vector<char*> argp;
    for (std::string& arg : args) argp.push_back(arg.data());
    argp.push_back(nullptr);
    int spawned = ::posix_spawn(&pid, argp[0], &actions, &attributes, argp.data(), envp.data());
    posix_spawn_file_actions_destroy(&actions);
    posix_spawnattr_destroy(&attributes);
    return spawned;
}

// The output without the lines that name a step running long on a pipe ("still running
// after 2s: ..."): how often they come depends on the machine's load, so tests that compare
// output leave them out. A test of those lines sets kKeepLongStepNotices in the environment.
inline constexpr const char* kKeepLongStepNotices = "WENDREL_TEST_KEEP_LONG_STEP_NOTICES";

inline std::string WithoutLongStepNotices(const std::string& text)
{
    std::string kept;
    for (std::size_t start = 0; start < text.size();) {
        std::size_t end = text.find('\n', start);
        end = end == std::string::npos ? text.size() : end + 1;
        std::string_view line(text.data() + start, end - start);
        if (!line.starts_with("still running after ")) kept += line;
        start = end;
    }
    return kept;
}

// Runs a program to its end with the given arguments (argv[0] included), environment
// changes and working folder; standard input is /dev/null.
inline Outcome RunProgram(const std::vector<std::string>& argv, const Environment& changes = {},
                          const fs::path& workingDir = {})
{
    char outName[] = "/tmp/wendrel-out-XXXXXX";
    char errName[] = "/tmp/wendrel-err-XXXXXX";
    int outFd = ::mkostemp(outName, O_CLOEXEC);
    int errFd = ::mkostemp(errName, O_CLOEXEC);
    pid_t pid = -1;
    int spawned = SpawnProgram(argv, changes, workingDir, outFd, errFd, false, pid);
    Outcome outcome;
    if (spawned == 0) {
        int status = 0;
        while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
        }
        outcome.status = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
    } else {
        outcome.err = std::string("cannot start ") + argv[0] + ": " + std::strerror(spawned);
    }
    ::close(outFd);
    ::close(errFd);
    if (spawned == 0) {
        outcome.out = ReadText(outName);
        outcome.err = ReadText(errName);
        if (!changes.contains(kKeepLongStepNotices)) outcome.out = WithoutLongStepNotices(outcome.out);
    }
    ::unlink(outName);
    ::unlink(errName);
    return outcome;
}

// A program started in the background, as the leader of a process group of its own (so a
// signal can go to it alone or to its whole group); its output goes to files.
class BackgroundProgram {
public:
    BackgroundProgram(const std::vector<std::string>& argv, const Environment& changes = {}, const fs::path& workingDir = {})
    {
        char outName[] = "/tmp/wendrel-bg-out-XXXXXX";
        char errName[] = "/tmp/wendrel-bg-err-XXXXXX";
        int outFd = ::mkostemp(outName, O_CLOEXEC);
        int errFd = ::mkostemp(errName, O_CLOEXEC);
        outFile = outName;
        errFile = errName;
        if (SpawnProgram(argv, changes, workingDir, outFd, errFd, true, pid) != 0) pid = -1;
        ::close(outFd);
        ::close(errFd);
        if (pid < 0) throw std::runtime_error("cannot start " + argv[0]);
    }
    ~BackgroundProgram()
    {
        if (!outcome) {
            ::kill(-pid, SIGKILL);
            Wait();
        }
        ::unlink(outFile.c_str());
        ::unlink(errFile.c_str());
    }
    BackgroundProgram(const BackgroundProgram&) = delete;
    BackgroundProgram& operator=(const BackgroundProgram&) = delete;

    pid_t Pid() const { return pid; }
    // The outcome once the program has ended, waiting at most `limit` (nothing when it runs on).
    std::optional<Outcome> Wait(std::chrono::milliseconds limit = std::chrono::hours(1))
    {
        if (outcome) return outcome;
        auto deadline = std::chrono::steady_clock::now() + limit;
        for (;;) {
            int status = 0;
            pid_t ended = ::waitpid(pid, &status, WNOHANG);
            if (ended == pid) {
                outcome = Outcome{WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status), ReadText(outFile),
                                  ReadText(errFile)};
                return outcome;
            }
            if (std::chrono::steady_clock::now() >= deadline) return std::nullopt;
            ::usleep(5000);
        }
    }

private:
    pid_t pid = -1;
    fs::path outFile;
    fs::path errFile;
    std::optional<Outcome> outcome;
};

// The processes whose command line mentions text, as their ids.
inline std::vector<int> ProcessesMentioning(const std::string& text)
{
    std::vector<int> found;
    std::error_code error;
    for (fs::directory_iterator it("/proc", error), end; !error && it != end; it.increment(error)) {
        std::string name = it->path().filename().string();
        if (name.empty() || name.find_first_not_of("0123456789") != std::string::npos) continue;
        std::string cmdline = ReadText(it->path() / "cmdline");
        if (cmdline.find(text) != std::string::npos) found.push_back(std::stoi(name));
    }
    return found;
}

// Starts this test executable again in one of its helper modes: `<self> --helper <name> args...`.
inline Outcome RunHelper(const std::string& name, const std::vector<std::string>& args = {},
                         const Environment& changes = {}, const fs::path& workingDir = {},
                         const fs::path& executable = {})
{
    std::vector<std::string> argv{(executable.empty() ? SelfPath() : executable).string(), "--helper", name};
    argv.insert(argv.end(), args.begin(), args.end());
    return RunProgram(argv, changes, workingDir);
}

// Sets or removes an environment variable for the lifetime of the guard.
class ScopedEnv {
public:
    ScopedEnv(std::string name, std::optional<std::string> value) : name(std::move(name))
    {
        if (const char* old = std::getenv(this->name.c_str())) previous = old;
        if (value) ::setenv(this->name.c_str(), value->c_str(), 1);
        else ::unsetenv(this->name.c_str());
    }
    ~ScopedEnv()
    {
        if (previous) ::setenv(name.c_str(), previous->c_str(), 1);
        else ::unsetenv(name.c_str());
    }
    ScopedEnv(const ScopedEnv&) = delete;
    ScopedEnv& operator=(const ScopedEnv&) = delete;

private:
    std::string name;
    std::optional<std::string> previous;
};

// Sends this process's standard output to a file while the guard lives; Text() returns
// what was written once the guard has been stopped.
class CapturedStdout {
public:
    CapturedStdout()
    {
        std::fflush(stdout);
        char name[] = "/tmp/wendrel-stdout-XXXXXX";
        fd = ::mkostemp(name, O_CLOEXEC);
        file = name;
        saved = ::fcntl(1, F_DUPFD_CLOEXEC, 10);
        ::dup2(fd, 1);
    }
    ~CapturedStdout()
    {
        Stop();
        ::close(fd);
        ::unlink(file.c_str());
    }
    CapturedStdout(const CapturedStdout&) = delete;
    CapturedStdout& operator=(const CapturedStdout&) = delete;
    std::string Stop()
    {
        if (saved >= 0) {
            std::fflush(stdout);
            ::dup2(saved, 1);
            ::close(saved);
            saved = -1;
            text = ReadText(file);
        }
        return text;
    }

private:
    int fd = -1;
    int saved = -1;
    fs::path file;
    std::string text;
};

// Splits text into lines (without their line feeds); a last line without one is kept.
// The cache the suite's runs of the front end share, so the std module is made once.
inline Environment SuiteCache() { return {{"XDG_CACHE_HOME", (RepoRoot() / "out" / "cache").string()}}; }

// Runs the front end in folder with the arguments.
inline Outcome RunFrontEnd(const fs::path& folder, std::vector<std::string> args, const Environment& environment = SuiteCache())
{
    args.insert(args.begin(), FrontEnd().string());
    return RunProgram(args, environment, folder);
}

inline std::vector<std::string> Lines(const std::string& text)
{
    std::vector<std::string> lines;
    std::string line;
    std::istringstream in(text);
    while (std::getline(in, line)) lines.push_back(line);
    return lines;
}

} // namespace TestSupport
