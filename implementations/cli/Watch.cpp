// `watch`: the tool runs itself again, as a child with the same command line less `watch`,
// each time a file the last run read is saved. A child per run keeps every run as fresh as
// one started by hand (a changed project file is loaded anew); the child notes what its
// steps read in a file, whose folders are watched with inotify. A save while a run is in
// progress ends that run the way a signal ends any run (everything it started included),
// then the next starts. A signal to watch ends the child with it: it is below the tool.
module;
#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <poll.h>
#include <spawn.h>
#include <sys/inotify.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>
module Wendrel.Build;
import std;
import :CommandLine;
import :Toolkit;
import :Record;
import :Graph;
import :Session;

extern "C" char** environ;

namespace Wendrel {

namespace fs = std::filesystem;

namespace {

constexpr const char* kNoteVariable = "WENDREL_WATCH_NOTE";
constexpr std::string_view kNoteName = "inputs";
// How often a wait looks at the interrupt flag, and how long saves that come together (an
// editor writing a file in steps, a checkout) are gathered into one.
constexpr int kPollMs = 100;
constexpr int kSettleMs = 150;

std::string g_noteFile;

// ---- the watched run's side ----

// Every file a step of the session read that no step makes: its declared sources and what its
// record holds (headers from dependency files, the project file's own).
std::set<std::string> InputsOfRun(Session& session)
{
    Graph& graph = session.Steps();
    std::set<std::string> inputs;
    for (StepId id = 0; id < graph.Size(); ++id) {
        const Step& step = graph.At(id);
        for (NodeId input : step.inputs)
            if (graph.Producer(input) == kNoStep) inputs.insert(graph.Path(input));
        if (step.outputs.empty()) continue;
        const std::string& key = graph.Path(step.outputs.front());
        if (std::optional<RecordEntry> entry = session.Records().For(key).Find(key))
            for (const RecordedFile& input : entry->inputs) {
                std::optional<NodeId> node = graph.Find(input.path);
                if (!input.generated && !(node && graph.Producer(*node) != kNoStep)) inputs.insert(input.path);
            }
    }
    return inputs;
}

// ---- watch's side ----

// The inotify instance: watches folders, and tells which of their files changed.
class FolderWatch {
public:
    FolderWatch() : descriptor(::inotify_init1(IN_NONBLOCK | IN_CLOEXEC))
    {
        if (descriptor < 0) throw std::runtime_error(std::format("watch: cannot use inotify: {}", std::strerror(errno)));
    }
    ~FolderWatch() { ::close(descriptor); }
    FolderWatch(const FolderWatch&) = delete;
    FolderWatch& operator=(const FolderWatch&) = delete;

    int Descriptor() const { return descriptor; }

    // A folder that does not exist (yet) is not watched; returns whether it is.
    bool Watch(const std::string& folder)
    {
        if (watched.contains(folder)) return true;
        int id = ::inotify_add_watch(descriptor, folder.c_str(),
                                     IN_CLOSE_WRITE | IN_MOVED_TO | IN_CREATE | IN_DELETE | IN_MOVED_FROM | IN_ONLYDIR);
        if (id < 0) return false;
        watched.insert(folder);
        folders[id] = folder;
        return true;
    }

    // The paths of the files that changed since the last call.
    std::vector<std::string> Changed()
    {
        std::vector<std::string> paths;
        alignas(inotify_event) char buffer[16384];
        for (;;) {
            ssize_t got = ::read(descriptor, buffer, sizeof buffer);
            if (got <= 0) return paths;
            for (ssize_t at = 0; at < got;) {
                const auto* event = reinterpret_cast<const inotify_event*>(buffer + at);
                at += static_cast<ssize_t>(sizeof(inotify_event) + event->len);
                auto folder = folders.find(event->wd);
                if (folder == folders.end() || event->len == 0) continue;
                paths.push_back((fs::path(folder->second) / event->name).string());
            }
        }
    }

private:
    int descriptor;
    std::set<std::string> watched;
    std::map<int, std::string> folders;
};

// A private folder for the run's note, removed at the end.
class NoteFolder {
public:
    NoteFolder()
    {
        std::string pattern = (fs::temp_directory_path() / "wendrel-watch-note-XXXXXX").string();
        if (::mkdtemp(pattern.data()) == nullptr)
            throw std::runtime_error(std::format("watch: cannot make a folder in {}: {}",
                                                 fs::temp_directory_path().string(), std::strerror(errno)));
        path = pattern;
    }
    ~NoteFolder()
    {
        std::error_code ignored;
        fs::remove_all(path, ignored);
    }
    NoteFolder(const NoteFolder&) = delete;
    NoteFolder& operator=(const NoteFolder&) = delete;
    fs::path path;
};

// What the runs read, and the folders that hold it, watched.
class WatchedInputs {
public:
    WatchedInputs(FolderWatch& folders, const fs::path& projectFile) : folders(folders), projectFile(projectFile.string())
    {
        Take({this->projectFile});
    }

    void Take(const std::vector<std::string>& paths)
    {
        for (const std::string& path : paths) {
            if (path.empty() || !files.insert(path).second) continue;
            std::error_code error;
            if (fs::is_directory(path, error) && folders.Watch(path)) listed.insert(path);
            else folders.Watch(fs::path(path).parent_path().string());
        }
    }

    // Whether a change of this path is one a run must see: a file a run read, or an entry of
    // a folder a run listed (not an editor's swap or backup file, which its listing leaves out).
    bool Matters(const std::string& path) const
    {
        fs::path changed(path);
        return files.contains(path) ||
               (listed.contains(changed.parent_path().string()) && !IsScratchName(changed.filename().string()));
    }

    // The first file that changed since the time given, for saves a run made while its note
    // was not yet written.
    std::optional<std::string> ChangedSince(fs::file_time_type since) const
    {
        for (const std::string& file : files) {
            std::error_code error;
            fs::file_time_type time = fs::last_write_time(file, error);
            if (!error && time >= since) return file;
        }
        return std::nullopt;
    }

private:
    FolderWatch& folders;
    std::string projectFile;
    std::set<std::string> files;
    std::set<std::string> listed;
};

std::vector<std::string> ReadNote(const fs::path& note)
{
    std::ifstream in(note);
    std::vector<std::string> lines;
    for (std::string line; std::getline(in, line);) lines.push_back(line);
    return lines;
}

// One watched run: the tool again, in this process group (so it has the terminal, as `run`
// has), with the note's file in its environment.
class WatchedRun {
public:
    WatchedRun(const std::vector<std::string>& arguments, const fs::path& note)
    {
        std::string program = fs::read_symlink("/proc/self/exe").string();
        std::vector<std::string> args{program};
        args.insert(args.end(), arguments.begin(), arguments.end());
        std::vector<char*> argv;
        for (std::string& arg : args) argv.push_back(arg.data());
        argv.push_back(nullptr);
        std::vector<std::string> environment{std::format("{}={}", kNoteVariable, note.string())};
        for (char** entry = environ; *entry != nullptr; ++entry)
            if (!std::string_view(*entry).starts_with(std::string(kNoteVariable) + "=")) environment.emplace_back(*entry);
        std::vector<char*> envp;
        for (std::string& entry : environment) envp.push_back(entry.data());
        envp.push_back(nullptr);

        posix_spawnattr_t attributes;
        posix_spawnattr_init(&attributes);
        sigset_t defaults;
        sigemptyset(&defaults);
        for (int signal : {SIGINT, SIGQUIT, SIGPIPE, SIGTERM, SIGHUP}) sigaddset(&defaults, signal);
        posix_spawnattr_setsigdefault(&attributes, &defaults);
        sigset_t none;
        sigemptyset(&none);
        posix_spawnattr_setsigmask(&attributes, &none);
        posix_spawnattr_setflags(&attributes, POSIX_SPAWN_SETSIGDEF | POSIX_SPAWN_SETSIGMASK);
        std::fflush(stdout);
        std::fflush(stderr);
        int spawned = 0;
        {
            std::unique_lock registry = LockCommandGroups();
            spawned = ::posix_spawn(&pid, program.c_str(), nullptr, &attributes, argv.data(), envp.data());
            if (spawned == 0) AddOwnChild(pid);
        }
        posix_spawnattr_destroy(&attributes);
        if (spawned != 0) throw std::runtime_error(std::format("watch: cannot start {}: {}", program, std::strerror(spawned)));
        ended = static_cast<int>(::syscall(SYS_pidfd_open, pid, 0));
        if (ended < 0) {
            Stop();
            Wait();
            throw std::runtime_error(std::format("watch: cannot follow process {}: {}", pid, std::strerror(errno)));
        }
    }
    ~WatchedRun()
    {
        if (status < 0) {
            ::kill(pid, SIGKILL);
            Wait();
        }
        if (ended >= 0) ::close(ended);
    }
    WatchedRun(const WatchedRun&) = delete;
    WatchedRun& operator=(const WatchedRun&) = delete;

    // Readable once the run has ended.
    int EndedDescriptor() const { return ended; }
    // Ends the run as a signal ends any run: what it started ends with it.
    void Stop() { ::kill(pid, SIGTERM); }
    // Reaps the run; its exit status, 128+N for a signal N.
    int Wait()
    {
        if (status >= 0) return status;
        int raw = 0;
        while (::waitpid(pid, &raw, 0) < 0 && errno == EINTR) {
        }
        {
            std::unique_lock registry = LockCommandGroups(false);
            RemoveOwnChild(pid);
        }
        status = WIFEXITED(raw) ? WEXITSTATUS(raw) : WIFSIGNALED(raw) ? 128 + WTERMSIG(raw) : 1;
        // Processes of the run that outlived it came to this process, the subreaper: reaped too.
        while (::waitpid(-1, &raw, WNOHANG) > 0) {
        }
        return status;
    }

private:
    pid_t pid = -1;
    int ended = -1;
    int status = -1;
};

void Say(bool quiet, std::string_view text)
{
    if (quiet) return;
    std::fflush(stdout);
    std::println(stderr, "watch: {}", text);
}

// Waits until the descriptor is readable or the wait times out; false when interrupted.
bool PollFor(std::span<pollfd> descriptors, int timeoutMs)
{
    for (pollfd& each : descriptors) each.revents = 0;
    ::poll(descriptors.data(), descriptors.size(), timeoutMs);
    return InterruptSignal() == 0;
}

} // namespace

void TakeWatchNoteFile()
{
    if (const char* file = std::getenv(kNoteVariable)) g_noteFile = file;
    ::unsetenv(kNoteVariable);
}

void NoteWatchedInputs(const fs::path& projectFile)
{
    if (g_noteFile.empty() || Session::Current() == nullptr) return;
    std::set<std::string> inputs = InputsOfRun(*Session::Current());
    inputs.insert(fs::absolute(projectFile).lexically_normal().string());
    fs::path written = g_noteFile + ".new";
    {
        std::ofstream out(written, std::ios::trunc);
        for (const std::string& input : inputs) out << input << '\n';
        if (!out) return;
    }
    std::error_code ignored;
    fs::rename(written, g_noteFile, ignored);
}

int WatchRuns(const fs::path& projectFile, std::vector<std::string> arguments, bool quiet)
{
    fs::path project = fs::absolute(projectFile).lexically_normal();
    NoteFolder noteFolder;
    fs::path note = noteFolder.path / kNoteName;
    FolderWatch folders;
    folders.Watch(noteFolder.path.string());
    WatchedInputs inputs(folders, project);
    auto changesThatMatter = [&] {
        std::optional<std::string> first;
        for (const std::string& path : folders.Changed()) {
            if (path == note.string()) inputs.Take(ReadNote(note));
            else if (!first && inputs.Matters(path)) first = path;
        }
        return first;
    };
    // Saves that come together are one: waits until the folders are quiet for a moment.
    auto settle = [&] {
        pollfd watch{folders.Descriptor(), POLLIN, 0};
        while (PollFor({&watch, 1}, kSettleMs) && (watch.revents & POLLIN) != 0) changesThatMatter();
    };

    for (;;) {
        fs::file_time_type started = fs::file_time_type::clock::now();
        WatchedRun run(arguments, note);
        bool stopped = false;
        std::array<pollfd, 2> waiting{pollfd{folders.Descriptor(), POLLIN, 0}, pollfd{run.EndedDescriptor(), POLLIN, 0}};
        for (;;) {
            if (!PollFor(waiting, kPollMs)) return FinishInterrupt();
            if (std::optional<std::string> changed = changesThatMatter(); changed && !stopped) {
                Say(quiet, std::format("{} changed; ending this run", ShownPath(*changed)));
                run.Stop();
                stopped = true;
            }
            if ((waiting[1].revents & POLLIN) != 0) break;
        }
        int status = run.Wait();
        if (InterruptSignal() != 0) return FinishInterrupt();
        changesThatMatter();
        if (stopped) {
            settle();
            continue;
        }
        if (status == 2) return 2; // an argument the run refused is refused by the next one too
        if (std::optional<std::string> changed = inputs.ChangedSince(started)) {
            Say(quiet, std::format("{} changed during the run", ShownPath(*changed)));
            settle();
            continue;
        }
        Say(quiet, "waiting for a change (Ctrl-C ends)");
        pollfd watch{folders.Descriptor(), POLLIN, 0};
        std::optional<std::string> changed;
        while (!changed) {
            if (!PollFor({&watch, 1}, kPollMs)) return FinishInterrupt();
            if ((watch.revents & POLLIN) != 0) changed = changesThatMatter();
        }
        settle();
        Say(quiet, std::format("{} changed", ShownPath(*changed)));
    }
}

} // namespace Wendrel
