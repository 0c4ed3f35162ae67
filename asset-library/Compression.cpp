module;
#include "GDeflate/GDeflate.h"
module Wendrel.Asset;
import std;

namespace Wendrel::Compression {
namespace {

static_assert(std::endian::native == std::endian::little,
              "containers are written as little-endian memory images");

constexpr std::size_t kReadChunk = std::size_t{1} << 20;

template<typename T>
void WriteValue(std::ostream& out, const T& value) {
    out.write(reinterpret_cast<const char*>(&value), sizeof(T));
}

// Bytes left between the read position and the end, when the stream can tell.
std::optional<std::uint64_t> RemainingBytes(std::istream& in) {
    const auto here = in.tellg();
    if (here == std::istream::pos_type(-1)) return std::nullopt;
    in.seekg(0, std::ios::end);
    const auto end = in.tellg();
    in.clear();
    in.seekg(here);
    if (end == std::istream::pos_type(-1) || end < here) return std::nullopt;
    return static_cast<std::uint64_t>(end - here);
}

// Reads exactly `size` bytes. Memory grows only with the bytes actually read, so a
// corrupt size cannot reserve more than the stream holds.
std::vector<std::byte> ReadBytes(std::istream& in, std::uint64_t size, std::string_view what) {
    std::vector<std::byte> bytes;
    while (bytes.size() < size) {
        const std::size_t chunk = static_cast<std::size_t>(std::min<std::uint64_t>(kReadChunk, size - bytes.size()));
        const std::size_t start = bytes.size();
        bytes.resize(start + chunk);
        in.read(reinterpret_cast<char*>(bytes.data() + start), static_cast<std::streamsize>(chunk));
        if (static_cast<std::size_t>(in.gcount()) != chunk)
            throw std::runtime_error(std::format("ReadBlob: the stream ends inside the {} ({} of {} bytes read)", what,
                                                 start + static_cast<std::size_t>(in.gcount()), size));
    }
    return bytes;
}

template<typename T>
T ReadValue(std::istream& in, std::string_view what) {
    T value{};
    std::memcpy(&value, ReadBytes(in, sizeof(T), what).data(), sizeof(T));
    return value;
}

void CheckAvailable(std::istream& in, std::uint64_t needed, std::string_view what) {
    const auto remaining = RemainingBytes(in);
    if (remaining && needed > *remaining)
        throw std::runtime_error(std::format("ReadBlob: the {} needs {} bytes, but only {} remain", what, needed, *remaining));
}

std::vector<std::byte> CompressOne(std::span<const std::byte> stream) {
    if (stream.empty()) return {};
    if (stream.size() > kMaxStreamSize)
        throw std::runtime_error(std::format("a stream of {} bytes is larger than the {} bytes GDeflate can hold",
                                             stream.size(), kMaxStreamSize));
    std::vector<std::byte> out(GDeflate::CompressBound(stream.size()));
    std::size_t outSize = out.size();
    if (!GDeflate::Compress(reinterpret_cast<std::uint8_t*>(out.data()), &outSize,
                            reinterpret_cast<const std::uint8_t*>(stream.data()), stream.size(), 12, 0))
        Fatal("GDeflate::Compress failed");
    out.resize(outSize);
    return out;
}

} // namespace

CompressedBlob CompressStreams(std::span<const std::span<const std::byte>> streams) {
    std::vector<std::vector<std::byte>> compressed;
    compressed.reserve(streams.size());
    std::size_t total = 0;
    for (const auto& stream : streams) {
        compressed.push_back(CompressOne(stream));
        total += compressed.back().size();
    }
    CompressedBlob blob;
    blob.data.reserve(total);
    blob.regions.reserve(streams.size());
    for (std::size_t i = 0; i < streams.size(); ++i) {
        blob.regions.push_back({blob.data.size(), compressed[i].size(), streams[i].size()});
        blob.data.insert(blob.data.end(), compressed[i].begin(), compressed[i].end());
    }
    return blob;
}

void WriteBlob(std::ostream& out, const CompressedBlob& blob) {
    if (blob.regions.size() > std::numeric_limits<std::uint32_t>::max())
        throw std::runtime_error(std::format("WriteBlob: {} regions do not fit the 32-bit region count", blob.regions.size()));
    WriteValue(out, static_cast<std::uint32_t>(blob.regions.size()));
    for (const RegionMeta& region : blob.regions) {
        WriteValue(out, region.offset);
        WriteValue(out, region.compressedSize);
        WriteValue(out, region.uncompressedSize);
    }
    WriteValue(out, static_cast<std::uint64_t>(blob.data.size()));
    if (!blob.data.empty())
        out.write(reinterpret_cast<const char*>(blob.data.data()), static_cast<std::streamsize>(blob.data.size()));
}

CompressedBlob ReadBlob(std::istream& in) {
    CompressedBlob blob;
    const auto regionCount = ReadValue<std::uint32_t>(in, "region count");
    const std::uint64_t tableSize = std::uint64_t{regionCount} * sizeof(RegionMeta);
    CheckAvailable(in, tableSize + sizeof(std::uint64_t), "region table");
    const std::vector<std::byte> table = ReadBytes(in, tableSize, "region table");
    blob.regions.resize(regionCount);
    for (std::size_t i = 0; i < regionCount; ++i) {
        std::array<std::uint64_t, 3> fields;
        std::memcpy(fields.data(), table.data() + i * sizeof(RegionMeta), sizeof(fields));
        blob.regions[i] = {fields[0], fields[1], fields[2]};
    }
    const auto dataSize = ReadValue<std::uint64_t>(in, "data size");
    CheckAvailable(in, dataSize, "blob data");
    blob.data = ReadBytes(in, dataSize, "blob data");
    return blob;
}

void DecompressCPU(const CompressedBlob& blob, std::span<const std::span<std::byte>> outputs) {
    if (outputs.size() != blob.regions.size())
        throw std::runtime_error("DecompressCPU: outputs.size() != regions.size()");
    for (std::size_t i = 0; i < outputs.size(); ++i) {
        const RegionMeta& region = blob.regions[i];
        if (outputs[i].size() != region.uncompressedSize)
            throw std::runtime_error("DecompressCPU: output size mismatch");
        if (region.uncompressedSize == 0) continue;
        if (region.offset > blob.data.size() || region.compressedSize > blob.data.size() - region.offset)
            throw std::runtime_error(std::format("DecompressCPU: region {} (offset {}, {} bytes) lies outside the {} bytes of data",
                                                 i, region.offset, region.compressedSize, blob.data.size()));
        if (!GDeflate::Decompress(reinterpret_cast<std::uint8_t*>(outputs[i].data()), outputs[i].size(),
                                  reinterpret_cast<const std::uint8_t*>(blob.data.data() + region.offset),
                                  static_cast<std::size_t>(region.compressedSize), 1))
            throw std::runtime_error("GDeflate::Decompress failed");
    }
}

void Fatal(std::string_view message) {
    std::println(std::cerr, "Wendrel.Asset fatal: {}", message);
    std::cerr.flush();
    std::abort();
}

} // namespace Wendrel::Compression
