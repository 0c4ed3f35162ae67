// Planned steps as the build graph takes them, and the copy step every kind of staging uses.
module Wendrel.Build;
import std;
import :Model;
import :Record;
import :Graph;
import :Session;
import :Steps;

namespace Wendrel {

namespace fs = std::filesystem;

// Keeps only the first failure: one caller wins the exchange and writes error, while later callers
// get false and their text is dropped. The flag turns true before error is filled, so seeing it
// set does not yet mean the text is there.
bool FailBuild(std::atomic<bool>& failed, std::string& error, std::string text)
{
    bool expected = false;
    // The strong form cannot fail spuriously, which would lose the first error.
    if (!failed.compare_exchange_strong(expected, true)) return false;
    error = std::move(text);
    return true;
}

std::string AbsolutePath(const fs::path& path)
{
    // Most paths are absolute and normal already; only the others pay for normalising.
    const std::string& text = path.native();
    // A lone "/" is let through although it ends with a slash.
    bool plain = text.starts_with('/') && !text.contains("//") && !text.contains("/./") && !text.contains("/../") &&
                 !text.ends_with("/.") && !text.ends_with("/..") && (text.size() == 1 || !text.ends_with('/'));
    if (plain) return text;
    // Purely lexical, so links are not followed: "/a/../b" becomes "/b" even where a is a link.
    return fs::absolute(path).lexically_normal().string();
}

std::string CommandText(const BuildStep& step)
{
    // A made command is not kept, so each call makes it again.
    return step.command.empty() && step.makeCommand ? step.makeCommand() : step.command;
}

BuildStep CopyStep(const fs::path& source, const fs::path& destination, bool generatedSource)
{
    BuildStep step;
    std::string from = AbsolutePath(source);
    std::string to = AbsolutePath(destination);
    step.name = std::format("Copying {}", source.filename().string());
    // The action does not run this text; AddSteps hashes it as the step's identity when no
    // commandHash is set.
    step.command = std::format("copy {} {}", ShellQuote(from), ShellQuote(to));
    step.output = to;
    step.estimateMs = 2;
    (generatedSource ? step.generated : step.sources).push_back(from);
    // Captures both paths by value, since the action runs after this function has returned. A
    // failure comes back as the exception's text, success as an empty string.
    step.action = [from, to] {
        try {
            fs::create_directories(fs::path(to).parent_path());
            CopyFileAtomically(from, to);
        } catch (const std::exception& exception) {
            return std::string(exception.what());
        }
        return std::string();
    };
    return step;
}

// Adds the steps in list order, then links them by index; the returned ids run parallel to the
// list.
std::vector<StepId> AddSteps(Session& session, const std::vector<BuildStep>& steps, std::string_view labelSuffix)
{
    Graph& graph = session.Steps();
    std::vector<StepId> ids;
    std::vector<bool> added;
    ids.reserve(steps.size());
    added.reserve(steps.size());
    for (const BuildStep& planned : steps) {
        Step step;
        step.label = planned.task.empty() ? std::string() : planned.task + std::string(labelSuffix);
        step.name = planned.name.empty() ? step.label : planned.name;
        // A step with only makeCommand needs a commandHash: its empty command would hash the same
        // as any other's.
        step.identity = planned.commandHash != 0 ? planned.commandHash : StringHash(planned.command);
        if (planned.action) {
            step.action = planned.action;
            step.command = [command = planned.command] { return command; };
        } else if (planned.makeCommand) {
            // Handed on uncalled, so the text is made only when asked for.
            step.command = planned.makeCommand;
        } else {
            step.command = [command = planned.command] { return command; };
        }
        step.outputs.reserve(2 + planned.moreOutputs.size());
        step.inputs.reserve(planned.sources.size() + planned.generated.size());
        // The main output goes first; BuildRecord keys an entry by its first output.
        if (!planned.output.empty()) step.outputs.push_back(graph.File(planned.output));
        if (!planned.sideOutput.empty()) step.outputs.push_back(graph.File(planned.sideOutput));
        for (const std::string& output : planned.moreOutputs) step.outputs.push_back(graph.File(output));
        for (const std::string& early : planned.early) step.early.push_back(graph.File(early));
        for (const std::string& source : planned.sources) step.inputs.push_back(graph.File(source));
        for (const std::string& input : planned.generated) step.inputs.push_back(graph.File(input));
        // These are already step ids, unlike after and afterAny below, which are indexes into the
        // list.
        step.after = planned.waitFor;
        step.lateInputs = planned.lateInputs;
        step.depfile = planned.depfile;
        step.writtenAs = planned.writtenAs;
        step.always = planned.always;
        step.printedFails = planned.printedFails;
        step.subject = planned.subject;
        step.lockFolder = planned.lockFolder;
        step.pool = planned.pool;
        step.poolSize = planned.poolSize;
        step.estimateMs = planned.estimateMs;
        step.estimateFromSource = planned.estimateFromSource && !planned.sources.empty();
        step.cacheable = planned.cacheable;
        std::size_t before = graph.Size();
        ids.push_back(session.Add(std::move(step)));
        // The graph does not grow when Add returns a step it already had.
        added.push_back(graph.Size() > before);
    }
    // Steps of the list may wait for ones listed after them (an import of a unit planned later).
    for (std::size_t i = 0; i < steps.size(); ++i) {
        // A step that was there before keeps its own links.
        if (!added[i]) continue;
        Step& step = graph.At(ids[i]);
        // With steps[0].after = {2}, ids[2] exists only once the first loop is done. An index
        // outside the list throws.
        for (std::size_t other : steps[i].after) step.after.push_back(ids.at(other));
        for (std::size_t other : steps[i].afterAny) step.afterAny.push_back(ids.at(other));
        if (steps[i].partOf != BuildStep::kNone) step.progressOwner = ids.at(steps[i].partOf);
    }
    return ids;
}

} // namespace Wendrel
