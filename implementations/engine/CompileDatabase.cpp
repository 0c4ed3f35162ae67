// compile_commands.json: one entry per unit of a configuration and of everything it
// depends on, with the command as the build runs it, so that editors find the modules.
module Wendrel.Build;
import std;
import :Model;
import :Record;
import :Steps;
import :Graph;
import :Session;
import :Planning;
import :Toolchain;

namespace Wendrel {

namespace fs = std::filesystem;

namespace {

void AppendJsonString(std::string& out, std::string_view text)
{
    out += '"';
    std::size_t plain = 0;
    for (std::size_t i = 0; i < text.size(); ++i) {
        // Unsigned, so that bytes of 0x80 and up, as in UTF-8 paths, do not compare as negative
        // and pass through unescaped.
        unsigned char c = static_cast<unsigned char>(text[i]);
        if (c >= 0x20 && c != '"' && c != '\\') continue;
        out.append(text.substr(plain, i - plain));
        switch (c) {
        case '"': out += "\\\""; break;
        case '\\': out += "\\\\"; break;
        case '\n': out += "\\n"; break;
        case '\t': out += "\\t"; break;
        case '\r': out += "\\r"; break;
        default: out += std::format("\\u{:04x}", c);
        }
        plain = i + 1;
    }
    out.append(text.substr(plain));
    out += '"';
}

// One entry of the file; the command is that of a planned step, or one of its own.
struct Entry {
    fs::path file;
    fs::path output;
    // Not owned: the plan holding the step must outlive the entry. When set, it decides the
    // command and `command` is ignored.
    const BuildStep* step = nullptr;
    // A view into a string kept elsewhere, which must stay alive and in place until the entry is
    // rendered.
    std::string_view command;
    // Stands for the command when entries are summarised, so the full text need not be built for
    // that.
    std::uint64_t commandHash = 0;

    std::string Command() const { return step ? CommandText(*step) : std::string(command); }
};

std::mutex g_projectFilesMutex;
std::map<fs::path, std::string> g_projectFiles;

std::mutex g_builtMutex;
std::unordered_map<std::string, std::vector<StepPlan>> g_built;

std::string KeyOf(const Configuration& configuration)
{
    // Made absolute and normalised, so two spellings of one build folder share a key: from /p,
    // both build/a and build/x/../a give /p/build/a.
    return fs::absolute(configuration.BuildDir()).lexically_normal().string();
}

// The command that precompiles libc++'s std module for the configuration, if it has one.
std::optional<Entry> StdModuleEntry(const Configuration& configuration, std::list<std::string>& commands)
{
    if (IsWindowsTarget(configuration.target)) return std::nullopt;
    fs::path source;
    // A non-empty result means the source was not found, and the configuration then gets no entry;
    // otherwise `source` has been filled in.
    if (!FindLibcxxStdSource(configuration.target, source).empty()) return std::nullopt;
    fs::path pcm = StdPcmDir(configuration) / "std.pcm";
    // The entry views this string, so it goes into the caller's list, whose elements do not move
    // when more are added.
    const std::string& command = commands.emplace_back(LibcxxStdPrecompileCommand(configuration, source, pcm));
    return Entry{source, pcm, nullptr, command, StringHash(command)};
}

// The steps the latest build of the configuration ran; for one that has not been built in
// this process, the same steps without what its dependencies' builds would add.
std::vector<StepPlan> PlansOf(const Configuration& configuration)
{
    if (std::optional<std::vector<StepPlan>> built = BuiltCompileCommands(configuration)) return *built;
    CompileCommandParts parts = AssembleCompileCommand(configuration, StdPcmDir(configuration));
    UnitFileNames names = NameUnitFiles(configuration);
    auto steps = std::make_shared<std::vector<BuildStep>>(UnitSteps(configuration, parts.command, names));
    std::ranges::move(ForeignSourceSteps(configuration, parts, names), std::back_inserter(*steps));
    return {steps};
}

std::string Render(const std::vector<Entry>& entries)
{
    std::string directory = fs::absolute(fs::current_path()).string();
    std::string text = "[";
    for (std::size_t i = 0; i < entries.size(); ++i) {
        const Entry& entry = entries[i];
        // The separator goes before each entry, so none trails the last one; with no entries the
        // text is still a valid empty array.
        text += i == 0 ? "\n" : ",\n";
        text += "  {\n    \"directory\": ";
        AppendJsonString(text, directory);
        text += ",\n    \"file\": ";
        AppendJsonString(text, fs::absolute(entry.file).string());
        text += ",\n    \"output\": ";
        AppendJsonString(text, fs::absolute(entry.output).string());
        text += ",\n    \"command\": ";
        AppendJsonString(text, entry.Command());
        text += "\n  }";
    }
    return text + "\n]\n";
}

} // namespace

std::optional<std::vector<StepPlan>> BuiltCompileCommands(const Configuration& configuration)
{
    std::lock_guard lock(g_builtMutex);
    // The vector is copied out while the lock is held, so a later build can replace the stored one
    // without disturbing the caller.
    if (auto it = g_built.find(KeyOf(configuration)); it != g_built.end()) return it->second;
    return std::nullopt;
}

void RememberCompileCommands(const Configuration& configuration, std::vector<StepPlan> plans)
{
    std::lock_guard lock(g_builtMutex);
    g_built.insert_or_assign(KeyOf(configuration), std::move(plans));
}

void RememberProjectFileCommand(const fs::path& project, std::string command)
{
    std::lock_guard lock(g_projectFilesMutex);
    g_projectFiles.insert_or_assign(project, std::move(command));
}

BuildStep CompileDatabaseStep(const Configuration& top, const fs::path& file)
{
    // A configuration reachable from several outputs or tests is listed repeatedly; `add` below
    // drops the repeated entries.
    std::vector<const Configuration*> configurations;
    for (const Configuration* output : ProjectOutputs(top)) {
        configurations.push_back(output);
        std::ranges::copy(ReachableDependencies(*output), std::back_inserter(configurations));
    }
    for (const Test* test : ProjectTests(top)) {
        configurations.push_back(&test->config);
        std::ranges::copy(ReachableDependencies(test->config), std::back_inserter(configurations));
    }
    auto entries = std::make_shared<std::vector<Entry>>();
    // A list rather than a vector, because entries hold views into these strings and a growing
    // vector would move them.
    auto stdCommands = std::make_shared<std::list<std::string>>();
    auto plans = std::make_shared<std::vector<StepPlan>>(); // kept while their commands are in use
    std::set<std::string> stdModules;
    std::set<std::pair<std::string, std::string>> seen;
    // File and output together identify an entry, and the first one added wins. One source
    // compiled to two outputs therefore keeps both entries.
    auto add = [&](Entry entry) {
        if (seen.emplace(fs::absolute(entry.file).string(), fs::absolute(entry.output).string()).second)
            entries->push_back(std::move(entry));
    };
    for (const Configuration* configuration : configurations) {
        // The std module is tried once per pair of target and march, however many configurations
        // share it.
        if (stdModules.insert(configuration->target + "-" + configuration->march).second)
            if (std::optional<Entry> entry = StdModuleEntry(*configuration, *stdCommands)) add(*entry);
        for (const StepPlan& plan : PlansOf(*configuration)) {
            plans->push_back(plan);
            // Only steps that run a command on a source are listed; those with an action run
            // inside this process. The first source is taken as the entry's file, and a
            // commandHash of 0 counts as unset, so the command text is hashed instead.
            for (const BuildStep& step : *plan)
                if (!step.action && !step.sources.empty())
                    add({step.sources.front(), step.output, &step, {},
                         step.commandHash != 0 ? step.commandHash : StringHash(step.command)});
        }
    }
    // The project file of the folder, compiled against the system's module files.
    {
        std::lock_guard lock(g_projectFilesMutex);
        std::error_code error;
        fs::path folder = fs::weakly_canonical(fs::absolute(file).parent_path(), error);
        for (const auto& [project, command] : g_projectFiles)
            if (project.parent_path() == folder) {
                // Copied, since the string in the map may be replaced by
                // RememberProjectFileCommand once the lock is released, while the entry is
                // rendered later.
                const std::string& kept = stdCommands->emplace_back(command);
                // For /p/project.cpp the output is named /p/build/project.so.
                add({project, project.parent_path() / "build" / (project.stem().string() + ".so"), nullptr, kept,
                     StringHash(kept)});
            }
    }
    // What the file would hold, in brief: the step's identity, so that an unchanged database
    // is not rendered at all.
    std::string summary = fs::absolute(fs::current_path()).string();
    // The working directory leads the summary because Render writes it into each entry. Any change
    // to a file, an output, a command hash or the order of entries changes the summary.
    for (const Entry& entry : *entries)
        summary += std::format("\n{}\n{}\n{:016x}", fs::absolute(entry.file).string(), fs::absolute(entry.output).string(),
                               entry.commandHash);
    BuildStep step;
    step.name = "Writing compile_commands.json";
    step.output = AbsolutePath(file);
    // Not a shell command: the work is done by the action, and this text only carries the
    // summary's hash, so it differs when the entries do.
    step.command = std::format("compile database {:016x}", StringHash(summary));
    step.estimateMs = 5;
    // The action runs after this function has returned, so it shares ownership of the entries and
    // of the strings and plans they point into. Dropping either of the last two captures would
    // leave entries dangling.
    step.action = [entries, stdCommands, plans, path = step.output] {
        std::string content = Render(*entries);
        std::error_code error;
        // A file that already holds this content is left alone, which keeps its modification time.
        if (fs::is_regular_file(path, error) && ReadFileText(path) == content) return std::string();
        // Failures are returned as text, with an empty string for success, rather than thrown out
        // of the action.
        try {
            WriteFileAtomically(path, content);
        } catch (const fs::filesystem_error& failure) {
            return std::format("{}", failure.code().message());
        } catch (const std::exception& failure) {
            return std::string(failure.what());
        }
        return std::string();
    };
    return step;
}

// Runs the database step by itself in a session and turns a failed outcome into an exception, its
// text stripped of trailing line breaks.
void WriteCompileDatabase(const Configuration& top, const fs::path& file)
{
    SessionScope session;
    std::vector<StepId> steps = AddSteps(*session, {CompileDatabaseStep(top, file)});
    BuildOutcome outcome = session->Run(steps);
    if (!outcome.succeeded) {
        std::string text = outcome.error;
        while (text.ends_with('\n')) text.pop_back();
        throw std::runtime_error(text);
    }
}

} // namespace Wendrel
