// Converting single assets into containers.
module Wendrel.Build;
import std;
import Wendrel.Math;
import Wendrel.Asset;

namespace Wendrel {

namespace fs = std::filesystem;

namespace {

using Texture = TextureAsset<Vector<std::uint8_t, 4, 4>>;
using Mesh = MeshAsset<VertexNormalTangentUVPacked>;

// Keeps the leading dot, so `Photo.PNG` gives `.png`; a path without an extension gives an empty
// string, which matches no format.
std::string LowerExtension(const fs::path& path)
{
    std::string extension = path.extension().string();
    // std::tolower is undefined for negative values other than EOF, and a plain char may be
    // negative for non-ASCII bytes.
    for (char& c : extension) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return extension;
}

} // namespace

// The views refer to string literals, so they stay valid after the call. On nullopt the folder
// walk copies the file unchanged, while an asset listed by itself fails the build.
std::optional<std::string_view> ConvertedAssetExtension(const fs::path& source)
{
    std::string extension = LowerExtension(source);
    if (extension == ".png" || extension == ".tga" || extension == ".jpg" || extension == ".jpeg" || extension == ".bmp")
        return ".ctex";
    if (extension == ".obj") return ".cmesh";
    return std::nullopt;
}

// Returns an empty string on success, else a message led by the input path; standard exceptions
// from loading or saving become such messages too.
std::string CompressAsset(const fs::path& input, const fs::path& output, AssetCompression compression)
{
    std::optional<std::string_view> container = ConvertedAssetExtension(input);
    Compression::Effort effort = compression == AssetCompression::Fast ? Compression::Effort::Fast : Compression::Effort::Best;
    try {
        // An empty optional equals neither literal, so unsupported files reach the last branch.
        if (container == ".ctex") {
            Texture::LoadPNG(input).SaveCompressed(output, effort);
        } else if (container == ".cmesh") {
            Mesh::LoadOBJ(input).SaveCompressed(output, effort);
        } else {
            return std::format("{}: unsupported asset extension '{}'", input.string(), LowerExtension(input));
        }
    } catch (const std::exception& exception) {
        return std::format("{}: {}", input.string(), exception.what());
    }
    return {};
}

} // namespace Wendrel
