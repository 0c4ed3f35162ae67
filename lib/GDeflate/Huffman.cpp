// Huffman codes for the encoder: length-limited code lengths, codewords, block sizes and the
// run-length coded transmission of a dynamic block's code.
#include "GDeflate.h"
#include "Format.h"

import std;

#include "EncoderDetail.h"

namespace GDeflate::Detail {
namespace {

// Chooses Huffman codes for a block from its symbol counts and prices the block in bits, so that
// block types can be compared. Symbol counts become code lengths, by an unlimited method first and
// by package-merge when a length exceeds the limit. A dynamic block's two length tables are then
// trimmed, joined and run-length coded, and the symbols of that coding get a small Huffman code of
// their own through the same length builder. Codewords are a separate step that needs just the
// lengths.
constexpr unsigned kMaxNodes = kNumLitLenSymbols * kMaxCodeLength;

// Code lengths of the static block type, filled in at compile time. Every distance symbol shares
// one length.
struct StaticLengths {
    std::uint8_t litLen[kNumLitLenSymbols];
    std::uint8_t dist[kNumDistSymbols];
    constexpr StaticLengths() : litLen(), dist()
    {
        for (unsigned s = 0; s < kNumLitLenSymbols; ++s)
            litLen[s] = StaticLitLenLength(s);
        for (unsigned s = 0; s < kNumDistSymbols; ++s)
            dist[s] = kStaticDistLength;
    }
};
constexpr StaticLengths kStaticLengths{};

// Run-length codes the concatenated code lengths. The three flags enable symbols 16
// (repeat previous), 17 (short zero run) and 18 (long zero run).
unsigned RunLengthCode(const std::uint8_t* lengths, unsigned count, bool use16, bool use17, bool use18,
                       std::uint8_t* symbols, std::uint8_t* extra)
{
    // Each emitted symbol covers at least one input length, so output buffers of `count` entries
    // are large enough.
    unsigned numRuns = 0;
    auto emit = [&](unsigned symbol, unsigned value) {
        symbols[numRuns] = static_cast<std::uint8_t>(symbol);
        extra[numRuns] = static_cast<std::uint8_t>(value);
        ++numRuns;
    };
    for (unsigned i = 0; i < count;) {
        std::uint8_t value = lengths[i];
        unsigned run = 1;
        while (i + run < count && lengths[i + run] == value)
            ++run;
        i += run;
        if (value == 0) {
            // With all flags on, 150 zeros become symbol 18 for 138 (extra 127), symbol 18 for 11
            // or more (here 12, extra 1), and nothing is left over. With symbol 18 off, the run
            // falls through to chunks of at most 10.
            while (use18 && run >= 11) {
                unsigned n = std::min(run, 138u);
                emit(18, n - 11);
                run -= n;
            }
            while (use17 && run >= 3) {
                unsigned n = std::min(run, 10u);
                emit(17, n - 3);
                run -= n;
            }
        } else {
            // Symbol 16 repeats the previous length, so the value itself must go out first. Eight
            // fives give 5, then 16 with extra 3 (six repeats), then a single 5.
            emit(value, 0);
            --run;
            while (use16 && run >= 3) {
                unsigned n = std::min(run, 6u);
                emit(16, n - 3);
                run -= n;
            }
        }
        for (; run > 0; --run)
            emit(value, 0);
    }
    return numRuns;
}

} // namespace

namespace {

// Optimal unlimited code lengths for frequencies sorted ascending, in place (Moffat and
// Katajainen): on return each entry holds the length of its symbol's codeword.
void MinimumRedundancyLengths(std::uint32_t* a, unsigned n)
{
    // Needs n of at least 2, and sums that fit in 32 bits. The first pass merges the two lightest
    // items each time: a[next] receives the merged weight, and a consumed internal node's slot is
    // reused for the index of its parent. The weights 1, 1, 2, 4 end up as lengths 3, 3, 2, 1.
    a[0] += a[1];
    unsigned root = 0;
    unsigned leaf = 2;
    for (unsigned next = 1; next < n - 1; ++next) {
        // On a tie the leaf is taken before the internal node, which keeps the longest codeword as
        // short as an optimal code allows.
        if (leaf >= n || a[root] < a[leaf]) {
            a[next] = a[root];
            a[root++] = next;
        } else {
            a[next] = a[leaf++];
        }
        // The test root < next matters here because a[next] is still being built and must not be
        // merged with itself.
        if (leaf >= n || (root < next && a[root] < a[leaf])) {
            a[next] += a[root];
            a[root++] = next;
        } else {
            a[next] += a[leaf++];
        }
    }
    // The second pass turns parent indices into depths. Parents lie at higher indices, so walking
    // down from the root at n - 2 finds each parent's depth already computed.
    a[n - 2] = 0;
    for (unsigned next = n - 2; next-- > 0;)
        a[next] = a[a[next]] + 1;
    // The third pass turns internal node depths into leaf depths. At each depth, the slots not
    // taken by internal nodes are leaves, and each internal node opens two slots one level down.
    // Filling from the right gives the most frequent symbols the shortest lengths.
    unsigned available = 1;
    unsigned used = 0;
    unsigned depth = 0;
    int rootIndex = static_cast<int>(n) - 2;
    int next = static_cast<int>(n) - 1;
    while (available > 0) {
        while (rootIndex >= 0 && a[rootIndex] == depth) {
            ++used;
            --rootIndex;
        }
        while (available > used) {
            a[next--] = depth;
            --available;
        }
        available = 2 * used;
        ++depth;
        used = 0;
    }
}

// Optimal code lengths of at most `maxLength` bits by package-merge, for `weights` sorted
// ascending; writes one length per weight.
void PackageMergeLengths(const std::uint32_t* weights, unsigned used, unsigned maxLength, std::uint8_t* out)
{
    // Nodes 0..used-1 are the leaves; packages follow.
    std::uint32_t weight[kMaxNodes + kNumLitLenSymbols];
    // Children of a package; -1 in `left` marks a leaf, whose `right` is never read. A level adds
    // fewer than `used` packages, so the node count stays within used * maxLength.
    std::int16_t left[kMaxNodes + kNumLitLenSymbols];
    std::int16_t right[kMaxNodes + kNumLitLenSymbols];
    for (unsigned i = 0; i < used; ++i) {
        weight[i] = weights[i];
        left[i] = -1;
        out[i] = 0;
    }
    unsigned numNodes = used;
    std::int16_t listA[2 * kNumLitLenSymbols];
    std::int16_t listB[2 * kNumLitLenSymbols];
    std::int16_t* previous = listA;
    std::int16_t* current = listB;
    unsigned previousSize = used;
    for (unsigned i = 0; i < used; ++i)
        previous[i] = static_cast<std::int16_t>(i);
    // Each level pairs up neighbours of the previous list and merges these packages with a fresh
    // copy of the leaves, by weight. An odd last item is dropped. There must be at least 2 and at
    // most 2^maxLength weights, or the final list is too short for the selection below.
    for (unsigned level = 1; level < maxLength; ++level) {
        unsigned numPairs = previousSize / 2;
        unsigned leaf = 0;
        unsigned pair = 0;
        unsigned size = 0;
        while (leaf < used || pair < numPairs) {
            // Once the pairs run out, the maximum value makes the comparison below pick the
            // remaining leaves.
            std::uint32_t pairWeight = pair < numPairs
                ? weight[previous[2 * pair]] + weight[previous[2 * pair + 1]]
                : std::numeric_limits<std::uint32_t>::max();
            if (leaf < used && weight[leaf] <= pairWeight) {
                current[size++] = static_cast<std::int16_t>(leaf++);
            } else {
                weight[numNodes] = pairWeight;
                left[numNodes] = previous[2 * pair];
                right[numNodes] = previous[2 * pair + 1];
                current[size++] = static_cast<std::int16_t>(numNodes++);
                ++pair;
            }
        }
        std::swap(previous, current);
        previousSize = size;
    }
    // Every time a leaf occurs among the first 2n - 2 items, its codeword grows by one bit.
    std::int16_t stack[2 * kMaxCodeLength + 2];
    // For weights 1, 1, 2, 4 and a limit of 2, the list is 1, 1, 2, (1+1), 4, (2+4). Its first six
    // items hold each leaf twice, so all four lengths are 2.
    for (unsigned i = 0; i < 2 * used - 2; ++i) {
        unsigned top = 0;
        stack[top++] = previous[i];
        while (top > 0) {
            std::int16_t node = stack[--top];
            if (left[node] < 0) {
                ++out[node];
            } else {
                // One node is popped for two pushed, so the stack grows by at most one entry per
                // level of nesting.
                stack[top++] = left[node];
                stack[top++] = right[node];
            }
        }
    }
}

} // namespace

// Unused symbols get length 0, but at least two symbols always receive a codeword, so `numSymbols`
// must be 2 or more.
void BuildCodeLengths(const std::uint32_t* frequencies, unsigned numSymbols, unsigned maxLength,
                      std::uint8_t* lengths)
{
    std::fill_n(lengths, numSymbols, std::uint8_t{0});
    // Frequency in the high bits, symbol in the low ones: sorting orders by frequency.
    std::uint64_t keys[kNumLitLenSymbols];
    unsigned used = 0;
    for (unsigned s = 0; s < numSymbols; ++s)
        if (frequencies[s] != 0)
            keys[used++] = std::uint64_t{frequencies[s]} << 16 | s;
    if (used < 2) {
        // Two codewords of one bit keep the code complete.
        unsigned first = used == 1 ? static_cast<unsigned>(keys[0] & 0xFFFF) : 0;
        // If symbol 5 is the sole one used, symbols 5 and 0 get one bit each; with none used,
        // symbols 0 and 1 do.
        lengths[first] = 1;
        lengths[first == 0 ? 1 : 0] = 1;
        return;
    }
    std::sort(keys, keys + used);
    std::uint32_t work[kNumLitLenSymbols];
    for (unsigned i = 0; i < used; ++i)
        work[i] = static_cast<std::uint32_t>(keys[i] >> 16);
    // This overwrites the frequencies in `work` with lengths, which is why the fallback below
    // reloads them from `keys`.
    MinimumRedundancyLengths(work, used);
    if (work[0] > maxLength) {
        // The rarest symbol has the longest codeword; too long means the limit binds.
        for (unsigned i = 0; i < used; ++i)
            work[i] = static_cast<std::uint32_t>(keys[i] >> 16);
        std::uint8_t limited[kNumLitLenSymbols];
        PackageMergeLengths(work, used, maxLength, limited);
        for (unsigned i = 0; i < used; ++i)
            lengths[keys[i] & 0xFFFF] = limited[i];
        return;
    }
    for (unsigned i = 0; i < used; ++i)
        lengths[keys[i] & 0xFFFF] = static_cast<std::uint8_t>(work[i]);
}

// Assigns canonical codewords: shorter ones come first, and equal lengths are numbered in symbol
// order, so a decoder can rebuild them from the lengths alone.
void BuildCodewords(const std::uint8_t* lengths, unsigned numSymbols, std::uint16_t* codewords)
{
    unsigned count[kMaxCodeLength + 1] = {};
    for (unsigned s = 0; s < numSymbols; ++s)
        ++count[lengths[s]];
    count[0] = 0;
    // The first codeword of each length. Lengths 3, 3, 2, 1 give starts of 0, 2 and 6 for one, two
    // and three bits. The extra entry takes the write to len + 1 on the last round.
    std::uint32_t next[kMaxCodeLength + 2] = {};
    for (unsigned len = 1; len <= kMaxCodeLength; ++len)
        next[len + 1] = (next[len] + count[len]) << 1;
    for (unsigned s = 0; s < numSymbols; ++s) {
        unsigned len = lengths[s];
        if (len == 0) {
            codewords[s] = 0;
            continue;
        }
        std::uint32_t code = next[len]++;
        // Deflate sends a codeword from its top bit, while other fields go lowest bit first.
        // Reversing lets a writer treat both alike: 110 is stored as 011.
        std::uint32_t reversed = 0;
        for (unsigned i = 0; i < len; ++i)
            reversed |= ((code >> i) & 1) << (len - 1 - i);
        codewords[s] = static_cast<std::uint16_t>(reversed);
    }
}

// Fills `code` with both length tables and the cheapest header found for them; `thorough` trades
// time for a smaller header.
void BuildDynamicCode(const Histogram& histogram, DynamicCode& code, bool thorough)
{
    BuildCodeLengths(histogram.litLen, kNumLitLenSymbols, kMaxCodeLength, code.litLenLengths);
    BuildCodeLengths(histogram.dist, kNumDistSymbols, kMaxCodeLength, code.distLengths);
    code.numLitLen = kNumLitLenSymbols;
    // Trailing zero lengths need not be sent, but the format cannot express fewer than 257
    // literal/length entries or fewer than one distance entry.
    while (code.numLitLen > 257 && code.litLenLengths[code.numLitLen - 1] == 0)
        --code.numLitLen;
    code.numDist = kNumDistSymbols;
    while (code.numDist > 1 && code.distLengths[code.numDist - 1] == 0)
        --code.numDist;

    // The distance lengths directly follow the last kept literal/length entry, so one run may span
    // both tables.
    std::uint8_t all[kNumLitLenSymbols + kNumDistSymbols];
    std::copy_n(code.litLenLengths, code.numLitLen, all);
    std::copy_n(code.distLengths, code.numDist, all + code.numLitLen);
    unsigned total = code.numLitLen + code.numDist;

    code.headerBits = std::numeric_limits<std::uint32_t>::max();
    std::uint8_t symbols[kNumLitLenSymbols + kNumDistSymbols];
    std::uint8_t extra[kNumLitLenSymbols + kNumDistSymbols];
    // The bits of `variant` switch symbols 16, 17 and 18 on. Fewer repeat symbols can win, since
    // each one used also needs a place in the precode. Without `thorough`, just variant 7, with
    // all three on, is tried.
    for (unsigned variant = thorough ? 0 : 7; variant < 8; ++variant) {
        unsigned numRuns = RunLengthCode(all, total, variant & 1, variant & 2, variant & 4, symbols, extra);
        std::uint32_t frequencies[kNumPrecodeSymbols] = {};
        for (unsigned i = 0; i < numRuns; ++i)
            ++frequencies[symbols[i]];
        std::uint8_t precodeLengths[kNumPrecodeSymbols];
        BuildCodeLengths(frequencies, kNumPrecodeSymbols, kMaxPrecodeLength, precodeLengths);
        // Precode lengths are sent in the order of kPrecodeOrder, so trimming must follow that
        // order; at least four are sent.
        unsigned numPrecode = kNumPrecodeSymbols;
        while (numPrecode > 4 && precodeLengths[kPrecodeOrder[numPrecode - 1]] == 0)
            --numPrecode;
        // Three count fields, then three bits per precode length. The block's own 3-bit header is
        // left out and added by DynamicBlockBits.
        std::uint32_t bits = 5 + 5 + 4 + 3 * numPrecode;
        for (unsigned s = 0; s < kNumPrecodeSymbols; ++s)
            bits += frequencies[s] * (precodeLengths[s] + kPrecodeExtra[s]);
        if (bits < code.headerBits) {
            code.headerBits = bits;
            code.numPrecode = numPrecode;
            code.numRuns = numRuns;
            std::copy_n(precodeLengths, kNumPrecodeSymbols, code.precodeLengths);
            std::copy_n(symbols, numRuns, code.runSymbols);
            std::copy_n(extra, numRuns, code.runExtra);
        }
    }
}

// Counts codeword bits plus the extra bits of lengths and distances. A symbol used 10 times with a
// 7-bit codeword and 2 extra bits adds 90. The end-of-block symbol costs something only if the
// histogram counts it.
std::uint64_t DataBits(const Histogram& histogram, const std::uint8_t* litLenLengths,
                       const std::uint8_t* distLengths)
{
    std::uint64_t bits = 0;
    for (unsigned s = 0; s < kNumLitLenSymbols; ++s) {
        unsigned extra = s >= kFirstLengthSymbol ? kLengthExtra[s - kFirstLengthSymbol] : 0;
        bits += std::uint64_t{histogram.litLen[s]} * (litLenLengths[s] + extra);
    }
    for (unsigned s = 0; s < kNumDistSymbols; ++s)
        bits += std::uint64_t{histogram.dist[s]} * (distLengths[s] + kDistExtra[s]);
    return bits;
}

// Builds the complete code just to measure it and then discards it, so the cost is that of
// BuildDynamicCode. The 3 bits are the final-block flag and the block type.
std::uint64_t DynamicBlockBits(const Histogram& histogram, bool thorough)
{
    DynamicCode code;
    BuildDynamicCode(histogram, code, thorough);
    return 3 + code.headerBits + DataBits(histogram, code.litLenLengths, code.distLengths);
}

std::uint64_t StaticBlockBits(const Histogram& histogram)
{
    return 3 + DataBits(histogram, kStaticLengths.litLen, kStaticLengths.dist);
}

std::uint64_t StoredBlockBits(std::size_t numBytes)
{
    // A stored block holds at most 65535 bytes, so the count rounds up: 65536 bytes need two
    // blocks. Empty input still takes one.
    std::size_t blocks = std::max<std::size_t>(1, (numBytes + 65534) / 65535);
    return blocks * (3 + 16) + 8 * std::uint64_t{numBytes};
}

// Points into a compile-time table, so the pointer stays valid for the whole run and must not be
// freed.
const std::uint8_t* StaticLitLenLengths() { return kStaticLengths.litLen; }
const std::uint8_t* StaticDistLengths() { return kStaticLengths.dist; }

} // namespace GDeflate::Detail
