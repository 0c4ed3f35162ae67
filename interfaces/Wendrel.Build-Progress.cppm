// Progress display: counted steps, a status line on a terminal, command echo, a summary.
export module Wendrel.Build:Progress;
import std;

export namespace Wendrel::Progress {

enum class Verbosity : std::int32_t { Quiet = 0, Normal = 1, Verbose = 2 };

// Starts a run: sets the level, resets the counters and the clock.
void SetVerbosity(Verbosity level);
Verbosity GetVerbosity();

// One step: counted when created, counted as done when destroyed.
class Task {
public:
    explicit Task(std::string label);
    ~Task();
    Task(const Task&) = delete;
    Task& operator=(const Task&) = delete;

private:
    std::string label;
};

// Prints "$ command" at the verbose level.
void EchoCommand(std::string_view command);
// Erases the status line, if one is shown.
void Clear();
// Erases the status line and prints the summary, once per run.
void Finalize();

} // namespace Wendrel::Progress
