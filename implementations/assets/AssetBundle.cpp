// OBJ scenes turned into numbered mesh and texture containers with scene.txt, rebuilt
// whenever a file they were made from, the texture size or the converter changes.
//
// Beside scene.txt lies scene.inputs, a record of what the bundle was made from: the
// stamp (inode, size, modification time in ns) of the OBJ, the MTL and every texture by
// absolute path, the texture size, the converter version, and how many numbered files
// the bundle owns. A bundle is current only when scene.txt exists and its record is
// complete and matches, so deciding that takes a few stats and reads no OBJ.
//
// Order of a rebuild, so that a kill at any point leads to a rebuild and never to a skip
// of a stale bundle: the inputs are read first (nothing written yet); then the record is
// replaced by one in the "building" state that names every numbered file the old and the
// new bundle own; scene.txt is removed; the numbered files the new bundle does not have
// are removed; the containers are written; scene.txt is written; the complete record is
// written last. A record in the building state never matches, and the next call still
// knows which numbered files it may have to remove.
module;
#include <sys/stat.h>
#include <time.h>
module Wendrel.Build;
import std;
import :Model;
import :Record;
import :Graph;
import :Session;
import :Steps;
import Wendrel.Math;
import Wendrel.Asset;

namespace Wendrel {

namespace fs = std::filesystem;

namespace {

using Texture = TextureAsset<Vector<std::uint8_t, 4, 4>>;
using Mesh = MeshAsset<VertexNormalTangentUVPacked>;

// Raised whenever the converter or the bundle's files change in a way that makes an
// older bundle wrong, so that every bundle is made again.
constexpr int kBundleVersion = 1;
constexpr std::string_view kRecordName = "scene.inputs";
constexpr std::string_view kRecordHead = "wendrel-obj-bundle";

// A file's modification time can only be trusted to change on the next write once the
// clock has moved past the time's granularity (2 s on the coarsest file systems). An
// input modified more recently than this when it was stamped could be changed again
// without a new stamp, so a bundle made from it is rebuilt by the next call.
constexpr std::int64_t kSettledNanoseconds = 2'000'000'000;

enum class RecordState { Complete, Building, Unsettled };

struct InputStamp {
    std::string path; // absolute
    std::uint64_t inode = 0;
    std::uint64_t size = 0;
    std::int64_t mtimeNs = 0;
    bool settled = false;
};

struct BundleRecord {
    RecordState state = RecordState::Building;
    std::uint16_t textureSize = 0;
    std::uint64_t meshes = 0;
    std::uint64_t textures = 0;
    std::vector<InputStamp> inputs;
};

std::int64_t NowNanoseconds()
{
    timespec now{};
    ::clock_gettime(CLOCK_REALTIME, &now);
    return static_cast<std::int64_t>(now.tv_sec) * 1'000'000'000 + now.tv_nsec;
}

// The stamp of the file at path (following links), or nothing when it cannot be stat'ed.
std::optional<InputStamp> StampOf(const fs::path& path)
{
    std::string absolute = fs::absolute(path).string();
    struct stat info{};
    if (::stat(absolute.c_str(), &info) != 0) return std::nullopt;
    InputStamp stamp{.path = std::move(absolute),
                     .inode = static_cast<std::uint64_t>(info.st_ino),
                     .size = static_cast<std::uint64_t>(info.st_size),
                     .mtimeNs = static_cast<std::int64_t>(info.st_mtim.tv_sec) * 1'000'000'000 + info.st_mtim.tv_nsec};
    // A path with a line feed cannot be written into the line-based record, so a bundle
    // made from it is never taken for current.
    stamp.settled = NowNanoseconds() - stamp.mtimeNs >= kSettledNanoseconds &&
                    stamp.path.find('\n') == std::string::npos;
    return stamp;
}

std::string_view StateWord(RecordState state)
{
    switch (state) {
    case RecordState::Complete: return "complete";
    case RecordState::Unsettled: return "unsettled";
    case RecordState::Building: break;
    }
    return "building";
}

std::string FormatRecord(const BundleRecord& record)
{
    std::string text = std::format("{} {} {}\ntexture-size {}\nmeshes {}\ntextures {}\n", kRecordHead, kBundleVersion,
                                   StateWord(record.state), record.textureSize, record.meshes, record.textures);
    for (const InputStamp& input : record.inputs)
        text += std::format("input {} {} {} {}\n", input.inode, input.size, input.mtimeNs, input.path);
    text += "end\n";
    return text;
}

template<typename Number>
std::optional<Number> ParseNumber(std::string_view text)
{
    Number value{};
    auto [last, error] = std::from_chars(text.data(), text.data() + text.size(), value);
    if (error != std::errc() || last != text.data() + text.size() || text.empty()) return std::nullopt;
    return value;
}

// Splits off the next line (without its line feed); nothing when no complete line is left.
std::optional<std::string_view> NextLine(std::string_view& text)
{
    std::size_t end = text.find('\n');
    if (end == std::string_view::npos) return std::nullopt;
    std::string_view line = text.substr(0, end);
    text.remove_prefix(end + 1);
    return line;
}

// The value after "key " on the next line.
std::optional<std::string_view> KeyedLine(std::string_view& text, std::string_view key)
{
    std::optional<std::string_view> line = NextLine(text);
    if (!line || !line->starts_with(key) || line->size() <= key.size() || (*line)[key.size()] != ' ')
        return std::nullopt;
    return line->substr(key.size() + 1);
}

std::optional<InputStamp> ParseInput(std::string_view fields)
{
    InputStamp input;
    std::array<std::string_view, 3> numbers;
    for (std::string_view& number : numbers) {
        std::size_t blank = fields.find(' ');
        if (blank == std::string_view::npos) return std::nullopt;
        number = fields.substr(0, blank);
        fields.remove_prefix(blank + 1);
    }
    auto inode = ParseNumber<std::uint64_t>(numbers[0]);
    auto size = ParseNumber<std::uint64_t>(numbers[1]);
    auto mtime = ParseNumber<std::int64_t>(numbers[2]);
    if (!inode || !size || !mtime || fields.empty()) return std::nullopt;
    return InputStamp{.path = std::string(fields), .inode = *inode, .size = *size, .mtimeNs = *mtime, .settled = true};
}

// The record as written, or nothing when it is missing, torn or of another version.
std::optional<BundleRecord> ParseRecord(std::string_view text)
{
    BundleRecord record;
    std::optional<std::string_view> head = KeyedLine(text, kRecordHead);
    if (!head) return std::nullopt;
    std::string_view version = head->substr(0, head->find(' '));
    if (ParseNumber<int>(version) != kBundleVersion) return std::nullopt;
    std::string_view state = head->substr(std::min(head->size(), version.size() + 1));
    if (state == "complete") record.state = RecordState::Complete;
    else if (state == "unsettled") record.state = RecordState::Unsettled;
    else if (state == "building") record.state = RecordState::Building;
    else return std::nullopt;

    auto textureSize = KeyedLine(text, "texture-size").and_then(ParseNumber<std::uint16_t>);
    auto meshes = KeyedLine(text, "meshes").and_then(ParseNumber<std::uint64_t>);
    auto textures = KeyedLine(text, "textures").and_then(ParseNumber<std::uint64_t>);
    if (!textureSize || !meshes || !textures) return std::nullopt;
    record.textureSize = *textureSize;
    record.meshes = *meshes;
    record.textures = *textures;
    while (std::optional<std::string_view> line = NextLine(text)) {
        if (*line == "end") return text.empty() ? std::optional(std::move(record)) : std::nullopt;
        if (!line->starts_with("input ")) return std::nullopt;
        std::optional<InputStamp> input = ParseInput(line->substr(6));
        if (!input) return std::nullopt;
        record.inputs.push_back(std::move(*input));
    }
    return std::nullopt; // no end line: the record was cut short
}

std::optional<BundleRecord> ReadRecord(const fs::path& outDir)
{
    std::error_code error;
    if (!fs::is_regular_file(outDir / kRecordName, error)) return std::nullopt;
    return ParseRecord(ReadFileText(outDir / kRecordName));
}

// The two counts of a scene.txt, or zeros when it is missing or malformed.
std::pair<std::uint64_t, std::uint64_t> SceneCounts(const fs::path& scene)
{
    std::string text = ReadFileText(scene);
    std::string_view rest = text;
    auto textures = NextLine(rest).and_then(ParseNumber<std::uint64_t>);
    auto meshes = NextLine(rest).and_then(ParseNumber<std::uint64_t>);
    if (!textures || !meshes) return {0, 0};
    return {*meshes, *textures};
}

// Removes prefix<N>suffix files of outDir with first <= N < last. The folder is listed
// rather than the numbers walked, so a huge count in a damaged scene.txt costs nothing.
void RemoveNumberedFiles(const fs::path& outDir, std::string_view prefix, std::string_view suffix,
                         std::uint64_t first, std::uint64_t last)
{
    if (first >= last) return;
    std::vector<fs::path> doomed;
    for (const fs::directory_entry& entry : fs::directory_iterator(outDir)) {
        std::string name = entry.path().filename().string();
        if (!name.starts_with(prefix) || !name.ends_with(suffix) || name.size() <= prefix.size() + suffix.size())
            continue;
        std::string_view digits = std::string_view(name).substr(prefix.size(), name.size() - prefix.size() - suffix.size());
        if (digits.size() > 1 && digits.front() == '0') continue; // not a name this function writes
        std::optional<std::uint64_t> number = ParseNumber<std::uint64_t>(digits);
        std::error_code error;
        if (number && *number >= first && *number < last && !entry.is_directory(error)) doomed.push_back(entry.path());
    }
    for (const fs::path& path : doomed) fs::remove(path);
}

// Numbers each distinct diffuse texture in order of first use, over every group.
std::vector<std::string> NumberTextures(const std::vector<std::pair<std::string, Mesh>>& groups,
                                        const std::unordered_map<std::string, MtlMaterial>& materials,
                                        std::unordered_map<std::string, int>& numbers)
{
    std::vector<std::string> textures;
    for (const auto& [material, mesh] : groups) {
        auto found = materials.find(material);
        if (found == materials.end() || found->second.diffuseTexture.empty()) continue;
        if (numbers.emplace(found->second.diffuseTexture, static_cast<int>(textures.size())).second)
            textures.push_back(found->second.diffuseTexture);
    }
    return textures;
}

// Stamps a file before it is read, so that a change during the read shows in the next
// call's stamp. A file that cannot be stat'ed is left to its loader to report; should the
// loader find it after all, its unknown stamp keeps the record from matching.
void StampInput(const fs::path& path, BundleRecord& record)
{
    std::optional<InputStamp> stamp = StampOf(path);
    if (!stamp) {
        record.state = RecordState::Unsettled;
        return;
    }
    if (!stamp->settled) record.state = RecordState::Unsettled;
    record.inputs.push_back(std::move(*stamp));
}

BundleRecord RebuildBundle(const fs::path& obj, const fs::path& mtl, const fs::path& outDir, std::uint16_t textureSize,
                           const std::optional<BundleRecord>& previous)
{
    fs::create_directories(outDir);
    BundleRecord record{.state = RecordState::Complete, .textureSize = textureSize};
    StampInput(obj, record);
    StampInput(mtl, record);
    auto materials = LoadMTL(mtl);
    auto groups = Mesh::LoadOBJSplit(obj);
    std::unordered_map<std::string, int> textureNumbers;
    std::vector<std::string> textures = NumberTextures(groups, materials, textureNumbers);
    record.textures = textures.size();
    record.meshes = static_cast<std::uint64_t>(std::ranges::count_if(
        groups, [](const auto& group) { return !group.second.positions.empty() && !group.second.indices.empty(); }));

    // Everything numbered that the old bundle, an interrupted earlier rebuild or this one owns.
    auto [sceneMeshes, sceneTextures] = SceneCounts(outDir / "scene.txt");
    BundleRecord building{.state = RecordState::Building, .textureSize = textureSize,
                          .meshes = std::max({record.meshes, sceneMeshes, previous ? previous->meshes : 0}),
                          .textures = std::max({record.textures, sceneTextures, previous ? previous->textures : 0})};
    WriteFileAtomically(outDir / kRecordName, FormatRecord(building));
    fs::remove(outDir / "scene.txt");
    RemoveNumberedFiles(outDir, "mesh_", ".cmesh", record.meshes, building.meshes);
    RemoveNumberedFiles(outDir, "tex_", ".ctex", record.textures, building.textures);

    std::vector<int> meshTextures;
    for (const auto& [material, mesh] : groups) {
        if (mesh.positions.empty() || mesh.indices.empty()) continue;
        mesh.SaveCompressed(outDir / std::format("mesh_{}.cmesh", meshTextures.size()));
        auto found = materials.find(material);
        bool textured = found != materials.end() && !found->second.diffuseTexture.empty();
        meshTextures.push_back(textured ? textureNumbers.at(found->second.diffuseTexture) : -1);
    }
    for (std::size_t n = 0; n < textures.size(); ++n) {
        fs::path source = mtl.parent_path() / textures[n];
        StampInput(source, record);
        Texture texture = Texture::LoadPNG(source);
        texture.Resize(textureSize, textureSize);
        texture.SaveCompressed(outDir / std::format("tex_{}.ctex", n));
    }
    std::string scene = std::format("{}\n{}\n", textures.size(), meshTextures.size());
    for (int number : meshTextures) scene += std::format("{}\n", number);
    WriteFileAtomically(outDir / "scene.txt", scene);
    WriteFileAtomically(outDir / kRecordName, FormatRecord(record));
    return record;
}

// The files a bundle was made from, as a dependency file names them, so that the build
// record keeps the textures as inputs too.
void WriteInputs(const fs::path& depfile, const fs::path& scene, const BundleRecord& record)
{
    auto word = [](std::string_view path) {
        std::string escaped;
        for (char c : path) {
            if (c == ' ' || c == '#') escaped += '\\';
            if (c == '$') escaped += '$';
            escaped += c;
        }
        return escaped;
    };
    std::string text = word(scene.string()) + ":";
    for (const InputStamp& input : record.inputs) text += " " + word(input.path);
    WriteFileAtomically(depfile, text + "\n");
}

} // namespace

// The bundle is a step of the run's graph: its record (beside the bundle) decides whether
// the OBJ, the MTL, the textures and the texture size are what it was made from.
std::string BuildOBJBundle(const fs::path& obj, const fs::path& mtl, const fs::path& outDir, std::uint16_t textureSize)
{
    try {
        fs::create_directories(outDir);
        SessionScope session;
        std::string folder = AbsolutePath(outDir);
        session->Records().AddRoot(folder, outDir / ".build-record");
        BuildStep step;
        step.name = "BuildOBJBundle";
        step.command = std::format("OBJ bundle {} {} size {} (converter {})", ShellQuote(AbsolutePath(obj)),
                                   ShellQuote(AbsolutePath(mtl)), textureSize, kBundleVersion);
        step.output = AbsolutePath(outDir / "scene.txt");
        step.depfile = AbsolutePath(outDir / "scene.d");
        step.sources = {AbsolutePath(obj), AbsolutePath(mtl)};
        step.action = [obj, mtl, outDir, textureSize, depfile = step.depfile] {
            try {
                std::optional<BundleRecord> previous = ReadRecord(outDir);
                BundleRecord made = RebuildBundle(obj, mtl, outDir, textureSize, previous);
                WriteInputs(depfile, outDir / "scene.txt", made);
            } catch (const std::exception& exception) {
                return std::format("BuildOBJBundle: {}", exception.what());
            }
            return std::string();
        };
        std::vector<StepId> steps = AddSteps(*session, {step});
        BuildOutcome outcome = session->Run(steps);
        if (outcome.succeeded) return {};
        return outcome.failures.empty() ? outcome.error : TrimLineEnds(outcome.failures.front().output);
    } catch (const std::exception& exception) {
        return std::format("BuildOBJBundle: {}", exception.what());
    }
}

} // namespace Wendrel
