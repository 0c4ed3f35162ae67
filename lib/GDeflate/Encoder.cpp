// Tile encoder: near-optimal LZ77 parsing over a match cache with iterated bit costs, block
// splitting, and the cheapest of stored, static and dynamic coding per block.
#include "GDeflate.h"
#include "Format.h"

import std;

#include "EncoderDetail.h"
#include "Encoder.h"

namespace GDeflate::Detail {
namespace {

constexpr std::int32_t kCostScale = 16; // costs are in 1/16 bit

// Longest length of each length slot 0..27.
struct LengthSlotLast {
    std::uint16_t last[28];
    constexpr LengthSlotLast() : last()
    {
        for (unsigned s = 0; s < 27; ++s)
            last[s] = static_cast<std::uint16_t>(kLengthBase[s + 1] - 1);
        last[27] = kMaxShortMatch;
    }
};
constexpr LengthSlotLast kLengthSlotLastTable{};
constexpr const std::uint16_t* kLengthSlotLast = kLengthSlotLastTable.last;

struct LevelParams {
    MatchFinderParams finder;
    unsigned passes;    // parsing passes per block
    bool splitBlocks;
};

LevelParams ParamsForLevel(std::uint32_t level)
{
    static constexpr LevelParams kLevels[] = {
        // {search depth, nice length}, passes, block splitting
        {{0, 0}, 0, false}, // 0: stored blocks only
        {{4, 16}, 1, false},   {{8, 24}, 1, false},   {{12, 32}, 1, false},   {{16, 48}, 1, false},
        {{24, 64}, 2, false},  {{32, 64}, 2, true},   {{48, 96}, 2, true},    {{64, 96}, 3, true},
        {{96, 128}, 3, true},  {{128, 128}, 3, true}, {{192, 128}, 4, true},  {{256, 128}, 5, true},
    };
    return kLevels[std::min<std::uint32_t>(level, 12)];
}

struct CostModel {
    std::int32_t literal[256];
    std::int32_t lengthSlot[28]; // symbol and extra bits of lengths 3..258
    std::int32_t longLength;
    std::int32_t dist[kNumDistSymbols];
};

// Cost of each symbol as its information content in `frequencies`; unused symbols are priced
// as slightly rarer than the rarest possible one.
void SymbolCosts(const std::uint32_t* frequencies, unsigned numSymbols, std::int32_t* costs)
{
    std::uint64_t total = 0;
    for (unsigned s = 0; s < numSymbols; ++s)
        total += frequencies[s];
    double logTotal = std::log2(static_cast<double>(std::max<std::uint64_t>(total, 1)));
    for (unsigned s = 0; s < numSymbols; ++s) {
        double bits = frequencies[s] != 0 ? logTotal - std::log2(static_cast<double>(frequencies[s]))
                                          : logTotal + 1.0;
        bits = std::clamp(bits, 1.0, static_cast<double>(kMaxCodeLength));
        costs[s] = static_cast<std::int32_t>(bits * kCostScale + 0.5);
    }
}

void MakeCostModel(const std::int32_t* litLenCosts, const std::int32_t* distCosts, CostModel& model)
{
    for (unsigned b = 0; b < 256; ++b)
        model.literal[b] = litLenCosts[b];
    for (unsigned slot = 0; slot < 28; ++slot)
        model.lengthSlot[slot] = litLenCosts[kFirstLengthSymbol + slot] + kLengthExtra[slot] * kCostScale;
    model.longLength = litLenCosts[kLongLengthSymbol] + 16 * kCostScale;
    for (unsigned s = 0; s < kNumDistSymbols; ++s)
        model.dist[s] = distCosts[s] + kDistExtra[s] * kCostScale;
}

void CostModelFromHistogram(const Histogram& histogram, CostModel& model)
{
    std::int32_t litLen[kNumLitLenSymbols];
    std::int32_t dist[kNumDistSymbols];
    SymbolCosts(histogram.litLen, kNumLitLenSymbols, litLen);
    SymbolCosts(histogram.dist, kNumDistSymbols, dist);
    MakeCostModel(litLen, dist, model);
}

// First guess before any parse: literals priced by their share of the input, every length
// and distance symbol at a flat price.
void DefaultCostModel(const std::uint8_t* data, std::uint32_t size, CostModel& model)
{
    std::uint32_t counts[kNumLitLenSymbols] = {};
    for (std::uint32_t i = 0; i < size; ++i)
        ++counts[data[i]];
    std::int32_t litLen[kNumLitLenSymbols];
    SymbolCosts(counts, kNumLitLenSymbols, litLen);
    for (unsigned s = kEndOfBlock; s < kNumLitLenSymbols; ++s)
        litLen[s] = 6 * kCostScale;
    std::int32_t dist[kNumDistSymbols];
    std::fill_n(dist, kNumDistSymbols, 5 * kCostScale);
    MakeCostModel(litLen, dist, model);
}

void StaticCostModel(CostModel& model)
{
    std::int32_t litLen[kNumLitLenSymbols];
    std::int32_t dist[kNumDistSymbols];
    for (unsigned s = 0; s < kNumLitLenSymbols; ++s)
        litLen[s] = StaticLitLenLengths()[s] * kCostScale;
    for (unsigned s = 0; s < kNumDistSymbols; ++s)
        dist[s] = StaticDistLengths()[s] * kCostScale;
    MakeCostModel(litLen, dist, model);
}

struct BlockResult {
    std::vector<Item> items;
    Histogram histogram;
    unsigned type = kBlockStored;
    std::uint64_t bits = std::numeric_limits<std::uint64_t>::max();
};

Histogram HistogramOf(const Item* begin, const Item* end)
{
    Histogram histogram;
    histogram.AddRange(begin, end);
    histogram.litLen[kEndOfBlock] = 1;
    return histogram;
}

// Cheapest coding of a block with these symbols over `numBytes` input bytes.
std::uint64_t BlockBits(const Histogram& histogram, std::size_t numBytes, bool thorough, unsigned* type = nullptr)
{
    std::uint64_t best = StoredBlockBits(numBytes);
    unsigned bestType = kBlockStored;
    std::uint64_t bits = StaticBlockBits(histogram);
    if (bits < best) {
        best = bits;
        bestType = kBlockStatic;
    }
    bits = DynamicBlockBits(histogram, thorough);
    if (bits < best) {
        best = bits;
        bestType = kBlockDynamic;
    }
    if (type != nullptr)
        *type = bestType;
    return best;
}

// Finds where to cut a tile's parse into blocks: wherever coding the two sides with codes of
// their own saves bits, by the exact size of each side's cheapest block.
struct Splitter {
    const std::vector<Item>& items;
    std::vector<std::uint32_t> bytePos; // input position of each item, and the end

    explicit Splitter(const std::vector<Item>& itemsIn) : items(itemsIn)
    {
        bytePos.resize(items.size() + 1);
        std::uint32_t pos = 0;
        for (std::size_t i = 0; i < items.size(); ++i) {
            bytePos[i] = pos;
            pos += items[i].distance == 0 ? 1 : items[i].length;
        }
        bytePos[items.size()] = pos;
    }

    std::uint64_t Cost(const Histogram& histogram, std::uint32_t a, std::uint32_t b) const
    {
        return BlockBits(histogram, bytePos[b] - bytePos[a], false);
    }

    // Best cut of [a, b): a coarse scan, then finer scans around the best candidate.
    bool FindCut(std::uint32_t a, std::uint32_t b, std::uint32_t& cut, std::uint64_t& cutCost) const
    {
        constexpr std::uint32_t kMinItems = 16;
        constexpr std::uint32_t kCandidates = 16;
        if (b - a < 2 * kMinItems)
            return false;
        Histogram whole = HistogramOf(items.data() + a, items.data() + b);
        std::uint32_t lo = a + kMinItems;
        std::uint32_t hi = b - kMinItems;
        std::uint32_t step = std::max<std::uint32_t>(1, (hi - lo) / kCandidates);
        cutCost = std::numeric_limits<std::uint64_t>::max();
        for (;;) {
            Histogram left = HistogramOf(items.data() + a, items.data() + lo);
            std::uint32_t at = lo;
            for (std::uint32_t k = lo; k <= hi; k += step) {
                for (; at < k; ++at)
                    left.Add(items[at]);
                Histogram right;
                for (unsigned s = 0; s < kNumLitLenSymbols; ++s)
                    right.litLen[s] = whole.litLen[s] - left.litLen[s];
                for (unsigned s = 0; s < kNumDistSymbols; ++s)
                    right.dist[s] = whole.dist[s] - left.dist[s];
                right.litLen[kEndOfBlock] = 1;
                std::uint64_t c = Cost(left, a, k) + Cost(right, k, b);
                if (c < cutCost) {
                    cutCost = c;
                    cut = k;
                }
            }
            if (step == 1)
                return true;
            lo = std::max(a + kMinItems, cut > step ? cut - step : 0);
            hi = std::min(b - kMinItems, cut + step);
            step = std::max<std::uint32_t>(1, (hi - lo) / kCandidates);
        }
    }

    void Split(std::uint32_t a, std::uint32_t b, std::vector<std::uint32_t>& cuts, unsigned depth) const
    {
        // Every block costs the decoder a table build; a cut must save at least this much.
        constexpr std::uint64_t kMinSavingBits = 256;
        std::uint32_t cut = 0;
        std::uint64_t cutCost = 0;
        if (depth == 0 || !FindCut(a, b, cut, cutCost))
            return;
        std::uint64_t wholeCost = Cost(HistogramOf(items.data() + a, items.data() + b), a, b);
        if (cutCost + kMinSavingBits >= wholeCost)
            return;
        Split(a, cut, cuts, depth - 1);
        cuts.push_back(cut);
        Split(cut, b, cuts, depth - 1);
    }
};

} // namespace

struct TileEncoder::State {
    LevelParams params;
    MatchFinder finder;
    std::vector<std::int32_t> cost;
    std::vector<Item> choice;
    std::vector<Item> items;
    std::vector<BlockPlan> blocks;
    std::vector<std::uint32_t> words;
    const std::uint8_t* data = nullptr;
    std::uint32_t size = 0;

    // Minimum-cost path over [begin, end) under `model`, appended to `out`.
    void Parse(std::uint32_t begin, std::uint32_t end, const CostModel& model, std::vector<Item>& out)
    {
        std::uint32_t n = end - begin;
        cost.resize(n + 1);
        choice.resize(n);
        cost[n] = 0;
        const Match* matches = finder.Matches();
        for (std::uint32_t i = n; i-- > 0;) {
            std::uint32_t pos = begin + i;
            std::int32_t best = model.literal[data[pos]] + cost[i + 1];
            Item bestItem{data[pos], 0};
            std::uint32_t remaining = n - i;
            std::uint32_t previous = kMinMatch - 1;
            for (std::uint32_t m = finder.Start(pos), mEnd = finder.Start(pos + 1); m < mEnd; ++m) {
                std::uint32_t length = std::min<std::uint32_t>(matches[m].length, remaining);
                if (length <= previous)
                    break;
                std::uint32_t distance = matches[m].distance;
                std::int32_t distCost = model.dist[DistSlot(distance)];
                std::uint32_t shortEnd = std::min<std::uint32_t>(length, kMaxShortMatch);
                // Within one length slot every length costs the same, so only the cheapest
                // place to continue from matters.
                for (std::uint32_t lo = previous + 1; lo <= shortEnd;) {
                    unsigned slot = LengthSlot(lo);
                    std::uint32_t hi = std::min<std::uint32_t>(shortEnd, kLengthSlotLast[slot]);
                    const std::int32_t* rest = cost.data() + i;
                    std::int32_t cheapest = rest[lo];
                    for (std::uint32_t len = lo + 1; len <= hi; ++len)
                        cheapest = std::min(cheapest, rest[len]);
                    std::int32_t c = model.lengthSlot[slot] + distCost + cheapest;
                    if (c < best) {
                        best = c;
                        std::uint32_t len = lo;
                        while (rest[len] != cheapest)
                            ++len;
                        bestItem = {static_cast<std::uint16_t>(len), static_cast<std::uint16_t>(distance)};
                    }
                    lo = hi + 1;
                }
                if (length > kMaxShortMatch) {
                    std::int32_t c = model.longLength + distCost + cost[i + length];
                    if (c < best) {
                        best = c;
                        bestItem = {static_cast<std::uint16_t>(length), static_cast<std::uint16_t>(distance)};
                    }
                }
                previous = length;
            }
            cost[i] = best;
            choice[i] = bestItem;
        }
        for (std::uint32_t i = 0; i < n;) {
            out.push_back(choice[i]);
            i += choice[i].distance == 0 ? 1 : choice[i].length;
        }
    }

    // Takes the longest match wherever there is one: a rough first guess at the statistics.
    void GreedyParse(std::vector<Item>& out)
    {
        const Match* matches = finder.Matches();
        for (std::uint32_t pos = 0; pos < size;) {
            std::uint32_t first = finder.Start(pos);
            std::uint32_t last = finder.Start(pos + 1);
            if (last > first && matches[last - 1].length >= 4) {
                out.push_back({matches[last - 1].length, matches[last - 1].distance});
                pos += matches[last - 1].length;
            } else {
                out.push_back({data[pos], 0});
                ++pos;
            }
        }
    }

    // Iterates parsing of [begin, end), each pass priced by the best result so far, and keeps
    // the cheapest. The first pass starts from `start`'s statistics and, if `tryDefault`, also
    // from the flat default prices. Small blocks also try the static code's prices.
    BlockResult ParseBlock(std::uint32_t begin, std::uint32_t end, const Histogram& start, bool tryDefault,
                           unsigned passes)
    {
        BlockResult best;
        CostModel model;
        std::vector<Item> candidate;
        auto attempt = [&]() {
            candidate.clear();
            Parse(begin, end, model, candidate);
            Histogram histogram = HistogramOf(candidate.data(), candidate.data() + candidate.size());
            unsigned type = kBlockStored;
            std::uint64_t bits = BlockBits(histogram, end - begin, true, &type);
            if (bits >= best.bits)
                return false;
            // Another pass is worth it only while passes still gain noticeably.
            bool worthMore = best.bits - bits > std::max<std::uint64_t>(16, bits / 4096);
            best.bits = bits;
            best.type = type;
            best.histogram = histogram;
            best.items.swap(candidate);
            return worthMore;
        };
        CostModelFromHistogram(start, model);
        attempt();
        if (tryDefault) {
            DefaultCostModel(data + begin, end - begin, model);
            attempt();
        }
        for (unsigned pass = 1; pass < passes; ++pass) {
            CostModelFromHistogram(best.histogram, model);
            if (!attempt())
                break;
        }
        if (end - begin <= 4096 || best.type == kBlockStatic) {
            StaticCostModel(model);
            attempt();
        }
        return best;
    }

    // Cuts the tile's parse into blocks where separate codes pay off, then parses each block
    // under its own statistics. Keeps the result in items/blocks if it beats `wholeBits`.
    bool SplitAndParse(const std::vector<Item>& parsed, std::uint64_t wholeBits)
    {
        Splitter splitter(parsed);
        std::vector<std::uint32_t> cuts;
        splitter.Split(0, static_cast<std::uint32_t>(parsed.size()), cuts, 6);
        if (cuts.empty())
            return false;
        cuts.push_back(static_cast<std::uint32_t>(parsed.size()));
        std::uint64_t totalBits = 0;
        std::uint32_t first = 0;
        for (std::uint32_t cut : cuts) {
            std::uint32_t begin = splitter.bytePos[first];
            std::uint32_t end = splitter.bytePos[cut];
            BlockResult block = ParseBlock(begin, end, HistogramOf(parsed.data() + first, parsed.data() + cut), false,
                                           params.passes - 1);
            totalBits += block.bits;
            std::uint32_t itemBegin = static_cast<std::uint32_t>(items.size());
            items.insert(items.end(), block.items.begin(), block.items.end());
            blocks.push_back({block.type, begin, end, itemBegin, static_cast<std::uint32_t>(items.size())});
            first = cut;
        }
        if (totalBits < wholeBits)
            return true;
        items.clear();
        blocks.clear();
        return false;
    }

    std::size_t Encode(std::uint8_t* output, std::size_t capacity)
    {
        items.clear();
        blocks.clear();
        if (params.passes == 0) {
            blocks.push_back({kBlockStored, 0, size, 0, 0});
            return WriteTile(data, items.data(), blocks.data(), blocks.size(), words, output, capacity);
        }
        finder.FindAll(data, size, params.finder);
        std::vector<Item> greedy;
        GreedyParse(greedy);
        // Two first guesses at the prices; each can lead the iteration to a different optimum.
        BlockResult whole = ParseBlock(0, size, HistogramOf(greedy.data(), greedy.data() + greedy.size()),
                                       params.passes >= 2, params.passes);
        if (params.splitBlocks && SplitAndParse(whole.items, whole.bits))
            return WriteTile(data, items.data(), blocks.data(), blocks.size(), words, output, capacity);
        items = std::move(whole.items);
        blocks.push_back({whole.type, 0, size, 0, static_cast<std::uint32_t>(items.size())});
        return WriteTile(data, items.data(), blocks.data(), blocks.size(), words, output, capacity);
    }
};

TileEncoder::TileEncoder(std::uint32_t level) : m_state(std::make_unique<State>())
{
    m_state->params = ParamsForLevel(level);
}

TileEncoder::~TileEncoder() = default;

std::size_t TileEncoder::Encode(const std::uint8_t* data, std::size_t size, std::uint8_t* output,
                                std::size_t capacity)
{
    m_state->data = data;
    m_state->size = static_cast<std::uint32_t>(size);
    return m_state->Encode(output, capacity);
}

} // namespace GDeflate::Detail
