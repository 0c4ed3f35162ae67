export module Wendrel.Asset:Mesh;
import std;
import Wendrel.Math;
import :Compression;

export namespace Wendrel {

// Layout of a .cmesh file: magic, version (u32), position count, index count,
// vertex count, bytes per vertex (u32 each), then a blob with three regions:
// positions, indices, vertices.
struct MeshAssetFormat {
    static constexpr std::array<char, 4> magic{'C', 'G', 'D', 'M'};
    static constexpr std::uint32_t version = 1;
    static constexpr std::uint32_t bytesPerVertex = 48;
    static constexpr std::size_t headerSize = 24;
};

// The GPU vertex of a .cmesh: 48 bytes, each vector padded to 16 bytes.
// The reserved words are always written as zero.
struct alignas(16) VertexNormalTangentUVPacked {
    Vector<float, 3, 4> normal{};
    float reserved0 = 0;
    Vector<float, 3, 4> tangent{};
    float reserved1 = 0;
    Vector<float, 2, 4> uv{};
    float reserved2[2]{};
};
static_assert(sizeof(VertexNormalTangentUVPacked) == 48);
static_assert(__builtin_offsetof(VertexNormalTangentUVPacked, tangent) == 16);
static_assert(__builtin_offsetof(VertexNormalTangentUVPacked, uv) == 32);

// The same attributes without padding (32 bytes).
struct VertexNormalTangentUV {
    Vector<float, 3, 4> normal{};
    Vector<float, 3, 4> tangent{};
    Vector<float, 2, 4> uv{};
};
static_assert(sizeof(VertexNormalTangentUV) == 32);

template<typename V>
concept MeshVertex = std::same_as<V, VertexNormalTangentUVPacked> || std::same_as<V, VertexNormalTangentUV>;

// An indexed triangle mesh: positions[i] and vertices[i] describe vertex i.
template<MeshVertex V>
struct MeshAsset {
    std::vector<Vector<float, 3, 4>> positions;
    std::vector<std::uint32_t> indices; // three per triangle
    std::vector<V> vertices;

    // Reads a triangulated OBJ file whose face corners all give v/vt/vn. Corners
    // with equal position, texture coordinate and normal share one vertex.
    // Throws a standard exception for malformed input.
    static MeshAsset LoadOBJ(const std::filesystem::path& path);

    // Reads an OBJ file into one mesh per material name, in order of first use
    // (faces before any usemtl go to the material ""). Polygons become triangle
    // fans; omitted texture or normal indices use the first entry of their list.
    // Throws a standard exception for malformed input.
    static std::vector<std::pair<std::string, MeshAsset>> LoadOBJSplit(const std::filesystem::path& path);

    // Writes a .cmesh file, complete or not at all (see TextureAsset::SaveCompressed).
    void SaveCompressed(const std::filesystem::path& path, Compression::Effort effort = Compression::Effort::Best) const
        requires std::same_as<V, VertexNormalTangentUVPacked>;
};

struct MtlMaterial {
    std::string diffuseTexture; // map_Kd, empty when the material has none
};

// Reads the materials of an MTL file, keeping each one's diffuse texture.
// Throws std::runtime_error when the file cannot be read.
std::unordered_map<std::string, MtlMaterial> LoadMTL(const std::filesystem::path& path);

} // namespace Wendrel
