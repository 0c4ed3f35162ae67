// A stand-in for clang++, clang and llvm-ar that behaves like them where a build relies on
// it, so that scheduling and rebuild decisions can be tested in milliseconds:
// - a module is found through a matching -fmodule-file=Name=path or as
//   <dir>/<Name with ':' as '-'>.pcm in a -fprebuilt-module-path dir, for every import and,
//   as clang needs, for every import of the imported modules; otherwise "fatal error:
//   module 'X' not found" and status 1. Like clang, it never checks whether a .pcm is stale.
// - #include "x" is looked up beside the including file and in -I dirs; -MD -MF writes a
//   make-style depfile (the sources and headers read, and for --precompile the .pcm files
//   read).
// - a missing input, an unwritable output folder, a missing library or the same object
//   given twice to the linker fail with the tools' messages.
// Every output records what it was made from: one "src <hash> <path>" line per source or
// header that went into it, directly or through imported modules, objects and archives.
// A program is up to date exactly when every such line matches the file as it is now.
//
// Switches, each a comma-separated list of keys "<step>:<file name>" where the step is
// precompile, object (a source to an object), pcm-object, link or archive, and the file
// name is the input's (the output's for link and archive):
//   FAKE_SLOW         sleep half a second before starting
//   FAKE_SLOW_CODEGEN sleep half a second between the module file and the object
//   FAKE_SILENT_FAIL  exit with status 1 without printing or writing anything
//   FAKE_KILL         SIGKILL the build process (the nearest ancestor started with
//                     --build-helper), then exit with status 1
// A source containing "FAKE_FAIL <text> */" fails with <text>. When <source>.next exists
// while the source is compiled, it replaces the source right after the source was read,
// as an editor saving the file in the middle of the compile would.
#pragma once
#include <algorithm>
#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <format>
#include <fstream>
#include <iterator>
#include <map>
#include <optional>
#include <regex>
#include <set>
#include <sstream>
#include <string>
#include <sys/stat.h>
#include <thread>
#include <unistd.h>
#include <vector>

namespace FakeToolchain {

namespace fs = std::filesystem;

inline std::string Hash(const std::string& text)
{
    std::uint64_t h = 1469598103934665603ull;
    for (unsigned char c : text) h = (h ^ c) * 1099511628211ull;
    char buffer[17];
    std::snprintf(buffer, sizeof buffer, "%016llx", static_cast<unsigned long long>(h));
    return buffer;
}

inline std::optional<std::string> ReadFile(const fs::path& file)
{
    std::ifstream in(file, std::ios::binary);
    if (!in) return std::nullopt;
    return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

[[noreturn]] inline void Fail(const std::string& message)
{
    std::fprintf(stderr, "%s\n", message.c_str());
    std::exit(1);
}

inline bool Listed(const char* variable, const std::string& key)
{
    const char* value = std::getenv(variable);
    if (value == nullptr) return false;
    std::stringstream list(value);
    for (std::string item; std::getline(list, item, ',');)
        if (item == key) return true;
    return false;
}

// Ends the process that runs the build, found by walking up the parent chain.
inline void KillBuildProcess()
{
    for (pid_t pid = ::getppid(); pid > 1;) {
        std::string cmdline = ReadFile(std::format("/proc/{}/cmdline", pid)).value_or("");
        if (cmdline.find(std::string("--build-helper")) != std::string::npos) {
            ::kill(pid, SIGKILL);
            return;
        }
        std::string stat = ReadFile(std::format("/proc/{}/stat", pid)).value_or("");
        std::size_t close = stat.rfind(')');
        if (close == std::string::npos) return;
        std::istringstream rest(stat.substr(close + 2));
        char state = 0;
        pid_t parent = 0;
        rest >> state >> parent;
        pid = parent;
    }
}

struct Arguments {
    std::vector<std::string> inputs;
    std::string output;
    std::string moduleOutput; // -fmodule-output=
    bool precompile = false;
    bool compileOnly = false;
    bool shared = false;
    bool depfileWanted = false;
    std::string depfile;
    std::vector<std::pair<std::string, std::string>> moduleFiles; // name (may be empty), path
    std::vector<std::string> prebuiltDirs;
    std::vector<std::string> includeDirs;
    std::vector<std::string> libraryDirs;
    std::vector<std::string> libraries;
};

inline Arguments Parse(const std::vector<std::string>& args)
{
    static const std::set<std::string> takesValue{"-D", "-U", "-isystem", "-include", "-x", "-mllvm", "-Xclang",
                                                  "-MT", "-MQ", "-target", "-arch", "-iquote"};
    Arguments parsed;
    for (std::size_t i = 0; i < args.size(); ++i) {
        const std::string& a = args[i];
        auto next = [&] { return i + 1 < args.size() ? args[++i] : std::string(); };
        if (a == "-o") parsed.output = next();
        else if (a == "--precompile") parsed.precompile = true;
        else if (a == "-c") parsed.compileOnly = true;
        else if (a == "-shared") parsed.shared = true;
        else if (a == "-MD" || a == "-MMD") parsed.depfileWanted = true;
        else if (a == "-MF") parsed.depfile = next();
        else if (a.starts_with("-fmodule-output=")) parsed.moduleOutput = a.substr(16);
        else if (a.starts_with("-fmodule-file=")) {
            std::string value = a.substr(14);
            std::size_t equals = value.find('=');
            if (equals == std::string::npos) parsed.moduleFiles.emplace_back("", value);
            else parsed.moduleFiles.emplace_back(value.substr(0, equals), value.substr(equals + 1));
        } else if (a.starts_with("-fprebuilt-module-path=")) parsed.prebuiltDirs.push_back(a.substr(23));
        else if (a == "-I") parsed.includeDirs.push_back(next());
        else if (a.starts_with("-I")) parsed.includeDirs.push_back(a.substr(2));
        else if (a == "-L") parsed.libraryDirs.push_back(next());
        else if (a.starts_with("-L")) parsed.libraryDirs.push_back(a.substr(2));
        else if (a.starts_with("-l")) parsed.libraries.push_back(a.substr(2));
        else if (takesValue.contains(a)) next();
        else if (!a.starts_with("-")) parsed.inputs.push_back(a);
    }
    return parsed;
}

// What a compile or link has read so far: provenance lines, depfile entries, modules.
struct Reading {
    const Arguments& args;
    std::set<std::string> provenance;
    std::vector<std::string> depends;
    std::set<std::string> loadedModules;

    void AddSource(const fs::path& file, const std::string& text)
    {
        provenance.insert(std::format("src {} {}", Hash(text), fs::absolute(file).lexically_normal().string()));
        depends.push_back(file.string());
    }

    void AddRecorded(const std::string& text)
    {
        std::istringstream lines(text);
        for (std::string line; std::getline(lines, line);)
            if (line.starts_with("src ")) provenance.insert(line);
    }

    std::optional<fs::path> FindHeader(const std::string& name, const fs::path& from, bool quoted) const
    {
        std::error_code error;
        if (quoted && fs::exists(from.parent_path() / name, error)) return from.parent_path() / name;
        for (const std::string& dir : args.includeDirs)
            if (fs::exists(fs::path(dir) / name, error)) return fs::path(dir) / name;
        return std::nullopt;
    }

    // Reads a file and the headers it includes; returns the file's own text.
    std::string ReadWithHeaders(const fs::path& file, int depth = 0)
    {
        std::optional<std::string> text = ReadFile(file);
        if (!text) Fail(std::format("clang: error: no such file or directory: '{}'", file.string()));
        AddSource(file, *text);
        static const std::regex include(R"(^\s*#\s*include\s*([<"])([^>"]+)[>"])");
        std::istringstream lines(*text);
        for (std::string line; std::getline(lines, line);) {
            std::smatch match;
            if (!std::regex_search(line, match, include)) continue;
            bool quoted = match[1] == "\"";
            std::optional<fs::path> header = FindHeader(match[2], file, quoted);
            if (header && depth < 16) ReadWithHeaders(*header, depth + 1);
            else if (!header && quoted)
                Fail(std::format("{}: fatal error: '{}' file not found", file.string(), match[2].str()));
        }
        return *text;
    }

    fs::path FindModule(const std::string& name) const
    {
        for (const auto& [mapped, path] : args.moduleFiles)
            if (mapped == name) return path;
        for (const auto& [mapped, path] : args.moduleFiles)
            if (mapped.empty() && ReadFile(path).value_or("").starts_with("FAKEPCM " + name + "\n")) return path;
        std::string fileName = name;
        std::ranges::replace(fileName, ':', '-');
        std::error_code error;
        for (const std::string& dir : args.prebuiltDirs)
            if (fs::exists(fs::path(dir) / (fileName + ".pcm"), error)) return fs::path(dir) / (fileName + ".pcm");
        Fail(std::format("fatal error: module '{}' not found", name));
    }

    // Loads an imported module and, as clang does, every module it imports.
    void LoadModule(const std::string& name, bool listInDepfile)
    {
        if (!loadedModules.insert(name).second) return;
        fs::path pcm = FindModule(name);
        std::optional<std::string> text = ReadFile(pcm);
        if (!text) Fail(std::format("fatal error: module file '{}' not found", pcm.string()));
        LoadPcmText(pcm, *text, name, listInDepfile);
    }

    void LoadPcmText(const fs::path& pcm, const std::string& text, const std::string& name, bool listInDepfile)
    {
        if (!text.starts_with("FAKEPCM " + name + "\n"))
            Fail(std::format("fatal error: module file '{}' is not the module file of '{}'", pcm.string(), name));
        if (listInDepfile) depends.push_back(pcm.string());
        AddRecorded(text);
        std::istringstream lines(text);
        for (std::string line; std::getline(lines, line);) {
            if (!line.starts_with("imports")) continue;
            std::istringstream names(line.substr(7));
            for (std::string imported; names >> imported;) LoadModule(imported, listInDepfile);
        }
    }
};

struct Declarations {
    bool isInterface = false;
    std::string moduleName; // the module the unit belongs to, if any
    std::string unitName;   // Mod or Mod:Part for a unit with a module declaration
    std::vector<std::string> imports;
};

inline std::string StripComments(const std::string& text)
{
    static const std::regex line("//[^\n]*");
    static const std::regex block(R"(/\*[\s\S]*?\*/)");
    return std::regex_replace(std::regex_replace(text, line, ""), block, " ");
}

inline Declarations Scan(const std::string& source)
{
    Declarations found;
    std::string text = StripComments(source);
    static const std::regex declaration(R"((^|[;{}\s])(export\s+)?module\s+([\w.]+)(\s*:\s*([\w.]+))?\s*;)");
    std::smatch match;
    if (std::regex_search(text, match, declaration)) {
        found.isInterface = match[2].matched;
        found.moduleName = match[3];
        found.unitName = match[5].matched ? found.moduleName + ":" + match[5].str() : found.moduleName;
        if (!found.isInterface && !match[5].matched) found.imports.push_back(found.moduleName);
    }
    static const std::regex import(R"((^|[;{}\s])(export\s+)?import\s+(:?)\s*([\w.:]+)\s*;)");
    for (auto it = std::sregex_iterator(text.begin(), text.end(), import); it != std::sregex_iterator(); ++it) {
        std::string name = (*it)[4];
        if ((*it)[3] == ":") name = found.moduleName + ":" + name;
        found.imports.push_back(name);
    }
    return found;
}

inline std::string DepfileEscape(const std::string& path)
{
    std::string out;
    for (char c : path) {
        if (c == ' ') out += "\\ ";
        else if (c == '#') out += "\\#";
        else if (c == '$') out += "$$";
        else out += c;
    }
    return out;
}

// Writes a file as clang does: into a temporary file beside it, then renamed over it.
inline void WriteOutput(const fs::path& file, const std::string& text)
{
    struct stat info{};
    fs::path dir = file.parent_path().empty() ? fs::path(".") : file.parent_path();
    // The tests run as root, who may write anywhere; a folder without its write bit
    // refuses the file as it would for an ordinary user.
    if (::stat(dir.c_str(), &info) == 0 && (info.st_mode & S_IWUSR) == 0)
        Fail(std::format("error: unable to open output file '{}': 'Permission denied'", file.string()));
    fs::path temporary = file.string() + std::format(".tmp{}", ::getpid());
    {
        std::ofstream out(temporary, std::ios::binary | std::ios::trunc);
        out << text;
        if (!out) Fail(std::format("error: unable to open output file '{}': '{}'", file.string(), std::strerror(errno)));
    }
    std::error_code error;
    fs::rename(temporary, file, error);
    if (error) Fail(std::format("error: unable to rename '{}': '{}'", temporary.string(), error.message()));
}

// Writes a file as clang writes a module file with -fmodule-output: opened in place.
inline void WriteInPlace(const fs::path& file, const std::string& text)
{
    struct stat info{};
    fs::path dir = file.parent_path().empty() ? fs::path(".") : file.parent_path();
    if (::stat(dir.c_str(), &info) == 0 && (info.st_mode & S_IWUSR) == 0)
        Fail(std::format("error: unable to open output file '{}': 'Permission denied'", file.string()));
    std::ofstream out(file, std::ios::binary | std::ios::trunc);
    out << text;
    if (!out) Fail(std::format("error: unable to open output file '{}': '{}'", file.string(), std::strerror(errno)));
}

inline void WriteDepfile(const Arguments& args, const Reading& reading)
{
    if (!args.depfileWanted) return;
    fs::path file = args.depfile.empty() ? fs::path(args.output).replace_extension(".d") : fs::path(args.depfile);
    std::string text = DepfileEscape(args.output) + ":";
    for (const std::string& entry : reading.depends) text += " \\\n  " + DepfileEscape(entry);
    WriteOutput(file, text + "\n");
}

inline std::string Recorded(const std::string& header, const std::set<std::string>& provenance)
{
    std::string text = header + "\n";
    for (const std::string& line : provenance) text += line + "\n";
    return text;
}

// Replaces the source with <source>.next, if there is one, as a save during the compile.
inline void SaveEditDuringCompile(const fs::path& source)
{
    fs::path next = source.string() + ".next";
    std::optional<std::string> text = ReadFile(next);
    if (!text) return;
    std::ofstream(source, std::ios::binary | std::ios::trunc) << *text;
    fs::remove(next);
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
}

inline int Compile(const Arguments& args, const fs::path& source, bool slowCodegen)
{
    Reading reading{args};
    std::string text = reading.ReadWithHeaders(source);
    SaveEditDuringCompile(source);
    static const std::regex failure(R"(FAKE_FAIL (.*) \*/)");
    std::smatch match;
    if (std::regex_search(text, match, failure)) Fail(match[1]);
    Declarations unit = Scan(text);
    if (args.precompile && !unit.isInterface)
        Fail(std::format("{}: error: not a module interface unit", source.string()));
    for (const std::string& name : unit.imports) reading.LoadModule(name, args.precompile);
    if (args.precompile) {
        std::string imports = "imports";
        for (const std::string& name : unit.imports) imports += " " + name;
        WriteOutput(args.output, Recorded("FAKEPCM " + unit.unitName + "\n" + imports, reading.provenance));
        if (!args.moduleOutput.empty())
            WriteOutput(args.moduleOutput, Recorded("FAKEPCM " + unit.unitName + "\n" + imports, reading.provenance));
    } else {
        // As clang does: the module file in place, closed once the front end is done, and the
        // object after the code generation.
        if (!args.moduleOutput.empty()) {
            std::string imports = "imports";
            for (const std::string& name : unit.imports) imports += " " + name;
            WriteInPlace(args.moduleOutput, Recorded("FAKEPCM " + unit.unitName + "\n" + imports, reading.provenance));
            if (slowCodegen) std::this_thread::sleep_for(std::chrono::milliseconds(500));
        }
        WriteOutput(args.output, Recorded("FAKEOBJ", reading.provenance));
    }
    WriteDepfile(args, reading);
    return 0;
}

inline int CompilePcm(const Arguments& args, const fs::path& pcm)
{
    Reading reading{args};
    std::optional<std::string> text = ReadFile(pcm);
    if (!text) Fail(std::format("clang: error: no such file or directory: '{}'", pcm.string()));
    std::string name = text->substr(0, text->find('\n'));
    if (!name.starts_with("FAKEPCM ")) Fail(std::format("error: '{}' is not a module file", pcm.string()));
    reading.loadedModules.insert(name.substr(8));
    reading.LoadPcmText(pcm, *text, name.substr(8), false);
    reading.depends.push_back(pcm.string());
    WriteOutput(args.output, Recorded("FAKEOBJ", reading.provenance));
    WriteDepfile(args, reading);
    return 0;
}

inline bool SystemLibrary(const std::string& name)
{
    std::error_code error;
    for (const char* dir : {"/usr/lib/x86_64-linux-gnu", "/lib/x86_64-linux-gnu", "/usr/lib", "/lib"})
        for (const std::string& file : {"lib" + name + ".so", "lib" + name + ".a"})
            if (fs::exists(fs::path(dir) / file, error)) return true;
    return false;
}

inline int Link(const Arguments& args)
{
    Reading reading{args};
    std::set<std::string> seen;
    for (const std::string& input : args.inputs) {
        std::optional<std::string> text = ReadFile(input);
        if (!text) Fail(std::format("ld.lld: error: cannot open {}: No such file or directory", input));
        std::string canonical = fs::weakly_canonical(input).string();
        if (!seen.insert(canonical).second)
            Fail(std::format("ld.lld: error: duplicate symbol: everything in {}\n>>> defined at {}\n>>> defined at {}",
                             input, input, input));
        reading.AddRecorded(*text);
    }
    for (const std::string& library : args.libraries) {
        std::optional<std::string> text;
        std::error_code error;
        for (const std::string& dir : args.libraryDirs)
            for (const std::string& file : {"lib" + library + ".so", "lib" + library + ".a"})
                if (!text && fs::exists(fs::path(dir) / file, error)) text = ReadFile(fs::path(dir) / file);
        if (text) reading.AddRecorded(*text);
        else if (!SystemLibrary(library)) Fail(std::format("ld.lld: error: unable to find library -l{}", library));
    }
    WriteOutput(args.output, Recorded(args.shared ? "FAKESO" : "FAKEEXE", reading.provenance));
    return 0;
}

inline int Archive(const std::vector<std::string>& args)
{
    if (args.size() < 2 || args[0] != "rcs") Fail("llvm-ar: error: expected rcs <archive> <members>");
    Reading reading{Arguments{}};
    for (std::size_t i = 2; i < args.size(); ++i) {
        std::optional<std::string> text = ReadFile(args[i]);
        if (!text) Fail(std::format("llvm-ar: error: {}: No such file or directory", args[i]));
        reading.AddRecorded(*text);
    }
    WriteOutput(args[1], Recorded("FAKEAR", reading.provenance));
    return 0;
}

inline bool IsSource(const std::string& file)
{
    return file.ends_with(".cppm") || file.ends_with(".cpp") || file.ends_with(".c") || file.ends_with(".cu");
}

// The key of a command for the FAKE_* switches.
inline std::string KeyOf(bool archiver, const std::vector<std::string>& raw, const Arguments& args)
{
    auto name = [](const std::string& path) { return fs::path(path).filename().string(); };
    if (archiver) return raw.size() > 1 ? "archive:" + name(raw[1]) : "archive:";
    for (const std::string& input : args.inputs) {
        if (args.precompile && IsSource(input)) return "precompile:" + name(input);
        if (args.compileOnly && IsSource(input)) return "object:" + name(input);
        if (args.compileOnly && input.ends_with(".pcm")) return "pcm-object:" + name(input);
    }
    return "link:" + name(args.output);
}

// The whole tool: argv[0] names it (fake-ar is the archiver, anything else the compiler).
inline int Main(int argc, char** argv)
{
    std::vector<std::string> raw(argv + 1, argv + argc);
    bool archiver = fs::path(argv[0]).filename() == "fake-ar";
    for (const std::string& a : raw) {
        if (a == "-print-target-triple") {
            std::printf("x86_64-pc-linux-gnu\n");
            return 0;
        }
        if (a == "--version") {
            std::printf("fake clang version 22.0.0\n");
            return 0;
        }
        if (a.starts_with("-print-")) return 0;
    }
    Arguments args = archiver ? Arguments{} : Parse(raw);
    std::string key = KeyOf(archiver, raw, args);
    if (Listed("FAKE_KILL", key)) {
        KillBuildProcess();
        return 1;
    }
    if (Listed("FAKE_SILENT_FAIL", key)) return 1;
    if (Listed("FAKE_SLOW", key)) std::this_thread::sleep_for(std::chrono::milliseconds(500));
    if (archiver) return Archive(raw);
    if (args.precompile || args.compileOnly) {
        for (const std::string& input : args.inputs) {
            if (IsSource(input)) return Compile(args, input, Listed("FAKE_SLOW_CODEGEN", key));
            if (input.ends_with(".pcm")) return CompilePcm(args, input);
        }
        Fail("clang: error: no input files");
    }
    if (args.output.empty()) return 0;
    return Link(args);
}

} // namespace FakeToolchain
