// Decoder of one GDeflate tile: DEFLATE blocks whose bits come from 32 interleaved lanes.
#include "GDeflate.h"
#include "Format.h"
#include "DecoderDetail.h"

import std;

namespace GDeflate::Detail {
namespace {

// Copies `length` bytes from `distance` bytes back, byte-exact: bytes after the copy may
// already hold later output, so nothing past `length` is written.
inline void CopyMatch(std::uint8_t* dst, std::size_t distance, std::size_t length)
{
    const std::uint8_t* src = dst - distance;
    if (distance >= length) {
        if (length >= 16) {
            std::size_t i = 0;
            for (; i + 16 <= length; i += 16)
                std::memcpy(dst + i, src + i, 16);
            if (i < length)
                std::memcpy(dst + length - 16, src + length - 16, 16);
        } else if (length >= 8) {
            std::memcpy(dst, src, 8);
            std::memcpy(dst + length - 8, src + length - 8, 8);
        } else if (length >= 4) {
            std::memcpy(dst, src, 4);
            std::memcpy(dst + length - 4, src + length - 4, 4);
        } else {
            for (std::size_t i = 0; i < length; ++i)
                dst[i] = src[i];
        }
        return;
    }
    if (distance == 1) {
        std::memset(dst, *src, length);
        return;
    }
    std::size_t i = 0;
    if (distance < 8) {
        // Write the pattern byte by byte until a multiple of its period reaches 8 bytes back.
        std::size_t period = distance;
        while (period < 8)
            period += distance;
        for (; i < period && i < length; ++i)
            dst[i] = src[i];
        src = dst + i - period;
        dst += i;
        length -= i;
        i = 0;
    }
    for (; i + 8 <= length; i += 8)
        std::memcpy(dst + i, src + i, 8);
    for (; i < length; ++i)
        dst[i] = src[i];
}

class TileDecoder {
public:
    TileDecoder(std::uint8_t* output, std::size_t outputSize, const std::uint8_t* input,
                std::size_t inputSize)
        : m_in(input), m_inEnd(input + inputSize), m_out(output), m_outSize(outputSize)
    {
    }

    bool Run()
    {
        for (unsigned n = 0; n < kLanes; ++n)
            if (!Advance())
                return false;
        bool final = false;
        while (!final) {
            m_lane = 0;
            std::uint32_t header = Bits(0, 3);
            final = (header & 1) != 0;
            if (!Refill(0))
                return false;
            bool ok = false;
            switch (header >> 1) {
            case kBlockStored: ok = StoredBlock(); break;
            case kBlockStatic: {
                const StaticTables& tables = GetStaticTables();
                ok = HuffmanData(tables.litLen, tables.dist) && BlockEnd();
                break;
            }
            case kBlockDynamic: ok = DynamicHeader() && HuffmanData(m_litLen, m_dist) && BlockEnd(); break;
            default: return false;
            }
            if (!ok)
                return false;
        }
        return m_pos == m_outSize && m_in == m_inEnd;
    }

private:
    std::uint32_t Bits(unsigned lane, unsigned count)
    {
        std::uint32_t value = static_cast<std::uint32_t>(m_buf[lane] & ((std::uint64_t{1} << count) - 1));
        m_buf[lane] >>= count;
        m_cnt[lane] -= count;
        return value;
    }

    bool Refill(unsigned lane)
    {
        if (m_cnt[lane] < 32) {
            if (m_in == m_inEnd)
                return false;
            m_buf[lane] |= static_cast<std::uint64_t>(Load32(m_in)) << m_cnt[lane];
            m_in += 4;
            m_cnt[lane] += 32;
        }
        return true;
    }

    bool Advance()
    {
        if (!Refill(m_lane))
            return false;
        m_lane = (m_lane + 1) % kLanes;
        return true;
    }

    bool StoredBlock()
    {
        std::uint32_t length = Bits(0, 16);
        if (length > m_outSize - m_pos)
            return false;
        for (std::uint32_t i = 0; i < length; ++i) {
            m_out[m_pos++] = static_cast<std::uint8_t>(Bits(m_lane, 8));
            if (!Advance())
                return false;
        }
        return BlockEnd();
    }

    bool DynamicHeader()
    {
        unsigned numLitLen = Bits(0, 5) + 257;
        unsigned numDist = Bits(0, 5) + 1;
        unsigned numPrecode = Bits(0, 4) + 4;
        if (!Refill(0))
            return false;
        std::uint8_t precodeLengths[kNumPrecodeSymbols] = {};
        for (unsigned i = 0; i < numPrecode; ++i) {
            precodeLengths[kPrecodeOrder[i]] = static_cast<std::uint8_t>(Bits(m_lane, 3));
            if (!Advance())
                return false;
        }
        std::uint32_t precode[kPrecodeTableSize];
        if (!BuildTable(precodeLengths, kNumPrecodeSymbols, kMaxPrecodeLength, kPrecodeTableBits,
                        precode, kPrecodeTableSize, kEntryBases.precode))
            return false;

        m_lane = 0;
        std::uint8_t lengths[kNumLitLenSymbols + kNumDistSymbols];
        unsigned total = numLitLen + numDist;
        for (unsigned i = 0; i < total;) {
            std::uint32_t e = precode[m_buf[m_lane] & ((1u << kPrecodeTableBits) - 1)];
            if (EntryKind(e) == kKindInvalid)
                return false;
            Bits(m_lane, EntryLength(e));
            unsigned symbol = EntryValue(e);
            if (symbol < 16) {
                lengths[i++] = static_cast<std::uint8_t>(symbol);
            } else {
                unsigned repeat = Bits(m_lane, EntryExtra(e));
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
            if (!Advance())
                return false;
        }
        return BuildTable(lengths, numLitLen, kMaxCodeLength, kLitLenTableBits, m_litLen,
                          kLitLenTableSize, kEntryBases.litLen) &&
               BuildTable(lengths + numLitLen, numDist, kMaxCodeLength, kDistTableBits, m_dist,
                          kDistTableSize, kEntryBases.dist);
    }

    struct Copy {
        std::uint32_t at;
        std::uint32_t distance;
        std::uint32_t length;
    };

    // Copies run in the order their distances were decoded. That may be later than the
    // decoder model does them: a copy reads only bytes before its own place, which are
    // literals already written or copies queued before it.
    void RunCopies(const Copy* copies, unsigned count)
    {
        for (unsigned i = 0; i < count; ++i)
            CopyMatch(m_out + copies[i].at, copies[i].distance, copies[i].length);
    }

    enum class Step { Next, End, Fail };

    bool HuffmanData(const std::uint32_t* litLen, const std::uint32_t* dist)
    {
        // Everything the loop touches is held in locals: stores through the output pointer
        // could alias members and force reloads.
        std::uint8_t* const out = m_out;
        const std::size_t outSize = m_outSize;
        std::uint64_t* const bufs = m_buf;
        std::uint32_t* const cnts = m_cnt;
        std::size_t pos = m_pos;
        const std::uint8_t* in = m_in;
        const std::uint8_t* const inEnd = m_inEnd;
        Copy copies[kLanes];
        unsigned numCopies = 0;
        // Lanes whose copy is decoded but whose distance turn has not come yet.
        std::uint32_t distanceDue = 0;

        // The refill that ends every turn. Without `checked` the caller guarantees another
        // word in the tile.
        auto refill = [&]<bool checked>(std::uint64_t& buf, std::uint32_t& cnt) {
            if (checked && in == inEnd)
                return cnt >= 32; // else the tile ends before the word this lane needs
            // Branch-free: the word is always read, but only taken when needed.
            std::uint64_t need = cnt < 32;
            buf |= (static_cast<std::uint64_t>(Load32(in)) << cnt) & (0 - need);
            in += 4 * need;
            cnt += static_cast<std::uint32_t>(32 * need);
            return true;
        };

        // One lane's turn. A length decodes its distance at once: after the refill the lane
        // holds at least 32 bits, and no other lane reads them. The distance turn that the
        // decoder model then owes that lane only refills it.
        auto turn = [&]<bool checked>(unsigned lane) -> Step {
            std::uint64_t buf = bufs[lane];
            std::uint32_t cnt = cnts[lane];
            std::uint32_t laneBit = 1u << lane;
            if ((distanceDue & laneBit) == 0) {
                std::uint32_t e = litLen[buf & ((1u << kLitLenTableBits) - 1)];
                if (EntryKind(e) == kKindSub) [[unlikely]]
                    e = litLen[EntryValue(e) + ((buf >> kLitLenTableBits) & ((1u << EntryExtra(e)) - 1))];
                if (EntryKind(e) == kKindLiteral) [[likely]] {
                    if (pos == outSize) [[unlikely]]
                        return Step::Fail;
                    out[pos++] = static_cast<std::uint8_t>(EntryValue(e));
                    buf >>= e & 63;
                    cnt -= e & 31;
                } else if (EntryKind(e) == kKindLength) {
                    unsigned codeLength = EntryLength(e);
                    unsigned extra = EntryExtra(e);
                    std::uint32_t length = EntryValue(e) +
                        static_cast<std::uint32_t>((buf >> codeLength) & ((std::uint64_t{1} << extra) - 1));
                    buf >>= codeLength + extra;
                    cnt -= codeLength + extra;
                    if (length > outSize - pos) [[unlikely]]
                        return Step::Fail;
                    if (!refill.template operator()<checked>(buf, cnt)) [[unlikely]]
                        return Step::Fail;
                    std::uint32_t d = Lookup(dist, kDistTableBits, buf);
                    codeLength = EntryLength(d);
                    extra = EntryExtra(d);
                    std::uint32_t distance = EntryValue(d) +
                        static_cast<std::uint32_t>((buf >> codeLength) & ((std::uint64_t{1} << extra) - 1));
                    if (EntryKind(d) != kKindDistance || distance > pos) [[unlikely]]
                        return Step::Fail;
                    buf >>= codeLength + extra;
                    cnt -= codeLength + extra;
                    copies[numCopies++] = {static_cast<std::uint32_t>(pos), distance, length};
                    pos += length;
                    distanceDue |= laneBit;
                    bufs[lane] = buf;
                    cnts[lane] = cnt;
                    return Step::Next;
                } else if (EntryKind(e) == kKindEnd) {
                    bufs[lane] = buf >> EntryLength(e);
                    cnts[lane] = cnt - EntryLength(e);
                    return Step::End;
                } else {
                    return Step::Fail;
                }
            } else {
                distanceDue &= ~laneBit;
            }
            if (!refill.template operator()<checked>(buf, cnt)) [[unlikely]]
                return Step::Fail;
            bufs[lane] = buf;
            cnts[lane] = cnt;
            return Step::Next;
        };

        Step step = Step::Next;
        unsigned lane = 0;
        while (step == Step::Next) {
            // A round of 32 turns asks for at most 32 words and queues at most 32 copies.
            if (inEnd - in >= static_cast<std::ptrdiff_t>(4 * kLanes)) {
                for (lane = 0; lane < kLanes; ++lane) {
                    step = turn.template operator()<false>(lane);
                    if (step != Step::Next) [[unlikely]]
                        break;
                }
            } else {
                for (lane = 0; lane < kLanes; ++lane) {
                    step = turn.template operator()<true>(lane);
                    if (step != Step::Next)
                        break;
                }
            }
            RunCopies(copies, numCopies);
            numCopies = 0;
        }
        m_pos = pos;
        m_in = in;
        m_lane = lane;
        return step == Step::End;
    }

    // The block's last 32 turns, from the lane that read the end of block: copies still
    // owed a distance turn had theirs decoded already, so each lane only refills.
    bool BlockEnd()
    {
        for (unsigned n = 0; n < kLanes; ++n)
            if (!Advance())
                return false;
        return true;
    }

    const std::uint8_t* m_in;
    const std::uint8_t* m_inEnd;
    std::uint8_t* m_out;
    std::size_t m_outSize;
    std::size_t m_pos = 0;
    unsigned m_lane = 0;
    std::uint64_t m_buf[kLanes] = {};
    std::uint32_t m_cnt[kLanes] = {};
    std::uint32_t m_litLen[kLitLenTableSize];
    std::uint32_t m_dist[kDistTableSize];
};

} // namespace

bool DecodeTile(std::uint8_t* output, std::size_t outputSize, const std::uint8_t* input,
                std::size_t inputSize)
{
    if (inputSize % 4 != 0)
        return false;
    TileDecoder decoder(output, outputSize, input, inputSize);
    return decoder.Run();
}

} // namespace GDeflate::Detail
