// GDeflate: DEFLATE dealt out over 32 interleaved bit lanes, in independent 64 KiB tiles.
#pragma once

#include <cstddef>
#include <cstdint>

namespace GDeflate {

// Compression levels: 0 stores, 1 is the fast level (quick conversions for debug builds),
// 12 the strongest and the default of the asset containers.
inline constexpr std::uint32_t kFastLevel = 1;
inline constexpr std::uint32_t kDefaultLevel = 12;

// Largest stream Compress can produce for `size` input bytes:
// tiles * 66404 + 16, tiles = ceil(size / 65536) clamped to [1, 65535].
std::size_t CompressBound(std::size_t size);

// Compresses `inputSize` bytes. `*outputSize` is the capacity of `output` on entry and the
// compressed length on success. `level` 0 stores, 1 is fastest, 12 is the strongest effort
// (larger values act as 12). No `flags` are defined; the value is ignored. Runs on the calling
// thread only. Returns false for an empty input, more than 65535 tiles, or a capacity too small.
bool Compress(std::uint8_t* output, std::size_t* outputSize, const std::uint8_t* input,
              std::size_t inputSize, std::uint32_t level, std::uint32_t flags);

// Decompresses a whole stream of exactly `inputSize` bytes. Returns true only when the
// stream is well formed and decodes to exactly `outputSize` bytes. `numWorkers` > 1 decodes
// tiles on that many threads (at most one per tile, at most 64); 0 and 1 decode on the calling
// thread. Nothing outside the two buffers is read or written; after a failure the contents of
// `output` are unspecified.
bool Decompress(std::uint8_t* output, std::size_t outputSize, const std::uint8_t* input,
                std::size_t inputSize, std::uint32_t numWorkers);

// For callers that spread tiles over threads of their own: the number of tiles of a stream of
// `inputSize` bytes whose header promises exactly `outputSize` bytes, or 0 when the header or
// the tile table is malformed.
std::uint32_t StreamTileCount(const std::uint8_t* input, std::size_t inputSize, std::size_t outputSize);

// Decodes tile `tile` of a whole stream into its 64 KiB slice of `output` (the buffer of the
// whole stream, `outputSize` bytes), touching no other part of it. Returns false when the
// stream or that tile is malformed. Decoding every tile succeeds exactly when Decompress does.
bool DecompressTile(std::uint8_t* output, std::size_t outputSize, const std::uint8_t* input,
                    std::size_t inputSize, std::uint32_t tile);

} // namespace GDeflate
