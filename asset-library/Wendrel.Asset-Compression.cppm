export module Wendrel.Asset:Compression;
import std;

export namespace Wendrel::Compression {

// One compressed stream inside a blob's data.
struct RegionMeta {
    std::uint64_t offset = 0;           // start of the region in CompressedBlob::data
    std::uint64_t compressedSize = 0;   // bytes of GDeflate stream
    std::uint64_t uncompressedSize = 0; // bytes once decompressed
    bool operator==(const RegionMeta&) const = default;
};
static_assert(sizeof(RegionMeta) == 24);

// Independently compressed streams stored back to back, one region per stream.
struct CompressedBlob {
    std::vector<std::byte> data;
    std::vector<RegionMeta> regions;
    bool operator==(const CompressedBlob&) const = default;
};

// The largest stream GDeflate can hold: 65535 tiles of 64 KiB.
inline constexpr std::uint64_t kMaxStreamSize = 65535ull * 65536ull;

// Compresses each stream on its own with GDeflate (level 12). An empty stream gives
// a region with both sizes 0. Throws std::runtime_error for a stream larger than
// kMaxStreamSize; a failure inside the codec ends the process through Fatal.
CompressedBlob CompressStreams(std::span<const std::span<const std::byte>> streams);

// Writes: region count (u32), the regions (3 x u64 each), data size (u64), data;
// all little-endian.
void WriteBlob(std::ostream& out, const CompressedBlob& blob);

// Reads what WriteBlob wrote. Throws std::runtime_error when the stream ends early
// or declares more bytes than it holds.
CompressedBlob ReadBlob(std::istream& in);

// Decompresses region i into outputs[i], whose size must be the region's
// uncompressed size. Throws std::runtime_error on any mismatch or corrupt region.
void DecompressCPU(const CompressedBlob& blob, std::span<const std::span<std::byte>> outputs);

// Prints "Wendrel.Asset fatal: <message>" to standard error and aborts.
[[noreturn]] void Fatal(std::string_view message);

} // namespace Wendrel::Compression
