// Tile encoder: near-optimal LZ77 parsing over a match cache with iterated bit costs, block
// splitting, and the cheapest of stored, static and dynamic coding per block.
#include "GDeflate.h"
#include "Format.h"

import std;

#include "EncoderDetail.h"
#include "Encoder.h"

namespace GDeflate::Detail {
namespace {

constexpr std::uint32_t kCostScale = 16; // costs are in 1/16 bit

struct LevelParams {
    MatchFinderParams finder;
    unsigned passes;    // parsing passes per block
    bool splitBlocks;
};

LevelParams ParamsForLevel(std::uint32_t level)
{
    static constexpr LevelParams kLevels[] = {
        {{0, 0}, 0, false},      // 0: stored
        {{4, 16}, 1, false},    {{8, 24}, 1, false},   {{12, 32}, 1, false},  {{16, 48}, 1, false},
        {{24, 64}, 2, false},   {{32, 96}, 2, true},   {{48, 128}, 2, true},  {{64, 192}, 3, true},
        {{96, 258}, 3, true},   {{128, 258}, 4, true}, {{192, 258}, 5, true}, {{256, 258}, 6, true},
    };
    return kLevels[std::min<std::uint32_t>(level, 12)];
}

struct CostModel {
    std::uint32_t literal[256];
    std::uint32_t length[kMaxShortMatch + 1];
    std::uint32_t longLength;
    std::uint32_t dist[kNumDistSymbols];
};

// Cost of each symbol as its information content in `frequencies`; unused symbols are priced
// as slightly rarer than the rarest possible one.
void SymbolCosts(const std::uint32_t* frequencies, unsigned numSymbols, std::uint32_t* costs)
{
    std::uint64_t total = 0;
    for (unsigned s = 0; s < numSymbols; ++s)
        total += frequencies[s];
    double logTotal = std::log2(static_cast<double>(std::max<std::uint64_t>(total, 1)));
    for (unsigned s = 0; s < numSymbols; ++s) {
        double bits = frequencies[s] != 0 ? logTotal - std::log2(static_cast<double>(frequencies[s]))
                                          : logTotal + 1.0;
        bits = std::clamp(bits, 1.0, static_cast<double>(kMaxCodeLength));
        costs[s] = static_cast<std::uint32_t>(bits * kCostScale + 0.5);
    }
}

void MakeCostModel(const std::uint32_t* litLenCosts, const std::uint32_t* distCosts, CostModel& model)
{
    for (unsigned b = 0; b < 256; ++b)
        model.literal[b] = litLenCosts[b];
    for (unsigned len = kMinMatch; len <= kMaxShortMatch; ++len) {
        unsigned slot = LengthSlot(len);
        model.length[len] = litLenCosts[kFirstLengthSymbol + slot] + kLengthExtra[slot] * kCostScale;
    }
    model.longLength = litLenCosts[kLongLengthSymbol] + 16 * kCostScale;
    for (unsigned s = 0; s < kNumDistSymbols; ++s)
        model.dist[s] = distCosts[s] + kDistExtra[s] * kCostScale;
}

void CostModelFromHistogram(const Histogram& histogram, CostModel& model)
{
    std::uint32_t litLen[kNumLitLenSymbols];
    std::uint32_t dist[kNumDistSymbols];
    SymbolCosts(histogram.litLen, kNumLitLenSymbols, litLen);
    SymbolCosts(histogram.dist, kNumDistSymbols, dist);
    MakeCostModel(litLen, dist, model);
}

void StaticCostModel(CostModel& model)
{
    std::uint32_t litLen[kNumLitLenSymbols];
    std::uint32_t dist[kNumDistSymbols];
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
std::uint64_t BlockBits(const Histogram& histogram, std::size_t numBytes, unsigned* type = nullptr)
{
    std::uint64_t best = StoredBlockBits(numBytes);
    unsigned bestType = kBlockStored;
    std::uint64_t bits = StaticBlockBits(histogram);
    if (bits < best) {
        best = bits;
        bestType = kBlockStatic;
    }
    bits = DynamicBlockBits(histogram);
    if (bits < best) {
        best = bits;
        bestType = kBlockDynamic;
    }
    if (type != nullptr)
        *type = bestType;
    return best;
}

} // namespace

struct TileEncoder::State {
    LevelParams params;
    MatchFinder finder;
    std::vector<std::uint32_t> cost;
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
            std::uint32_t best = model.literal[data[pos]] + cost[i + 1];
            Item bestItem{data[pos], 0};
            std::uint32_t remaining = n - i;
            std::uint32_t previous = kMinMatch - 1;
            for (std::uint32_t m = finder.Start(pos), mEnd = finder.Start(pos + 1); m < mEnd; ++m) {
                std::uint32_t length = std::min<std::uint32_t>(matches[m].length, remaining);
                if (length <= previous)
                    break;
                std::uint32_t distance = matches[m].distance;
                std::uint32_t distCost = model.dist[DistSlot(distance)];
                std::uint32_t shortEnd = std::min<std::uint32_t>(length, kMaxShortMatch);
                for (std::uint32_t len = previous + 1; len <= shortEnd; ++len) {
                    std::uint32_t c = model.length[len] + distCost + cost[i + len];
                    if (c < best) {
                        best = c;
                        bestItem = {static_cast<std::uint16_t>(len), static_cast<std::uint16_t>(distance)};
                    }
                }
                if (length > kMaxShortMatch) {
                    std::uint32_t c = model.longLength + distCost + cost[i + length];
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

    // Iterates parsing of [begin, end), each pass priced by the previous pass's statistics,
    // and keeps the cheapest result. Small blocks also try the static code's prices.
    BlockResult ParseBlock(std::uint32_t begin, std::uint32_t end, Histogram start)
    {
        BlockResult best;
        CostModel model;
        std::vector<Item> candidate;
        auto consider = [&](std::vector<Item>& parsed) {
            Histogram histogram = HistogramOf(parsed.data(), parsed.data() + parsed.size());
            unsigned type = kBlockStored;
            std::uint64_t bits = BlockBits(histogram, end - begin, &type);
            bool better = bits < best.bits;
            if (better) {
                best.bits = bits;
                best.type = type;
                best.histogram = histogram;
                best.items.swap(parsed);
            }
            return better;
        };
        Histogram histogram = start;
        for (unsigned pass = 0; pass < params.passes; ++pass) {
            CostModelFromHistogram(histogram, model);
            candidate.clear();
            Parse(begin, end, model, candidate);
            histogram = HistogramOf(candidate.data(), candidate.data() + candidate.size());
            if (!consider(candidate) && pass > 0)
                break;
        }
        if (end - begin <= 4096 || best.type == kBlockStatic) {
            StaticCostModel(model);
            candidate.clear();
            Parse(begin, end, model, candidate);
            consider(candidate);
        }
        return best;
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
        BlockResult whole = ParseBlock(0, size, HistogramOf(greedy.data(), greedy.data() + greedy.size()));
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
