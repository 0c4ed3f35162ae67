// Saves textures and meshes as compressed container files. Each save checks its counts, compresses
// the raw arrays in memory, and only then writes a small header followed by the blob. The file
// appears under its final name once it is complete; any failure on the way throws.
module;
#include <errno.h>
#include <unistd.h>
module Wendrel.Asset;
import std;

namespace Wendrel {
namespace {

// Together with the process id this keeps temporary names apart, both between threads saving the
// same path and between processes.
std::atomic<std::uint64_t> g_temporaryCounter{0};

template<typename T>
void WriteValue(std::ostream& out, const T& value) {
    out.write(reinterpret_cast<const char*>(&value), sizeof(T));
}

// Header counts are 32 bits wide; a larger count throws rather than being cut off.
std::uint32_t Count32(std::size_t count, std::string_view what) {
    if (count > std::numeric_limits<std::uint32_t>::max())
        throw std::runtime_error(std::format("a mesh with {} {} does not fit a .cmesh container", count, what));
    return static_cast<std::uint32_t>(count);
}

// A view and not a copy: the vector must outlive it and must not be resized meanwhile.
template<typename T>
std::span<const std::byte> Bytes(const std::vector<T>& values) {
    return std::as_bytes(std::span(values));
}

// Writes a file under a unique temporary name in the destination's folder and renames
// it into place, so readers and up-to-date checks never see a partly written file.
void WriteFileAtomically(const std::filesystem::path& path, const std::function<void(std::ostream&)>& write) {
    std::filesystem::path temporary = path;
    // For example, "a.cmesh" in process 1234 is first written as "a.cmesh.1234-0.tmp". Staying in
    // the same folder keeps the rename within one file system.
    temporary += std::format(".{}-{}.tmp", ::getpid(), g_temporaryCounter.fetch_add(1));
    try {
        std::ofstream out(temporary, std::ios::binary | std::ios::trunc);
        if (!out)
            throw std::runtime_error(std::format("Could not write '{}': {}", path.string(),
                                                 std::generic_category().message(errno)));
        write(out);
        // Closing flushes the last buffered bytes, so only the check after it catches a late error
        // such as a full disk. This also covers the unchecked writes of WriteValue and WriteBlob.
        out.close();
        if (!out) throw std::runtime_error(std::format("Could not write '{}'", path.string()));
        std::error_code error;
        std::filesystem::rename(temporary, path, error);
        if (error) throw std::runtime_error(std::format("Could not write '{}': {}", path.string(), error.message()));
    } catch (...) {
        // The error code overload cannot replace the original exception with a failed removal.
        std::error_code ignored;
        std::filesystem::remove(temporary, ignored);
        throw;
    }
}

} // namespace

template<typename Texel>
void TextureAsset<Texel>::SaveCompressed(const std::filesystem::path& path, Compression::Effort effort) const {
    static_assert(sizeof(Texel) == TextureAssetFormat::bytesPerTexel);
    // Widened before multiplying, since 65535 x 65535 does not fit an int.
    const std::size_t expected = std::size_t(width) * height;
    if (pixels.size() != expected)
        throw std::runtime_error(std::format("A {}x{} texture needs {} texels but holds {}", width, height, expected, pixels.size()));
    // One stream, hence one region, holding the texels in their memory layout.
    const std::array streams{Bytes(pixels)};
    const Compression::CompressedBlob blob = Compression::CompressStreams(streams, effort);
    // The blob already exists here, so a compression error leaves no file behind. The order of the
    // writes is the file format.
    WriteFileAtomically(path, [&](std::ostream& out) {
        out.write(TextureAssetFormat::magic.data(), TextureAssetFormat::magic.size());
        WriteValue(out, TextureAssetFormat::version);
        WriteValue(out, width);
        WriteValue(out, height);
        WriteValue(out, alphaMode);
        WriteValue(out, TextureAssetFormat::bytesPerTexel);
        Compression::WriteBlob(out, blob);
    });
}

// The blob's regions are positions, indices and vertices, in that order, and a reader has to match
// it. The three counts are checked before compression, so a mesh that is too large fails early.
template<MeshVertex V>
void MeshAsset<V>::SaveCompressed(const std::filesystem::path& path, Compression::Effort effort) const
    requires std::same_as<V, VertexNormalTangentUVPacked>
{
    static_assert(sizeof(V) == MeshAssetFormat::bytesPerVertex);
    const std::uint32_t positionCount = Count32(positions.size(), "positions");
    const std::uint32_t indexCount = Count32(indices.size(), "indices");
    const std::uint32_t vertexCount = Count32(vertices.size(), "vertices");
    const std::array streams{Bytes(positions), Bytes(indices), Bytes(vertices)};
    const Compression::CompressedBlob blob = Compression::CompressStreams(streams, effort);
    WriteFileAtomically(path, [&](std::ostream& out) {
        out.write(MeshAssetFormat::magic.data(), MeshAssetFormat::magic.size());
        WriteValue(out, MeshAssetFormat::version);
        WriteValue(out, positionCount);
        WriteValue(out, indexCount);
        WriteValue(out, vertexCount);
        // Stores the vertex size, which the static_assert ties to the size of V, so the header
        // cannot disagree with the data.
        WriteValue(out, MeshAssetFormat::bytesPerVertex);
        Compression::WriteBlob(out, blob);
    });
}

// The templates are defined in this unit, so each type that others save needs an instantiation
// here.
template void TextureAsset<RGBA8>::SaveCompressed(const std::filesystem::path&, Compression::Effort) const;
template void MeshAsset<VertexNormalTangentUVPacked>::SaveCompressed(const std::filesystem::path&, Compression::Effort) const;

} // namespace Wendrel
