// Converting single assets into containers, and OBJ scenes into numbered bundles.
module Wendrel.Build:AssetConversion_impl;
import std;
import Wendrel.Math;
import Wendrel.Asset;
import :Platform;
import :Asset;

namespace Wendrel {

namespace fs = std::filesystem;

namespace {

using Texture = TextureAsset<Vector<std::uint8_t, 4, 4>>;
using Mesh = MeshAsset<VertexNormalTangentUVPacked>;

// Lowering the extension makes later comparisons ignore case, so "Photo.PNG" yields ".png".
std::string LowerExtension(const fs::path& path)
{
    std::string extension = path.extension().string();
    // The cast to unsigned char is needed because std::tolower is undefined for negative values,
    // which a plain char can hold.
    for (char& c : extension) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return extension;
}

// Numbers each distinct diffuse texture in order of first use, over every group.
std::vector<std::string> NumberTextures(const std::vector<std::pair<std::string, Mesh>>& groups,
                                        const std::unordered_map<std::string, MtlMaterial>& materials,
                                        std::unordered_map<std::string, int>& numbers)
{
    std::vector<std::string> textures;
    for (const auto& [material, mesh] : groups) {
        // A group whose material is unknown or has no diffuse texture gets no number;
        // BuildOBJBundle later writes -1 for it.
        auto found = materials.find(material);
        if (found == materials.end() || found->second.diffuseTexture.empty()) continue;
        // The size before the push is the index the new name will get, so numbers and positions
        // agree. Groups using a.png, b.png, a.png give a.png 0 and b.png 1, and the second a.png
        // inserts nothing.
        if (numbers.emplace(found->second.diffuseTexture, static_cast<int>(textures.size())).second)
            textures.push_back(found->second.diffuseTexture);
    }
    return textures;
}

} // namespace

// The result serves both as the container's extension and as the test for whether a file can be
// converted; nullopt means it cannot.
std::optional<std::string_view> ConvertedAssetExtension(const fs::path& source)
{
    std::string extension = LowerExtension(source);
    if (extension == ".png" || extension == ".tga" || extension == ".jpg" || extension == ".jpeg" || extension == ".bmp")
        return ".ctex";
    if (extension == ".obj") return ".cmesh";
    return std::nullopt;
}

// Returns an empty string on success, otherwise a message that starts with the input path.
// Exceptions derived from std::exception become such messages.
std::string CompressAsset(const fs::path& input, const fs::path& output)
{
    std::optional<std::string_view> container = ConvertedAssetExtension(input);
    try {
        // An empty optional compares unequal to both strings, so unsupported files fall through to
        // the last branch.
        if (container == ".ctex") {
            Texture::LoadPNG(input).SaveCompressed(output);
        } else if (container == ".cmesh") {
            Mesh::LoadOBJ(input).SaveCompressed(output);
        } else {
            return std::format("{}: unsupported asset extension '{}'", input.string(), LowerExtension(input));
        }
    } catch (const std::exception& exception) {
        return std::format("{}: {}", input.string(), exception.what());
    }
    return {};
}

std::string BuildOBJBundle(const fs::path& obj, const fs::path& mtl, const fs::path& outDir, std::uint16_t textureSize)
{
    std::error_code error;
    // scene.txt is written last, so its presence marks a finished bundle and the work is skipped.
    // To rebuild after a source has changed, remove it first.
    if (fs::exists(outDir / "scene.txt", error)) return {};
    try {
        fs::create_directories(outDir);
        auto materials = LoadMTL(mtl);
        auto groups = Mesh::LoadOBJSplit(obj);
        std::unordered_map<std::string, int> textureNumbers;
        std::vector<std::string> textures = NumberTextures(groups, materials, textureNumbers);

        std::vector<int> meshTextures;
        for (const auto& [material, mesh] : groups) {
            if (mesh.positions.empty() || mesh.indices.empty()) continue;
            // The vector's size is the number of the next mesh, because an entry is pushed only
            // after a save. Empty groups are skipped above, so the file numbers have no gaps.
            mesh.SaveCompressed(outDir / std::format("mesh_{}.cmesh", meshTextures.size()));
            auto found = materials.find(material);
            bool textured = found != materials.end() && !found->second.diffuseTexture.empty();
            // The lookup with at() cannot miss, since NumberTextures applied the same test to the
            // same groups.
            meshTextures.push_back(textured ? textureNumbers.at(found->second.diffuseTexture) : -1);
        }
        for (std::size_t n = 0; n < textures.size(); ++n) {
            // Relative texture names are resolved against the folder of the MTL file, not the
            // working directory.
            Texture texture = Texture::LoadPNG(mtl.parent_path() / textures[n]);
            texture.Resize(textureSize, textureSize);
            texture.SaveCompressed(outDir / std::format("tex_{}.ctex", n));
        }
        std::string scene = std::format("{}\n{}\n", textures.size(), meshTextures.size());
        for (int number : meshTextures) scene += std::format("{}\n", number);
        WriteFileAtomically(outDir / "scene.txt", scene);
    } catch (const std::exception& exception) {
        return std::format("BuildOBJBundle: {}", exception.what());
    }
    return {};
}

} // namespace Wendrel
