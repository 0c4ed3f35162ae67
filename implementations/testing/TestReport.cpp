// Reporting test results, and matching test names against the globs of the command line.
module;
#include <cstdio>
module Wendrel.Build;
import std;
import :Testing;

namespace Wendrel {

namespace {

struct SignalName {
    std::int32_t number;
    std::string_view name;
};

constexpr SignalName kSignalNames[] = {
    {1, "SIGHUP"},   {2, "SIGINT"},   {4, "SIGILL"},   {6, "SIGABRT"},  {8, "SIGFPE"},
    {9, "SIGKILL"},  {11, "SIGSEGV"}, {13, "SIGPIPE"}, {14, "SIGALRM"}, {15, "SIGTERM"},
};

std::string SignalText(std::int32_t signal)
{
    for (const SignalName& entry : kSignalNames)
        if (entry.number == signal) return std::string(entry.name);
    return std::format("signal {}", signal);
}

// Each non-empty line of the output, indented; a carriage return stays with its line.
void PrintOutputLines(std::string_view output)
{
    for (auto piece : std::views::split(output, '\n')) {
        std::string_view line(piece.begin(), piece.end());
        if (!line.empty()) std::println("    {}", line);
    }
}

// A program's skip reason usually ends with a line break, which would leave an empty line.
std::string_view ViewWithoutLineEnds(std::string_view text)
{
    while (!text.empty() && (text.back() == '\n' || text.back() == '\r')) text.remove_suffix(1);
    return text;
}

} // namespace

void PrintResult(const TestResult& result, std::string_view runnerName)
{
    Progress::Clear();
    std::string suffix = runnerName.empty() || runnerName == "local" ? "" : std::format(" ({})", runnerName);
    switch (result.status) {
    case TestStatus::Passed:
        std::println("✅ {}{} ({}ms)", result.name, suffix, result.durationMs);
        break;
    case TestStatus::Failed:
        std::println("❌ {}{} ({}ms) exit {}", result.name, suffix, result.durationMs, result.exitCode);
        PrintOutputLines(result.output);
        break;
    case TestStatus::Crashed:
        std::println("💥 {}{} ({}ms) crashed: {}", result.name, suffix, result.durationMs, SignalText(result.signal));
        PrintOutputLines(result.output);
        break;
    case TestStatus::TimedOut:
        std::println("⏱  {}{} ({}ms) timeout", result.name, suffix, result.durationMs);
        break;
    case TestStatus::Skipped: {
        std::string_view reason = ViewWithoutLineEnds(result.output);
        std::println("⏭  {}{} skipped: {}", result.name, suffix, reason.empty() ? "(no reason)" : reason);
        break;
    }
    }
    // Results appear as they finish, also when standard output is a pipe or a file.
    std::fflush(stdout);
}

bool GlobMatch(std::string_view name, std::string_view filter)
{
    constexpr std::size_t kNone = std::string_view::npos;
    std::size_t f = 0;
    std::size_t n = 0;
    std::size_t star = kNone;
    std::size_t starName = 0;
    while (n < name.size()) {
        if (f < filter.size() && (filter[f] == '?' || filter[f] == name[n])) {
            ++f;
            ++n;
        } else if (f < filter.size() && filter[f] == '*') {
            star = f++;
            starName = n;
        } else if (star != kNone) {
            f = star + 1;
            n = ++starName;
        } else {
            return false;
        }
    }
    while (f < filter.size() && filter[f] == '*') ++f;
    return f == filter.size();
}

} // namespace Wendrel
