// Binary-tree match finder: for each position of a tile, the matches of increasing length
// against everything before it in the tile.
#include "GDeflate.h"
#include "Format.h"

import std;

#include "EncoderDetail.h"

namespace GDeflate::Detail {
namespace {

constexpr unsigned kHash4Bits = 16;
constexpr unsigned kHash3Bits = 16;
// Tree nodes and hash heads hold a position plus one, so that 16 bits hold every position
// that is inserted (the last three of a tile never are) and 0 means none.
using Node = std::uint16_t;
constexpr Node kNone = 0;
Node NodeOf(std::uint32_t pos) { return static_cast<Node>(pos + 1); }

std::uint32_t Hash(std::uint32_t bytes, unsigned bits)
{
    return (bytes * 0x1E35A7BDu) >> (32 - bits);
}

std::uint32_t Load24(const std::uint8_t* p)
{
    return static_cast<std::uint32_t>(p[0]) | static_cast<std::uint32_t>(p[1]) << 8 |
           static_cast<std::uint32_t>(p[2]) << 16;
}

// Length of the common prefix of `a` and `b`, known to be at least `length`, up to `limit`.
std::uint32_t ExtendMatch(const std::uint8_t* a, const std::uint8_t* b, std::uint32_t length,
                          std::uint32_t limit)
{
    while (length + 8 <= limit) {
        std::uint64_t x;
        std::uint64_t y;
        std::memcpy(&x, a + length, 8);
        std::memcpy(&y, b + length, 8);
        if (x != y)
            return length + static_cast<std::uint32_t>(std::countr_zero(x ^ y) / 8);
        length += 8;
    }
    while (length < limit && a[length] == b[length])
        ++length;
    return length;
}

} // namespace

unsigned MatchFinder::FindAndInsert(const std::uint8_t* data, std::uint32_t pos, std::uint32_t maxLength,
                                    const MatchFinderParams& params, bool record)
{
    const std::uint8_t* cur = data + pos;
    unsigned found = 0;
    std::uint32_t bestLength = 2;
    // Length-3 matches: the two most recent positions with the same 3-byte hash.
    std::uint32_t bytes3 = Load24(cur);
    Node* bucket = &m_head3[2 * Hash(bytes3, kHash3Bits)];
    Node candidates3[2] = {bucket[0], bucket[1]};
    bucket[1] = bucket[0];
    bucket[0] = NodeOf(pos);
    if (record) {
        for (Node candidate3 : candidates3) {
            if (candidate3 != kNone && Load24(data + candidate3 - 1) == bytes3) {
                m_matches.push_back({3, static_cast<std::uint16_t>(pos + 1 - candidate3)});
                bestLength = 3;
                ++found;
                break;
            }
        }
    }

    std::uint32_t h4 = Hash(bytes3 | static_cast<std::uint32_t>(cur[3]) << 24, kHash4Bits);
    Node node = m_head4[h4];
    m_head4[h4] = NodeOf(pos);
    Node* lessSlot = &m_children[2 * pos];
    Node* greaterSlot = &m_children[2 * pos + 1];
    // The tree orders suffixes by their first `treeLimit` bytes.
    std::uint32_t treeLimit = std::min(maxLength, params.niceLength);
    std::uint32_t lessLength = 0;
    std::uint32_t greaterLength = 0;
    for (unsigned depth = params.maxDepth; node != kNone && depth > 0; --depth) {
        const std::uint8_t* candidate = data + node - 1;
        std::size_t children = 2 * static_cast<std::size_t>(node - 1);
        std::uint32_t length = std::min(lessLength, greaterLength);
        length = ExtendMatch(candidate, cur, length, treeLimit);
        if (record && length > bestLength) {
            bestLength = length;
            std::uint32_t full = length == treeLimit ? ExtendMatch(candidate, cur, length, maxLength) : length;
            m_matches.push_back({static_cast<std::uint16_t>(full), static_cast<std::uint16_t>(pos + 1 - node)});
            ++found;
            bestLength = full;
        }
        if (length == treeLimit) {
            // Equal as far as the tree looks: the new position takes the old one's place.
            *lessSlot = m_children[children];
            *greaterSlot = m_children[children + 1];
            return found;
        }
        if (candidate[length] < cur[length]) {
            *lessSlot = node;
            lessSlot = &m_children[children + 1];
            node = *lessSlot;
            lessLength = length;
        } else {
            *greaterSlot = node;
            greaterSlot = &m_children[children];
            node = *greaterSlot;
            greaterLength = length;
        }
    }
    *lessSlot = kNone;
    *greaterSlot = kNone;
    return found;
}

void MatchFinder::FindAll(const std::uint8_t* data, std::size_t size, const MatchFinderParams& params)
{
    m_head4.assign(std::size_t{1} << kHash4Bits, kNone);
    m_head3.assign(std::size_t{2} << kHash3Bits, kNone);
    m_children.resize(2 * size);
    m_start.assign(size + 1, 0);
    m_matches.clear();
    m_matches.reserve(size * 4);

    std::uint32_t n = static_cast<std::uint32_t>(size);
    std::uint32_t skipUntil = 0;
    for (std::uint32_t pos = 0; pos < n; ++pos) {
        m_start[pos] = static_cast<std::uint32_t>(m_matches.size());
        std::uint32_t maxLength = std::min<std::uint32_t>(n - pos, kMaxMatch);
        if (maxLength < 4)
            continue;
        if (maxLength > 4) {
            // The next position's hash buckets, fetched while this one searches.
            std::uint32_t next3 = Load24(data + pos + 1);
            __builtin_prefetch(&m_head3[2 * Hash(next3, kHash3Bits)]);
            __builtin_prefetch(&m_head4[Hash(next3 | static_cast<std::uint32_t>(data[pos + 4]) << 24, kHash4Bits)]);
        }
        bool record = pos >= skipUntil;
        std::size_t first = m_matches.size();
        unsigned found = FindAndInsert(data, pos, maxLength, params, record);
        if (found == 0)
            continue;
        // Give every match the smallest distance among the matches at least as long.
        Match* list = m_matches.data() + first;
        for (unsigned i = found - 1; i-- > 0;)
            list[i].distance = std::min(list[i].distance, list[i + 1].distance);
        if (list[found - 1].length >= params.niceLength)
            skipUntil = pos + list[found - 1].length;
    }
    m_start[n] = static_cast<std::uint32_t>(m_matches.size());
}

void FastGreedyParse(const std::uint8_t* data, std::size_t size, std::vector<std::uint16_t>& head, std::vector<Item>& out)
{
    constexpr unsigned kFastHashBits = 14;
    head.assign(std::size_t{1} << kFastHashBits, kNone);
    std::uint32_t n = static_cast<std::uint32_t>(size);
    std::uint32_t pos = 0;
    auto insert = [&](std::uint32_t at) {
        std::uint32_t bytes;
        std::memcpy(&bytes, data + at, 4);
        Node& slot = head[Hash(bytes, kFastHashBits)];
        Node previous = slot;
        slot = NodeOf(at);
        return previous;
    };
    while (pos + 4 <= n) {
        Node candidate = insert(pos);
        if (candidate != kNone) {
            const std::uint8_t* earlier = data + candidate - 1;
            std::uint32_t limit = std::min<std::uint32_t>(n - pos, kMaxMatch);
            std::uint32_t length = ExtendMatch(earlier, data + pos, 0, limit);
            if (length >= 4) {
                out.push_back({static_cast<std::uint16_t>(length), static_cast<std::uint16_t>(pos + 1 - candidate)});
                // A few positions inside the match, so that what follows finds it too.
                std::uint32_t end = pos + length;
                for (std::uint32_t at = pos + 1; at < std::min(end, pos + 3) && at + 4 <= n; ++at)
                    insert(at);
                if (end - 1 > pos + 2 && end + 3 <= n)
                    insert(end - 1);
                pos = end;
                continue;
            }
        }
        out.push_back({data[pos], 0});
        ++pos;
    }
    for (; pos < n; ++pos)
        out.push_back({data[pos], 0});
}

} // namespace GDeflate::Detail
