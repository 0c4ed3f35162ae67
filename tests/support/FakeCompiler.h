// The fake compiler of the build tests: a stand-in for clang++, clang and llvm-ar, so that
// scheduling and rebuild decisions are tested in milliseconds. It is this header's code in the
// test program itself: UseFakeCompilerTools() makes a link named fake-compiler to the running
// program and names it in WENDREL_CXX, WENDREL_CC and WENDREL_AR; a program started through
// that link acts as the fake compiler before anything else runs, and ends.
// Header-only; include it before `import std;`.
//
// What it does, as clang and llvm-ar do where a build relies on it:
// - Probes: -print-target-triple (FAKE_TRIPLE, else x86_64-pc-linux-gnu),
//   -print-library-module-manifest-path (FAKE_MANIFEST), --version ("fake clang version",
//   with "InstalledDir: FAKE_INSTALLED_DIR" when set), -dumpversion (FAKE_VERSION, else
//   22.1.0); other -print-* answer nothing.
// - Modules: every import, and every import of the module files it loads, is found through
//   -fmodule-file=Name=path, -fmodule-file=path or <dir>/<Name, ':' as '-'>.pcm in a
//   -fprebuilt-module-path folder; otherwise "fatal error: module 'X' not found". An
//   implementation unit imports its own module. --precompile and -fmodule-output need a
//   module declaration. The module file given by -fmodule-output (the one importers read)
//   leaves out the lines that end in "// body", as a reduced module file leaves out
//   function bodies; an object is never made from such a file.
// - #include "x" is looked up beside the including file, then in -iquote, -I and -isystem
//   folders (<x> in the folders only; a system header not found is ignored); #error fails.
//   -MD -MF writes a make-style dependency file: the sources and headers read, and for
//   --precompile the module files read.
// - The archiver (first argument rcs) and the linker read every input; a missing one, or the
//   same object given twice, fails with the tools' messages. A source given to the linker
//   is compiled and linked in one go, as a project library is.
// - Outputs are written to a temporary file and renamed over the old one; a folder without
//   its write bit refuses them, as it would for an ordinary user (the tests run as root).
//
// Outputs are text: a first line naming the kind (pcm, object, archive, program, shared)
// and digests of everything the output depends on, paths left out, so the same inputs give
// the same bytes wherever the tree is. A module file carries two digests: "code", what
// importers see (the unit's code without comments, and the code of what it imports), and
// its own digest of every byte it was made from. Importers fold in the code only: a comment
// edited in a unit changes its module file, not the module files of what imports it.
//
// Controls, from the environment:
//   FAKE_LOG=<file>        appends the arguments of every command but probes, one line each
//   FAKE_TIMELINE=<file>   appends "begin <arguments>" and "end <arguments>" around each command
//   FAKE_PROVENANCE=1      every output also lists "src <hash> <path>" for each source and
//                          header that went into it, directly or through what it read (the
//                          hash is FNV-1a of the file's bytes, 16 hexadecimal digits)
//   Lists of command keys "<step>:<file name>", where the step is precompile, object (a
//   source to an object), pcm-object, link, archive or syntax, and the file name is the
//   input's (the output's for link and archive); "*" matches every command:
//   FAKE_SLOW=<key>[=<seconds>],...  waits (half a second unless given) before the command
//   FAKE_SILENT_FAIL=<keys>          exits with status 1 without printing or writing anything
//   FAKE_FAIL_ON=<keys>              writes half an output, prints FAKE_FAIL_TEXT (else
//                                    "boom") and exits with status 3
//   FAKE_KILL=<keys>                 kills the nearest ancestor whose command line holds
//                                    FAKE_KILL_ANCESTOR (else --build-helper), then fails
//   FAKE_SLOW_CODEGEN=<keys>         waits half a second between the module file and the object
// In a source: "FAKE_FAIL <text> */" fails with <text>; "FAKE_WARN <text> */" prints <text>
// first and goes on (a warning); the word FAKE_SLOW waits half a second; FAKE_SLOW_CODEGEN
// waits a second between the module file and the object and then logs "finished <source>"
// to FAKE_LOG; "FAKE_LATE_FAIL <text> */" prints <text> and fails once the module file is
// written. As clang does, a compile writes the module file named by -fmodule-output in place
// and closes it before it makes the object. When <source>.next exists while the source is
// compiled, it replaces the source right after the source was read, as an editor saving the
// file in the middle of the compile would.
#pragma once
#include <algorithm>
#include <cctype>
#include <cerrno>
#include <csignal>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <fcntl.h>
#include <filesystem>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <sys/stat.h>
#include <unistd.h>
#include <utility>
#include <vector>

namespace TestSupport {

namespace FakeCompiler {

// ---- Small helpers -----------------------------------------------------------------------

struct Failure {
    std::string text;
    int status = 1;
};

inline std::optional<std::string> Env(const char* name)
{
    const char* value = std::getenv(name);
    if (value == nullptr || *value == '\0') return std::nullopt;
    return std::string(value);
}

inline bool IsFile(const std::string& path)
{
    struct stat info{};
    return ::stat(path.c_str(), &info) == 0 && S_ISREG(info.st_mode);
}

inline std::optional<std::string> ReadFile(const std::string& path)
{
    int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return std::nullopt;
    std::string text;
    char buffer[65536];
    for (;;) {
        ssize_t n = ::read(fd, buffer, sizeof buffer);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) break;
        text.append(buffer, static_cast<std::size_t>(n));
    }
    ::close(fd);
    return text;
}

inline std::string Read(const std::string& path)
{
    std::optional<std::string> text = ReadFile(path);
    if (!text) throw Failure{"clang: error: no such file or directory: '" + path + "'"};
    return *text;
}

inline void WriteAll(int fd, std::string_view text)
{
    while (!text.empty()) {
        ssize_t n = ::write(fd, text.data(), text.size());
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return;
        text.remove_prefix(static_cast<std::size_t>(n));
    }
}

inline void Append(const std::string& path, std::string_view text)
{
    int fd = ::open(path.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0644);
    if (fd < 0) return;
    WriteAll(fd, text);
    ::close(fd);
}

inline std::string Join(const std::string& folder, const std::string& name)
{
    if (folder.empty() || name.starts_with('/')) return name;
    std::string joined = folder;
    while (joined.size() > 1 && joined.back() == '/') joined.pop_back();
    return joined + "/" + name;
}

inline std::string Dirname(const std::string& path)
{
    std::size_t slash = path.rfind('/');
    return slash == std::string::npos ? std::string() : path.substr(0, slash);
}

inline std::string Basename(std::string path)
{
    while (path.size() > 1 && path.back() == '/') path.pop_back();
    std::size_t slash = path.rfind('/');
    return slash == std::string::npos ? path : path.substr(slash + 1);
}

// The path from the root, without . and .. parts.
inline std::string Absolute(const std::string& path)
{
    std::string full = path.starts_with('/') ? path : Join(std::filesystem::current_path().string(), path);
    return std::filesystem::path(full).lexically_normal().string();
}

inline bool StartsWith(std::string_view text, std::string_view prefix) { return text.starts_with(prefix); }

inline std::vector<std::string> Split(std::string_view text, char separator)
{
    std::vector<std::string> parts;
    std::size_t start = 0;
    for (;;) {
        std::size_t end = text.find(separator, start);
        parts.emplace_back(text.substr(start, end == std::string_view::npos ? std::string_view::npos : end - start));
        if (end == std::string_view::npos) return parts;
        start = end + 1;
    }
}

inline std::vector<std::string> Words(std::string_view text)
{
    std::vector<std::string> words;
    std::size_t i = 0;
    while (i < text.size()) {
        while (i < text.size() && std::isspace(static_cast<unsigned char>(text[i]))) ++i;
        std::size_t start = i;
        while (i < text.size() && !std::isspace(static_cast<unsigned char>(text[i]))) ++i;
        if (i > start) words.emplace_back(text.substr(start, i - start));
    }
    return words;
}

inline std::string JoinWords(const std::vector<std::string>& words, std::string_view separator = " ")
{
    std::string text;
    for (const std::string& word : words) {
        if (!text.empty()) text += separator;
        text += word;
    }
    return text;
}

// FNV-1a, 64 bits, in hexadecimal: the hash of a source in the provenance lines.
inline std::string SourceHash(std::string_view text)
{
    std::uint64_t h = 14695981039346656037ull;
    for (unsigned char c : text) h = (h ^ c) * 1099511628211ull;
    char buffer[17];
    std::snprintf(buffer, sizeof buffer, "%016llx", static_cast<unsigned long long>(h));
    return buffer;
}

// A digest of a list of texts, each with its length, so that no two lists give one input.
inline std::string Digest(const std::vector<std::string>& parts)
{
    std::uint64_t first = 14695981039346656037ull;
    std::uint64_t second = 0x9e3779b97f4a7c15ull;
    auto mix = [&](std::string_view text) {
        for (unsigned char c : text) {
            first = (first ^ c) * 1099511628211ull;
            second = (second ^ c) * 0x100000001b3ull + (second >> 29);
        }
    };
    for (const std::string& part : parts) {
        mix(std::to_string(part.size()) + ":");
        mix(part);
    }
    char buffer[33];
    std::snprintf(buffer, sizeof buffer, "%016llx%016llx", static_cast<unsigned long long>(first),
                  static_cast<unsigned long long>(second));
    return buffer;
}

inline void RefuseReadOnlyFolder(const std::string& path)
{
    std::string folder = Dirname(path);
    struct stat info{};
    if (::stat(folder.empty() ? "." : folder.c_str(), &info) == 0 && (info.st_mode & S_IWUSR) == 0)
        throw Failure{"error: unable to open output file '" + path + "': 'Permission denied'"};
}

inline void WriteOutput(const std::string& path, std::string_view text)
{
    RefuseReadOnlyFolder(path);
    std::string temporary = path + ".tmp" + std::to_string(::getpid());
    int fd = ::open(temporary.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    if (fd < 0) throw Failure{"error: unable to open output file '" + path + "': '" + std::strerror(errno) + "'"};
    WriteAll(fd, text);
    ::close(fd);
    if (::rename(temporary.c_str(), path.c_str()) != 0)
        throw Failure{"error: unable to rename '" + temporary + "': '" + std::strerror(errno) + "'"};
}

// Writes a file as clang writes a module file with -fmodule-output: opened in place, and
// closed once it is complete.
inline void WriteInPlace(const std::string& path, std::string_view text)
{
    RefuseReadOnlyFolder(path);
    int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    if (fd < 0) throw Failure{"error: unable to open output file '" + path + "': '" + std::strerror(errno) + "'"};
    WriteAll(fd, text);
    ::close(fd);
}

// ---- The command line ----------------------------------------------------------------------

struct Command {
    std::vector<std::string> args;
    std::optional<std::string> out;
    std::optional<std::string> depfile;
    bool depfileWanted = false;
    std::optional<std::string> moduleOutput;
    std::vector<std::string> inputs;
    std::vector<std::string> includeDirs;
    std::vector<std::string> quoteDirs;
    std::vector<std::string> prebuilt;
    std::map<std::string, std::string> moduleFiles;
    std::vector<std::string> unnamedModuleFiles;
    std::vector<std::string> libraryDirs;
    std::vector<std::string> libraries;
    std::vector<std::string> flags; // the ones that change what comes out, paths left out
    bool precompile = false;
    bool compileOnly = false;
    bool syntaxOnly = false;
    bool archive = false;

    explicit Command(std::vector<std::string> arguments) : args(std::move(arguments))
    {
        archive = !args.empty() && args[0] == "rcs";
        if (!archive) Parse();
    }

    void Parse()
    {
        static const std::set<std::string> takesValue{"-o", "-MF", "-MT", "-MQ", "-D", "-U", "-I", "-isystem", "-iquote",
                                                      "-idirafter", "-include", "-x", "-Xclang", "-mllvm", "-Xlinker",
                                                      "-L", "-target", "-arch"};
        bool bareModuleOutput = false;
        for (std::size_t i = 0; i < args.size(); ++i) {
            const std::string& a = args[i];
            if (takesValue.contains(a)) {
                if (i + 1 >= args.size()) throw Failure{"clang: error: argument to '" + a + "' is missing (expected 1 value)"};
                Take(a, args[++i]);
            } else if (a.starts_with("-I")) includeDirs.push_back(a.substr(2));
            else if (a.starts_with("-L")) libraryDirs.push_back(a.substr(2));
            else if (a.starts_with("-l")) libraries.push_back(a.substr(2));
            else if (a.starts_with("-D")) flags.push_back(a);
            else if (a.starts_with("-fprebuilt-module-path=")) prebuilt.push_back(a.substr(23));
            else if (a.starts_with("-fmodule-output=")) moduleOutput = a.substr(16);
            else if (a == "-fmodule-output") bareModuleOutput = true;
            else if (a.starts_with("-fmodule-file=")) {
                std::string spec = a.substr(14);
                std::size_t equals = spec.find('=');
                if (equals == std::string::npos) unnamedModuleFiles.push_back(spec);
                else moduleFiles[spec.substr(0, equals)] = spec.substr(equals + 1);
            } else if (a == "-MD" || a == "-MMD") depfileWanted = true;
            else if (a == "--precompile") precompile = true;
            else if (a == "-c") compileOnly = true;
            else if (a == "-fsyntax-only") syntaxOnly = true;
            else if (a == "-" || !a.starts_with('-')) inputs.push_back(a);
            else if (a.find('/') == std::string::npos) flags.push_back(a);
        }
        if (bareModuleOutput && out) moduleOutput = WithoutExtension(*out) + ".pcm";
    }

    static std::string WithoutExtension(const std::string& path)
    {
        std::size_t dot = path.rfind('.');
        std::size_t slash = path.rfind('/');
        return dot == std::string::npos || (slash != std::string::npos && dot < slash) ? path : path.substr(0, dot);
    }

    void Take(const std::string& flag, const std::string& value)
    {
        if (flag == "-o") out = value;
        else if (flag == "-MF") depfile = value;
        else if (flag == "-D" || flag == "-U") flags.push_back(flag + value);
        else if (flag == "-I" || flag == "-isystem" || flag == "-idirafter") includeDirs.push_back(value);
        else if (flag == "-iquote") quoteDirs.push_back(value);
        else if (flag == "-L") libraryDirs.push_back(value);
        else if (flag == "-x") flags.push_back("-x" + value);
    }

    std::string Key() const
    {
        if (archive) return "archive:" + (args.size() > 1 ? Basename(args[1]) : std::string());
        std::string first = inputs.empty() ? std::string() : Basename(inputs[0]);
        if (syntaxOnly) return "syntax:" + first;
        if (precompile) return "precompile:" + first;
        if (compileOnly) return (first.ends_with(".pcm") ? "pcm-object:" : "object:") + first;
        return "link:" + Basename(out.value_or(""));
    }

    std::string Output() const
    {
        if (!out) throw Failure{"fake compiler: no -o in " + JoinWords(args)};
        return *out;
    }
};

// The seconds listed for key in a list variable (0 when listed without), or nothing.
inline std::optional<double> Listed(const char* variable, const std::string& key)
{
    std::optional<std::string> value = Env(variable);
    if (!value) return std::nullopt;
    for (const std::string& item : Split(*value, ',')) {
        std::size_t equals = item.find('=');
        std::string pattern = item.substr(0, equals);
        if (pattern != key && pattern != "*") continue;
        return equals == std::string::npos ? 0.0 : std::atof(item.c_str() + equals + 1);
    }
    return std::nullopt;
}

inline void Sleep(double seconds)
{
    struct timespec wait{static_cast<time_t>(seconds), static_cast<long>((seconds - static_cast<time_t>(seconds)) * 1e9)};
    while (::nanosleep(&wait, &wait) != 0 && errno == EINTR) {
    }
}

// ---- Reading sources ------------------------------------------------------------------------

// The text with comments replaced by a space (line breaks kept), literals kept.
inline std::string WithoutComments(std::string_view text)
{
    std::string out;
    out.reserve(text.size());
    std::size_t i = 0;
    while (i < text.size()) {
        char c = text[i];
        if (c == '/' && i + 1 < text.size() && text[i + 1] == '/') {
            std::size_t end = text.find('\n', i);
            i = end == std::string_view::npos ? text.size() : end;
            out += ' ';
        } else if (c == '/' && i + 1 < text.size() && text[i + 1] == '*') {
            std::size_t end = text.find("*/", i + 2);
            std::size_t stop = end == std::string_view::npos ? text.size() : end + 2;
            out += ' ';
            out.append(static_cast<std::size_t>(std::count(text.begin() + i, text.begin() + stop, '\n')), '\n');
            i = stop;
        } else if (c == '"' || c == '\'') {
            std::size_t j = i + 1;
            while (j < text.size() && text[j] != c && text[j] != '\n') j += text[j] == '\\' ? 2 : 1;
            j = std::min(j, text.size() - 1);
            out.append(text.substr(i, j + 1 - i));
            i = j + 1;
        } else {
            out += c;
            ++i;
        }
    }
    return out;
}

// What a text says to the compiler: without comments, its spacing evened out.
inline std::string CodeOf(std::string_view text) { return JoinWords(Words(WithoutComments(text))); }

inline std::string WithoutBodies(std::string_view text)
{
    std::string out;
    for (const std::string& line : Split(text, '\n')) {
        std::string_view trimmed = line;
        while (!trimmed.empty() && std::isspace(static_cast<unsigned char>(trimmed.back()))) trimmed.remove_suffix(1);
        if (trimmed.ends_with("// body")) continue;
        if (!out.empty()) out += '\n';
        out += line;
    }
    return out;
}

// The text after `name ` up to ` */` on the line that has it, or nothing.
inline std::optional<std::string> Marker(std::string_view text, std::string_view name)
{
    std::size_t at = text.find(std::string(name) + " ");
    if (at == std::string_view::npos) return std::nullopt;
    std::size_t end = text.find(" */", at);
    std::size_t lineEnd = text.find('\n', at);
    if (end == std::string_view::npos || lineEnd < end) return std::nullopt;
    return std::string(text.substr(at + name.size() + 1, end - at - name.size() - 1));
}

struct Header {
    std::string path;
    std::string text;
};

// A source as the compiler sees it: its module declaration, imports and headers.
struct Unit {
    const Command& command;
    std::string path;
    std::string text;
    std::optional<std::string> module; // Name or Name:Partition
    std::vector<std::string> imports;
    std::vector<Header> headers; // every header read, in order, each once
    std::set<std::string> seen;

    Unit(const Command& command, std::string path, std::string text)
        : command(command), path(std::move(path)), text(std::move(text))
    {
        Scan(this->path, this->text, true);
    }

    std::optional<std::string> FindHeader(const std::string& name, const std::string& by, bool quoted) const
    {
        std::vector<std::string> folders;
        if (quoted) {
            folders.push_back(Dirname(by));
            folders.insert(folders.end(), command.quoteDirs.begin(), command.quoteDirs.end());
        }
        folders.insert(folders.end(), command.includeDirs.begin(), command.includeDirs.end());
        for (const std::string& folder : folders)
            if (std::string candidate = Join(folder, name); IsFile(candidate)) return Absolute(candidate);
        return std::nullopt;
    }

    void Scan(const std::string& file, const std::string& source, bool top)
    {
        std::string code = WithoutComments(source);
        std::string statements;
        int number = 0;
        for (const std::string& line : Split(code, '\n')) {
            ++number;
            std::string_view stripped = line;
            while (!stripped.empty() && std::isspace(static_cast<unsigned char>(stripped.front()))) stripped.remove_prefix(1);
            if (stripped.starts_with('#')) {
                stripped.remove_prefix(1);
                while (!stripped.empty() && std::isspace(static_cast<unsigned char>(stripped.front()))) stripped.remove_prefix(1);
                Directive(file, number, std::string(stripped));
            } else if (top) {
                statements += line + "\n";
            }
        }
        if (top)
            for (const std::string& statement : Split(statements, ';')) Declaration(file, statement);
    }

    void Directive(const std::string& file, int number, const std::string& directive)
    {
        if (directive.starts_with("error")) {
            std::vector<std::string> words = Words(directive.substr(5));
            throw Failure{file + ":" + std::to_string(number) + ":2: error: " + JoinWords(words)};
        }
        if (!directive.starts_with("include")) return;
        std::string rest = JoinWords(Words(directive.substr(7)));
        if (rest.empty() || (rest[0] != '"' && rest[0] != '<')) return;
        bool quoted = rest[0] == '"';
        std::size_t close = rest.find(quoted ? '"' : '>', 1);
        if (close == std::string::npos) return;
        std::string name = rest.substr(1, close - 1);
        std::optional<std::string> found = FindHeader(name, file, quoted);
        if (!found) {
            if (quoted)
                throw Failure{file + ":" + std::to_string(number) + ":10: fatal error: '" + name + "' file not found"};
            return;
        }
        if (!seen.insert(*found).second) return;
        headers.push_back({*found, Read(*found)});
        std::string headerText = headers.back().text;
        Scan(*found, headerText, false);
    }

    void Declaration(const std::string& file, const std::string& statement)
    {
        // What follows the last brace: declarations of modules and imports stand at the top
        // level, outside any block.
        std::size_t brace = statement.find_last_of("{}");
        std::vector<std::string> words = Words(brace == std::string::npos ? statement : statement.substr(brace + 1));
        if (words.empty()) return;
        bool exported = words[0] == "export";
        if (exported) words.erase(words.begin());
        if (words.size() < 2) return;
        std::string name;
        for (std::size_t i = 1; i < words.size(); ++i) name += words[i];
        if (words[0] == "module") {
            if (name.starts_with(':')) return; // module :private;
            module = name;
            if (!exported && name.find(':') == std::string::npos) imports.push_back(name);
        } else if (words[0] == "import") {
            if (name.starts_with('<') || name.starts_with('"')) return; // a header unit
            if (name.starts_with(':')) {
                if (!module) throw Failure{file + ": error: a partition import outside a module"};
                name = module->substr(0, module->find(':')) + name;
            }
            if (std::ranges::find(imports, name) == imports.end()) imports.push_back(name);
        }
    }

    std::vector<std::string> OwnFileNames() const
    {
        std::vector<std::string> names{Absolute(path)};
        for (const Header& header : headers) names.push_back(header.path);
        return names;
    }
};

// ---- Module files ------------------------------------------------------------------------

// The fields of a module file's head, the lines before its provenance.
inline std::map<std::string, std::string> ModuleFields(std::string_view text)
{
    std::map<std::string, std::string> fields;
    int lines = 0;
    for (const std::string& line : Split(text, '\n')) {
        if (++lines > 6) break;
        std::size_t space = line.find(' ');
        std::string word = line.substr(0, space);
        if (word == "src") break;
        if (!word.empty() && !fields.contains(word))
            fields[word] = space == std::string::npos ? std::string() : line.substr(space + 1);
    }
    return fields;
}

inline std::vector<std::string> ProvenanceOf(std::string_view text)
{
    std::vector<std::string> lines;
    for (const std::string& line : Split(text, '\n'))
        if (line.starts_with("src ")) lines.push_back(line);
    return lines;
}

inline std::string WithoutProvenance(std::string_view text)
{
    std::string out;
    for (const std::string& line : Split(text, '\n'))
        if (!line.starts_with("src ")) out += line + "\n";
    return out;
}

inline std::string WithProvenance(std::string text, const std::set<std::string>& lines)
{
    if (!Env("FAKE_PROVENANCE")) return text;
    for (const std::string& line : lines) text += line + "\n";
    return text;
}

// The module files a command loads: its imports and, as clang needs, theirs.
struct Modules {
    const Command& command;
    std::string by;
    std::map<std::string, std::map<std::string, std::string>> loaded;
    std::vector<std::string> files;
    std::set<std::string> provenance;

    std::string Locate(const std::string& name) const
    {
        if (auto it = command.moduleFiles.find(name); it != command.moduleFiles.end()) {
            if (!IsFile(it->second))
                throw Failure{by + ": fatal error: module file '" + it->second + "' not found: module file not found"};
            return it->second;
        }
        for (const std::string& path : command.unnamedModuleFiles)
            if (ReadFile(path).value_or("").starts_with("pcm " + name + "\n")) return path;
        std::string file = name;
        std::ranges::replace(file, ':', '-');
        for (const std::string& folder : command.prebuilt)
            if (std::string path = Join(folder, file + ".pcm"); IsFile(path)) return path;
        throw Failure{by + ": fatal error: module '" + name + "' not found"};
    }

    void Load(const std::vector<std::string>& names)
    {
        std::vector<std::string> queue = names;
        for (std::size_t i = 0; i < queue.size(); ++i) {
            const std::string name = queue[i];
            if (loaded.contains(name)) continue;
            std::string path = Locate(name);
            std::string text = Read(path);
            std::map<std::string, std::string> fields = ModuleFields(text);
            if (fields["pcm"] != name || !fields.contains("code"))
                throw Failure{by + ": fatal error: module file '" + path + "' is not module '" + name + "'"};
            for (const std::string& line : ProvenanceOf(text)) provenance.insert(line);
            files.push_back(Absolute(path));
            for (const std::string& imported : Words(fields["imports"])) queue.push_back(imported);
            loaded.emplace(name, std::move(fields));
        }
    }

    std::vector<std::string> Codes(const std::vector<std::string>& names) const
    {
        std::vector<std::string> codes;
        for (const std::string& name : names) codes.push_back(loaded.at(name).at("code"));
        return codes;
    }
};

inline void AddSourceProvenance(std::set<std::string>& provenance, const std::string& path, const std::string& text)
{
    provenance.insert("src " + SourceHash(text) + " " + path);
}

inline void WriteDepfile(const Command& command, const std::vector<std::string>& deps)
{
    if (!command.depfileWanted && !command.depfile) return;
    std::string target = command.depfile.value_or(Command::WithoutExtension(command.Output()) + ".d");
    auto escaped = [](const std::string& path) {
        std::string out;
        for (char c : path) {
            if (c == '$') out += '$';
            else if (c == '#' || c == ' ') out += '\\';
            out += c;
        }
        return out;
    };
    std::string text = escaped(command.Output()) + ":";
    for (const std::string& dep : deps) text += " " + escaped(dep);
    WriteOutput(target, text + "\n");
}

// ---- What the tools make ----------------------------------------------------------------------

inline void SaveEditDuringCompile(const std::string& source)
{
    std::string following = source + ".next";
    std::optional<std::string> text = ReadFile(following);
    if (!text) return;
    int fd = ::open(source.c_str(), O_WRONLY | O_TRUNC | O_CLOEXEC);
    if (fd >= 0) {
        WriteAll(fd, *text);
        ::close(fd);
    }
    ::unlink(following.c_str());
    Sleep(0.05);
}

// Whether text holds word, not as a part of a longer name.
inline bool HasWord(std::string_view text, std::string_view word)
{
    auto isNameChar = [](char c) { return std::isalnum(static_cast<unsigned char>(c)) || c == '_'; };
    for (std::size_t at = text.find(word); at != std::string_view::npos; at = text.find(word, at + 1)) {
        std::size_t end = at + word.size();
        if ((at == 0 || !isNameChar(text[at - 1])) && (end == text.size() || !isNameChar(text[end]))) return true;
    }
    return false;
}

// Acts on the markers of a source; returns the warning it asks for, if any.
inline std::optional<std::string> SourceMarkers(const std::string& text)
{
    if (HasWord(text, "FAKE_SLOW")) Sleep(0.5);
    if (std::optional<std::string> failure = Marker(text, "FAKE_FAIL")) throw Failure{*failure};
    return Marker(text, "FAKE_WARN");
}

inline void EmitWarning(const std::optional<std::string>& warning)
{
    if (warning) WriteAll(1, *warning + "\n");
}

inline std::vector<std::string> Concatenated(std::vector<std::string> first, const std::vector<std::string>& second)
{
    first.insert(first.end(), second.begin(), second.end());
    return first;
}

// The code generation after the module file: as slow, and as likely to fail, as asked.
inline void AfterModuleFile(const Command& command, const std::string& text)
{
    if (Listed("FAKE_SLOW_CODEGEN", command.Key())) Sleep(0.5);
    if (HasWord(text, "FAKE_SLOW_CODEGEN")) Sleep(1);
    if (std::optional<std::string> failure = Marker(text, "FAKE_LATE_FAIL")) throw Failure{*failure};
}

inline void CompileSource(const Command& command)
{
    const std::string& source = command.inputs[0];
    if (!IsFile(source)) throw Failure{"clang: error: no such file or directory: '" + source + "'"};
    std::string text = Read(source);
    SaveEditDuringCompile(source);
    std::optional<std::string> warning = SourceMarkers(text);
    Unit unit(command, source, text);
    Modules modules{command, source};
    modules.Load(unit.imports);
    std::vector<std::string> codes = modules.Codes(unit.imports);
    if (command.syntaxOnly) {
        EmitWarning(warning);
        return;
    }
    if ((command.precompile || command.moduleOutput) && !unit.module)
        throw Failure{source + ": error: missing 'export module' declaration in module interface unit"};
    std::vector<std::string> headers;
    std::set<std::string> provenance = modules.provenance;
    AddSourceProvenance(provenance, Absolute(source), text);
    for (const Header& header : unit.headers) {
        headers.push_back(header.text);
        AddSourceProvenance(provenance, header.path, header.text);
    }
    auto moduleFile = [&](bool reduced) {
        std::string own = reduced ? WithoutBodies(text) : text;
        std::vector<std::string> codeParts{"code", CodeOf(own)};
        for (const std::string& header : headers) codeParts.push_back(CodeOf(header));
        std::string code = Digest(Concatenated(Concatenated(codeParts, codes), command.flags));
        std::string whole = Digest(Concatenated(
            Concatenated(Concatenated(std::vector<std::string>{reduced ? "reduced" : "full", own}, headers), codes),
            command.flags));
        std::string head = "pcm " + *unit.module + "\nsource " + Basename(source) + "\nimports " + JoinWords(unit.imports) +
                           "\ncode " + code + "\n" + (reduced ? "reduced " : "full ") + whole + "\n";
        return WithProvenance(head, provenance);
    };
    // What a compiler prints comes before its module file is complete.
    EmitWarning(warning);
    if (command.moduleOutput) {
        WriteInPlace(*command.moduleOutput, moduleFile(true));
        AfterModuleFile(command, text);
    }
    if (command.precompile) {
        WriteOutput(command.Output(), moduleFile(false));
        WriteDepfile(command, Concatenated(unit.OwnFileNames(), modules.files));
    } else {
        std::string made = Digest(Concatenated(
            Concatenated(Concatenated(std::vector<std::string>{"object", text}, headers), codes), command.flags));
        WriteOutput(command.Output(), WithProvenance("object " + made + "\n", provenance));
        WriteDepfile(command, unit.OwnFileNames());
    }
    if (HasWord(text, "FAKE_SLOW_CODEGEN") && command.moduleOutput)
        if (std::optional<std::string> log = Env("FAKE_LOG")) Append(*log, "finished " + source + "\n");
}

inline void CompileModuleFile(const Command& command)
{
    const std::string& pcm = command.inputs[0];
    std::string text = Read(pcm);
    std::map<std::string, std::string> fields = ModuleFields(text);
    if (!fields.contains("pcm") || !fields.contains("code")) throw Failure{pcm + ": error: not a module file"};
    if (fields.contains("reduced"))
        throw Failure{pcm + ": error: an object cannot be made from a reduced module file"};
    Modules modules{command, pcm};
    modules.Load(Words(fields["imports"]));
    std::set<std::string> provenance = modules.provenance;
    for (const std::string& line : ProvenanceOf(text)) provenance.insert(line);
    std::string made = Digest(Concatenated({"object", WithoutProvenance(text)}, command.flags));
    WriteOutput(command.Output(), WithProvenance("object " + made + "\n", provenance));
    WriteDepfile(command, {Absolute(pcm)});
}

inline void Archive(const std::vector<std::string>& args)
{
    if (args.size() < 2) throw Failure{"llvm-ar: error: an archive name is needed"};
    std::vector<std::string> members;
    std::set<std::string> provenance;
    for (std::size_t i = 2; i < args.size(); ++i) {
        std::optional<std::string> text = ReadFile(args[i]);
        if (!text || !IsFile(args[i])) throw Failure{"llvm-ar: error: " + args[i] + ": No such file or directory"};
        members.push_back(WithoutProvenance(*text));
        for (const std::string& line : ProvenanceOf(*text)) provenance.insert(line);
    }
    WriteOutput(args[1], WithProvenance("archive " + Digest(members) + "\n", provenance));
}

// A library made by this tool stands in by its content; a real one by its name.
inline std::optional<std::string> LibraryText(const Command& command, const std::string& name)
{
    for (const std::string& folder : command.libraryDirs)
        for (const std::string& file : {"lib" + name + ".a", "lib" + name + ".so"}) {
            std::string path = Join(folder, file);
            if (!IsFile(path)) continue;
            int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
            char head[8] = {};
            ssize_t n = fd >= 0 ? ::read(fd, head, sizeof head) : 0;
            if (fd >= 0) ::close(fd);
            std::string_view start(head, n > 0 ? static_cast<std::size_t>(n) : 0);
            if (start.starts_with("archive ") || start.starts_with("shared ")) return Read(path);
            return "library " + name;
        }
    return std::nullopt;
}

inline bool IsSourceFile(const std::string& file)
{
    for (const char* extension : {".cpp", ".cc", ".cxx", ".c", ".cppm"})
        if (file.ends_with(extension)) return true;
    return false;
}

inline void Link(const Command& command)
{
    bool shared = std::ranges::find(command.flags, "-shared") != command.flags.end();
    std::string kind = shared ? "shared" : "program";
    std::vector<std::string> parts{kind};
    std::set<std::string> provenance;
    std::set<std::pair<dev_t, ino_t>> seen;
    std::vector<std::string> sources;
    std::vector<std::optional<std::string>> warnings;
    for (const std::string& file : command.inputs) {
        struct stat info{};
        if (::stat(file.c_str(), &info) != 0 || !S_ISREG(info.st_mode))
            throw Failure{"ld.lld: error: cannot open " + file + ": No such file or directory"};
        if (!seen.insert({info.st_dev, info.st_ino}).second)
            throw Failure{"ld.lld: error: duplicate symbol: everything in " + file + "\n>>> defined at " + file +
                          "\n>>> defined at " + file};
        std::string text = Read(file);
        if (IsSourceFile(file)) {
            // Compiled and linked in one go, as a project library is.
            warnings.push_back(SourceMarkers(text));
            Unit unit(command, file, text);
            Modules modules{command, file};
            modules.Load(unit.imports);
            sources = Concatenated(sources, unit.OwnFileNames());
            provenance.insert(modules.provenance.begin(), modules.provenance.end());
            AddSourceProvenance(provenance, Absolute(file), text);
            for (const Header& header : unit.headers) {
                AddSourceProvenance(provenance, header.path, header.text);
                text += header.text;
            }
            for (const std::string& code : modules.Codes(unit.imports)) text += code;
        }
        for (const std::string& line : ProvenanceOf(text)) provenance.insert(line);
        parts.push_back(WithoutProvenance(text));
    }
    // Link flags may come from a set whose order is unspecified, so their order is left out.
    std::vector<std::string> flags = command.flags;
    std::ranges::sort(flags);
    std::vector<std::string> libraries = command.libraries;
    std::ranges::sort(libraries);
    for (const std::string& library : libraries) flags.push_back("-l" + library);
    for (const std::string& flag : flags) {
        std::optional<std::string> library = flag.starts_with("-l") ? LibraryText(command, flag.substr(2)) : std::nullopt;
        parts.push_back(library.value_or(flag));
        if (library)
            for (const std::string& line : ProvenanceOf(*library)) provenance.insert(line);
    }
    WriteOutput(command.Output(), WithProvenance(kind + " " + Digest(parts) + "\n", provenance));
    if (!sources.empty()) WriteDepfile(command, sources);
    for (const std::optional<std::string>& warning : warnings) EmitWarning(warning);
}

// ---- The whole tool ----------------------------------------------------------------------

inline bool AnswerProbe(const std::vector<std::string>& args)
{
    auto has = [&](std::string_view flag) { return std::ranges::find(args, flag) != args.end(); };
    std::string version = Env("FAKE_VERSION").value_or("22.1.0");
    std::string answer;
    if (has("-print-target-triple")) answer = Env("FAKE_TRIPLE").value_or("x86_64-pc-linux-gnu") + "\n";
    else if (has("-print-library-module-manifest-path")) answer = Env("FAKE_MANIFEST").value_or("") + "\n";
    else if (has("--version")) {
        answer = "fake clang version " + version + "\n";
        if (std::optional<std::string> dir = Env("FAKE_INSTALLED_DIR")) answer += "InstalledDir: " + *dir + "\n";
    } else if (has("-dumpversion")) answer = version + "\n";
    else if (std::ranges::none_of(args, [](const std::string& a) { return a.starts_with("-print-"); })) return false;
    WriteAll(1, answer);
    return true;
}

// Kills the nearest ancestor whose command line holds the mark: the process of a build.
inline void KillBuildProcess()
{
    std::string mark = Env("FAKE_KILL_ANCESTOR").value_or("--build-helper");
    for (pid_t pid = ::getppid(); pid > 1;) {
        std::string cmdline = ReadFile("/proc/" + std::to_string(pid) + "/cmdline").value_or("");
        if (cmdline.find(mark) != std::string::npos) {
            ::kill(pid, SIGKILL);
            return;
        }
        std::string stat = ReadFile("/proc/" + std::to_string(pid) + "/stat").value_or("");
        std::size_t close = stat.rfind(')');
        if (close == std::string::npos) return;
        std::vector<std::string> fields = Words(stat.substr(close + 1));
        if (fields.size() < 2) return;
        pid = static_cast<pid_t>(std::atoi(fields[1].c_str()));
    }
}

inline void PartialOutput(const Command& command)
{
    std::optional<std::string> target = command.archive && command.args.size() > 1 ? std::optional(command.args[1]) : command.out;
    if (!target) return;
    int fd = ::open(target->c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    if (fd < 0) return;
    WriteAll(fd, "partial");
    ::close(fd);
}

inline void Run(const Command& command)
{
    std::string key = command.Key();
    if (Listed("FAKE_KILL", key)) {
        KillBuildProcess();
        throw Failure{""};
    }
    if (Listed("FAKE_SILENT_FAIL", key)) throw Failure{""};
    if (std::optional<double> slow = Listed("FAKE_SLOW", key)) Sleep(*slow > 0 ? *slow : 0.5);
    if (Listed("FAKE_FAIL_ON", key)) {
        PartialOutput(command);
        throw Failure{Env("FAKE_FAIL_TEXT").value_or("boom"), 3};
    }
    if (command.archive) return Archive(command.args);
    if (command.precompile || command.compileOnly || command.syntaxOnly) {
        if (command.inputs.empty()) throw Failure{"clang: error: no input files"};
        if (command.syntaxOnly && (command.inputs[0] == "-" || command.inputs[0] == "/dev/null")) return;
        if (command.inputs[0].ends_with(".pcm")) return CompileModuleFile(command);
        return CompileSource(command);
    }
    if (!command.inputs.empty() || command.out) Link(command);
}

inline int Main(int argc, char** argv)
{
    std::vector<std::string> args(argv + 1, argv + argc);
    if (AnswerProbe(args)) return 0;
    std::string line = JoinWords(args);
    if (std::optional<std::string> log = Env("FAKE_LOG")) Append(*log, line + "\n");
    std::optional<std::string> timeline = Env("FAKE_TIMELINE");
    if (timeline) Append(*timeline, "begin " + line + "\n");
    int status = 0;
    try {
        Run(Command(args));
    } catch (const Failure& failure) {
        if (!failure.text.empty()) WriteAll(2, failure.text + "\n");
        status = failure.status;
    } catch (const std::exception& error) {
        WriteAll(2, std::string("fake compiler: ") + error.what() + "\n");
        status = 1;
    }
    if (timeline) Append(*timeline, "end " + line + "\n");
    return status;
}

// A program started through a link named fake-compiler is the fake compiler: it acts before
// anything else of the program runs, and ends.
[[gnu::constructor(101)]] static void RunWhenStartedAsFakeCompiler(int argc, char** argv, char**)
{
    if (argc < 1 || argv == nullptr || argv[0] == nullptr) return;
    std::string_view name = argv[0];
    if (std::size_t slash = name.rfind('/'); slash != std::string_view::npos) name.remove_prefix(slash + 1);
    if (name != "fake-compiler") return;
    std::fflush(stdout);
    ::_exit(Main(argc, argv));
}

} // namespace FakeCompiler

// The link to this program through which it is the fake compiler: in dir, made when missing.
inline std::filesystem::path FakeCompilerIn(const std::filesystem::path& dir)
{
    std::filesystem::path link = dir / "fake-compiler";
    std::error_code error;
    std::filesystem::create_directories(dir, error);
    std::filesystem::path self = std::filesystem::read_symlink("/proc/self/exe");
    if (std::filesystem::read_symlink(link, error) != self) {
        std::filesystem::remove(link, error);
        std::filesystem::create_symlink(self, link);
    }
    return link;
}

// Makes the fake compiler (a link in dir) the compiler, the C compiler and the archiver of
// everything this process starts from now on; returns the link.
inline std::filesystem::path UseFakeCompilerTools(const std::filesystem::path& dir)
{
    const std::string fake = FakeCompilerIn(dir).string();
    ::setenv("WENDREL_CXX", fake.c_str(), 1);
    ::setenv("WENDREL_CC", fake.c_str(), 1);
    ::setenv("WENDREL_AR", fake.c_str(), 1);
    return fake;
}

} // namespace TestSupport
