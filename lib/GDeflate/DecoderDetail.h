// Decode tables shared by the tile decoder's files. Include after <cstdint> and Format.h.
#pragma once

namespace GDeflate::Detail {

// A decode table entry packs everything needed after one lookup:
// bits 0..4 code length, bits 8..12 extra bits (subtable index bits for kKindSub),
// bits 13..15 kind, bits 16..31 value (literal, base length/distance, symbol, subtable offset).
inline constexpr std::uint32_t kKindLiteral = 0; // also a precode symbol
inline constexpr std::uint32_t kKindLength = 1;
inline constexpr std::uint32_t kKindDistance = 2;
inline constexpr std::uint32_t kKindEnd = 3;
inline constexpr std::uint32_t kKindSub = 4;
inline constexpr std::uint32_t kKindInvalid = 5;

constexpr std::uint32_t MakeEntry(std::uint32_t kind, std::uint32_t value, std::uint32_t codeLength,
                                  std::uint32_t extra)
{
    return value << 16 | kind << 13 | extra << 8 | codeLength;
}
constexpr std::uint32_t EntryLength(std::uint32_t e) { return e & 31; }
constexpr std::uint32_t EntryExtra(std::uint32_t e) { return (e >> 8) & 31; }
constexpr std::uint32_t EntryKind(std::uint32_t e) { return (e >> 13) & 7; }
constexpr std::uint32_t EntryValue(std::uint32_t e) { return e >> 16; }

inline constexpr std::uint32_t kInvalidEntry = MakeEntry(kKindInvalid, 0, 0, 0);

inline constexpr unsigned kLitLenTableBits = 10;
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

// Builds a lookup table for canonical code `lengths` with entries `bases[symbol] | length`
// (`bases` from kEntryBases).
// Accepts complete codes, the empty code and a single symbol of length 1; rejects everything
// else, and codes whose subtables would not fit in `capacity` entries.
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
            litLen[s] = MakeEntry(kKindLiteral, s, 0, 0);
        litLen[kEndOfBlock] = MakeEntry(kKindEnd, 0, 0, 0);
        for (unsigned s = kFirstLengthSymbol; s < kNumLitLenSymbols; ++s)
            litLen[s] = MakeEntry(kKindLength, kLengthBase[s - kFirstLengthSymbol], 0,
                                  kLengthExtra[s - kFirstLengthSymbol]);
        for (unsigned s = 0; s < kNumDistSymbols; ++s)
            dist[s] = MakeEntry(kKindDistance, kDistBase[s], 0, kDistExtra[s]);
        for (unsigned s = 0; s < kNumPrecodeSymbols; ++s)
            precode[s] = MakeEntry(kKindLiteral, s, 0, kPrecodeExtra[s]);
    }
};
inline constexpr EntryBases kEntryBases{};

inline std::uint32_t Lookup(const std::uint32_t* table, unsigned tableBits, std::uint64_t bits)
{
    std::uint32_t e = table[bits & ((1u << tableBits) - 1)];
    if (EntryKind(e) == kKindSub)
        e = table[EntryValue(e) + ((bits >> tableBits) & ((1u << EntryExtra(e)) - 1))];
    return e;
}

struct StaticTables {
    std::uint32_t litLen[kLitLenTableSize];
    std::uint32_t dist[kDistTableSize];
};
// The tables of the static block, built once.
const StaticTables& GetStaticTables();

} // namespace GDeflate::Detail
