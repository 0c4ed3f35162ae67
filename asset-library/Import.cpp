// Reads OBJ meshes and MTL materials from text, line by line. Both OBJ readers collect positions,
// texture coordinates and normals in lists, turn each face corner into a vertex index, and share
// vertices between equal corners. One reader builds a single mesh, accepts only triangles and
// merges by value; the other builds a mesh per material name, splits polygons and merges by index.
// Tangents are computed after the last line, when all triangles are known. Malformed lines throw
// with their line number.
module Wendrel.Asset;
import std;

namespace Wendrel {
namespace {

// The packed corner key of LoadOBJSplit holds 21 bits per index.
constexpr std::size_t kMaxSplitListSize = std::size_t{1} << 21;

bool IsBlank(char c) {
    return c == ' ' || c == '\t' || c == '\r' || c == '\n' || c == '\v' || c == '\f';
}

// The words are views into the given text, so they must be used before the line buffer is read
// into again. Blank text gives no words.
std::vector<std::string_view> SplitAtWhitespace(std::string_view text) {
    std::vector<std::string_view> words;
    std::size_t i = 0;
    while (i < text.size()) {
        while (i < text.size() && IsBlank(text[i])) ++i;
        const std::size_t start = i;
        while (i < text.size() && !IsBlank(text[i])) ++i;
        if (i > start) words.push_back(text.substr(start, i - start));
    }
    return words;
}

// Cuts off a keyword of `count` characters including its separator. A bare "vt" with count 3
// throws here with its line number.
std::string_view After(std::string_view line, std::size_t count, std::size_t lineNumber) {
    if (line.size() < count)
        throw std::out_of_range(std::format("line {}: '{}' is too short for its keyword", lineNumber, line));
    return line.substr(count);
}

float ParseFloat(std::string_view word, std::size_t lineNumber) {
    // from_chars does not accept a leading plus sign. A lone "+" is left in place and rejected
    // below.
    if (word.size() > 1 && word[0] == '+') word.remove_prefix(1);
    float value = 0;
    const auto [end, error] = std::from_chars(word.data(), word.data() + word.size(), value);
    // The whole word must be consumed: "1.5x" parses as 1.5 but stops early and is refused.
    if (error != std::errc{} || end != word.data() + word.size())
        throw std::invalid_argument(std::format("line {}: '{}' is not a valid number", lineNumber, word));
    return value;
}

// Reads the first N numbers of `text`; numbers beyond `required` may be missing
// (they are 0), extra numbers (such as a w component) are ignored.
template<std::size_t N>
Vector<float, N, 4> ParseFloats(std::string_view text, std::size_t required, std::size_t lineNumber) {
    // With N = 2 and required = 1, "0.5" gives (0.5, 0). Words after the Nth are not parsed, so
    // they are not checked either.
    const auto words = SplitAtWhitespace(text);
    if (words.size() < required)
        throw std::invalid_argument(std::format("line {}: expected {} numbers, found {}", lineNumber, required, words.size()));
    Vector<float, N, 4> result{};
    for (std::size_t i = 0; i < N && i < words.size(); ++i) result[i] = ParseFloat(words[i], lineNumber);
    return result;
}

long long ParseInteger(std::string_view word, std::size_t lineNumber) {
    if (word.size() > 1 && word[0] == '+') word.remove_prefix(1);
    long long value = 0;
    const auto [end, error] = std::from_chars(word.data(), word.data() + word.size(), value);
    // Told apart from a malformed word so that the message fits: too many digits is a range error,
    // "3/4" is not an index.
    if (error == std::errc::result_out_of_range)
        throw std::out_of_range(std::format("line {}: index '{}' is out of range", lineNumber, word));
    if (error != std::errc{} || end != word.data() + word.size())
        throw std::invalid_argument(std::format("line {}: '{}' is not a valid index", lineNumber, word));
    return value;
}

// Converts a 1-based index of a face corner into a position in a list of `size` entries.
std::size_t ResolveIndex(std::string_view word, std::size_t size, std::string_view what, std::size_t lineNumber) {
    const long long index = ParseInteger(word, lineNumber);
    if (index < 1 || static_cast<unsigned long long>(index) > size)
        throw std::runtime_error(std::format("line {}: {} index {} is out of range; the file has {} {}s at this point",
                                             lineNumber, what, index, size, what));
    return static_cast<std::size_t>(index - 1);
}

// LoadOBJSplit: an empty or missing index part means the first entry of its list.
std::size_t ResolveOptionalIndex(std::string_view word, std::size_t size, std::string_view what, std::size_t lineNumber) {
    if (!word.empty()) return ResolveIndex(word, size, what, lineNumber);
    if (size == 0)
        throw std::runtime_error(std::format("line {}: a face corner omits its {} index, and the file has no {} to use instead",
                                             lineNumber, what, what));
    return 0;
}

// Up to three parts of a corner "p/t/n"; missing parts are empty.
std::array<std::string_view, 3> SplitCorner(std::string_view corner) {
    std::array<std::string_view, 3> parts{};
    for (std::size_t i = 0; i < 3; ++i) {
        const std::size_t slash = i < 2 ? corner.find('/') : std::string_view::npos;
        parts[i] = corner.substr(0, slash);
        if (slash == std::string_view::npos) break;
        corner.remove_prefix(slash + 1);
    }
    return parts;
}

// LoadOBJ keeps each corner's own values, so every corner names all three of them.
void RequireEveryIndex(std::string_view corner, const std::array<std::string_view, 3>& parts, std::size_t lineNumber) {
    constexpr std::array<std::string_view, 3> kinds{"position", "texture coordinate", "normal"};
    for (std::size_t i = 0; i < parts.size(); ++i)
        if (parts[i].empty())
            throw std::invalid_argument(std::format(
                "line {}: the face corner '{}' has no {} index; LoadOBJ needs position/texture/normal indices in "
                "every corner (LoadOBJSplit uses the first entry of a list whose index is missing)",
                lineNumber, corner, kinds[i]));
}

// OBJ corners index these three lists independently, so they stay separate until a corner combines
// their entries into a vertex.
struct ObjLists {
    std::vector<Float3> positions;
    std::vector<Float2> uvs;
    std::vector<Float3> normals;
};

// The tangent is left value-initialised; ComputeTangents later adds to it.
template<typename V>
V MakeVertex(const Float3& normal, const Float2& uv) {
    V vertex{};
    vertex.normal = normal;
    vertex.uv = uv;
    return vertex;
}

// Adds each triangle's unit tangent to its three vertices, then normalises. Triangles
// whose texture mapping is degenerate (zero determinant) or whose tangent is not
// finite are skipped; a vertex left without a usable tangent gets the zero vector.
template<typename V>
void ComputeTangents(MeshAsset<V>& mesh) {
    for (std::size_t t = 0; t + 2 < mesh.indices.size(); t += 3) {
        const std::uint32_t i0 = mesh.indices[t], i1 = mesh.indices[t + 1], i2 = mesh.indices[t + 2];
        const Float3 e1 = mesh.positions[i1] - mesh.positions[i0];
        const Float3 e2 = mesh.positions[i2] - mesh.positions[i0];
        const Float2 d1 = mesh.vertices[i1].uv - mesh.vertices[i0].uv;
        const Float2 d2 = mesh.vertices[i2].uv - mesh.vertices[i0].uv;
        const float d = d1[0] * d2[1] - d2[0] * d1[1];
        if (d == 0) continue;
        // Solves the two edges for the direction in which u grows. With e1 = (1,0,0), e2 =
        // (0,1,0), d1 = (2,0) and d2 = (0,1), d is 2 and the tangent (0.5,0,0), which becomes the
        // unit vector (1,0,0).
        const Float3 tangent = (e1 * d2[1] - e2 * d1[1]) / d;
        const float length = Length(tangent);
        // One infinite or NaN tangent would spoil the sum of every vertex it touches. A NaN
        // determinant passes the zero test above and is stopped here.
        if (!std::isfinite(length) || length == 0) continue;
        const Float3 unit = tangent / length;
        mesh.vertices[i0].tangent += unit;
        mesh.vertices[i1].tangent += unit;
        mesh.vertices[i2].tangent += unit;
    }
    for (V& vertex : mesh.vertices) {
        const float length = Length(vertex.tangent);
        vertex.tangent = std::isfinite(length) && length > 0 ? vertex.tangent / length : Float3{};
    }
}

std::ifstream OpenText(const std::filesystem::path& path, std::string_view kind) {
    std::ifstream in(path);
    if (!in) throw std::runtime_error(std::format("Could not open {} file '{}'", kind, path.string()));
    return in;
}

// Reading to the end also sets failbit, so only badbit marks a real read error.
void CheckRead(const std::ifstream& in, const std::filesystem::path& path) {
    if (in.bad()) throw std::runtime_error(std::format("Error while reading '{}'", path.string()));
}

// Identity of a LoadOBJ vertex: equal keys exactly when normal, texture coordinate
// and position compare equal as floats (-0 is stored as +0; values with NaN never
// compare equal and get no key).
using ValueKey = std::array<std::uint32_t, 8>;

// Mixes the words in order, so the same values in other positions normally hash differently; the
// product wraps modulo 2^64. Collisions cost only time, because the map compares whole keys.
struct ValueKeyHash {
    std::size_t operator()(const ValueKey& key) const {
        std::uint64_t hash = 14695981039346656037ull;
        for (std::uint32_t word : key) hash = (hash ^ word) * 1099511628211ull;
        return static_cast<std::size_t>(hash);
    }
};

std::optional<ValueKey> MakeValueKey(const Float3& normal, const Float2& uv, const Float3& position) {
    const std::array<float, 8> values{normal[0], normal[1], normal[2], uv[0], uv[1], position[0], position[1], position[2]};
    ValueKey key;
    for (std::size_t i = 0; i < values.size(); ++i) {
        if (std::isnan(values[i])) return std::nullopt;
        // Both zeros compare equal but differ in their sign bit, so -0 is replaced before the bits
        // are taken.
        key[i] = std::bit_cast<std::uint32_t>(values[i] == 0 ? 0.0f : values[i]);
    }
    return key;
}

// State of one LoadOBJ run. mesh.vertices and mesh.positions grow together, so one index serves
// both.
template<typename V>
struct ObjReader {
    ObjLists lists;
    MeshAsset<V> mesh;
    std::unordered_map<ValueKey, std::uint32_t, ValueKeyHash> vertexByValue;

    // Returns the index of an existing vertex with the same values, or adds one. Corners "1/1/1"
    // and "2/1/1" share a vertex if positions 1 and 2 are equal.
    std::uint32_t AddCorner(std::string_view corner, std::size_t lineNumber) {
        const auto parts = SplitCorner(corner);
        RequireEveryIndex(corner, parts, lineNumber);
        const Float3& position = lists.positions[ResolveIndex(parts[0], lists.positions.size(), "position", lineNumber)];
        const Float2& uv = lists.uvs[ResolveIndex(parts[1], lists.uvs.size(), "texture coordinate", lineNumber)];
        const Float3& normal = lists.normals[ResolveIndex(parts[2], lists.normals.size(), "normal", lineNumber)];
        // Without a key (some value is NaN) the corner always gets a vertex of its own and is
        // never found again.
        const auto key = MakeValueKey(normal, uv, position);
        if (key) {
            if (const auto found = vertexByValue.find(*key); found != vertexByValue.end()) return found->second;
        }
        const auto index = static_cast<std::uint32_t>(mesh.vertices.size());
        mesh.vertices.push_back(MakeVertex<V>(normal, uv));
        mesh.positions.push_back(position);
        if (key) vertexByValue.emplace(*key, index);
        return index;
    }

    void AddFace(std::string_view text, std::size_t lineNumber) {
        const auto corners = SplitAtWhitespace(text);
        if (corners.size() != 3)
            throw std::runtime_error(std::format("line {}: a face with {} corners; only triangles can be read here "
                                                 "(LoadOBJSplit reads polygons)", lineNumber, corners.size()));
        for (std::string_view corner : corners) mesh.indices.push_back(AddCorner(corner, lineNumber));
    }

    void ReadLine(std::string_view line, std::size_t lineNumber) {
        // "vt" and "vn" must be tested before "v", which would match them too. Lines with other
        // beginnings are ignored.
        if (line.starts_with("vt")) lists.uvs.push_back(ParseFloats<2>(After(line, 3, lineNumber), 1, lineNumber));
        else if (line.starts_with("vn")) lists.normals.push_back(ParseFloats<3>(After(line, 3, lineNumber), 3, lineNumber));
        else if (line.starts_with("v")) lists.positions.push_back(ParseFloats<3>(After(line, 2, lineNumber), 3, lineNumber));
        else if (line.starts_with("f")) AddFace(After(line, 2, lineNumber), lineNumber);
    }
};

// Maps packed corner keys to vertex indices within one mesh; groups[i] belongs to meshes[i].
struct SplitGroup {
    std::unordered_map<std::uint64_t, std::uint32_t> vertexByCorner;
};

template<typename V>
struct ObjSplitReader {
    ObjLists lists;
    std::vector<std::pair<std::string, MeshAsset<V>>> meshes;
    std::vector<SplitGroup> groups;
    std::unordered_map<std::string, std::size_t> groupByName;
    // An index and not a pointer, because adding a mesh can move the others.
    std::optional<std::size_t> current;

    // Makes the named mesh current, creating it on first use. A name that returns later continues
    // its old mesh, so meshes keep the order of first appearance, and a material without faces
    // still yields an empty mesh.
    void Select(std::string_view name) {
        // Trailing blanks, such as the carriage return of CRLF files, would otherwise make a
        // different name.
        while (!name.empty() && (name.back() == ' ' || name.back() == '\t' || name.back() == '\r' || name.back() == '\n'))
            name.remove_suffix(1);
        const auto [found, inserted] = groupByName.try_emplace(std::string(name), meshes.size());
        if (inserted) {
            meshes.emplace_back(std::string(name), MeshAsset<V>{});
            groups.emplace_back();
        }
        current = found->second;
    }

    template<typename T>
    void Append(std::vector<T>& list, const T& value, std::string_view what, std::size_t lineNumber) {
        // Tested before adding, so the largest index is 2097151, the highest value that 21 bits
        // can hold.
        if (list.size() >= kMaxSplitListSize)
            throw std::runtime_error(std::format("line {}: more than {} {}s; a split OBJ file can index at most that many",
                                                 lineNumber, kMaxSplitListSize, what));
        list.push_back(value);
    }

    // Merges by index and not by value: two equal positions with different indices give two
    // vertices. Vertices are shared only within the current mesh.
    std::uint32_t AddCorner(std::string_view corner, std::size_t lineNumber) {
        const auto parts = SplitCorner(corner);
        const std::size_t p = ResolveOptionalIndex(parts[0], lists.positions.size(), "position", lineNumber);
        const std::size_t t = ResolveOptionalIndex(parts[1], lists.uvs.size(), "texture coordinate", lineNumber);
        const std::size_t n = ResolveOptionalIndex(parts[2], lists.normals.size(), "normal", lineNumber);
        // Position, texture and normal index take 21 bits each, 63 in all, so different triples
        // never give the same key. Indices 1, 2, 3 give 2^42 + 2 * 2^21 + 3 = 4398050705411.
        const std::uint64_t key = (std::uint64_t{p} << 42) | (std::uint64_t{t} << 21) | std::uint64_t{n};
        MeshAsset<V>& mesh = meshes[*current].second;
        const auto [found, inserted] = groups[*current].vertexByCorner.try_emplace(key, std::uint32_t(mesh.vertices.size()));
        if (inserted) {
            mesh.vertices.push_back(MakeVertex<V>(lists.normals[n], lists.uvs[t]));
            mesh.positions.push_back(lists.positions[p]);
        }
        return found->second;
    }

    void AddFace(std::string_view text, std::size_t lineNumber) {
        // Faces may come before the first usemtl line, and AddCorner needs a current mesh.
        if (!current) Select("");
        std::vector<std::uint32_t> corners;
        for (std::string_view corner : SplitAtWhitespace(text)) corners.push_back(AddCorner(corner, lineNumber));
        auto& indices = meshes[*current].second.indices;
        // Splits the polygon into a fan around its first corner: 0 1 2 3 becomes 0 1 2 and 0 2 3.
        // This suits convex polygons. Fewer than three corners add no triangle.
        for (std::size_t k = 2; k < corners.size(); ++k) indices.insert(indices.end(), {corners[0], corners[k - 1], corners[k]});
    }

    void ReadLine(std::string_view line, std::size_t lineNumber) {
        // Keywords are matched with their trailing space, so the order of the tests does not
        // matter here.
        if (line.starts_with("usemtl ")) Select(line.substr(7));
        else if (line.starts_with("vt ")) Append(lists.uvs, ParseFloats<2>(line.substr(3), 1, lineNumber), "texture coordinate", lineNumber);
        else if (line.starts_with("vn ")) Append(lists.normals, ParseFloats<3>(line.substr(3), 3, lineNumber), "normal", lineNumber);
        else if (line.starts_with("v ")) Append(lists.positions, ParseFloats<3>(line.substr(2), 3, lineNumber), "position", lineNumber);
        else if (line.starts_with("f ")) AddFace(line.substr(2), lineNumber);
    }
};

// Works with any reader that has a ReadLine. Lines are counted from 1, as the error messages show
// them.
template<typename Reader>
void ReadLines(const std::filesystem::path& path, Reader& reader) {
    std::ifstream in = OpenText(path, "OBJ");
    std::string line;
    for (std::size_t lineNumber = 1; std::getline(in, line); ++lineNumber) reader.ReadLine(line, lineNumber);
    CheckRead(in, path);
}

} // namespace

template<MeshVertex V>
MeshAsset<V> MeshAsset<V>::LoadOBJ(const std::filesystem::path& path) {
    ObjReader<V> reader;
    ReadLines(path, reader);
    ComputeTangents(reader.mesh);
    // A member is not moved implicitly on return, so without std::move the whole mesh would be
    // copied.
    return std::move(reader.mesh);
}

// Indices and tangents are separate for each mesh, so a vertex on the border of two materials
// averages only the triangles of its own mesh.
template<MeshVertex V>
std::vector<std::pair<std::string, MeshAsset<V>>> MeshAsset<V>::LoadOBJSplit(const std::filesystem::path& path) {
    ObjSplitReader<V> reader;
    ReadLines(path, reader);
    for (auto& [name, mesh] : reader.meshes) ComputeTangents(mesh);
    return std::move(reader.meshes);
}

// Returns the materials by name, each with its diffuse texture path as written in the file. A
// repeated name continues the same entry, and a later map_Kd replaces the earlier one.
std::unordered_map<std::string, MtlMaterial> LoadMTL(const std::filesystem::path& path) {
    const auto trim = [](std::string_view text) {
        while (!text.empty() && (text.back() == ' ' || text.back() == '\t' || text.back() == '\r' || text.back() == '\n'))
            text.remove_suffix(1);
        while (!text.empty() && (text.front() == ' ' || text.front() == '\t')) text.remove_prefix(1);
        return std::string(text);
    };
    std::unordered_map<std::string, MtlMaterial> materials;
    // Stays valid while materials are added, because an unordered_map does not move its elements
    // when it rehashes.
    MtlMaterial* current = nullptr;
    std::ifstream in = OpenText(path, "MTL");
    std::string line;
    while (std::getline(in, line)) {
        // Both keywords are 7 characters long with their space, so shorter lines hold nothing of
        // use.
        if (line.size() < 7) continue;
        const std::string_view text = line;
        if (text.starts_with("newmtl ")) current = &materials[trim(text.substr(7))];
        else if (text.starts_with("map_Kd ") && current) current->diffuseTexture = trim(text.substr(7));
    }
    CheckRead(in, path);
    return materials;
}

// One instantiation for each vertex type that can be loaded; others would not link.
template MeshAsset<VertexNormalTangentUVPacked> MeshAsset<VertexNormalTangentUVPacked>::LoadOBJ(const std::filesystem::path&);
template MeshAsset<VertexNormalTangentUV> MeshAsset<VertexNormalTangentUV>::LoadOBJ(const std::filesystem::path&);
template std::vector<std::pair<std::string, MeshAsset<VertexNormalTangentUVPacked>>>
MeshAsset<VertexNormalTangentUVPacked>::LoadOBJSplit(const std::filesystem::path&);
template std::vector<std::pair<std::string, MeshAsset<VertexNormalTangentUV>>>
MeshAsset<VertexNormalTangentUV>::LoadOBJSplit(const std::filesystem::path&);

} // namespace Wendrel
