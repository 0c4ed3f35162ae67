// GDeflate: DEFLATE dealt out over 32 interleaved bit lanes, in independent 64 KiB tiles.
#pragma once

#include <cstddef>
#include <cstdint>

namespace GDeflate {

// Largest stream Compress can produce for `size` input bytes:
// tiles * 66404 + 16, tiles = ceil(size / 65536) clamped to [1, 65535].
std::size_t CompressBound(std::size_t size);

// Compresses `inputSize` bytes. `*outputSize` is the capacity of `output` on entry and the
// compressed length on success. `level` 0 stores, 1 is fastest, 12 is the strongest effort
// (larger values act as 12). No `flags` are defined; the value is ignored. Inputs of several
// tiles are compressed on several threads; the stream does not depend on how many. Returns
// false for an empty input, more than 65535 tiles, or a capacity too small.
bool Compress(std::uint8_t* output, std::size_t* outputSize, const std::uint8_t* input,
              std::size_t inputSize, std::uint32_t level, std::uint32_t flags);

// Decompresses a whole stream of exactly `inputSize` bytes. Returns true only when the
// stream is well formed and decodes to exactly `outputSize` bytes. `numWorkers` > 1 decodes
// tiles on that many threads (at most one per tile, at most 64); 0 and 1 decode on the calling
// thread. Nothing outside the two buffers is read or written; after a failure the contents of
// `output` are unspecified.
bool Decompress(std::uint8_t* output, std::size_t outputSize, const std::uint8_t* input,
                std::size_t inputSize, std::uint32_t numWorkers);

} // namespace GDeflate
