// Build steps: one piece of work each, the decision which must run, and running them.
module Wendrel.Build:Steps;
import std;
import :Platform;
import :Clang;
import :Record;

namespace Wendrel {

// One piece of work of a build: a command, or an action run in process, that makes one
// output. `sources` are inputs people edit, `generated` inputs that builds make (their stamps
// are recorded as they are); the dependency file, when there is one, names further sources.
// A step waits for the steps of its plan listed in `after`. `task` labels its progress step;
// a step whose `partOf` names another step of the plan counts as part of that one's task (the
// object compile of an interface unit, after its precompile). Urgent steps (precompiles,
// which other units wait for) go first.
struct BuildStep {
    static constexpr std::size_t kNone = std::size_t(-1);
    // What the step is called when it throws ("Module::Compile", "Implementation::Compile", a
    // label); `command` is also the step's identity in the record when `action` does the work.
    std::string name;
    std::string command;
    std::function<std::string()> action;
    std::string output;
    std::string depfile;
    std::vector<std::string> sources;
    std::vector<std::string> generated;
    std::vector<std::size_t> after;
    std::string task;
    std::size_t partOf = kNone;
    bool urgent = false;
    // Where the command writes the output when it is not the output itself: the new file
    // replaces the output only when their contents differ, so a step rebuilt with the same
    // result leaves the output's stamp alone and the steps that read it need not run again.
    std::string writtenAs;
    // A further file the command writes (the module file an object is compiled from); its
    // stamp is recorded with the step, so losing it runs the step again.
    std::string sideOutput;
    // The hash of `command`, when the planner worked it out already; 0 otherwise.
    std::uint64_t commandHash = 0;
    // Makes the command when it is needed, for steps whose long command is kept in parts
    // (a big module graph gives every unit a long list of module files); `command` is then
    // empty and `commandHash` set.
    std::function<std::string()> makeCommand;
};

// The step's command, made now when it is kept in parts.
std::string CommandText(const BuildStep& step);

// What the steps of one build share while they run.
struct StepContext {
    BuildRecord& record;
    StatCache& stats;
    std::atomic<bool>& failed;
    std::string& error;
    // A lock every command inherits, so that a command left running by a killed build keeps
    // the folder locked until it ends; -1 for none.
    int inheritedLock = -1;
};

// Which steps must run: a step whose record entry is missing, whose command changed, whose
// output or any recorded input differs from its stamp, or which waits for a step that must run.
std::vector<bool> StepsToRun(const std::vector<BuildStep>& steps, StepContext& context);
// How many progress steps running the chosen steps shows (steps that are part of another's
// task, and steps without a label, show none of their own).
int ProgressStepsOf(const std::vector<BuildStep>& steps, const std::vector<bool>& chosen);
// Runs the chosen steps, each when the steps it waits for are done, several at once, and
// records each output. Stops starting steps at the first failure, which is the build's error.
// Returns how many steps ran. The caller announces the progress steps it will show
// (Progress::Expect of ProgressStepsOf); those that never start are taken back at the end.
// modulesReady, when given, is called once, as soon as every urgent step (precompile) has
// finished, been found unchanged or been given up, so other builds may read the module files.
std::size_t RunSteps(const std::vector<BuildStep>& steps, const std::vector<bool>& chosen, StepContext& context,
                     const std::function<void()>& modulesReady = {});
// Runs one step now and records it; returns the error text, empty on success.
std::string RunStep(const BuildStep& step, StepContext& context);
// A copy of source to destination as a step: copied when the destination is missing or
// either file differs from what the record says. A source that a build makes (a dependency's
// output) is a generated input.
BuildStep CopyStep(const std::filesystem::path& source, const std::filesystem::path& destination,
                   bool generatedSource = false);

// The steps that compile a configuration's C and CUDA sources, and its module interface and

} // namespace Wendrel
