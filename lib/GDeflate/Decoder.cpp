// The tile decoder for any processor, and the choice between it and the AVX2 build.
#include "GDeflate.h"
#include "Format.h"
#include "DecoderDetail.h"

import std;

namespace GDeflate::Detail {
namespace Portable {
#define GDEFLATE_TARGET
// With 0 the rounds run through DoTurn, and FastRound with its AVX-512 intrinsics is not compiled.
#define GDEFLATE_MASKED_STORES 0
#include "DecoderCore.h"
#undef GDEFLATE_TARGET
#undef GDEFLATE_MASKED_STORES
} // namespace Portable

bool DecodeTilePortable(std::uint8_t* output, std::size_t outputSize, const std::uint8_t* input,
                        std::size_t inputSize)
{
    Portable::TileDecoder decoder(output, outputSize, input, inputSize);
    return decoder.Run();
}

namespace {

using TileFunction = bool (*)(std::uint8_t*, std::size_t, const std::uint8_t*, std::size_t);

TileFunction ChooseDecoder()
{
#if defined(__x86_64__)
    __builtin_cpu_init();
    // The widest build is tried first, and BMI2 is tested as well because both special builds are
    // compiled to use it.
    if (__builtin_cpu_supports("avx512bw") && __builtin_cpu_supports("avx512vl") && __builtin_cpu_supports("bmi2"))
        return DecodeTileAvx512;
    if (__builtin_cpu_supports("avx2") && __builtin_cpu_supports("bmi2"))
        return DecodeTileAvx2;
#endif
    return DecodeTilePortable;
}

} // namespace

bool DecodeTile(std::uint8_t* output, std::size_t outputSize, const std::uint8_t* input,
                std::size_t inputSize)
{
    // The processor is examined once, on the first call.
    static const TileFunction decode = ChooseDecoder();
    // Tiles are read in whole 4-byte words and must be used up exactly, so no other size could
    // decode successfully.
    if (inputSize % 4 != 0)
        return false;
    return decode(output, outputSize, input, inputSize);
}

} // namespace GDeflate::Detail
