// Assets: images and OBJ meshes converted into compressed containers during the build.
export module Wendrel.Build:Asset;
import std;
import :Clang;

export namespace Wendrel {

// The container extension an asset source converts to (".ctex" for images, ".cmesh" for
// OBJ meshes, by the lower-cased extension), or nothing when it is not converted.
std::optional<std::string_view> ConvertedAssetExtension(const std::filesystem::path& source);

// How hard a conversion works. Best makes the smallest containers; Fast, which debug builds
// use, converts seven to eleven times faster into containers some 15 to 30 % larger. Both
// load equally fast.
enum class AssetCompression { Best, Fast };

// Converts one image or OBJ file into a .ctex or .cmesh container; empty text on success.
std::string CompressAsset(const std::filesystem::path& input, const std::filesystem::path& output,
                          AssetCompression compression = AssetCompression::Best);
// Turns a multi-material OBJ scene into numbered meshes and textures with scene.txt, and
// scene.inputs recording what they were made from. A call does nothing while scene.txt
// exists and the OBJ, the MTL, the textures (by path, inode, size and time), the texture
// size and the converter are unchanged; otherwise it rebuilds the bundle and removes the
// numbered files of the previous one that the new one does not have. Empty text on success.
std::string BuildOBJBundle(const std::filesystem::path& obj, const std::filesystem::path& mtl,
                           const std::filesystem::path& outDir, std::uint16_t textureSize);

// The asset reader library (module Wendrel.Asset, with Wendrel.Math) for a program that reads
// .ctex and .cmesh files: a static library built from the sources installed in the home, in
// the consumer's variant (its target, tuning, debug setting and standard). Put it into the
// program's dependencies. Once per process and variant.
Configuration* AssetLibrary(const Configuration& consumer);

} // namespace Wendrel
