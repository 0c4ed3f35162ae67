// compile_commands.json: one entry per unit of a configuration and of everything it
// depends on, with the command as the build runs it, so that editors find the modules.
module Wendrel.Build:CompileDatabase_impl;
import std;
import :Platform;
import :Interface;
import :Implementation;
import :Clang;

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
            if (static_cast<unsigned char>(c) < 0x20) out += std::format("\\u{:04x}", static_cast<unsigned char>(c));
            else out += c;
        }
    }
    return out + "\"";
}

struct Entry {
    fs::path file;
    fs::path output;
    std::string command;
};

void AddStdModule(const Configuration& configuration, std::vector<Entry>& entries)
{
    if (IsWindowsTarget(configuration.target)) return;
    fs::path source;
    if (!FindLibcxxStdSource(configuration.target, source).empty()) return;
    fs::path pcm = StdPcmDir(configuration) / "std.pcm";
    entries.push_back({source, pcm, LibcxxStdPrecompileCommand(configuration, source, pcm)});
}

void AddUnits(const Configuration& configuration, std::vector<Entry>& entries)
{
    std::string command = BuiltCompileCommand(configuration)
                              .value_or(AssembleCompileCommand(configuration, StdPcmDir(configuration)).command);
    fs::path pcmDir = configuration.PcmDir();
    fs::path buildDir = configuration.BuildDir();
    auto addInterface = [&](const fs::path& path) {
        fs::path source = path.string() + ".cppm";
        fs::path pcm = (pcmDir / path.filename()).string() + ".pcm";
        entries.push_back({source, pcm,
                           std::format("{} {} --precompile -o {}", command, ShellQuote(source.string()),
                                       ShellQuote(pcm.string()))});
    };
    for (const std::unique_ptr<Module>& module : configuration.interfaces) {
        addInterface(module->path);
        for (const std::unique_ptr<ModulePartition>& partition : module->partitions) addInterface(partition->path);
    }
    for (const Implementation& unit : configuration.implementations) {
        fs::path source = unit.path.string() + ".cpp";
        fs::path object = (buildDir / unit.path.filename()).string() + "_impl.o";
        entries.push_back({source, object,
                           std::format("{} {} -c -o {}", command, ShellQuote(source.string()),
                                       ShellQuote(object.string()))});
    }
    CompileCommandParts parts = AssembleCompileCommand(configuration, StdPcmDir(configuration));
    for (const fs::path& source : configuration.cFiles)
        entries.push_back({fs::absolute(source.string() + ".c"),
                           (buildDir / source.filename()).string() + "_source.o",
                           CSourceCommand(configuration, parts, source)});
}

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

void WriteCompileDatabase(const Configuration& top, const fs::path& file)
{
    std::vector<const Configuration*> configurations{&top};
    std::ranges::copy(ReachableDependencies(top), std::back_inserter(configurations));
    std::vector<Entry> entries;
    std::set<std::string> stdModules;
    for (const Configuration* configuration : configurations) {
        if (stdModules.insert(configuration->target + "-" + configuration->march).second)
            AddStdModule(*configuration, entries);
        AddUnits(*configuration, entries);
    }
    std::string content = Render(entries);
    std::ifstream in(file, std::ios::binary);
    std::string existing((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    if (in.is_open() && existing == content) return;
    in.close();
    WriteFileAtomically(file, content);
}

} // namespace Wendrel
