// Build steps: one piece of work each, the decision which must run, and running them.
module Wendrel.Build:Steps;
import std;
import :Platform;
import :Clang;
import :Record;
import :Graph;
import :Session;

namespace Wendrel {

// One piece of work of a build as a planner describes it: a command, or an action run in
// process, that makes one output (and perhaps a side output). `sources` are inputs people
// edit, `generated` inputs that builds make; the dependency file, when there is one, names
// further sources. A step waits for the steps of its list named in `after`, and for the steps
// that make its generated inputs, in whatever list they were planned. `task` labels its
// progress line; a step whose `partOf` names another step of its list counts as part of that
// one's line (the object compile of an interface unit, after its precompile).
struct BuildStep {
    static constexpr std::size_t kNone = std::size_t(-1);
    // What the step is called in a failure that its command did not print ("Module::Compile",
    // "Implementation::Compile", a label); `command` is also the step's identity in the record
    // when `action` does the work.
    std::string name;
    std::string command;
    std::function<std::string()> action;
    std::string output;
    std::string depfile;
    std::vector<std::string> sources;
    std::vector<std::string> generated;
    std::vector<std::size_t> after;
    // Steps of its list it starts after, whether they succeeded or not.
    std::vector<std::size_t> afterAny;
    std::string task;
    std::size_t partOf = kNone;
    // Where the command writes the output when it is not the output itself: the new file
    // replaces the output only when their contents differ, so a step rebuilt with the same
    // result leaves the output's stamp alone and the steps that read it need not run again.
    std::string writtenAs;
    // A further file the command writes (the module file an object is compiled from), and
    // any more (the files a project's command makes).
    std::string sideOutput;
    std::vector<std::string> moreOutputs;
    // Outputs that are complete before the command ends (the module file of a compile that
    // writes the object too): steps that read only these may start once the runner says so.
    std::vector<std::string> early;
    // The hash of `command`, when the planner worked it out already; 0 otherwise.
    std::uint64_t commandHash = 0;
    // Makes the command when it is needed, for steps whose long command is kept in parts
    // (a big module graph gives every unit a long list of module files); `command` is then
    // empty and `commandHash` set.
    std::function<std::string()> makeCommand;
    // Steps of the graph, planned before, that it waits for besides those of its own list.
    std::vector<StepId> waitFor;
    // Further inputs known once the steps it waits for are done (libraries an external build left).
    std::function<std::vector<std::string>()> lateInputs;
    // Runs at every build (a tool with its own idea of what is current).
    bool always = false;
    // What the command prints fails it (a warning of the project's own code); otherwise a
    // successful command's output is shown.
    bool printedFails = true;
    // What a failure is reported under; empty: the first source it reads (the file it compiled).
    std::string subject;
    // A shared folder (of the cache) whose lock the step holds while it runs.
    std::string lockFolder;
    // At most poolSize steps of one pool run at once.
    std::string pool;
    std::uint32_t poolSize = 0;
    // Its duration when the record does not know it yet, in milliseconds, plus a share of
    // the first source's size when estimateFromSource is set (a compile).
    std::uint32_t estimateMs = 100;
    bool estimateFromSource = false;
    // A compile or link the build cache may keep (see Step::cacheable).
    bool cacheable = false;
};

// The step's command, made now when it is kept in parts.
std::string CommandText(const BuildStep& step);

// A copy of source to destination as a step: copied when the destination is missing or
// either file differs from what the record says. A source that a build makes (a dependency's
// output) is a generated input.
BuildStep CopyStep(const std::filesystem::path& source, const std::filesystem::path& destination,
                   bool generatedSource = false);

// Adds planned steps to the session's graph; returns the id of each, in order. A step with a
// progress line has labelSuffix after its task there.
std::vector<StepId> AddSteps(Session& session, const std::vector<BuildStep>& steps, std::string_view labelSuffix = {});

} // namespace Wendrel
