// Decode tables: canonical Huffman codes turned into lookup tables with subtables for the
// longer codes, and the tables of the static block.
#include "GDeflate.h"
#include "Format.h"
#include "DecoderDetail.h"

import std;

namespace GDeflate::Detail {
namespace {

// Canonical codes have their first bit on top, while the tables are indexed by stream bits with
// the first one lowest: 110 of length 3 becomes 011. The length must be 1 to 32, since 0 would
// shift by the full width.
std::uint32_t ReverseBits(std::uint32_t code, unsigned length)
{
    return __builtin_bitreverse32(code) >> (32 - length);
}

} // namespace

// Returns false for a length above the maximum, for a set of lengths that is not a complete code,
// and when subtables exceed `capacity`; the table may be partly written by then. `table` must hold
// at least 2^tableBits entries.
bool BuildTable(const std::uint8_t* lengths, unsigned numSymbols, unsigned maxLength,
                unsigned tableBits, std::uint32_t* table, unsigned capacity, const std::uint32_t* bases)
{
    auto entryFor = [bases](unsigned symbol, unsigned codeLength) { return WithCodeLength(bases[symbol], codeLength); };
    unsigned count[kMaxCodeLength + 1] = {};
    for (unsigned s = 0; s < numSymbols; ++s) {
        if (lengths[s] > maxLength)
            return false;
        ++count[lengths[s]];
    }
    unsigned mainSize = 1u << tableBits;
    unsigned used = numSymbols - count[0];
    // No symbols at all is accepted, with every entry invalid. A single symbol must have length 1;
    // it takes the even indexes, where the next bit is 0, and the odd ones stay invalid.
    if (used <= 1) {
        std::fill_n(table, mainSize, kInvalidEntry);
        if (used == 0)
            return true;
        unsigned symbol = 0;
        while (lengths[symbol] == 0)
            ++symbol;
        if (lengths[symbol] != 1)
            return false;
        for (unsigned i = 0; i < mainSize; i += 2)
            table[i] = entryFor(symbol, 1);
        return true;
    }
    // A code of length len uses 2^(maxLength - len) of the code space. Lengths 1, 2, 3, 3 with a
    // maximum of 3 use 4 + 2 + 1 + 1 = 8, exactly 1 << 3; any other sum is refused.
    std::uint32_t space = 0;
    for (unsigned len = 1; len <= maxLength; ++len)
        space += count[len] << (maxLength - len);
    if (space != 1u << maxLength)
        return false;

    // Symbols sorted by (length, symbol) and their canonical codes.
    unsigned offset[kMaxCodeLength + 2] = {};
    for (unsigned len = 1; len <= maxLength; ++len)
        offset[len + 1] = offset[len] + count[len];
    std::uint16_t sorted[kNumLitLenSymbols];
    for (unsigned s = 0; s < numSymbols; ++s)
        if (lengths[s] != 0)
            sorted[offset[lengths[s]]++] = static_cast<std::uint16_t>(s);

    std::uint32_t code = 0;
    unsigned previousLength = 0;
    unsigned nextSub = mainSize;
    // No real prefix has this value, so the first long code always opens a subtable.
    std::uint32_t currentPrefix = ~0u;
    unsigned subStart = 0;
    unsigned subBits = 0;
    // Short codes go into a table of 2^len entries that doubles (by copying itself) before
    // each longer length, which replicates every shorter code over the unused bits.
    unsigned filledBits = 0;
    table[0] = kInvalidEntry;
    auto growTo = [&](unsigned bits) {
        for (; filledBits < bits; ++filledBits)
            std::memcpy(table + (1u << filledBits), table, sizeof(std::uint32_t) << filledBits);
    };
    for (unsigned i = 0; i < used; ++i) {
        unsigned symbol = sorted[i];
        unsigned len = lengths[symbol];
        // Lengths 1, 2, 3, 3 get the codes 0, 10, 110 and 111.
        if (i != 0)
            code = (code + 1) << (len - previousLength);
        previousLength = len;
        std::uint32_t reversed = ReverseBits(code, len);
        if (len <= tableBits) {
            // Growing comes before the store, because the copy to the upper half would overwrite
            // an entry already placed there.
            growTo(len);
            table[reversed] = entryFor(symbol, len);
            continue;
        }
        // The main table must have its full size before a subtable pointer goes in, for the same
        // reason.
        growTo(tableBits);
        std::uint32_t prefix = code >> (len - tableBits);
        if (prefix != currentPrefix) {
            // The group of codes sharing this prefix ends with its longest code.
            currentPrefix = prefix;
            unsigned groupMax = len;
            // The probe replays the code steps for the following symbols. With tableBits 2, codes
            // 110 and 111 share prefix 11, so one subtable of 1 bit starts at entry 4 and table[3]
            // points to it.
            std::uint32_t probe = code;
            unsigned probeLength = len;
            for (unsigned k = i + 1; k < used; ++k) {
                unsigned nextLength = lengths[sorted[k]];
                probe = (probe + 1) << (nextLength - probeLength);
                probeLength = nextLength;
                if ((probe >> (nextLength - tableBits)) != prefix)
                    break;
                groupMax = nextLength;
            }
            subBits = groupMax - tableBits;
            subStart = nextSub;
            nextSub += 1u << subBits;
            if (nextSub > capacity)
                return false;
            table[ReverseBits(prefix, tableBits)] = MakeSubtablePointer(subStart, subBits);
        }
        std::uint32_t entry = entryFor(symbol, len);
        // The code's bits beyond the prefix select the entry, and the stride repeats it for each
        // value of the unused bits: a code 1 bit past the prefix in a 2-bit subtable fills two
        // entries.
        for (std::uint32_t j = reversed >> tableBits; j < (1u << subBits); j += 1u << (len - tableBits))
            table[subStart + j] = entry;
    }
    // When every code is shorter than tableBits, this repeats the table up to its full size.
    growTo(tableBits);
    return true;
}

namespace {

StaticTables MakeStaticTables()
{
    StaticTables tables{};
    std::uint8_t lengths[kNumLitLenSymbols];
    for (unsigned s = 0; s < kNumLitLenSymbols; ++s)
        lengths[s] = StaticLitLenLength(s);
    BuildTable(lengths, kNumLitLenSymbols, kMaxCodeLength, kLitLenTableBits, tables.litLen,
               kLitLenTableSize, kEntryBases.litLen);
    std::fill_n(lengths, kNumDistSymbols, kStaticDistLength);
    BuildTable(lengths, kNumDistSymbols, kMaxCodeLength, kDistTableBits, tables.dist, kDistTableSize,
               kEntryBases.dist);
    return tables;
}

} // namespace

const StaticTables& GetStaticTables()
{
    // Built on the first call, with the language making concurrent first calls wait, and only read
    // afterwards.
    static const StaticTables tables = MakeStaticTables();
    return tables;
}

} // namespace GDeflate::Detail
