// Constants of the GDeflate stream shared by the encoder and the decoder.
// Include after <cstdint>; uses nothing else.
#pragma once

namespace GDeflate::Detail {

inline constexpr std::uint8_t kCodecId = 4;
inline constexpr std::uint32_t kTileSize = 65536;
inline constexpr std::uint32_t kTileSizeIndex = 1; // 64 KiB tiles
inline constexpr std::uint32_t kMaxTiles = 65535;
inline constexpr std::uint32_t kStreamHeaderSize = 8;
inline constexpr std::uint32_t kBoundPerTile = 66404;
inline constexpr std::uint32_t kBoundExtra = 16;

inline constexpr unsigned kLanes = 32;

inline constexpr unsigned kNumLitLenSymbols = 288;
inline constexpr unsigned kNumDistSymbols = 32;
inline constexpr unsigned kNumPrecodeSymbols = 19;
inline constexpr unsigned kEndOfBlock = 256;
inline constexpr unsigned kFirstLengthSymbol = 257;
inline constexpr unsigned kLongLengthSymbol = 285; // 285..287: length 3 + 16 extra bits
inline constexpr unsigned kMaxCodeLength = 15;
inline constexpr unsigned kMaxPrecodeLength = 7;

inline constexpr unsigned kMinMatch = 3;
inline constexpr unsigned kMaxMatch = 65535;   // longest match an encoder emits
inline constexpr unsigned kMaxShortMatch = 258; // longest match coded by symbols 257..284
inline constexpr unsigned kMaxDistance = 65536;

inline constexpr unsigned kBlockStored = 0;
inline constexpr unsigned kBlockStatic = 1;
inline constexpr unsigned kBlockDynamic = 2;

// Base length and extra bits of litlen symbols 257..287.
inline constexpr std::uint16_t kLengthBase[31] = {
    3,   4,   5,   6,   7,   8,   9,   10,  11, 13, 15, 17, 19, 23, 27, 31,
    35,  43,  51,  59,  67,  83,  99,  115, 131, 163, 195, 227, 3, 3, 3};
inline constexpr std::uint8_t kLengthExtra[31] = {
    0, 0, 0, 0, 0, 0, 0, 0, 1, 1, 1, 1, 2, 2, 2, 2,
    3, 3, 3, 3, 4, 4, 4, 4, 5, 5, 5, 5, 16, 16, 16};

// Base distance and extra bits of distance symbols 0..31.
inline constexpr std::uint16_t kDistBase[32] = {
    1,    2,    3,    4,    5,    7,     9,     13,    17,    25,    33,
    49,   65,   97,   129,  193,  257,   385,   513,   769,   1025,  1537,
    2049, 3073, 4097, 6145, 8193, 12289, 16385, 24577, 32769, 49153};
inline constexpr std::uint8_t kDistExtra[32] = {
    0, 0, 0, 0, 1, 1, 2, 2, 3, 3, 4, 4, 5, 5, 6, 6,
    7, 7, 8, 8, 9, 9, 10, 10, 11, 11, 12, 12, 13, 13, 14, 14};

// Order in which the precode lengths are transmitted.
inline constexpr std::uint8_t kPrecodeOrder[kNumPrecodeSymbols] = {
    16, 17, 18, 0, 8, 7, 9, 6, 10, 5, 11, 4, 12, 3, 13, 2, 14, 1, 15};
inline constexpr std::uint8_t kPrecodeExtra[kNumPrecodeSymbols] = {
    0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 2, 3, 7};

// Code lengths of the static block.
inline constexpr std::uint8_t StaticLitLenLength(unsigned symbol)
{
    return symbol < 144 ? 8 : symbol < 256 ? 9 : symbol < 280 ? 7 : 8;
}
inline constexpr std::uint8_t kStaticDistLength = 5;

inline constexpr std::uint32_t TileCount(std::uint64_t size)
{
    std::uint64_t tiles = (size + kTileSize - 1) / kTileSize;
    return tiles == 0 ? 1 : tiles > kMaxTiles ? kMaxTiles : static_cast<std::uint32_t>(tiles);
}

inline std::uint32_t Load32(const std::uint8_t* p)
{
    return static_cast<std::uint32_t>(p[0]) | static_cast<std::uint32_t>(p[1]) << 8 |
           static_cast<std::uint32_t>(p[2]) << 16 | static_cast<std::uint32_t>(p[3]) << 24;
}

inline void Store32(std::uint8_t* p, std::uint32_t v)
{
    p[0] = static_cast<std::uint8_t>(v);
    p[1] = static_cast<std::uint8_t>(v >> 8);
    p[2] = static_cast<std::uint8_t>(v >> 16);
    p[3] = static_cast<std::uint8_t>(v >> 24);
}

// Decodes one tile of exactly `inputSize` bytes into exactly `outputSize` bytes.
bool DecodeTile(std::uint8_t* output, std::size_t outputSize, const std::uint8_t* input,
                std::size_t inputSize);

} // namespace GDeflate::Detail
