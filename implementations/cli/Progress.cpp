// Progress display: counted steps on one status line (terminal) or one line per finished
// step (pipe), echoed commands in verbose mode, and the closing summary.
module;
#include <cstdio>
#include <sys/ioctl.h>
#include <unistd.h>
module Wendrel.Build;
import std;
import :Toolkit;
import :Cache;

namespace Wendrel::Progress {

namespace {

Verbosity g_verbosity = Verbosity::Normal;
std::mutex g_mutex;
bool g_isTty = false;
std::chrono::steady_clock::time_point g_startTime{};
bool g_finalized = false;
std::atomic<int> g_total = 0;
std::atomic<int> g_done = 0;
// Steps announced by Expect that have not started yet. They are counted in g_total already,
// so the total shown does not grow when they start.
std::atomic<int> g_expected = 0;
bool g_lineDirty = false;
// Lines printed per finished step in this run. Threads count g_done before they take the
// mutex, so they reach it in another order; numbering the lines as they are printed keeps
// a log counting 1, 2, 3 from top to bottom.
int g_printedSteps = 0;
// Announced steps that turned out to have nothing to do: counted as done, not as built.
std::atomic<int> g_skipped = 0;
// Finished steps whose work came from the build cache, and the tasks whose line says so.
int g_cached = 0;
std::unordered_set<const Task*> g_cachedTasks;

constexpr std::string_view kErase = "\r\x1b[2K";

using Clock = std::chrono::steady_clock;
// The steps running now, with when they started, for the heartbeat on a pipe.
struct Running {
    Clock::time_point since;
    std::string_view label; // the task's own, which outlives its entry
};
std::map<const Task*, Running> g_running;
// When the last line went to a pipe, and when the last heartbeat did.
Clock::time_point g_lastLine{};
Clock::time_point g_lastHeartbeat{};
// Silence on a pipe after which a running step is named, and then how often again.
constexpr std::chrono::seconds kFirstHeartbeat{2};
constexpr std::chrono::seconds kNextHeartbeat{10};

void Write(std::string_view text)
{
    std::fwrite(text.data(), 1, text.size(), stdout);
}

int ColumnsFromEnvironment()
{
    const char* text = std::getenv("COLUMNS");
    if (text == nullptr) return 0;
    while (*text == ' ' || *text == '\t') ++text;
    int value = 0;
    auto [end, error] = std::from_chars(text, text + std::strlen(text), value);
    return error == std::errc() ? value : 0;
}

int TerminalWidth()
{
    winsize size{};
    if (::ioctl(1, TIOCGWINSZ, &size) == 0 && size.ws_col > 0) return size.ws_col;
    if (int columns = ColumnsFromEnvironment(); columns > 0) return columns;
    return 80;
}

// Redraws the status line with the given label; the caller holds g_mutex.
void RenderStatus(std::string_view label)
{
    if (g_verbosity != Verbosity::Normal || !g_isTty) return;
    std::string prefix = std::format("[{}/{}] ", g_done.load(), g_total.load());
    int room = TerminalWidth() - static_cast<int>(prefix.size()) - 1;
    if (room > 0 && static_cast<std::size_t>(room) < label.size()) label = label.substr(0, static_cast<std::size_t>(room));
    Write(kErase);
    Write(prefix);
    Write(label);
    std::fflush(stdout);
    g_lineDirty = true;
}

void EraseLine()
{
    if (!g_lineDirty) return;
    Write(kErase);
    std::fflush(stdout);
    g_lineDirty = false;
}

} // namespace

void SetVerbosity(Verbosity level)
{
    std::lock_guard lock(g_mutex);
    g_verbosity = level;
    g_isTty = ::isatty(1) != 0;
    g_startTime = std::chrono::steady_clock::now();
    g_total = 0;
    g_done = 0;
    g_expected = 0;
    g_printedSteps = 0;
    g_skipped = 0;
    g_cached = 0;
    g_finalized = false;
    g_lastLine = g_startTime;
    g_lastHeartbeat = {};
}

Verbosity GetVerbosity()
{
    std::lock_guard lock(g_mutex);
    return g_verbosity;
}

namespace {

// Takes one announced step if there is one left.
bool TakeExpected()
{
    int left = g_expected.load();
    while (left > 0)
        if (g_expected.compare_exchange_weak(left, left - 1)) return true;
    return false;
}

} // namespace

void Expect(int steps)
{
    if (steps <= 0) return;
    g_expected += steps;
    g_total += steps;
}

void Unexpect(int steps)
{
    for (; steps > 0 && TakeExpected(); --steps) --g_total;
}

void Skip()
{
    if (!TakeExpected()) return;
    ++g_done;
    ++g_skipped;
    std::lock_guard lock(g_mutex);
    ++g_printedSteps;
}

Task::Task(std::string label) : label(std::move(label))
{
    if (!TakeExpected()) ++g_total;
    std::lock_guard lock(g_mutex);
    g_running.emplace(this, Running{Clock::now(), this->label});
    RenderStatus(this->label);
}

// "Compiling interface Geo-Vec.cppm" becomes "Cached Geo-Vec.cppm", "Linking app" "Cached app".
std::string CachedLabel(std::string_view label)
{
    for (std::string_view verb : {"Compiling interface ", "Compiling ", "Linking ", "Building "})
        if (label.starts_with(verb)) return std::format("Cached {}", label.substr(verb.size()));
    return std::format("Cached {}", label);
}

void ShowAsCached(const Task& task)
{
    std::lock_guard lock(g_mutex);
    g_cachedTasks.insert(&task);
}

Task::~Task()
{
    ++g_done;
    std::lock_guard lock(g_mutex);
    g_running.erase(this);
    if (g_cachedTasks.erase(this) > 0) {
        ++g_cached;
        label = CachedLabel(label);
    }
    if (g_verbosity != Verbosity::Normal) return;
    if (g_isTty) {
        RenderStatus(label);
    } else {
        Write(std::format("[{}/{}] {}\n", ++g_printedSteps, g_total.load(), label));
        std::fflush(stdout);
        g_lastLine = Clock::now();
    }
}

void Heartbeat()
{
    std::lock_guard lock(g_mutex);
    if (g_verbosity != Verbosity::Normal || g_isTty || g_running.empty()) return;
    Clock::time_point now = Clock::now();
    bool sinceLine = g_lastHeartbeat < g_lastLine;
    if (now - g_lastLine < kFirstHeartbeat || (!sinceLine && now - g_lastHeartbeat < kNextHeartbeat)) return;
    auto oldest = std::ranges::min_element(g_running, {}, [](const auto& entry) { return entry.second.since; });
    auto seconds = std::chrono::duration_cast<std::chrono::seconds>(now - oldest->second.since).count();
    std::string others = g_running.size() > 1 ? std::format(" (and {} more)", g_running.size() - 1) : std::string();
    Write(std::format("still running after {}s: {}{}\n", seconds, oldest->second.label, others));
    std::fflush(stdout);
    g_lastHeartbeat = now;
}

void EchoCommand(std::string_view command)
{
    std::lock_guard lock(g_mutex);
    if (g_verbosity != Verbosity::Verbose) return;
    Write(std::format("$ {}\n", command));
    std::fflush(stdout);
}

void Clear()
{
    std::lock_guard lock(g_mutex);
    EraseLine();
}

void Finalize() { Finalize({}); }

void Finalize(std::string_view output)
{
    std::lock_guard lock(g_mutex);
    if (g_finalized) return;
    g_finalized = true;
    EraseLine();
    if (g_verbosity == Verbosity::Quiet) return;
    int done = g_done.load() - g_skipped.load();
    if (done < 1) return;
    auto elapsed = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - g_startTime);
    std::string where = output.empty() ? std::string() : std::format(": {}", output);
    std::string cached = g_cached > 0 ? std::format(", {} from the cache", g_cached) : std::string();
    Write(std::format("Built {} step{} in {}ms{}{}\n", done, done == 1 ? "" : "s", elapsed.count(), cached, where));
    std::fflush(stdout);
}

} // namespace Wendrel::Progress
