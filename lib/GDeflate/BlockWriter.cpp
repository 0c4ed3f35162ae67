// Writes the blocks of one tile, dealing their bits out over the 32 lanes exactly in the
// order in which the decoder asks for each lane's next word.
#include "GDeflate.h"
#include "Format.h"

import std;

#include "EncoderDetail.h"

namespace GDeflate::Detail {
namespace {

// Mirrors the decoder's bit counts. A refill that the decoder would do reserves the next word
// of the tile for that lane; the lane's bits fill its reserved words in order.
class LaneWriter {
public:
    // The caller's vector is kept by reference and must outlive the writer. Resizing leaves old
    // words in place, so only the first NumWords() have meaning; Refill clears each one as it
    // reserves it.
    explicit LaneWriter(std::vector<std::uint32_t>& words) : m_words(words)
    {
        // A tile never needs more words than its bound holds.
        m_words.resize(kBoundPerTile / 4 + kLanes);
    }

    void Start()
    {
        // Every lane starts with no bits, so lane n reserves word n, as the decoder's first
        // refills do, and the current lane wraps round to 0.
        for (unsigned n = 0; n < kLanes; ++n)
            Advance();
    }

    void Reset() { m_lane = 0; }
    unsigned Lane() const { return m_lane; }
    std::size_t NumWords() const { return m_numWords; }

    // Appends `count` (at most 32) bits to `lane`.
    void Put(unsigned lane, std::uint32_t bits, unsigned count)
    {
        // This follows what the decoder would still hold after reading these bits, which is
        // independent of how many bits wait here to be written.
        m_available[lane] -= static_cast<int>(count);
        // Fewer than 32 bits are pending on entry, so 32 more fit in the 64. `bits` must have
        // nothing set from bit `count` upwards, or it would spoil the bits put next.
        m_pending[lane] |= static_cast<std::uint64_t>(bits) << m_pendingBits[lane];
        m_pendingBits[lane] += count;
        // With 30 bits pending, putting 5 makes 35: the low 32 go to the lane's oldest reserved
        // word and 3 stay pending.
        if (m_pendingBits[lane] >= 32) {
            m_words[TakeSlot(lane)] = static_cast<std::uint32_t>(m_pending[lane]);
            m_pending[lane] >>= 32;
            m_pendingBits[lane] -= 32;
        }
    }

    void Refill(unsigned lane)
    {
        // A lane with 32 bits that gives up 9 has 23, so it reserves a word and has 55. The
        // position is fixed now, in the order of the decoder's requests, although the bits that
        // fill it may come many turns later.
        if (m_available[lane] < 32) {
            m_available[lane] += 32;
            m_slots[lane][m_slotTail[lane]++ % kSlotQueue] = static_cast<std::uint32_t>(m_numWords);
            m_words[m_numWords++] = 0;
        }
    }

    void Advance()
    {
        // The refill belongs to the turn just ended, so it must come before the move to the next
        // lane.
        Refill(m_lane);
        m_lane = (m_lane + 1) % kLanes;
    }

    // Flushes the bits of every lane; words the decoder asks for beyond them stay zero.
    void Finish()
    {
        // Put leaves at most 31 bits pending, so one word per lane is enough, and its unused high
        // bits are zero.
        for (unsigned n = 0; n < kLanes; ++n)
            if (m_pendingBits[n] != 0)
                m_words[TakeSlot(n)] = static_cast<std::uint32_t>(m_pending[n]);
    }

private:
    // A lane never has more than two words requested ahead of its bits.
    static constexpr unsigned kSlotQueue = 4;

    // The lane must have a reserved word that is still unfilled. Head and tail only count up; the
    // modulo turns them into places in the queue.
    std::uint32_t TakeSlot(unsigned lane) { return m_slots[lane][m_slotHead[lane]++ % kSlotQueue]; }

    std::vector<std::uint32_t>& m_words;
    std::size_t m_numWords = 0;
    unsigned m_lane = 0;
    int m_available[kLanes] = {};
    std::uint64_t m_pending[kLanes] = {};
    unsigned m_pendingBits[kLanes] = {};
    std::uint32_t m_slots[kLanes][kSlotQueue] = {};
    unsigned m_slotHead[kLanes] = {};
    unsigned m_slotTail[kLanes] = {};
};

// The length arrays are held by pointer, not copied, so whatever owns them must outlive this
// object.
struct Codes {
    const std::uint8_t* litLenLengths;
    const std::uint8_t* distLengths;
    std::uint16_t litLen[kNumLitLenSymbols];
    std::uint16_t dist[kNumDistSymbols];

    Codes(const std::uint8_t* litLenLengthsIn, const std::uint8_t* distLengthsIn)
        : litLenLengths(litLenLengthsIn), distLengths(distLengthsIn)
    {
        BuildCodewords(litLenLengths, kNumLitLenSymbols, litLen);
        BuildCodewords(distLengths, kNumDistSymbols, dist);
    }
};

void BlockHeader(LaneWriter& writer, bool final, unsigned type)
{
    // The decoder reads a header from lane 0 wherever the previous block stopped. A final block of
    // type 2 writes 1 | 2 << 1 = 5 in 3 bits.
    writer.Reset();
    writer.Put(0, (final ? 1u : 0u) | type << 1, 3);
    // Refill and not Advance, because the fields that follow are read from lane 0 as well.
    writer.Refill(0);
}

// Finishes the copies still pending, lane by lane from the current one.
void BlockEnd(LaneWriter& writer, const Codes* codes, std::uint16_t* pendingDistance)
{
    // All 32 turns are taken even when no distance is pending, since the decoder refills every
    // lane here. `codes` may be null only if nothing is pending, as for stored blocks.
    for (unsigned n = 0; n < kLanes; ++n) {
        unsigned lane = writer.Lane();
        if (pendingDistance[lane] != 0) {
            unsigned distance = pendingDistance[lane];
            unsigned slot = DistSlot(distance);
            unsigned length = codes->distLengths[slot];
            // The codeword takes the low bits and the distance's offset from its slot's base goes
            // directly above it.
            writer.Put(lane, codes->dist[slot] | (distance - kDistBase[slot]) << length,
                       length + kDistExtra[slot]);
            pendingDistance[lane] = 0;
        }
        writer.Advance();
    }
}

void StoredBlocks(LaneWriter& writer, const std::uint8_t* data, std::uint32_t begin, std::uint32_t end,
                  bool final)
{
    std::uint16_t noPending[kLanes] = {};
    // The body runs at least once, so an empty range still produces a block, of length 0.
    do {
        // The length field has 16 bits: a range of 65536 bytes becomes blocks of 65535 and 1, and
        // only the last can carry the final flag.
        std::uint32_t length = std::min<std::uint32_t>(end - begin, 65535);
        BlockHeader(writer, final && begin + length == end, kBlockStored);
        // No refill follows the length, because the decoder does none either: lane 0 next refills
        // after its first byte, or in BlockEnd if there are no bytes.
        writer.Put(0, length, 16);
        for (std::uint32_t i = 0; i < length; ++i) {
            writer.Put(writer.Lane(), data[begin + i], 8);
            writer.Advance();
        }
        BlockEnd(writer, nullptr, noPending);
        begin += length;
    } while (begin < end);
}

void DynamicHeader(LaneWriter& writer, const DynamicCode& code)
{
    // Each count is stored less its minimum, so 257 literal/length codes are written as 0. The
    // decoder adds 257, 1 and 4 back.
    writer.Put(0, code.numLitLen - 257, 5);
    writer.Put(0, code.numDist - 1, 5);
    writer.Put(0, code.numPrecode - 4, 4);
    writer.Refill(0);
    for (unsigned i = 0; i < code.numPrecode; ++i) {
        writer.Put(writer.Lane(), code.precodeLengths[kPrecodeOrder[i]], 3);
        writer.Advance();
    }
    // The decoder starts the code length runs at lane 0 again, whatever lane the precode lengths
    // ended on.
    writer.Reset();
    std::uint16_t precode[kNumPrecodeSymbols];
    BuildCodewords(code.precodeLengths, kNumPrecodeSymbols, precode);
    for (unsigned i = 0; i < code.numRuns; ++i) {
        unsigned symbol = code.runSymbols[i];
        unsigned length = code.precodeLengths[symbol];
        writer.Put(writer.Lane(), precode[symbol] | static_cast<std::uint32_t>(code.runExtra[i]) << length,
                   length + kPrecodeExtra[symbol]);
        writer.Advance();
    }
}

void HuffmanData(LaneWriter& writer, const Codes& codes, const Item* items, std::size_t numItems)
{
    // Zero means that the lane owes no distance, which works because an item with distance 0 is a
    // literal.
    std::uint16_t pendingDistance[kLanes] = {};
    writer.Reset();
    std::size_t next = 0;
    for (;;) {
        unsigned lane = writer.Lane();
        // A lane settles its distance before it takes a new item. A match written by lane 5 on
        // turn 5 gets its distance on turn 37, after the other 31 lanes have had their turns.
        if (pendingDistance[lane] != 0) {
            unsigned distance = pendingDistance[lane];
            unsigned slot = DistSlot(distance);
            unsigned length = codes.distLengths[slot];
            writer.Put(lane, codes.dist[slot] | (distance - kDistBase[slot]) << length,
                       length + kDistExtra[slot]);
            pendingDistance[lane] = 0;
        } else if (next == numItems) {
            // The end symbol goes to the first lane that owes nothing once the items run out;
            // distances owed by other lanes are left to BlockEnd.
            writer.Put(lane, codes.litLen[kEndOfBlock], codes.litLenLengths[kEndOfBlock]);
            // Leaving without Advance keeps this lane current, so the first turn of BlockEnd does
            // the refill that is still due here.
            break;
        } else {
            const Item& item = items[next++];
            if (item.distance == 0) {
                // A literal item carries its byte value in `length`.
                writer.Put(lane, codes.litLen[item.length], codes.litLenLengths[item.length]);
            } else {
                unsigned slot = LengthSlot(item.length);
                unsigned symbol = kFirstLengthSymbol + slot;
                unsigned length = codes.litLenLengths[symbol];
                writer.Put(lane, codes.litLen[symbol] | static_cast<std::uint32_t>(item.length - kLengthBase[slot]) << length,
                           length + kLengthExtra[slot]);
                pendingDistance[lane] = item.distance;
            }
        }
        writer.Advance();
    }
    BlockEnd(writer, &codes, pendingDistance);
}

} // namespace

std::size_t WriteTile(const std::uint8_t* data, const Item* items, const BlockPlan* blocks,
                      std::size_t numBlocks, std::vector<std::uint32_t>& words, std::uint8_t* output,
                      std::size_t capacity)
{
    LaneWriter writer(words);
    // The reservations of all lanes must come before any Put, which would otherwise find no slot
    // to fill.
    writer.Start();
    for (std::size_t b = 0; b < numBlocks; ++b) {
        const BlockPlan& block = blocks[b];
        bool final = b + 1 == numBlocks;
        const Item* blockItems = items + block.itemBegin;
        std::size_t numItems = block.itemEnd - block.itemBegin;
        if (block.type == kBlockStored) {
            StoredBlocks(writer, data, block.byteBegin, block.byteEnd, final);
        } else if (block.type == kBlockStatic) {
            BlockHeader(writer, final, kBlockStatic);
            Codes codes(StaticLitLenLengths(), StaticDistLengths());
            HuffmanData(writer, codes, blockItems, numItems);
        } else {
            Histogram histogram;
            histogram.AddRange(blockItems, blockItems + numItems);
            // The end symbol is not among the items but is written once per block, so it needs a
            // count to get a code.
            histogram.litLen[kEndOfBlock] = 1;
            DynamicCode code;
            BuildDynamicCode(histogram, code, true);
            BlockHeader(writer, final, kBlockDynamic);
            DynamicHeader(writer, code);
            Codes codes(code.litLenLengths, code.distLengths);
            HuffmanData(writer, codes, blockItems, numItems);
        }
    }
    writer.Finish();
    std::size_t bytes = writer.NumWords() * 4;
    // The tile is complete in `words` before this test, so a return of 0 for too little capacity
    // leaves `output` untouched.
    if (bytes > capacity)
        return 0;
    for (std::size_t i = 0; i < writer.NumWords(); ++i)
        Store32(output + 4 * i, words[i]);
    return bytes;
}

} // namespace GDeflate::Detail
