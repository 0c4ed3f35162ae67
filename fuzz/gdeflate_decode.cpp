// Fuzz target: decoding arbitrary bytes must never crash, hang or touch memory outside the
// buffers. The first three bytes give the output size (0 .. 262143, up to five tiles); the
// rest is the stream.
#include "../lib/GDeflate/GDeflate.h"

#include <cstddef>
#include <cstdint>
#include <vector>

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size)
{
    if (size < 3)
        return 0;
    std::size_t outputSize = data[0] | data[1] << 8 | (data[2] & 3) << 16;
    // An exactly sized heap buffer, so that AddressSanitizer sees any write past its end.
    std::vector<std::uint8_t> output(outputSize);
    std::uint8_t* out = outputSize == 0 ? nullptr : output.data();
    GDeflate::Decompress(out, outputSize, data + 3, size - 3, 1);
    return 0;
}
