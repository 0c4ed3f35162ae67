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

// Announces steps that will start later in this run: the total shown counts them from now
// on, so it does not grow when they start. Unexpect takes back announced steps that will not
// start after all.
void Expect(int steps);
void Unexpect(int steps);
// An announced step that turned out to have nothing to do: it counts as done, not as built.
void Skip();

// Prints "$ command" at the verbose level.
void EchoCommand(std::string_view command);
// Erases the status line, if one is shown.
void Clear();
// Erases the status line and prints the summary, once per run; with an output, the summary
// names where it is ("Built 3 steps in 120ms: bin/app-…/app").
void Finalize();
void Finalize(std::string_view output);

} // namespace Wendrel::Progress
