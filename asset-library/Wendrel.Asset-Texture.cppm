export module Wendrel.Asset:Texture;
import std;
import Wendrel.Math;
import :Compression;

export namespace Wendrel {

// Layout of a .ctex file: magic, version (u32), width (u16), height (u16),
// alphaMode (u8), bytes per texel (u32), then one blob region with the texels.
struct TextureAssetFormat {
    static constexpr std::array<char, 4> magic{'C', 'G', 'D', 'T'};
    static constexpr std::uint32_t version = 1;
    static constexpr std::uint32_t bytesPerTexel = 4;
    static constexpr std::size_t headerSize = 17;
};

// A texture of width x height texels, stored row by row from the top row.
// Only TextureAsset<Vector<std::uint8_t, 4, 4>> (RGBA8) is provided.
template<typename Texel>
struct TextureAsset {
    std::uint16_t width = 0;
    std::uint16_t height = 0;
    // 0: every alpha is 255; 1: some alpha is below 255 but all are 0 or 255;
    // 2: some alpha lies between 1 and 254.
    std::uint8_t alphaMode = 0;
    std::vector<Texel> pixels;

    // Decodes any image stb_image reads, as 8-bit RGBA (grey and RGB get alpha 255).
    // Throws std::runtime_error when the file cannot be decoded or is larger than
    // 65535 texels in either direction.
    template<typename Channel = unsigned char>
    static TextureAsset LoadPNG(const std::filesystem::path& path);

    // Resamples in place to newWidth x newHeight (linear RGBA, colours weighted by
    // alpha). alphaMode is kept. Throws std::runtime_error for a zero size or an
    // empty texture.
    void Resize(std::uint16_t newWidth, std::uint16_t newHeight);

    // Writes a .ctex file. The file is written under a temporary name and renamed
    // into place, so it either appears complete or not at all. Throws
    // std::runtime_error when it cannot be written. `effort` trades conversion speed for
    // size (Compression::Effort).
    void SaveCompressed(const std::filesystem::path& path, Compression::Effort effort = Compression::Effort::Best) const;
};

} // namespace Wendrel
