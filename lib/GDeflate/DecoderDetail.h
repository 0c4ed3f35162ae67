// Decode tables shared by the tile decoder's files. Include after <cstdint> and Format.h.
#pragma once

namespace GDeflate::Detail {

// A decode table entry resolves a symbol and its extra bits in one lookup:
//   bits 0..4    bits to drop from the lane: code length plus extra bits
//   bit 7        set for literals: the output advances by one byte
//   bits 8..11   code length (for a subtable pointer: the subtable's index bits)
//   bits 12..15  kind flags
//   bits 16..31  value: literal byte, base length or distance, precode symbol, subtable offset
// The extra bits' value is (bits & mask(total)) >> codeLength.
inline constexpr std::uint32_t kFlagLiteral = 1u << 12; // also a precode symbol
inline constexpr std::uint32_t kFlagLength = 1u << 13;  // also a distance
inline constexpr std::uint32_t kFlagSubtable = 1u << 14;
inline constexpr std::uint32_t kFlagEnd = 1u << 15;     // end of block
inline constexpr std::uint32_t kAdvance = 1u << 7;
// An entry without flags is invalid: no code reaches it.
inline constexpr std::uint32_t kInvalidEntry = 0;

constexpr std::uint32_t MakeBase(std::uint32_t flags, std::uint32_t value, std::uint32_t extra)
{
    return value << 16 | flags | extra;
}
// The entry of a symbol whose base is `base`, with a code of `codeLength` bits.
constexpr std::uint32_t WithCodeLength(std::uint32_t base, std::uint32_t codeLength)
{
    return base + codeLength + (codeLength << 8);
}
constexpr std::uint32_t MakeSubtablePointer(std::uint32_t offset, std::uint32_t indexBits)
{
    return offset << 16 | kFlagSubtable | indexBits << 8;
}
constexpr std::uint32_t EntryTotalBits(std::uint32_t e) { return e & 31; }
constexpr std::uint32_t EntryCodeLength(std::uint32_t e) { return (e >> 8) & 0xF; }
constexpr std::uint32_t EntryValue(std::uint32_t e) { return e >> 16; }

inline constexpr unsigned kLitLenTableBits = 11;
inline constexpr unsigned kDistTableBits = 8;
inline constexpr unsigned kPrecodeTableBits = 7;

// Main table plus the most that subtables can take: a subtable of 2^k entries holds at least
// k + 1 symbols, k is at most 15 - tableBits, and 2^k / (k + 1) grows with k.
constexpr unsigned TableSize(unsigned numSymbols, unsigned tableBits)
{
    return (1u << tableBits) + numSymbols / (16 - tableBits) * (1u << (15 - tableBits));
}
inline constexpr unsigned kLitLenTableSize = TableSize(kNumLitLenSymbols, kLitLenTableBits);
inline constexpr unsigned kDistTableSize = TableSize(kNumDistSymbols, kDistTableBits);
inline constexpr unsigned kPrecodeTableSize = 1u << kPrecodeTableBits;

// Builds a lookup table for canonical code `lengths` with entries WithCodeLength(bases[s], len)
// (`bases` from kEntryBases). Accepts complete codes, the empty code and a single symbol of
// length 1; rejects everything else, and codes whose subtables would not fit in `capacity`.
bool BuildTable(const std::uint8_t* lengths, unsigned numSymbols, unsigned maxLength, unsigned tableBits,
                std::uint32_t* table, unsigned capacity, const std::uint32_t* bases);

// Entries without their code length, per symbol of each alphabet.
struct EntryBases {
    std::uint32_t litLen[kNumLitLenSymbols];
    std::uint32_t dist[kNumDistSymbols];
    std::uint32_t precode[kNumPrecodeSymbols];
    constexpr EntryBases() : litLen(), dist(), precode()
    {
        for (unsigned s = 0; s < 256; ++s)
            litLen[s] = MakeBase(kFlagLiteral | kAdvance, s, 0);
        litLen[kEndOfBlock] = MakeBase(kFlagEnd, 0, 0);
        for (unsigned s = kFirstLengthSymbol; s < kNumLitLenSymbols; ++s)
            litLen[s] = MakeBase(kFlagLength, kLengthBase[s - kFirstLengthSymbol], kLengthExtra[s - kFirstLengthSymbol]);
        for (unsigned s = 0; s < kNumDistSymbols; ++s)
            dist[s] = MakeBase(kFlagLength, kDistBase[s], kDistExtra[s]);
        for (unsigned s = 0; s < kNumPrecodeSymbols; ++s)
            precode[s] = MakeBase(kFlagLiteral, s, kPrecodeExtra[s]);
    }
};
inline constexpr EntryBases kEntryBases{};

struct StaticTables {
    std::uint32_t litLen[kLitLenTableSize];
    std::uint32_t dist[kDistTableSize];
};
// The tables of the static block, built once.
const StaticTables& GetStaticTables();

// The tile decoder, compiled once for any x86-64 (or other) processor and, on x86-64, for
// processors with AVX2 and BMI2 and for those with AVX-512 byte-masked stores besides;
// DecodeTile picks one at run time.
bool DecodeTilePortable(std::uint8_t* output, std::size_t outputSize, const std::uint8_t* input,
                        std::size_t inputSize);
bool DecodeTileAvx2(std::uint8_t* output, std::size_t outputSize, const std::uint8_t* input,
                    std::size_t inputSize);
bool DecodeTileAvx512(std::uint8_t* output, std::size_t outputSize, const std::uint8_t* input,
                      std::size_t inputSize);

} // namespace GDeflate::Detail
