// The tile decoder built for processors with AVX-512 byte-masked stores (and AVX2, BMI2):
// a round decodes all 32 lanes' symbols first and then makes only the copies, each short
// copy one masked store. Only DecodeTile calls it, after checking the processor.
#include <immintrin.h>

#include "GDeflate.h"
#include "Format.h"
#include "DecoderDetail.h"

import std;

#if defined(__x86_64__)
namespace GDeflate::Detail {
namespace Avx512 {
#define GDEFLATE_TARGET __attribute__((target("avx2,bmi,bmi2,lzcnt,popcnt,avx512f,avx512bw,avx512vl")))
#define GDEFLATE_MASKED_STORES 1
#include "DecoderCore.h"
#undef GDEFLATE_TARGET
#undef GDEFLATE_MASKED_STORES
} // namespace Avx512

__attribute__((target("avx2,bmi,bmi2,lzcnt,popcnt,avx512f,avx512bw,avx512vl"))) bool DecodeTileAvx512(
    std::uint8_t* output, std::size_t outputSize, const std::uint8_t* input, std::size_t inputSize)
{
    Avx512::TileDecoder decoder(output, outputSize, input, inputSize);
    return decoder.Run();
}
} // namespace GDeflate::Detail
#endif
