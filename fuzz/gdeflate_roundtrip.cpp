// Fuzz target: whatever the input, compressing it and decompressing the result must give
// the input back. The first byte picks the level (0 .. 12); the rest is the data.
#include "../lib/GDeflate/GDeflate.h"

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <vector>

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size)
{
    if (size < 2)
        return 0;
    std::uint32_t level = data[0] % 13;
    const std::uint8_t* input = data + 1;
    std::size_t inputSize = size - 1;
    std::vector<std::uint8_t> compressed(GDeflate::CompressBound(inputSize));
    std::size_t compressedSize = compressed.size();
    if (!GDeflate::Compress(compressed.data(), &compressedSize, input, inputSize, level, 0))
        __builtin_trap();
    if (compressedSize > compressed.size())
        __builtin_trap();
    // Exactly sized copies, so that AddressSanitizer sees any access past either end.
    std::vector<std::uint8_t> stream(compressed.begin(), compressed.begin() + static_cast<std::ptrdiff_t>(compressedSize));
    std::vector<std::uint8_t> output(inputSize);
    if (!GDeflate::Decompress(output.data(), inputSize, stream.data(), stream.size(), 1))
        __builtin_trap();
    if (std::memcmp(output.data(), input, inputSize) != 0)
        __builtin_trap();
    return 0;
}
