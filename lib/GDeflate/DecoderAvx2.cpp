// The tile decoder built for processors with AVX2 and BMI2 (shifts and masks by a register
// without flags, wider copies). Only DecodeTile calls it, after checking the processor.
#include "GDeflate.h"
#include "Format.h"
#include "DecoderDetail.h"

import std;

#if defined(__x86_64__)
namespace GDeflate::Detail {
namespace Avx2 {
#define GDEFLATE_TARGET __attribute__((target("avx2,bmi,bmi2,lzcnt,popcnt")))
#define GDEFLATE_MASKED_STORES 0
#include "DecoderCore.h"
#undef GDEFLATE_TARGET
#undef GDEFLATE_MASKED_STORES
} // namespace Avx2

__attribute__((target("avx2,bmi,bmi2,lzcnt,popcnt"))) bool DecodeTileAvx2(
    std::uint8_t* output, std::size_t outputSize, const std::uint8_t* input, std::size_t inputSize)
{
    Avx2::TileDecoder decoder(output, outputSize, input, inputSize);
    return decoder.Run();
}
} // namespace GDeflate::Detail
#endif
