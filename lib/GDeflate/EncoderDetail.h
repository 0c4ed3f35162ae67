// Pieces shared by the encoder's files. Include after `import std;`.
#pragma once

namespace GDeflate::Detail {

// One LZ77 match candidate. Within a tile every distance is at most 65535.
struct Match {
    std::uint16_t length;
    std::uint16_t distance;
};

// One coded item: a literal (distance 0, length holds the byte) or a copy.
struct Item {
    std::uint16_t length;
    std::uint16_t distance;
};

// Symbol counts of a block, end-of-block included.
struct Histogram {
    std::uint32_t litLen[kNumLitLenSymbols] = {};
    std::uint32_t dist[kNumDistSymbols] = {};

    void Add(const Item& item);
    void Remove(const Item& item);
    void AddRange(const Item* begin, const Item* end);
};

struct LengthSlotTable {
    std::uint8_t slot[kMaxShortMatch + 1];
    constexpr LengthSlotTable() : slot()
    {
        for (unsigned s = 0; s < 28; ++s) {
            unsigned end = s == 27 ? kMaxShortMatch + 1 : kLengthBase[s + 1];
            for (unsigned len = kLengthBase[s]; len < end; ++len)
                slot[len] = static_cast<std::uint8_t>(s);
        }
    }
};
inline constexpr LengthSlotTable kLengthSlots{};

// 0..27 for lengths 3..258 (symbols 257..284); 28 (symbol 285) for longer ones.
inline unsigned LengthSlot(unsigned length)
{
    return length <= kMaxShortMatch ? kLengthSlots.slot[length] : kLongLengthSymbol - kFirstLengthSymbol;
}

inline unsigned DistSlot(unsigned distance)
{
    unsigned x = distance - 1;
    if (x < 4)
        return x;
    unsigned k = static_cast<unsigned>(std::bit_width(x)) - 1;
    return 2 * k + ((x >> (k - 1)) & 1);
}

inline void Histogram::Add(const Item& item)
{
    if (item.distance == 0) {
        ++litLen[item.length];
    } else {
        ++litLen[kFirstLengthSymbol + LengthSlot(item.length)];
        ++dist[DistSlot(item.distance)];
    }
}

inline void Histogram::Remove(const Item& item)
{
    if (item.distance == 0) {
        --litLen[item.length];
    } else {
        --litLen[kFirstLengthSymbol + LengthSlot(item.length)];
        --dist[DistSlot(item.distance)];
    }
}

inline void Histogram::AddRange(const Item* begin, const Item* end)
{
    for (const Item* it = begin; it != end; ++it)
        Add(*it);
}

// Huffman code construction (Huffman.cpp).

// Optimal code lengths of at most `maxLength` bits for `frequencies`. The code is always
// complete: with fewer than two used symbols, symbols of length 1 are added to make two.
void BuildCodeLengths(const std::uint32_t* frequencies, unsigned numSymbols, unsigned maxLength,
                      std::uint8_t* lengths);

// LSB-first canonical codewords for `lengths`.
void BuildCodewords(const std::uint8_t* lengths, unsigned numSymbols, std::uint16_t* codewords);

// Code lengths of a dynamic block and how they are transmitted.
struct DynamicCode {
    std::uint8_t litLenLengths[kNumLitLenSymbols] = {};
    std::uint8_t distLengths[kNumDistSymbols] = {};
    unsigned numLitLen = 257;
    unsigned numDist = 1;
    std::uint8_t precodeLengths[kNumPrecodeSymbols] = {};
    unsigned numPrecode = 4;
    // Run-length coded lengths: precode symbol and its extra-bits value.
    std::uint8_t runSymbols[kNumLitLenSymbols + kNumDistSymbols] = {};
    std::uint8_t runExtra[kNumLitLenSymbols + kNumDistSymbols] = {};
    unsigned numRuns = 0;
    std::uint32_t headerBits = 0; // everything after BFINAL/BTYPE up to the first data symbol
};

// Builds the code for `histogram` and its transmission: the cheapest of several run-length
// codings when `thorough`, else the usual one that uses all three repeat symbols.
void BuildDynamicCode(const Histogram& histogram, DynamicCode& code, bool thorough);

// Bits of the symbols of `histogram` (extra bits included) under the given code lengths.
std::uint64_t DataBits(const Histogram& histogram, const std::uint8_t* litLenLengths,
                       const std::uint8_t* distLengths);

// Complete size in bits of a block of each kind, block header included.
std::uint64_t DynamicBlockBits(const Histogram& histogram, bool thorough);
std::uint64_t StaticBlockBits(const Histogram& histogram);
std::uint64_t StoredBlockBits(std::size_t numBytes);

const std::uint8_t* StaticLitLenLengths();
const std::uint8_t* StaticDistLengths();

// One block of a tile: its kind, input bytes and (for Huffman blocks) coded items.
struct BlockPlan {
    unsigned type;
    std::uint32_t byteBegin;
    std::uint32_t byteEnd;
    std::uint32_t itemBegin;
    std::uint32_t itemEnd;
};

// Serialises the blocks of one tile through the lane model (BlockWriter.cpp). Returns the
// tile's size in bytes, or 0 when it exceeds `capacity`.
std::size_t WriteTile(const std::uint8_t* data, const Item* items, const BlockPlan* blocks,
                      std::size_t numBlocks, std::vector<std::uint32_t>& words, std::uint8_t* output,
                      std::size_t capacity);

// The fast level's parse: the longest match at the one earlier position with the same hash
// of four bytes, taken greedily.
void FastGreedyParse(const std::uint8_t* data, std::size_t size, std::vector<std::uint16_t>& head,
                     std::vector<Item>& out);

// Binary-tree match finder over one tile (MatchFinder.cpp).
struct MatchFinderParams {
    unsigned maxDepth;
    unsigned niceLength;
};

class MatchFinder {
public:
    // Finds the candidate matches of every position of `data`. At position p they are
    // matches()[start(p)] .. matches()[start(p + 1)], strictly increasing in length, each
    // with the smallest distance known for a match at least that long. Positions inside a
    // match longer than the nice length get none.
    void FindAll(const std::uint8_t* data, std::size_t size, const MatchFinderParams& params);

    std::uint32_t Start(std::size_t position) const { return m_start[position]; }
    const Match* Matches() const { return m_matches.data(); }

private:
    unsigned FindAndInsert(const std::uint8_t* data, std::uint32_t pos, std::uint32_t maxLength,
                           const MatchFinderParams& params, bool record);

    std::vector<std::uint16_t> m_head4;
    std::vector<std::uint16_t> m_head3;
    std::vector<std::uint16_t> m_children;
    std::vector<std::uint32_t> m_start;
    std::vector<Match> m_matches;
};

} // namespace GDeflate::Detail
