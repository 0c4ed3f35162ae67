// Compile and link results kept by a key of everything that went into them.
//
// A step is looked up in two levels, as ccache's direct mode does. The manifest key is the
// SHA-256 of the command (with the project folder and the user cache folder written as
// placeholders, so that checkouts elsewhere share entries), the programs it runs (the digest
// of each and the compiler's version line), the processor `native` stands for, and each file
// it declares it reads: a file another step made by that step's key (a module file differs
// by the folder it was made in, its maker's key does not), any other by its content. The
// manifest lists the sets of headers that compiles with that key read, with their digests;
// the set that matches the files as they are now names the action key, whose entry lists
// the outputs by content digest and what the command printed.
//
// An output that names the project or user cache folder (a __FILE__, a path in debug
// information) is not the same in another checkout: such a result is kept under a key that
// holds the folders themselves, and only a build in the same folders finds it.
module;
#include <cstdio>
#include <sys/stat.h>
#include <unistd.h>
module Wendrel.Build;
import std;
import :Cache;
import :Model;
import :Record;
import :Toolkit;

namespace Wendrel {

namespace fs = std::filesystem;

namespace {

constexpr std::string_view kVersion = "wendrel-build cache 1";
constexpr std::string_view kManifestMagic = "wendrel-build manifest 1";
constexpr std::string_view kProjectMark = "@WENDREL_PROJECT@";
constexpr std::string_view kCacheMark = "@WENDREL_CACHE@";
constexpr std::size_t kManifestEntries = 16;

bool ContinuesPath(char c)
{
    return std::isalnum(static_cast<unsigned char>(c)) != 0 || c == '.' || c == '_' || c == '-' || c == '+' ||
           c == '~' || c == '@';
}

std::mutex g_projectMutex;
std::string g_projectFolder;

// Which of the two folders an output names: its entry is kept for those folders only.
using FolderSet = std::uint8_t;
constexpr FolderSet kNoFolder = 0;
constexpr FolderSet kProjectFolder = 1;
constexpr FolderSet kCacheFolder = 2;

// The two folders that are written as placeholders; either may be unknown (empty).
struct Folders {
    std::string project;
    std::string cache;

    static Folders Now()
    {
        Folders folders;
        {
            std::lock_guard lock(g_projectMutex);
            folders.project = g_projectFolder;
        }
        if (Configuration* parent = ParentProject(); parent != nullptr && folders.project.empty())
            folders.project = AbsolutePath(parent->path.empty() ? fs::current_path() : parent->path);
        try {
            folders.cache = AbsolutePath(GetCacheDir());
        } catch (const std::exception&) {
        }
        while (folders.project.size() > 1 && folders.project.ends_with('/')) folders.project.pop_back();
        while (folders.cache.size() > 1 && folders.cache.ends_with('/')) folders.cache.pop_back();
        return folders;
    }

    // Every occurrence of a folder that is the whole folder (not the start of a longer name)
    // becomes its placeholder; the longer folder is replaced first, in case one holds the other.
    std::string Placeheld(std::string_view text) const
    {
        std::vector<std::pair<std::string_view, std::string_view>> marks;
        if (project.size() > 1) marks.emplace_back(project, kProjectMark);
        if (cache.size() > 1) marks.emplace_back(cache, kCacheMark);
        std::ranges::sort(marks, std::greater{}, [](const auto& mark) { return mark.first.size(); });
        std::string result(text);
        for (const auto& [folder, mark] : marks) {
            std::string replaced;
            std::size_t from = 0;
            for (std::size_t at = result.find(folder); at != std::string::npos; at = result.find(folder, at + 1)) {
                std::size_t end = at + folder.size();
                if (end < result.size() && ContinuesPath(result[end])) continue;
                replaced.append(result, from, at - from);
                replaced += mark;
                from = end;
                at = end - 1;
            }
            replaced.append(result, from);
            result = std::move(replaced);
        }
        return result;
    }

    // The placeholders replaced by this build's folders; nothing when one of them is unknown.
    std::optional<std::string> Local(std::string_view text) const
    {
        std::string result(text);
        for (auto [mark, folder] : {std::pair{kProjectMark, std::string_view(project)},
                                    std::pair{kCacheMark, std::string_view(cache)}}) {
            for (std::size_t at = result.find(mark); at != std::string::npos; at = result.find(mark, at + folder.size())) {
                if (folder.empty()) return std::nullopt;
                result.replace(at, mark.size(), folder);
            }
        }
        return result;
    }

    // Which of the folders bytes name, as an output made elsewhere would not.
    FolderSet NamedIn(std::string_view bytes) const
    {
        FolderSet named = kNoFolder;
        for (auto [folder, bit] : {std::pair{std::string_view(project), kProjectFolder},
                                   std::pair{std::string_view(cache), kCacheFolder}}) {
            if (folder.size() <= 1) continue;
            for (std::size_t at = bytes.find(folder); at != std::string_view::npos; at = bytes.find(folder, at + 1)) {
                std::size_t end = at + folder.size();
                if (end >= bytes.size() || !ContinuesPath(bytes[end])) {
                    named |= bit;
                    break;
                }
            }
        }
        return named;
    }
};

std::vector<std::string> Words(std::string_view text)
{
    std::vector<std::string> words;
    std::string word;
    bool quoted = false;
    for (std::size_t i = 0; i < text.size(); ++i) {
        char c = text[i];
        if (c == '"') {
            quoted = !quoted;
        } else if (c == '\\' && quoted && i + 1 < text.size()) {
            word += text[++i];
        } else if (c == ' ' && !quoted) {
            if (!word.empty()) words.push_back(std::exchange(word, {}));
        } else {
            word += c;
        }
    }
    if (!word.empty()) words.push_back(word);
    return words;
}

std::optional<fs::path> ResolveProgram(const std::string& word)
{
    std::error_code error;
    if (word.contains('/')) {
        fs::path found = fs::canonical(word, error);
        return error ? std::nullopt : std::optional<fs::path>(found);
    }
    const char* path = std::getenv("PATH");
    for (auto part : std::views::split(std::string_view(path != nullptr ? path : ""), ':')) {
        fs::path candidate = fs::path(std::string_view(part.begin(), part.end())) / word;
        if (::access(candidate.c_str(), X_OK) == 0) {
            fs::path found = fs::canonical(candidate, error);
            if (!error) return found;
        }
    }
    return std::nullopt;
}

// What a step's key holds, and how the cache reaches the files of this build.
class KeyMaker {
public:
    // The digest of a file's content, kept while its stamp stays the same.
    std::string ContentDigest(const std::string& path)
    {
        FileStamp stamp = StampOf(path);
        if (!stamp.exists) return {};
        {
            std::lock_guard lock(mutex);
            if (auto it = contents.find(path); it != contents.end() && it->second.first == stamp) return it->second.second;
        }
        std::string digest = Sha256OfFile(path);
        // A file written in the tick it was stamped may change again unseen: it is digested
        // again next time.
        if (!digest.empty() && !MayChangeUnseen(stamp, FileClockNow())) {
            std::lock_guard lock(mutex);
            contents.insert_or_assign(path, std::pair{stamp, digest});
        }
        return digest;
    }

    // The programs the command runs: for each part of it (parts joined by &&), the tool it
    // starts, by the digest of each file the tool's text names and, for a compiler, its
    // version line; and the linker clang runs for -fuse-ld=lld.
    std::optional<std::string> Tools(const std::string& command)
    {
        std::string identity;
        std::size_t from = 0;
        for (;;) {
            std::size_t at = command.find("&&", from);
            std::string_view part = std::string_view(command).substr(from, at == std::string::npos ? std::string::npos : at - from);
            while (part.starts_with(' ')) part.remove_prefix(1);
            std::optional<std::string> tool = ToolOf(std::string(part));
            if (!tool) return std::nullopt;
            identity += *tool + "\n";
            if (at == std::string::npos) break;
            from = at + 2;
        }
        if (command.contains("-fuse-ld=lld")) {
            std::optional<fs::path> lld = LinkerBeside(command);
            identity += "lld " + (lld ? ContentDigest(lld->string()) : std::string("none")) + "\n";
        }
        return identity;
    }

    // The processor and its features that "native" stands for in the command, as clang
    // resolves them on this machine.
    std::optional<std::string> NativeTarget(const std::string& command)
    {
        std::string probe = ProgramText(command);
        for (const std::string& word : Words(command))
            if (word.starts_with("--target=") || word.starts_with("-march=") || word.starts_with("-mtune=") ||
                word.starts_with("-mcpu="))
                probe += " " + ShellQuote(word);
        probe += " -### -x c++ -c /dev/null -o /dev/null";
        {
            std::lock_guard lock(mutex);
            if (auto it = natives.find(probe); it != natives.end()) return it->second;
        }
        std::optional<std::string> answer;
        try {
            CommandResult result = RunCommandChecked(probe);
            if (result.exitCode == 0) answer = ResolvedCpu(result.output);
        } catch (const std::exception&) {
        }
        std::lock_guard lock(mutex);
        natives.insert_or_assign(probe, answer);
        return answer;
    }

private:
    // The program text a part starts with: one of the configured tools (a compiler given with
    // a wrapper in front is all of it), else its first word.
    static std::string ProgramText(std::string_view part)
    {
        for (const std::string* known : {&CompilerCommand(), &CCompilerCommand(), &ArchiverCommand()})
            if (!known->empty() && part.starts_with(*known) &&
                (part.size() == known->size() || part[known->size()] == ' '))
                return *known;
        std::vector<std::string> words = Words(part.substr(0, part.find(' ')));
        return words.empty() ? std::string() : ShellQuote(words.front());
    }

    std::optional<std::string> ToolOf(const std::string& part)
    {
        std::string text = ProgramText(part);
        {
            std::lock_guard lock(mutex);
            if (auto it = tools.find(text); it != tools.end()) return it->second;
        }
        std::string identity = text;
        bool compiler = text == CompilerCommand() || text == CCompilerCommand();
        for (const std::string& word : Words(text)) {
            if (word.starts_with('-')) continue;
            std::optional<fs::path> program = ResolveProgram(word);
            if (!program) continue;
            identity += " " + ContentDigest(program->string());
            std::string name = program->filename().string();
            if (name.contains("clang") || name.contains("nvcc")) compiler = true;
        }
        if (compiler) {
            try {
                CommandResult version = RunCommandChecked(text + " --version");
                if (version.exitCode != 0) return std::nullopt;
                identity += " " + version.output.substr(0, version.output.find('\n'));
            } catch (const std::exception&) {
                return std::nullopt;
            }
        }
        std::lock_guard lock(mutex);
        tools.insert_or_assign(text, identity);
        return identity;
    }

    static std::optional<fs::path> LinkerBeside(const std::string& command)
    {
        std::vector<std::string> words = Words(ProgramText(command));
        for (const std::string& word : words)
            if (std::optional<fs::path> program = ResolveProgram(word); program && program->filename().string().contains("clang")) {
                std::error_code error;
                fs::path beside = program->parent_path() / "ld.lld";
                if (fs::exists(beside, error)) return fs::canonical(beside, error);
            }
        return ResolveProgram("ld.lld");
    }

    // "-target-cpu" "X", "-tune-cpu" "Y" and every "-target-feature" "F" of clang's -### lines.
    static std::string ResolvedCpu(std::string_view output)
    {
        std::vector<std::string> words = Words(output);
        std::string cpu;
        for (std::size_t i = 0; i + 1 < words.size(); ++i)
            if (words[i] == "-target-cpu" || words[i] == "-tune-cpu" || words[i] == "-target-feature" ||
                words[i] == "-target-abi" || words[i] == "-triple")
                cpu += words[i] + " " + words[i + 1] + "\n";
        return cpu;
    }

    std::mutex mutex;
    std::unordered_map<std::string, std::pair<FileStamp, std::string>> contents;
    std::unordered_map<std::string, std::string> tools;
    std::unordered_map<std::string, std::optional<std::string>> natives;
};

// One entry of a manifest: a set of headers with their digests and the action key it gave.
struct ManifestEntry {
    std::string action;
    FolderSet folders = kNoFolder;
    std::uint32_t durationMs = 0;
    std::vector<std::pair<std::string, std::string>> headers; // digest, path with placeholders
};

constexpr std::array<std::string_view, 4> kFolderSetNames{"shared", "project", "cache", "folder"};

std::string_view FolderSetName(FolderSet set) { return kFolderSetNames[set & 3]; }

std::optional<FolderSet> FolderSetNamed(std::string_view name)
{
    auto at = std::ranges::find(kFolderSetNames, name);
    if (at == kFolderSetNames.end()) return std::nullopt;
    return static_cast<FolderSet>(at - kFolderSetNames.begin());
}

std::string EncodeManifest(const std::vector<ManifestEntry>& entries)
{
    std::string text = std::string(kManifestMagic) + "\n";
    for (const ManifestEntry& entry : entries) {
        text += std::format("entry {} {} {} {}\n", entry.action, FolderSetName(entry.folders),
                            entry.durationMs, entry.headers.size());
        for (const auto& [digest, path] : entry.headers) text += digest + " " + path + "\n";
    }
    return text;
}

std::vector<ManifestEntry> DecodeManifest(std::string_view text)
{
    std::vector<ManifestEntry> entries;
    std::vector<std::string_view> lines;
    for (auto line : std::views::split(text, '\n')) lines.emplace_back(line.begin(), line.end());
    if (lines.empty() || lines.front() != kManifestMagic) return {};
    for (std::size_t i = 1; i < lines.size();) {
        std::vector<std::string> words = Words(lines[i++]);
        if (words.empty()) continue;
        std::size_t count = 0;
        ManifestEntry entry;
        if (words.size() != 5 || words[0] != "entry") return {};
        entry.action = words[1];
        std::optional<FolderSet> named = FolderSetNamed(words[2]);
        if (!named) return {};
        entry.folders = *named;
        auto parse = [](const std::string& word, auto& value) {
            return std::from_chars(word.data(), word.data() + word.size(), value).ec == std::errc();
        };
        if (!parse(words[3], entry.durationMs) || !parse(words[4], count) || i + count > lines.size()) return {};
        for (std::size_t h = 0; h < count; ++h, ++i) {
            std::string_view line = lines[i];
            if (line.size() < 66 || line[64] != ' ') return {};
            entry.headers.emplace_back(std::string(line.substr(0, 64)), std::string(line.substr(65)));
        }
        entries.push_back(std::move(entry));
    }
    return entries;
}

// What a lookup leaves for the store after a miss.
struct LookupState {
    Folders folders;
    std::string manifestKey;
    std::vector<ManifestEntry> manifest;
    // A maker of an input was still running: the key is made when the step is stored.
    bool deferred = false;
};

bool WaitsForMaker(const CacheQuery& query)
{
    return std::ranges::any_of(query.inputs, [](const CacheQuery::Input& input) {
        return input.pending && !input.pending->Peek();
    });
}

std::optional<std::string> ReadOutput(const std::string& path)
{
    std::error_code error;
    if (!fs::is_regular_file(path, error)) return std::nullopt;
    try {
        return ReadFileText(path);
    } catch (const std::exception&) {
        return std::nullopt;
    }
}

bool IsExecutable(const std::string& path)
{
    struct stat info{};
    return ::stat(path.c_str(), &info) == 0 && (info.st_mode & S_IXUSR) != 0;
}

mode_t CurrentUmask()
{
    static const mode_t mask = [] {
        mode_t value = ::umask(022);
        ::umask(value);
        return value;
    }();
    return mask;
}

class StoredCache final : public BuildCache {
public:
    StoredCache(std::unique_ptr<BlobStore> store, bool readOnly) : store(std::move(store)), readOnly(readOnly) {}

    CacheAnswer Fetch(const CacheQuery& query) override
    {
        CacheAnswer answer;
        auto state = std::make_shared<LookupState>();
        state->folders = Folders::Now();
        answer.state = state;
        try {
            // Released early by a module file whose compile is still running: that compile
            // was no hit, so neither is this step (its key waits for the maker's).
            if (WaitsForMaker(query)) {
                state->deferred = true;
                return answer;
            }
            std::optional<std::string> manifestKey = ManifestKey(query, state->folders);
            if (!manifestKey) return answer;
            state->manifestKey = *manifestKey;
            state->manifest = ReadManifest(*manifestKey);
            for (const ManifestEntry& entry : state->manifest) {
                if (!HeadersMatch(entry, state->folders)) continue;
                std::string key = FolderKey(entry.action, entry.folders, state->folders);
                if (!Restore(query, key, state->folders, answer)) return answer;
                answer.hit = true;
                answer.key = key;
                answer.durationMs = entry.durationMs;
                return answer;
            }
        } catch (const std::exception& exception) {
            // An entry that cannot be restored (a folder that cannot be written) is compiled.
            if (Explaining()) std::println(stderr, "explain: build cache: {}", exception.what());
        }
        return answer;
    }

    std::string Store(const CacheQuery& query, const CacheAnswer& lookup, std::string_view printed,
                      std::uint32_t durationMs) override
    {
        auto state = std::static_pointer_cast<const LookupState>(lookup.state);
        if (!state) return {};
        try {
            if (state->deferred) return KeepDeferred(query, *state, printed, durationMs);
            if (state->manifestKey.empty()) return {};
            return Keep(query, *state, printed, durationMs);
        } catch (const std::exception& exception) {
            if (Explaining()) std::println(stderr, "explain: build cache: {}", exception.what());
            return {};
        }
    }

private:
    std::string KeepDeferred(const CacheQuery& query, const LookupState& deferred, std::string_view printed,
                             std::uint32_t durationMs)
    {
        LookupState state{deferred.folders, {}, {}, false};
        std::optional<std::string> manifestKey = ManifestKey(query, state.folders);
        if (!manifestKey) return {};
        state.manifestKey = *manifestKey;
        state.manifest = ReadManifest(*manifestKey);
        return Keep(query, state, printed, durationMs);
    }

    std::optional<std::string> ManifestKey(const CacheQuery& query, const Folders& folders)
    {
        std::string text = std::string(kVersion) + "\n";
        text += "command " + folders.Placeheld(query.command) + "\n";
        std::optional<std::string> tools = keys.Tools(query.command);
        if (!tools) return std::nullopt;
        text += *tools;
        if (query.command.contains("=native")) {
            std::optional<std::string> cpu = keys.NativeTarget(query.command);
            if (!cpu) return std::nullopt;
            text += *cpu;
        }
        // Debug information names the folder the compiler runs in.
        if (query.command.contains(" -g")) text += "cwd " + fs::current_path().string() + "\n";
        std::vector<std::string> inputs;
        for (const CacheQuery::Input& input : query.inputs) {
            std::string producerKey = input.pending ? input.pending->Wait() : input.producerKey;
            std::string digest = producerKey.empty() ? "content " + keys.ContentDigest(input.path) : "step " + producerKey;
            if (digest == "content ") return std::nullopt;
            inputs.push_back("input " + folders.Placeheld(input.path) + " " + digest + "\n");
        }
        std::ranges::sort(inputs);
        for (const std::string& line : inputs) text += line;
        return Sha256Hex(text);
    }

    // The key of an entry whose outputs name folders: the action's, with those folders.
    static std::string FolderKey(const std::string& action, FolderSet named, const Folders& folders)
    {
        if (named == kNoFolder) return action;
        std::string text = action + "\n";
        if (named & kProjectFolder) text += "project " + folders.project + "\n";
        if (named & kCacheFolder) text += "cache " + folders.cache + "\n";
        return Sha256Hex(text);
    }

    std::optional<std::string> VerifiedBlob(const std::string& digest, std::int64_t size = -1)
    {
        std::optional<std::string> bytes = store->GetBlob(digest);
        if (!bytes || Sha256Hex(*bytes) != digest) return std::nullopt;
        if (size >= 0 && bytes->size() != static_cast<std::uint64_t>(size)) return std::nullopt;
        return bytes;
    }

    std::vector<ManifestEntry> ReadManifest(const std::string& manifestKey)
    {
        std::optional<std::string> bytes = store->GetAction(manifestKey);
        if (!bytes) return {};
        std::optional<ActionRecord> record = DecodeActionResult(*bytes);
        if (!record || record->outputs.size() != 1 || record->outputs.front().path != "manifest") return {};
        std::optional<std::string> text = VerifiedBlob(record->outputs.front().digest, record->outputs.front().size);
        if (!text) return {};
        return DecodeManifest(*text);
    }

    bool HeadersMatch(const ManifestEntry& entry, const Folders& folders)
    {
        for (const auto& [digest, path] : entry.headers) {
            std::optional<std::string> local = folders.Local(path);
            if (!local || keys.ContentDigest(*local) != digest) return false;
        }
        return true;
    }

    // Downloads every output of the entry, checks each against its digest, and only then puts
    // them in place; any problem leaves the step to its command.
    bool Restore(const CacheQuery& query, const std::string& key, const Folders& folders, CacheAnswer& answer)
    {
        std::optional<std::string> bytes = store->GetAction(key);
        if (!bytes) return false;
        std::optional<ActionRecord> record = DecodeActionResult(*bytes);
        if (!record || record->exitCode != 0) return false;
        std::vector<std::pair<std::string, std::string>> staged; // temporary file, destination
        auto cleanUp = [&] {
            for (const auto& [temporary, destination] : staged) {
                std::error_code ignored;
                fs::remove(temporary, ignored);
            }
        };
        std::vector<bool> found(query.outputs.size(), false);
        bool depfileFound = query.depfile.empty();
        for (const ActionOutput& output : record->outputs) {
            std::string destination;
            std::optional<std::string> content = VerifiedBlob(output.digest, output.size);
            if (!content) {
                cleanUp();
                return false;
            }
            if (output.path == "depfile" && !query.depfile.empty()) {
                std::optional<std::string> local = folders.Local(*content);
                if (!local) {
                    cleanUp();
                    return false;
                }
                *content = std::move(*local);
                destination = query.depfile;
                depfileFound = true;
            } else {
                std::size_t index = 0;
                auto [end, error] = std::from_chars(output.path.data(), output.path.data() + output.path.size(), index);
                if (error != std::errc() || end != output.path.data() + output.path.size() || index >= found.size()) {
                    cleanUp();
                    return false;
                }
                found[index] = true;
                destination = index == 0 && !query.writtenAs.empty() ? query.writtenAs : query.outputs[index];
            }
            std::string temporary = destination + ".from-cache";
            try {
                std::error_code ignored;
                fs::remove(temporary, ignored);
                WriteFileAtomically(temporary, *content);
                ::chmod(temporary.c_str(), (output.executable ? 0777 : 0666) & ~CurrentUmask());
            } catch (const std::exception&) {
                cleanUp();
                return false;
            }
            staged.emplace_back(std::move(temporary), std::move(destination));
        }
        if (!depfileFound || std::ranges::contains(found, false)) {
            cleanUp();
            return false;
        }
        for (const auto& [temporary, destination] : staged) {
            std::error_code error;
            fs::rename(temporary, destination, error);
            if (error) {
                cleanUp();
                return false;
            }
        }
        answer.printed = record->stdoutRaw;
        return true;
    }

    // The headers the compile read, by its dependency file: those it does not declare.
    std::optional<std::vector<std::pair<std::string, std::string>>> HeadersRead(const CacheQuery& query,
                                                                              const Folders& folders,
                                                                              std::string& depfileText)
    {
        std::vector<std::pair<std::string, std::string>> headers;
        if (query.depfile.empty()) return headers;
        std::optional<std::string> text = ReadOutput(query.depfile);
        if (!text) return std::nullopt;
        depfileText = std::move(*text);
        std::unordered_set<std::string> known(query.outputs.begin(), query.outputs.end());
        known.insert(query.writtenAs);
        for (const CacheQuery::Input& input : query.inputs) known.insert(input.path);
        std::set<std::string> seen;
        for (const std::string& listed : ParseDepfile(depfileText)) {
            std::string path = listed.starts_with('/') ? listed : fs::absolute(listed).lexically_normal().string();
            if (known.contains(path) || !seen.insert(path).second) continue;
            std::string digest = keys.ContentDigest(path);
            if (digest.empty() || path.contains('\n')) return std::nullopt;
            headers.emplace_back(digest, folders.Placeheld(path));
        }
        std::ranges::sort(headers, {}, [](const auto& header) { return header.second; });
        return headers;
    }

    std::string Keep(const CacheQuery& query, const LookupState& state, std::string_view printed,
                     std::uint32_t durationMs)
    {
        std::string depfileText;
        auto headers = HeadersRead(query, state.folders, depfileText);
        if (!headers) return {};
        ManifestEntry entry;
        entry.headers = std::move(*headers);
        entry.durationMs = durationMs;
        std::string headerText;
        for (const auto& [digest, path] : entry.headers) headerText += digest + " " + path + "\n";
        entry.action = Sha256Hex(state.manifestKey + "\n" + headerText);

        // The outputs as the command left them: the first under its temporary name, unless it
        // has been put in place already.
        std::vector<std::string> contents;
        std::vector<bool> executable;
        for (std::size_t i = 0; i < query.outputs.size(); ++i) {
            std::string path = query.outputs[i];
            if (i == 0 && !query.writtenAs.empty() && fs::exists(query.writtenAs)) path = query.writtenAs;
            std::optional<std::string> content = ReadOutput(path);
            if (!content) content = i == 0 ? ReadOutput(query.outputs[0]) : std::nullopt;
            if (!content) return {};
            // Module files hold their source's path whatever the folder; their importers are
            // keyed by the key of the step that made them, not by their bytes.
            if (!query.outputs[i].ends_with(".pcm")) entry.folders |= state.folders.NamedIn(*content);
            contents.push_back(std::move(*content));
            executable.push_back(IsExecutable(path));
        }
        std::string key = FolderKey(entry.action, entry.folders, state.folders);
        if (readOnly) return key;

        ActionRecord record;
        record.stdoutRaw = std::string(printed);
        auto put = [&](std::string name, const std::string& content, bool isExecutable) {
            std::string digest = Sha256Hex(content);
            store->PutBlob(digest, content);
            record.outputs.push_back({std::move(name), digest, static_cast<std::int64_t>(content.size()), isExecutable});
        };
        for (std::size_t i = 0; i < contents.size(); ++i) put(std::to_string(i), contents[i], executable[i]);
        if (!query.depfile.empty()) put("depfile", state.folders.Placeheld(depfileText), false);
        store->PutAction(key, EncodeActionResult(record));

        // The newest set of headers first; the manifest keeps a few.
        std::vector<ManifestEntry> manifest{entry};
        for (const ManifestEntry& older : state.manifest)
            if (older.action != entry.action && manifest.size() < kManifestEntries) manifest.push_back(older);
        std::string manifestText = EncodeManifest(manifest);
        ActionRecord pointer;
        pointer.outputs.push_back(
            {"manifest", Sha256Hex(manifestText), static_cast<std::int64_t>(manifestText.size()), false});
        store->PutBlob(pointer.outputs.front().digest, manifestText);
        store->PutAction(state.manifestKey, EncodeActionResult(pointer));
        return key;
    }

    std::unique_ptr<BlobStore> store;
    bool readOnly;
    KeyMaker keys;
};

std::uint64_t ParseSize(const std::string& text)
{
    std::uint64_t value = 0;
    auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
    std::string_view unit(end, text.data() + text.size());
    std::uint64_t scale = 0;
    if (unit.empty() || unit == "B") scale = 1;
    else if (unit == "K" || unit == "KB" || unit == "KiB") scale = 1ull << 10;
    else if (unit == "M" || unit == "MB" || unit == "MiB") scale = 1ull << 20;
    else if (unit == "G" || unit == "GB" || unit == "GiB") scale = 1ull << 30;
    else if (unit == "T" || unit == "TB" || unit == "TiB") scale = 1ull << 40;
    if (error != std::errc() || end == text.data() || scale == 0 || value == 0)
        throw std::runtime_error(std::format(
            "WENDREL_BUILD_CACHE_SIZE must be a size such as 500M or 20G, not '{}'", text));
    return value * scale;
}

std::string Setting(const char* name)
{
    const char* value = std::getenv(name);
    return value != nullptr ? std::string(value) : std::string();
}

} // namespace

void PendingKey::Settle(const std::string& value)
{
    {
        std::lock_guard lock(mutex);
        if (settled) return;
        settled = true;
        key = value;
    }
    settledNow.notify_all();
}

std::optional<std::string> PendingKey::Peek() const
{
    std::lock_guard lock(mutex);
    if (!settled) return std::nullopt;
    return key;
}

std::string PendingKey::Wait() const
{
    std::unique_lock lock(mutex);
    settledNow.wait(lock, [&] { return settled; });
    return key;
}

void NoteProjectFolder(const fs::path& folder)
{
    std::lock_guard lock(g_projectMutex);
    if (g_projectFolder.empty()) g_projectFolder = AbsolutePath(folder);
}

void CacheWarning(const std::string& text)
{
    static std::mutex mutex;
    std::lock_guard lock(mutex);
    Progress::Clear();
    std::fflush(stdout);
    std::println(stderr, "warning: {}", text);
}

std::unique_ptr<BuildCache> MakeBuildCache(std::unique_ptr<BlobStore> store, bool readOnly)
{
    return std::make_unique<StoredCache>(std::move(store), readOnly);
}

std::unique_ptr<BuildCache> MakeBuildCache()
{
    std::string where = Setting("WENDREL_BUILD_CACHE");
    if (where.empty()) return nullptr;
    std::string mode = Setting("WENDREL_BUILD_CACHE_MODE");
    if (!mode.empty() && mode != "read" && mode != "read-write")
        throw std::runtime_error(
            std::format("WENDREL_BUILD_CACHE_MODE must be read or read-write, not '{}'", mode));
    std::string timeout = Setting("WENDREL_BUILD_CACHE_TIMEOUT");
    int seconds = 5;
    if (!timeout.empty()) {
        auto [end, error] = std::from_chars(timeout.data(), timeout.data() + timeout.size(), seconds);
        if (error != std::errc() || end != timeout.data() + timeout.size() || seconds < 1 || seconds > 3600)
            throw std::runtime_error(std::format(
                "WENDREL_BUILD_CACHE_TIMEOUT must be a whole number of seconds from 1 to 3600, not '{}'", timeout));
    }
    std::unique_ptr<BlobStore> store;
    if (where.starts_with("http://") || where.starts_with("https://")) {
        store = MakeHttpStore(where, Setting("WENDREL_BUILD_CACHE_TOKEN"), seconds);
    } else if (where.contains("://")) {
        throw std::runtime_error(std::format(
            "WENDREL_BUILD_CACHE must be a folder or an http:// or https:// address, not '{}'", where));
    } else {
        std::string size = Setting("WENDREL_BUILD_CACHE_SIZE");
        store = MakeFolderStore(fs::absolute(where).lexically_normal(), size.empty() ? 10ull << 30 : ParseSize(size));
    }
    return MakeBuildCache(std::move(store), mode == "read");
}

} // namespace Wendrel
