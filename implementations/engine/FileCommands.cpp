// The commands a configuration runs to make files (FileCommand): one step of the build graph
// each, current while its command, its inputs and its outputs are as the record holds them.
// One whose output is a listed source runs while the sources are read, before the build.
module Wendrel.Build;
import std;
import :Model;
import :Record;
import :Graph;
import :Session;
import :Steps;
import :Planning;

namespace Wendrel {

namespace fs = std::filesystem;

namespace {

std::string FolderOf(const Configuration& configuration)
{
    return AbsolutePath(configuration.path.empty() ? fs::path(".") : configuration.path);
}

BuildStep FileCommandStep(const Configuration& configuration, const FileCommand& command)
{
    if (command.outputs.empty())
        throw std::runtime_error(std::format("a command of {} lists no output, so nothing would tell when it must run: {}",
                                             ConfigurationLabel(configuration), command.command));
    BuildStep step;
    std::string identity = command.command;
    for (const fs::path& output : command.outputs) {
        std::string file = AbsolutePath(InConfigurationFolder(configuration, output));
        (step.output.empty() ? step.output : step.moreOutputs.emplace_back()) = file;
        identity += "\n" + file;
    }
    for (const fs::path& input : command.inputs) step.sources.push_back(AbsolutePath(InConfigurationFolder(configuration, input)));
    // In the configuration's folder, as the project file names its paths.
    step.command = std::format("cd {} && {}", ShellQuote(FolderOf(configuration)), command.command);
    step.commandHash = StringHash(identity);
    step.task = command.label.empty() ? std::format("Generating {}", fs::path(step.output).filename().string()) : command.label;
    step.name = step.task;
    step.subject = step.task;
    // A generator may say what it does; its exit status decides.
    step.printedFails = false;
    step.estimateMs = 500;
    return step;
}

} // namespace

std::vector<BuildStep> FileCommandSteps(const Configuration& configuration)
{
    std::vector<BuildStep> steps;
    for (const FileCommand& command : configuration.commands) steps.push_back(FileCommandStep(configuration, command));
    if (!steps.empty()) {
        // Outputs below the configuration's folder are kept in its record.
        SessionScope session;
        std::string folder = FolderOf(configuration);
        session->Records().AddRoot(folder, fs::path(folder) / "build" / ".build-record");
    }
    return steps;
}

bool IsCommandOutput(const Configuration& configuration, const fs::path& file)
{
    std::string wanted = AbsolutePath(file);
    return std::ranges::any_of(configuration.commands, [&](const FileCommand& command) {
        return std::ranges::any_of(command.outputs, [&](const fs::path& output) {
            return AbsolutePath(InConfigurationFolder(configuration, output)) == wanted;
        });
    });
}

void MakeIfGenerated(const Configuration& configuration, const fs::path& file)
{
    if (!IsCommandOutput(configuration, file)) return;
    std::vector<BuildStep> steps = FileCommandSteps(configuration);
    std::string wanted = AbsolutePath(file);
    auto makes = [&](const BuildStep& step) { return step.output == wanted || std::ranges::contains(step.moreOutputs, wanted); };
    std::size_t index = static_cast<std::size_t>(std::ranges::find_if(steps, makes) - steps.begin());
    SessionScope session;
    std::vector<StepId> ids = AddSteps(*session, steps);
    BuildOutcome outcome = session->Run(std::span(&ids.at(index), 1));
    if (outcome.succeeded) return;
    std::string why = outcome.failures.empty() ? outcome.error : outcome.failures.front().text;
    while (why.ends_with('\n')) why.pop_back();
    throw std::runtime_error(std::format("{} of {} could not be made: {}", wanted, ConfigurationLabel(configuration),
                                         outcome.interrupted ? std::string("interrupted") : why));
}

} // namespace Wendrel
