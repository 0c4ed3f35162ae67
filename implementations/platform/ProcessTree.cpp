// The processes below a process, read from /proc, and ending them: a process that left its
// process group or session (setsid) is still below the one that started it, and an orphan
// is below the nearest subreaper that was above it.
module;
#include <cerrno>
#include <csignal>
#include <cstdio>
#include <dirent.h>
#include <fcntl.h>
#include <sys/wait.h>
#include <unistd.h>
module Wendrel.Build;
import std;
import :Toolkit;

namespace Wendrel {

namespace {

// The text of a small /proc file, empty when it cannot be read.
std::string ReadProcFile(const char* path)
{
    int descriptor = ::open(path, O_RDONLY | O_CLOEXEC);
    if (descriptor < 0) return {};
    std::string text;
    char buffer[1024];
    for (;;) {
        ssize_t got = ::read(descriptor, buffer, sizeof buffer);
        if (got < 0 && errno == EINTR) continue;
        if (got <= 0) break;
        text.append(buffer, static_cast<std::size_t>(got));
    }
    ::close(descriptor);
    return text;
}

// Parses /proc/<pid>/stat: "pid (name) state ppid pgrp session ... starttime ...". The name
// may hold blanks and parentheses, so the fields are counted from the last ')'.
std::optional<ProcessInfo> ParseStat(std::string_view text)
{
    std::size_t close = text.rfind(')');
    if (close == std::string_view::npos) return std::nullopt;
    ProcessInfo info;
    if (std::from_chars(text.data(), text.data() + text.size(), info.pid).ec != std::errc()) return std::nullopt;
    std::vector<std::string_view> fields;
    for (auto field : std::views::split(text.substr(close + 1), ' '))
        if (!field.empty()) fields.emplace_back(field.begin(), field.end());
    // state(0) ppid(1) pgrp(2) session(3) ... starttime(19)
    if (fields.size() < 20 || fields[0].empty()) return std::nullopt;
    info.state = fields[0][0];
    auto number = [](std::string_view field, auto& value) {
        return std::from_chars(field.data(), field.data() + field.size(), value).ec == std::errc();
    };
    if (!number(fields[1], info.parent) || !number(fields[2], info.group) || !number(fields[19], info.startTime))
        return std::nullopt;
    return info;
}

std::optional<ProcessInfo> ReadProcess(int pid)
{
    char path[64];
    std::snprintf(path, sizeof path, "/proc/%d/stat", pid);
    return ParseStat(ReadProcFile(path));
}

bool Ended(char state) { return state == 'Z' || state == 'X' || state == 'x'; }

} // namespace

std::vector<ProcessInfo> ProcessSnapshot()
{
    std::vector<ProcessInfo> processes;
    DIR* proc = ::opendir("/proc");
    if (proc == nullptr) return processes;
    while (dirent* entry = ::readdir(proc)) {
        int pid = 0;
        std::string_view name = entry->d_name;
        auto [end, error] = std::from_chars(name.data(), name.data() + name.size(), pid);
        if (error != std::errc() || end != name.data() + name.size()) continue;
        if (std::optional<ProcessInfo> info = ReadProcess(pid)) processes.push_back(*info);
    }
    ::closedir(proc);
    return processes;
}

std::vector<int> LiveDescendants(const std::vector<ProcessInfo>& processes, int root)
{
    std::unordered_multimap<int, const ProcessInfo*> children;
    for (const ProcessInfo& each : processes) children.emplace(each.parent, &each);
    std::vector<int> found;
    std::vector<int> pending{root};
    std::unordered_set<int> seen{root};
    while (!pending.empty()) {
        int parent = pending.back();
        pending.pop_back();
        auto [first, last] = children.equal_range(parent);
        for (auto it = first; it != last; ++it) {
            const ProcessInfo& child = *it->second;
            if (!seen.insert(child.pid).second) continue;
            pending.push_back(child.pid);
            if (!Ended(child.state)) found.push_back(child.pid);
        }
    }
    return found;
}

std::uint64_t ProcessStartTime(int pid)
{
    std::optional<ProcessInfo> info = ReadProcess(pid);
    return info ? info->startTime : 0;
}

bool ProcessEnded(int pid, std::uint64_t startTime)
{
    std::optional<ProcessInfo> info = ReadProcess(pid);
    return !info || Ended(info->state) || (startTime != 0 && info->startTime != startTime);
}

std::vector<ProcessGroup> LiveProcessGroups(const std::vector<ProcessGroup>& groups)
{
    // kill(-group, 0) answers for zombies too (ended members nobody reaped yet), so it only
    // rules groups out; the snapshot tells which still have a running member.
    std::vector<ProcessGroup> candidates;
    for (const ProcessGroup& group : groups)
        if (group.id > 0 && ::kill(-group.id, 0) == 0) candidates.push_back(group);
    if (candidates.empty()) return candidates;
    std::unordered_set<int> running;
    std::unordered_map<int, std::uint64_t> startTimes;
    for (const ProcessInfo& each : ProcessSnapshot()) {
        startTimes.emplace(each.pid, each.startTime);
        if (!Ended(each.state)) running.insert(each.group);
    }
    // While any member is there, the group's id cannot be taken by a new process; a leader
    // with another start time means the old group ended and the id now names a new one.
    std::erase_if(candidates, [&](const ProcessGroup& group) {
        auto leader = startTimes.find(group.id);
        return !running.contains(group.id) || (leader != startTimes.end() && leader->second != group.leaderStartTime);
    });
    return candidates;
}

std::vector<int> EndProcessTree(int root)
{
    using namespace std::chrono;
    // The root stays, stopped, while its descendants are killed: it is their subreaper, so
    // orphans of the killed ones come to it and are found by the next look.
    ::kill(root, SIGSTOP);
    std::vector<int> killed;
    auto deadline = steady_clock::now() + seconds(2);
    for (;;) {
        std::vector<int> live = LiveDescendants(ProcessSnapshot(), root);
        if (live.empty() || steady_clock::now() > deadline) break;
        for (int pid : live) {
            ::kill(pid, SIGKILL);
            if (!std::ranges::contains(killed, pid)) killed.push_back(pid);
        }
        std::this_thread::sleep_for(milliseconds(2));
    }
    ::kill(-root, SIGKILL);
    ::kill(root, SIGKILL);
    return killed;
}

void ReapEnded(std::span<const int> pids)
{
    using namespace std::chrono;
    auto deadline = steady_clock::now() + seconds(1);
    const std::unordered_set<int> killed(pids.begin(), pids.end());
    std::vector<int> left(pids.begin(), pids.end());
    const int self = ::getpid();
    while (!left.empty() && steady_clock::now() < deadline) {
        std::erase_if(left, [&](int pid) {
            std::optional<ProcessInfo> info = ReadProcess(pid);
            if (!info) return true;                              // gone: reaped by its parent
            if (killed.contains(info->parent)) return false;     // its parent is still ending
            if (info->parent != self) return true;               // another reaper's
            if (!Ended(info->state)) return false;               // still ending
            std::unique_lock registry = LockCommandGroups(false);
            if (!IsOwnChild(pid)) ::waitpid(pid, nullptr, WNOHANG);
            return true;
        });
        if (!left.empty()) std::this_thread::sleep_for(milliseconds(2));
    }
}

} // namespace Wendrel
