// Loads 8-bit RGBA textures through stb_image and resizes them with stb_image_resize. Loading
// copies the decoded texels into the texture's own storage and classifies their alpha. Both
// operations throw on failure, and a failed resize leaves the texture as it was.
module;
#include <stb/stb_image.h>
#include <stb/stb_image_resize.h>
module Wendrel.Asset;
import std;

namespace Wendrel {
namespace {

// Returns 0 if every alpha is 255 (also for no texels), 1 if alpha is only 0 or 255, and 2 once
// any other value occurs. Alphas 255, 0, 255 give 1; 255, 0, 128 give 2.
std::uint8_t ClassifyAlpha(std::span<const RGBA8> texels) {
    std::size_t i = 0;
    while (i < texels.size() && texels[i][3] == 255) ++i;
    if (i == texels.size()) return 0;
    // Continues at the first texel that is not opaque, since those before it are known to be 255.
    for (; i < texels.size(); ++i)
        if (texels[i][3] != 0 && texels[i][3] != 255) return 2;
    return 1;
}

} // namespace

template<typename Texel>
template<typename Channel>
TextureAsset<Texel> TextureAsset<Texel>::LoadPNG(const std::filesystem::path& path) {
    static_assert(std::same_as<Texel, RGBA8> && std::same_as<Channel, unsigned char>,
                  "only 8-bit RGBA textures are decoded");
    const std::string file = std::filesystem::absolute(path).string();
    int width = 0, height = 0, channels = 0;
    // The last argument asks for four channels whatever the file holds, so the result always
    // matches RGBA8. The unique_ptr frees the buffer on the throwing paths too.
    std::unique_ptr<stbi_uc, decltype(&stbi_image_free)> decoded(stbi_load(file.c_str(), &width, &height, &channels, 4),
                                                                 &stbi_image_free);
    if (!decoded) {
        const char* reason = stbi_failure_reason();
        throw std::runtime_error(std::format("Could not load image '{}': {}", path.string(), reason ? reason : "unknown error"));
    }
    // Must precede the casts below, which would turn a width of 65536 into 0.
    if (width > std::numeric_limits<std::uint16_t>::max() || height > std::numeric_limits<std::uint16_t>::max())
        throw std::runtime_error(std::format("Image '{}' is {}x{} texels; textures are limited to 65535x65535",
                                             path.string(), width, height));
    TextureAsset texture;
    texture.width = static_cast<std::uint16_t>(width);
    texture.height = static_cast<std::uint16_t>(height);
    texture.pixels.resize(std::size_t(width) * std::size_t(height));
    // stb_image returns rows without padding, so one copy takes the whole image.
    std::memcpy(texture.pixels.data(), decoded.get(), texture.pixels.size() * sizeof(Texel));
    texture.alphaMode = ClassifyAlpha(texture.pixels);
    return texture;
}

template<typename Texel>
void TextureAsset<Texel>::Resize(std::uint16_t newWidth, std::uint16_t newHeight) {
    static_assert(std::same_as<Texel, RGBA8>, "only 8-bit RGBA textures are resized");
    // Comes before the checks, so asking for the present size is always a no-op.
    if (newWidth == width && newHeight == height) return;
    if (newWidth == 0 || newHeight == 0)
        throw std::runtime_error(std::format("Cannot resize a texture to {}x{}", newWidth, newHeight));
    // The resizer reads width x height texels from a bare pointer; a shorter array would be read
    // past its end.
    if (width == 0 || height == 0 || pixels.size() != std::size_t(width) * height)
        throw std::runtime_error(std::format("Cannot resize a {}x{} texture that holds {} texels", width, height, pixels.size()));
    // Filtering into a second buffer keeps the source intact until the result is known to be good.
    // The strides of 0 in the call mean tightly packed rows.
    std::vector<Texel> resized(std::size_t(newWidth) * newHeight);
    // Alpha channel 3 without the premultiplied flag: colours are weighted by alpha
    // while filtering, so fully transparent texels do not bleed into their neighbours.
    const int ok = stbir_resize_uint8_generic(reinterpret_cast<const unsigned char*>(pixels.data()), width, height, 0,
                                              reinterpret_cast<unsigned char*>(resized.data()), newWidth, newHeight, 0,
                                              4, 3, 0, STBIR_EDGE_CLAMP, STBIR_FILTER_DEFAULT, STBIR_COLORSPACE_LINEAR, nullptr);
    if (!ok) throw std::runtime_error(std::format("Resizing a {}x{} texture to {}x{} failed", width, height, newWidth, newHeight));
    // Texels and dimensions change together, only after success, so they keep matching.
    pixels = std::move(resized);
    width = newWidth;
    height = newHeight;
}

// LoadPNG is a template within a template, so its channel type is named here as well.
template TextureAsset<RGBA8> TextureAsset<RGBA8>::LoadPNG<unsigned char>(const std::filesystem::path&);
template void TextureAsset<RGBA8>::Resize(std::uint16_t, std::uint16_t);

} // namespace Wendrel
