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

struct LevelParams {
    MatchFinderParams finder;
    unsigned tilePasses;  // parsing passes over the whole tile (0: stored blocks only)
    unsigned blockPasses; // further passes over each block of a split tile
    bool splitBlocks;
    bool greedy = false;  // the fast level: one greedy pass, no match finder
};

LevelParams ParamsForLevel(std::uint32_t level)
{
    static constexpr LevelParams kLevels[] = {
        // {search depth, nice length}, tile passes, block passes, block splitting
        {{0, 0}, 0, 0, false}, // 0: stored blocks only
        {{0, 0}, 1, 0, false, true}, {{8, 24}, 1, 0, false},  {{12, 32}, 1, 0, false},  {{16, 48}, 1, 0, false},
        {{24, 64}, 2, 0, false},  {{16, 64}, 1, 1, true},  {{24, 64}, 1, 1, true},   {{24, 96}, 1, 1, true},
        {{32, 96}, 1, 1, true},   {{32, 128}, 1, 1, true}, {{40, 128}, 1, 1, true},  {{48, 128}, 1, 1, true},
    };
    return kLevels[std::min<std::uint32_t>(level, 12)];
}

struct CostModel {
    std::int32_t literal[256];
    std::int32_t length[kMaxShortMatch + 1]; // symbol and extra bits of lengths 3..258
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
    for (unsigned length = kMinMatch; length <= kMaxShortMatch; ++length) {
        unsigned slot = LengthSlot(length);
        model.length[length] = litLenCosts[kFirstLengthSymbol + slot] + kLengthExtra[slot] * kCostScale;
    }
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

// log2(i / 256 + 1) for i < 256, in 1/4096 bit: the fraction part of FastLog2.
struct Log2Table {
    float frac[257];
    Log2Table() : frac()
    {
        for (unsigned i = 0; i <= 256; ++i)
            frac[i] = static_cast<float>(std::log2(1.0 + i / 256.0));
    }
};

float FastLog2(std::uint32_t x)
{
    static const Log2Table table;
    unsigned e = static_cast<unsigned>(std::bit_width(x)) - 1;
    std::uint32_t m = e >= 8 ? (x >> (e - 8)) & 255 : (x << (8 - e)) & 255;
    return static_cast<float>(e) + table.frac[m];
}

// Bits of one alphabet's symbols under an ideal code: n log2 n - sum f log2 f, and how many
// symbols it uses.
float EntropyBits(const std::uint32_t* frequencies, unsigned numSymbols, unsigned& used)
{
    float sum = 0;
    std::uint32_t total = 0;
    for (unsigned s = 0; s < numSymbols; ++s) {
        std::uint32_t f = frequencies[s];
        if (f == 0)
            continue;
        ++used;
        total += f;
        sum += static_cast<float>(f) * FastLog2(f);
    }
    return total == 0 ? 0 : static_cast<float>(total) * FastLog2(total) - sum;
}

// A quick estimate of a dynamic block's size: ideal code lengths, about 4 bits of header per
// used symbol, and the extra bits exactly.
std::uint64_t EstimatedBlockBits(const Histogram& histogram, std::size_t numBytes)
{
    unsigned used = 0;
    float bits = EntropyBits(histogram.litLen, kNumLitLenSymbols, used) + EntropyBits(histogram.dist, kNumDistSymbols, used);
    std::uint64_t extra = 0;
    for (unsigned s = kFirstLengthSymbol; s < kNumLitLenSymbols; ++s)
        extra += std::uint64_t{histogram.litLen[s]} * kLengthExtra[s - kFirstLengthSymbol];
    for (unsigned s = 0; s < kNumDistSymbols; ++s)
        extra += std::uint64_t{histogram.dist[s]} * kDistExtra[s];
    std::uint64_t dynamic = static_cast<std::uint64_t>(bits) + extra + 3 + 14 + 57 + 4 * used;
    return std::min({dynamic, StaticBlockBits(histogram), StoredBlockBits(numBytes)});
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
        return EstimatedBlockBits(histogram, bytePos[b] - bytePos[a]);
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
    Histogram previous;
    bool havePrevious = false;
    std::vector<std::uint16_t> fastHead;

    // Minimum-cost path over [begin, end) under `model`, appended to `out`.
    void Parse(std::uint32_t begin, std::uint32_t end, const CostModel& model, std::vector<Item>& out)
    {
        std::uint32_t n = end - begin;
        cost.resize(n + 1);
        choice.resize(n);
        std::int32_t* const costs = cost.data();
        costs[n] = 0;
        const Match* matches = finder.Matches();
        // Candidates are compared as (cost << 32 | length << 16 | distance): the cheapest
        // wins, and of equally cheap ones the shortest.
        auto key = [](std::int32_t c, std::uint32_t length, std::uint32_t distance) {
            return static_cast<std::uint64_t>(c) << 32 | length << 16 | distance;
        };
        for (std::uint32_t i = n; i-- > 0;) {
            std::uint32_t pos = begin + i;
            std::uint64_t best = key(model.literal[data[pos]] + costs[i + 1], data[pos], 0);
            std::uint32_t remaining = n - i;
            std::uint32_t length = kMinMatch;
            const std::int32_t* rest = costs + i;
            for (std::uint32_t m = finder.Start(pos), mEnd = finder.Start(pos + 1); m < mEnd; ++m) {
                std::uint32_t matchLength = std::min<std::uint32_t>(matches[m].length, remaining);
                if (matchLength < length)
                    break;
                std::uint32_t distance = matches[m].distance;
                std::int32_t distCost = model.dist[DistSlot(distance)];
                // Every length up to this match's is possible at this distance (shorter ones
                // were priced with the nearer distances of the shorter matches).
                std::uint32_t shortEnd = std::min<std::uint32_t>(matchLength, kMaxShortMatch);
                for (; length <= shortEnd; ++length)
                    best = std::min(best, key(distCost + model.length[length] + rest[length], length, distance));
                if (matchLength > kMaxShortMatch) {
                    best = std::min(best, key(distCost + model.longLength + rest[matchLength], matchLength, distance));
                    length = matchLength + 1;
                }
            }
            costs[i] = static_cast<std::int32_t>(best >> 32);
            choice[i] = {static_cast<std::uint16_t>(best >> 16), static_cast<std::uint16_t>(best)};
        }
        std::size_t first = out.size();
        out.resize(first + n);
        Item* next = out.data() + first;
        for (std::uint32_t i = 0; i < n; ++next) {
            *next = choice[i];
            i += choice[i].distance == 0 ? 1 : choice[i].length;
        }
        out.resize(static_cast<std::size_t>(next - out.data()));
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
            BlockResult block =
                ParseBlock(begin, end, HistogramOf(parsed.data() + first, parsed.data() + cut), false, params.blockPasses);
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
        if (params.tilePasses == 0) {
            blocks.push_back({kBlockStored, 0, size, 0, 0});
            return WriteTile(data, items.data(), blocks.data(), blocks.size(), words, output, capacity);
        }
        if (params.greedy) {
            FastGreedyParse(data, size, fastHead, items);
            Histogram histogram = HistogramOf(items.data(), items.data() + items.size());
            unsigned type = kBlockStored;
            BlockBits(histogram, size, false, &type);
            if (type == kBlockStored)
                items.clear();
            blocks.push_back({type, 0, size, 0, static_cast<std::uint32_t>(items.size())});
            return WriteTile(data, items.data(), blocks.data(), blocks.size(), words, output, capacity);
        }
        finder.FindAll(data, size, params.finder);
        // The first guess at the prices: the statistics of the tile before, which is usually
        // alike. The first tile starts from a greedy parse and from flat default prices.
        bool first = !havePrevious;
        if (first) {
            std::vector<Item> greedy;
            GreedyParse(greedy);
            previous = HistogramOf(greedy.data(), greedy.data() + greedy.size());
        }
        BlockResult whole = ParseBlock(0, size, previous, first, params.tilePasses + (first ? 1 : 0));
        if (params.splitBlocks && SplitAndParse(whole.items, whole.bits)) {
            previous = HistogramOf(items.data(), items.data() + items.size());
            havePrevious = true;
            return WriteTile(data, items.data(), blocks.data(), blocks.size(), words, output, capacity);
        }
        items = std::move(whole.items);
        previous = HistogramOf(items.data(), items.data() + items.size());
        havePrevious = true;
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
