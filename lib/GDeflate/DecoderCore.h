// The tile decoder's body, compiled once per instruction set. The including file defines
// GDEFLATE_TARGET (a target attribute, or nothing) and GDEFLATE_MASKED_STORES (1 where
// AVX-512 byte-masked stores may be used, with <immintrin.h> included, else 0), and includes
// this inside a namespace of its own, after GDeflate.h, Format.h, DecoderDetail.h and
// `import std;`.
//
// Every lane holds at least 32 bits whenever a symbol is read from it (each turn ends with a
// refill, and no symbol with its extra bits takes more than 31), so reads never run dry; only
// refills can meet the end of the tile.

namespace {

#define GDEFLATE_INLINE [[gnu::always_inline]] inline GDEFLATE_TARGET

GDEFLATE_INLINE std::uint64_t LowBits(std::uint64_t bits, unsigned count)
{
    return bits & ((std::uint64_t{1} << count) - 1);
}

// The value of an entry's extra bits in `bits`.
GDEFLATE_INLINE std::uint32_t ExtraValue(std::uint64_t bits, std::uint32_t entry)
{
    return static_cast<std::uint32_t>(LowBits(bits, EntryTotalBits(entry)) >> EntryCodeLength(entry));
}

GDEFLATE_INLINE std::uint32_t Lookup(const std::uint32_t* table, unsigned tableBits, std::uint64_t bits)
{
    std::uint32_t e = table[bits & ((1u << tableBits) - 1)];
    if (e & kFlagSubtable) [[unlikely]]
        e = table[EntryValue(e) + LowBits(bits >> tableBits, EntryCodeLength(e))];
    return e;
}

// How far a pattern of period d (below 8) moves per 8-byte store: whole periods only.
inline constexpr std::uint8_t kWholePeriods[8] = {0, 8, 8, 6, 8, 5, 6, 7};

// Copies `length` bytes from `distance` back, with the overlap of LZ77 copies. It may write
// up to 31 bytes past the copy, which the caller guarantees are inside the output and not yet
// written. Overlapping copies repeat the first `distance` bytes: they are loaded once, so no
// load waits for a store just made.
GDEFLATE_INLINE void CopyWide(std::uint8_t* out, std::size_t distance, std::size_t length)
{
    const std::uint8_t* src = out - distance;
    if (distance >= 16) {
        std::memcpy(out, src, 16);
        for (std::size_t i = 16; i < length; i += 16)
            std::memcpy(out + i, src + i, 16);
    } else if (distance >= 8) {
        // 16 bytes of which the first `distance` count, stored every `distance` bytes.
        std::uint8_t period[16];
        std::memcpy(period, src, 16);
        for (std::size_t i = 0; i < length; i += distance)
            std::memcpy(out + i, period, 16);
    } else {
        // The period repeated to fill 8 bytes, stored every whole number of periods.
        std::uint64_t pattern;
        std::memcpy(&pattern, src, 8);
        pattern &= (std::uint64_t{1} << (8 * distance)) - 1;
        for (std::size_t width = distance; width < 8; width *= 2)
            pattern |= pattern << (8 * width);
        std::size_t step = kWholePeriods[distance];
        for (std::size_t i = 0; i < length; i += step)
            std::memcpy(out + i, &pattern, 8);
    }
}

#if GDEFLATE_MASKED_STORES
// Copies the first `length` (at most 16) of the 16 bytes at `src` to `out`, writing nothing
// past them; `src` is at least `length` bytes before `out`, so the bytes stored were all
// there before.
GDEFLATE_INLINE void StoreFirstBytes(std::uint8_t* out, const std::uint8_t* src, std::size_t length)
{
    __m128i bytes = _mm_loadu_si128(reinterpret_cast<const __m128i*>(src));
    _mm_mask_storeu_epi8(out, static_cast<__mmask16>((1u << length) - 1), bytes);
}
#endif

// The same without writing past the copy, for the last bytes of a tile.
GDEFLATE_INLINE void CopyExact(std::uint8_t* out, std::size_t distance, std::size_t length)
{
    const std::uint8_t* src = out - distance;
    if (distance >= length) {
        std::memcpy(out, src, length);
        return;
    }
    std::size_t i = 0;
    if (distance >= 8) {
        for (; i + 8 <= length; i += 8)
            std::memcpy(out + i, src + i, 8);
    } else {
        // The period repeated to fill 8 bytes, in registers: a byte loop would wait on every
        // byte it has just stored.
        std::uint64_t pattern = 0;
        std::memcpy(&pattern, src, distance);
        for (std::size_t width = distance; width < 8; width *= 2)
            pattern |= pattern << (8 * width);
        for (; i + 8 <= length; i += kWholePeriods[distance])
            std::memcpy(out + i, &pattern, 8);
    }
    for (; i < length; ++i)
        out[i] = src[i];
}

enum class Turn { Next, Bail, End, Fail };

// What an idle lane looks up: a literal that takes no bits and does not advance the output.
inline constexpr std::uint32_t kIdleEntry[1] = {kFlagLiteral};

// Room the fast rounds keep: a round asks for at most 32 words, and writes at most 32
// literals, and a copy writes at most 31 bytes past its end.
inline constexpr std::ptrdiff_t kInputSlack = 4 * kLanes;
inline constexpr std::ptrdiff_t kOutputSlack = 32;

class TileDecoder {
public:
    GDEFLATE_TARGET TileDecoder(std::uint8_t* output, std::size_t outputSize, const std::uint8_t* input,
                                std::size_t inputSize)
        : m_in(input), m_inEnd(input + inputSize), m_outBase(output), m_out(output), m_outEnd(output + outputSize)
    {
    }

    GDEFLATE_TARGET bool Run()
    {
        for (unsigned n = 0; n < kLanes; ++n)
            if (!Refill(n))
                return false;
        for (bool final = false; !final;) {
            std::uint32_t header = Take(0, 3);
            final = (header & 1) != 0;
            if (!Refill(0))
                return false;
            bool ok = false;
            switch (header >> 1) {
            case kBlockStored: ok = StoredBlock(); break;
            case kBlockStatic: {
                const StaticTables& tables = GetStaticTables();
                ok = HuffmanData(tables.litLen, tables.dist);
                break;
            }
            case kBlockDynamic: ok = DynamicHeader() && HuffmanData(m_litLen, m_dist); break;
            default: return false;
            }
            if (!ok)
                return false;
        }
        return m_out == m_outEnd && m_in == m_inEnd;
    }

private:
    GDEFLATE_INLINE std::uint32_t Take(unsigned lane, unsigned count)
    {
        std::uint32_t value = static_cast<std::uint32_t>(LowBits(m_buf[lane], count));
        m_buf[lane] >>= count;
        m_cnt[lane] -= count;
        return value;
    }

    GDEFLATE_INLINE bool Refill(unsigned lane)
    {
        if (m_cnt[lane] < 32) {
            if (m_inEnd - m_in < 4)
                return false;
            m_buf[lane] |= static_cast<std::uint64_t>(Load32(m_in)) << m_cnt[lane];
            m_in += 4;
            m_cnt[lane] += 32;
        }
        return true;
    }

    // The block's last 32 turns, from `lane`: copies still owed a distance turn had theirs
    // decoded already, so each lane only refills.
    GDEFLATE_TARGET bool BlockEnd(unsigned lane)
    {
        for (unsigned n = 0; n < kLanes; ++n)
            if (!Refill((lane + n) % kLanes))
                return false;
        return true;
    }

    GDEFLATE_TARGET bool StoredBlock()
    {
        std::uint32_t length = Take(0, 16);
        if (length > static_cast<std::size_t>(m_outEnd - m_out))
            return false;
        unsigned lane = 0;
        for (std::uint32_t i = 0; i < length; ++i) {
            *m_out++ = static_cast<std::uint8_t>(Take(lane, 8));
            if (!Refill(lane))
                return false;
            lane = (lane + 1) % kLanes;
        }
        return BlockEnd(lane);
    }

    GDEFLATE_TARGET bool DynamicHeader()
    {
        unsigned numLitLen = Take(0, 5) + 257;
        unsigned numDist = Take(0, 5) + 1;
        unsigned numPrecode = Take(0, 4) + 4;
        if (!Refill(0))
            return false;
        std::uint8_t precodeLengths[kNumPrecodeSymbols] = {};
        for (unsigned i = 0; i < numPrecode; ++i) {
            precodeLengths[kPrecodeOrder[i]] = static_cast<std::uint8_t>(Take(i % kLanes, 3));
            if (!Refill(i % kLanes))
                return false;
        }
        std::uint32_t precode[kPrecodeTableSize];
        if (!BuildTable(precodeLengths, kNumPrecodeSymbols, kMaxPrecodeLength, kPrecodeTableBits, precode,
                        kPrecodeTableSize, kEntryBases.precode))
            return false;

        std::uint8_t lengths[kNumLitLenSymbols + kNumDistSymbols];
        unsigned total = numLitLen + numDist;
        unsigned lane = 0;
        for (unsigned i = 0; i < total;) {
            std::uint32_t e = precode[m_buf[lane] & ((1u << kPrecodeTableBits) - 1)];
            if (e == kInvalidEntry)
                return false;
            unsigned symbol = EntryValue(e);
            unsigned extra = ExtraValue(m_buf[lane], e);
            Take(lane, EntryTotalBits(e));
            if (symbol < 16) {
                lengths[i++] = static_cast<std::uint8_t>(symbol);
            } else {
                unsigned repeat = extra;
                std::uint8_t value = 0;
                if (symbol == 16) {
                    if (i == 0)
                        return false;
                    value = lengths[i - 1];
                    repeat += 3;
                } else {
                    repeat += symbol == 17 ? 3 : 11;
                }
                if (repeat > total - i)
                    return false;
                std::fill_n(lengths + i, repeat, value);
                i += repeat;
            }
            if (!Refill(lane))
                return false;
            lane = (lane + 1) % kLanes;
        }
        return BuildTable(lengths, numLitLen, kMaxCodeLength, kLitLenTableBits, m_litLen, kLitLenTableSize,
                          kEntryBases.litLen) &&
               BuildTable(lengths + numLitLen, numDist, kMaxCodeLength, kDistTableBits, m_dist, kDistTableSize,
                          kEntryBases.dist);
    }

    // What one turn of the Huffman data needs, held in locals of HuffmanData: stores through
    // the output pointer could alias members and force reloads.
    struct Cursor {
        const std::uint8_t* in;
        const std::uint8_t* inEnd;
        std::uint8_t* out;
        std::uint8_t* outBase;
        std::uint8_t* outEnd;
        // 1 for each lane whose copy is done but whose distance turn has not come. One word
        // per lane, so that no turn waits for another's update.
        std::uint32_t* due;
        const std::uint32_t* litLen;
        const std::uint32_t* dist;
    };

    // Appends the next word to a lane that holds fewer than 32 bits. `Checked` turns meet the
    // end of the tile; fast ones know a word is there, and read it whether or not it is taken.
    template <bool Checked>
    GDEFLATE_INLINE static bool RefillLane(Cursor& c, std::uint64_t& buf, std::uint32_t& cnt)
    {
        if constexpr (Checked) {
            if (cnt >= 32)
                return true;
            if (c.inEnd - c.in < 4)
                return false;
            buf |= static_cast<std::uint64_t>(Load32(c.in)) << cnt;
            c.in += 4;
            cnt += 32;
        } else {
            std::uint64_t need = cnt < 32;
            buf |= (static_cast<std::uint64_t>(Load32(c.in)) << cnt) & (0 - need);
            c.in += 4 * need;
            cnt += static_cast<std::uint32_t>(32 * need);
        }
        return true;
    }

    // A length, its distance and its copy; out of line, so that the 32 literal paths of a
    // round stay small.
    template <bool Checked>
    GDEFLATE_INLINE static Turn LengthTurn(Cursor& c, std::uint64_t& laneBuf, std::uint32_t& laneCnt,
                                                             unsigned lane, std::uint32_t e)
    {
        std::uint64_t buf = laneBuf;
        std::uint32_t cnt = laneCnt;
        std::uint32_t length = EntryValue(e) + ExtraValue(buf, e);
        std::size_t room = static_cast<std::size_t>(c.outEnd - c.out);
        if (Checked ? length > room : length + kOutputSlack > room)
            return Checked ? Turn::Fail : Turn::Bail;
        buf >>= EntryTotalBits(e);
        cnt -= EntryTotalBits(e);
        if (!RefillLane<Checked>(c, buf, cnt))
            return Turn::Fail;
        std::uint32_t d = Lookup(c.dist, kDistTableBits, buf);
        std::uint32_t distance = EntryValue(d) + ExtraValue(buf, d);
        if (!(d & kFlagLength) || distance > static_cast<std::size_t>(c.out - c.outBase)) [[unlikely]]
            return Turn::Fail;
        buf >>= EntryTotalBits(d);
        cnt -= EntryTotalBits(d);
        if (Checked && length + kOutputSlack > room)
            CopyExact(c.out, distance, length);
        else
            CopyWide(c.out, distance, length);
        c.out += length;
        c.due[lane] = 1;
        laneBuf = buf;
        laneCnt = cnt;
        return Turn::Next;
    }

    // One lane's turn. A length decodes its distance and makes its copy at once: after the
    // refill that ends the length's turn the lane holds the distance, and no other lane reads
    // it. The distance turn that the decoder model then owes the lane only refills it. Copies
    // therefore happen in output order, and a fast turn may write past a copy's end.
    // A fast turn leaves everything unchanged and bails out on anything unusual.
    template <bool Checked>
    GDEFLATE_INLINE static Turn DoTurn(Cursor& c, std::uint64_t& laneBuf, std::uint32_t& laneCnt, unsigned lane)
    {
        std::uint64_t buf = laneBuf;
        std::uint32_t cnt = laneCnt;
        if (!Checked) {
            // A lane owed its distance turn only refills. Whether it is owed follows the
            // symbols 32 turns back, too random for a branch: its lookup goes to an entry that
            // takes no bits and writes a byte without advancing.
            std::uint32_t isDue = c.due[lane];
            c.due[lane] = 0;
            const std::uint32_t* table = isDue ? kIdleEntry : c.litLen;
            std::uint32_t e = Lookup(table, kLitLenTableBits, buf & (std::uint64_t{isDue} - 1));
            if (e & kFlagLiteral) [[likely]] {
                *c.out = static_cast<std::uint8_t>(EntryValue(e));
                c.out += (e >> 7) & 1;
                buf >>= EntryTotalBits(e);
                cnt -= EntryTotalBits(e);
            } else if (e & kFlagLength) {
                return LengthTurn<Checked>(c, laneBuf, laneCnt, lane, e);
            } else {
                return Turn::Bail;
            }
        } else if (c.due[lane]) {
            c.due[lane] = 0;
        } else {
            std::uint32_t e = Lookup(c.litLen, kLitLenTableBits, buf);
            if (e & kFlagLiteral) [[likely]] {
                if (Checked && c.out == c.outEnd)
                    return Turn::Fail;
                *c.out++ = static_cast<std::uint8_t>(EntryValue(e));
                buf >>= EntryTotalBits(e);
                cnt -= EntryTotalBits(e);
            } else if (e & kFlagLength) {
                return LengthTurn<Checked>(c, laneBuf, laneCnt, lane, e);
            } else if (!Checked) {
                return Turn::Bail;
            } else if (e & kFlagEnd) {
                laneBuf = buf >> EntryTotalBits(e);
                laneCnt = cnt - EntryTotalBits(e);
                return Turn::End;
            } else {
                return Turn::Fail;
            }
        }
        if (!RefillLane<Checked>(c, buf, cnt))
            return Turn::Fail;
        laneBuf = buf;
        laneCnt = cnt;
        return Turn::Next;
    }

    // The lanes between rounds: bit buffers, bit counts, and 1 for each lane whose copy is
    // done but whose distance turn has not come.
    struct LaneState {
        std::uint64_t bufs[kLanes];
        std::uint32_t cnts[kLanes];
        std::uint32_t due[kLanes];
        // The same as bits, for the fast rounds; the checked turns use `due`.
        std::uint32_t dueMask;
    };

#if GDEFLATE_MASKED_STORES
    // Where a fast round's lanes put their bytes, and how many.
    struct LaneSpan {
        std::uint32_t pos;
        std::uint32_t length;
    };

    // Decodes the distance of the copy of lane `n` (the lane holds it: the refill that ended
    // the length's turn came before) and copies `length` bytes to `at` without writing past
    // them: the literals after the copy are in place already. False for an invalid code or a
    // distance before the start of the tile.
    GDEFLATE_INLINE static bool CopyOfLane(const Cursor& c, LaneState& to, unsigned n, std::uint8_t* at,
                                           std::uint32_t length)
    {
        std::uint64_t buf = to.bufs[n];
        std::uint32_t d = Lookup(c.dist, kDistTableBits, buf);
        std::uint32_t distance = EntryValue(d) + ExtraValue(buf, d);
        if (!(d & kFlagLength) || distance > static_cast<std::size_t>(at - c.outBase)) [[unlikely]]
            return false;
        to.bufs[n] = buf >> EntryTotalBits(d);
        to.cnts[n] -= EntryTotalBits(d);
        if (distance >= length && length <= 16) [[likely]] {
            StoreFirstBytes(at, at - distance, length);
        } else {
            // Wide stores, then the 32 bytes after the copy as they were.
            std::uint8_t after[32];
            std::memcpy(after, at + length, 32);
            CopyWide(at, distance, length);
            std::memcpy(at + length, after, 32);
        }
        return true;
    }

    // A whole round of 32 turns from lane 0, in two passes. The first decodes every lane's
    // literal/length symbol without branching on what it is (a lane owed its distance turn
    // looks up an entry that takes no bits), so the 32 lookups overlap, and stores the
    // literals where they go. The second makes the copies in output order, visiting only the
    // lanes that copy: no branch per lane on literal or length.
    // Returns false, leaving `from` as it was, when the round meets anything unusual (an end
    // of block, an invalid code, a distance too far, too little room): the checked turns
    // then do the round again from its start.
    GDEFLATE_INLINE static bool FastRound(Cursor& c, const LaneState& from, LaneState& to)
    {
        LaneSpan spans[kLanes];
        // Locals throughout: the byte stores to the output could alias anything reached
        // through a pointer, which would then be loaded again after every store.
        const std::uint32_t* const litLen = c.litLen;
        const std::uint32_t due = from.dueMask;
        const std::uint8_t* in = c.in;
        std::uint8_t* const out = c.out;
        const std::size_t last = static_cast<std::size_t>(c.outEnd - out) - 1;
        std::uint64_t* const bufs = to.bufs;
        std::uint32_t* const cnts = to.cnts;
        std::uint32_t total = 0;
        std::uint32_t valid = ~0u;
        std::uint32_t copies = 0;
#pragma clang loop unroll(full)
        for (unsigned n = 0; n < kLanes; ++n) {
            std::uint64_t buf = from.bufs[n];
            std::uint32_t cnt = from.cnts[n];
            std::uint32_t e = Lookup(litLen, kLitLenTableBits, buf);
            e = (due >> n) & 1 ? kIdleEntry[0] : e;
            // A literal (bit 12) or a length (bit 13) has bit 13 set after this; an end of
            // block or an invalid entry has not.
            valid &= e + kFlagLiteral;
            std::uint32_t value = EntryValue(e) + ExtraValue(buf, e);
            buf >>= EntryTotalBits(e);
            cnt -= EntryTotalBits(e);
            std::uint64_t need = cnt < 32;
            buf |= (static_cast<std::uint64_t>(Load32(in)) << cnt) & (0 - need);
            in += 4 * need;
            cnt |= 32; // below 32 it gains a word; from 32 on bit 5 is set already

            std::uint32_t isLength = (e >> 13) & 1;
            std::uint32_t length = isLength ? value : (e >> 7) & 1;
            // A lane without a literal stores at the next lane's place, which that lane or a
            // copy writes again. Past the room the round is given up; stores stay inside.
            out[std::min<std::size_t>(total, last)] = static_cast<std::uint8_t>(value);
            spans[n] = {total, length};
            total += length;
            copies |= isLength << n;
            bufs[n] = buf;
            cnts[n] = cnt;
        }
        std::size_t room = last + 1;
        bool bad = !(valid & kFlagLength);
        if (bad || total + kOutputSlack > room)
            return false;
        to.dueMask = copies;
        for (; copies != 0; copies &= copies - 1) {
            unsigned n = static_cast<unsigned>(std::countr_zero(copies));
            if (!CopyOfLane(c, to, n, out + spans[n].pos, spans[n].length))
                return false;
        }
        c.in = in;
        c.out = out + total;
        return true;
    }

#endif

    // The Huffman data of a block, rounds of 32 turns from lane 0, and the block end.
    GDEFLATE_TARGET bool HuffmanData(const std::uint32_t* litLen, const std::uint32_t* dist)
    {
        // Fast rounds read one state and write the other, so that a round given up leaves
        // the state it started from for the checked turns, without copying.
        LaneState states[2];
        unsigned current = 0;
        std::memcpy(states[0].bufs, m_buf, sizeof m_buf);
        std::memcpy(states[0].cnts, m_cnt, sizeof m_cnt);
        std::fill_n(states[0].due, kLanes, 0u);
        states[0].dueMask = 0;
        Cursor c{m_in, m_inEnd, m_out, m_outBase, m_outEnd, nullptr, litLen, dist};
        Turn turn = Turn::Next;
        unsigned lane = 0;
        while (turn == Turn::Next) {
            lane = 0;
            LaneState& state = states[current];
            c.due = state.due;
            if (c.inEnd - c.in >= kInputSlack && c.outEnd - c.out >= kOutputSlack) {
#if GDEFLATE_MASKED_STORES
                if (FastRound(c, state, states[current ^ 1])) {
                    current ^= 1;
                    continue;
                }
#else
                for (unsigned n = 0; n < kLanes; ++n) {
                    turn = DoTurn<false>(c, state.bufs[n], state.cnts[n], n);
                    if (turn != Turn::Next) [[unlikely]] {
                        lane = n;
                        break;
                    }
                }
                if (turn == Turn::Next)
                    continue;
                if (turn == Turn::Fail)
                    return false;
#endif
            }
            // The rest of the round (with masked stores: all of it), every turn checked.
#if GDEFLATE_MASKED_STORES
            for (unsigned n = 0; n < kLanes; ++n)
                state.due[n] = (state.dueMask >> n) & 1;
#endif
            for (; lane < kLanes; ++lane) {
                turn = DoTurn<true>(c, state.bufs[lane], state.cnts[lane], lane);
                if (turn != Turn::Next)
                    break;
            }
            state.dueMask = 0;
            for (unsigned n = 0; n < kLanes; ++n)
                state.dueMask |= state.due[n] << n;
        }
        std::memcpy(m_buf, states[current].bufs, sizeof m_buf);
        std::memcpy(m_cnt, states[current].cnts, sizeof m_cnt);
        m_in = c.in;
        m_out = c.out;
        return turn == Turn::End && BlockEnd(lane);
    }

    const std::uint8_t* m_in;
    const std::uint8_t* m_inEnd;
    std::uint8_t* m_outBase;
    std::uint8_t* m_out;
    std::uint8_t* m_outEnd;
    std::uint64_t m_buf[kLanes] = {};
    std::uint32_t m_cnt[kLanes] = {};
    std::uint32_t m_litLen[kLitLenTableSize];
    std::uint32_t m_dist[kDistTableSize];
};

#undef GDEFLATE_INLINE

} // namespace
