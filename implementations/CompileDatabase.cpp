// compile_commands.json: one entry per unit of a configuration and of everything it
// depends on, with the command as the build runs it, so that editors find the modules.
module Wendrel.Build:CompileDatabase_impl;
import std;
import :Platform;
import :Interface;
import :Implementation;
import :Clang;
import :Test;

namespace Wendrel {

namespace fs = std::filesystem;

namespace {

std::string JsonString(std::string_view text)
{
    std::string out = "\"";
    for (char c : text) {
        switch (c) {
        case '"': out += "\\\""; break;
        case '\\': out += "\\\\"; break;
        case '\n': out += "\\n"; break;
        case '\t': out += "\\t"; break;
        case '\r': out += "\\r"; break;
        default:
            // The cast matters where char is signed: a UTF-8 byte such as 0xC3 would be negative,
            // compare below 0x20 and be escaped, where it should pass through unchanged.
            if (static_cast<unsigned char>(c) < 0x20) out += std::format("\\u{:04x}", static_cast<unsigned char>(c));
            else out += c;
        }
    }
    return out + "\"";
}

using Entry = CompileDatabaseEntry;

std::mutex g_builtMutex;
// Maps KeyOf a configuration to the commands of its latest build. Every access holds g_builtMutex.
std::unordered_map<std::string, std::vector<Entry>> g_built;

// Normalized and absolute, so a configuration reached as "a/../lib" and as "lib" shares one key.
// The folder ends in the variant id, which keeps variants of one project apart.
std::string KeyOf(const Configuration& configuration)
{
    return fs::absolute(configuration.BuildDir()).lexically_normal().string();
}

void AddStdModule(const Configuration& configuration, std::vector<Entry>& entries)
{
    if (IsWindowsTarget(configuration.target)) return;
    fs::path source;
    // A non-empty result means there is no source to list; the std entry is then left out and the
    // rest of the database is still written.
    if (!FindLibcxxStdSource(configuration.target, source).empty()) return;
    fs::path pcm = StdPcmDir(configuration) / "std.pcm";
    entries.push_back({source, pcm, LibcxxStdPrecompileCommand(configuration, source, pcm)});
}

// The commands the latest build of the configuration ran; for one that has not been built in
// this process, the same commands without what its dependencies' builds would add.
std::vector<Entry> EntriesOf(const Configuration& configuration)
{
    if (std::optional<std::vector<Entry>> built = BuiltCompileCommands(configuration)) return *built;
    CompileCommandParts parts = AssembleCompileCommand(configuration, StdPcmDir(configuration));
    UnitFileNames names = NameUnitFiles(configuration);
    std::vector<BuildStep> steps = UnitSteps(configuration, parts.command, names);
    std::ranges::move(ForeignSourceSteps(configuration, parts, names), std::back_inserter(steps));
    return CompileDatabaseEntries(steps);
}

// An empty list renders as "[", a line feed and "]", which is still a valid JSON array. The
// doubled braces in the format string produce single ones.
std::string Render(const std::vector<Entry>& entries)
{
    std::string directory = fs::absolute(fs::current_path()).string();
    std::string text = "[";
    for (std::size_t i = 0; i < entries.size(); ++i) {
        const Entry& entry = entries[i];
        text += i == 0 ? "\n" : ",\n";
        text += std::format("  {{\n    \"directory\": {},\n    \"file\": {},\n    \"output\": {},\n    \"command\": {}\n  }}",
                            JsonString(directory), JsonString(fs::absolute(entry.file).string()),
                            JsonString(fs::absolute(entry.output).string()), JsonString(entry.command));
    }
    return text + "\n]\n";
}

} // namespace

// Returns a copy made under the lock, so a later RememberCompileCommands cannot change what the
// caller holds.
std::optional<std::vector<CompileDatabaseEntry>> BuiltCompileCommands(const Configuration& configuration)
{
    std::lock_guard lock(g_builtMutex);
    if (auto it = g_built.find(KeyOf(configuration)); it != g_built.end()) return it->second;
    return std::nullopt;
}

void RememberCompileCommands(const Configuration& configuration, std::vector<CompileDatabaseEntry> entries)
{
    std::lock_guard lock(g_builtMutex);
    g_built.insert_or_assign(KeyOf(configuration), std::move(entries));
}

// Steps that carry an action or have no sources give no entry; for the others the first source
// stands for the step.
std::vector<CompileDatabaseEntry> CompileDatabaseEntries(const std::vector<BuildStep>& steps)
{
    std::vector<CompileDatabaseEntry> entries;
    for (const BuildStep& step : steps)
        if (!step.action && !step.sources.empty()) entries.push_back({step.sources.front(), step.output, step.command});
    return entries;
}

void WriteCompileDatabase(const Configuration& top, const fs::path& file)
{
    // The top configuration comes first, then its dependencies, then each test with its own. The
    // order counts, because the first entry for a file and output pair wins below.
    std::vector<const Configuration*> configurations{&top};
    std::ranges::copy(ReachableDependencies(top), std::back_inserter(configurations));
    for (const Test& test : top.tests) {
        configurations.push_back(&test.config);
        std::ranges::copy(ReachableDependencies(test.config), std::back_inserter(configurations));
    }
    std::vector<Entry> entries;
    std::set<std::string> stdModules;
    // Keyed by file and output together: a dependency reached along two paths is listed once,
    // while one source compiled into two variants keeps both entries.
    std::set<std::pair<std::string, std::string>> seen;
    for (const Configuration* configuration : configurations) {
        std::vector<Entry> own;
        // One std module entry per target and march; the first configuration with that pair
        // supplies its command.
        if (stdModules.insert(configuration->target + "-" + configuration->march).second) AddStdModule(*configuration, own);
        std::ranges::move(EntriesOf(*configuration), std::back_inserter(own));
        for (Entry& entry : own)
            if (seen.emplace(fs::absolute(entry.file).string(), fs::absolute(entry.output).string()).second)
                entries.push_back(std::move(entry));
    }
    std::string content = Render(entries);
    std::ifstream in(file, std::ios::binary);
    std::string existing((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    // Identical content leaves the file and its modification time alone, so editors see no change
    // after a build that altered no command.
    if (in.is_open() && existing == content) return;
    // Closed before the path is written again, since Windows can refuse to replace a file that is
    // still open.
    in.close();
    WriteFileAtomically(file, content);
}

} // namespace Wendrel
