// The GDeflate tile stream: header, tile table and tile data around the per-tile coders.
#include "GDeflate.h"
#include "Format.h"

import std;

#include "Encoder.h"

namespace GDeflate {
namespace {

using namespace Detail;

struct TileSpan {
    std::size_t offset; // from the start of the tile data
    std::size_t size;
};

// Checks the stream header and tile table; fills one span per tile.
bool ParseStream(const std::uint8_t* input, std::size_t inputSize, std::size_t outputSize,
                 std::vector<TileSpan>& tiles)
{
    if (input == nullptr || inputSize < kStreamHeaderSize)
        return false;
    if (input[0] != kCodecId || input[1] != (kCodecId ^ 0xFF))
        return false;
    std::uint32_t numTiles = static_cast<std::uint32_t>(input[2]) | static_cast<std::uint32_t>(input[3]) << 8;
    std::uint32_t sizeField = Load32(input + 4);
    if (numTiles == 0 || (sizeField & 3) != kTileSizeIndex || (sizeField >> 20) != 0)
        return false;
    std::uint64_t lastTileSize = (sizeField >> 2) & 0x3FFFF;
    if (lastTileSize >= kTileSize)
        return false;
    std::uint64_t expected = std::uint64_t{numTiles - 1} * kTileSize + (lastTileSize == 0 ? kTileSize : lastTileSize);
    if (expected != outputSize)
        return false;
    std::size_t tableEnd = kStreamHeaderSize + std::size_t{4} * numTiles;
    if (inputSize < tableEnd)
        return false;
    std::size_t dataSize = inputSize - tableEnd;
    const std::uint8_t* table = input + kStreamHeaderSize;
    tiles.resize(numTiles);
    std::size_t start = 0;
    for (std::uint32_t i = 0; i < numTiles; ++i) {
        std::size_t end = i + 1 < numTiles ? Load32(table + 4 * (i + 1)) : start + Load32(table);
        if (end < start || end > dataSize)
            return false;
        tiles[i] = {start, end - start};
        start = end;
    }
    return start == dataSize;
}

// Runs work(index, worker) for every index below `count` on up to `maxWorkers` threads (the
// calling thread is worker 0). Returns false as soon as one call fails or throws.
template <typename Work>
bool RunTiles(std::size_t count, std::size_t maxWorkers, Work work)
{
    std::size_t workers = std::min(count, std::max<std::size_t>(maxWorkers, 1));
    std::atomic<std::size_t> next{0};
    std::atomic<bool> failed{false};
    auto run = [&](std::size_t worker) {
        try {
            for (std::size_t i = next++; i < count && !failed; i = next++)
                if (!work(i, worker))
                    failed = true;
        } catch (...) {
            failed = true;
        }
    };
    std::vector<std::thread> threads;
    try {
        threads.reserve(workers - 1);
        for (std::size_t t = 1; t < workers; ++t)
            threads.emplace_back(run, t);
    } catch (const std::exception&) {
        // Fewer threads than asked for: the ones running (and this one) do all the work.
    }
    run(0);
    for (std::thread& thread : threads)
        thread.join();
    return !failed;
}

bool DecodeTiles(std::uint8_t* output, std::size_t outputSize, const std::uint8_t* data,
                 const std::vector<TileSpan>& tiles, std::uint32_t numWorkers)
{
    constexpr std::size_t kMaxThreads = 64;
    return RunTiles(tiles.size(), std::min<std::size_t>(numWorkers, kMaxThreads), [&](std::size_t i, std::size_t) {
        std::size_t begin = i * kTileSize;
        std::size_t size = std::min<std::size_t>(kTileSize, outputSize - begin);
        return DecodeTile(output + begin, size, data + tiles[i].offset, tiles[i].size);
    });
}

// Encodes each tile into a buffer of its own, on as many threads as the machine has, and
// returns the tiles' sizes; then the stream is laid out in order.
bool EncodeTilesInParallel(const std::uint8_t* input, std::size_t inputSize, std::uint32_t numTiles,
                           std::uint32_t level, std::vector<std::vector<std::uint8_t>>& tiles)
{
    constexpr std::size_t kMaxThreads = 16;
    std::size_t workers = std::min<std::size_t>({numTiles, std::max(1u, std::thread::hardware_concurrency()), kMaxThreads});
    std::vector<std::unique_ptr<TileEncoder>> encoders(workers);
    std::vector<std::vector<std::uint8_t>> scratch(workers);
    tiles.assign(numTiles, {});
    return RunTiles(numTiles, workers, [&](std::size_t i, std::size_t worker) {
        if (!encoders[worker]) {
            encoders[worker] = std::make_unique<TileEncoder>(level);
            scratch[worker].resize(kBoundPerTile);
        }
        std::size_t begin = i * kTileSize;
        std::size_t size = std::min<std::size_t>(kTileSize, inputSize - begin);
        std::size_t bytes = encoders[worker]->Encode(input + begin, size, scratch[worker].data(), kBoundPerTile);
        tiles[i].assign(scratch[worker].begin(), scratch[worker].begin() + static_cast<std::ptrdiff_t>(bytes));
        return bytes != 0;
    });
}

} // namespace

std::size_t CompressBound(std::size_t size)
{
    return std::size_t{TileCount(size)} * kBoundPerTile + kBoundExtra;
}

bool Compress(std::uint8_t* output, std::size_t* outputSize, const std::uint8_t* input,
              std::size_t inputSize, std::uint32_t level, std::uint32_t /*flags*/)
{
    if (output == nullptr || outputSize == nullptr || input == nullptr || inputSize == 0)
        return false;
    if ((inputSize + kTileSize - 1) / kTileSize > kMaxTiles)
        return false;
    std::uint32_t numTiles = TileCount(inputSize);
    std::size_t capacity = *outputSize;
    std::size_t tableEnd = kStreamHeaderSize + std::size_t{4} * numTiles;
    if (capacity < tableEnd)
        return false;

    output[0] = kCodecId;
    output[1] = kCodecId ^ 0xFF;
    output[2] = static_cast<std::uint8_t>(numTiles);
    output[3] = static_cast<std::uint8_t>(numTiles >> 8);
    Store32(output + 4, kTileSizeIndex | static_cast<std::uint32_t>(inputSize % kTileSize) << 2);

    std::size_t written = 0;
    std::uint32_t lastTileSize = 0;
    // Tile offsets are 32-bit; a stream whose tile data outgrows them cannot be written.
    auto placeTile = [&](std::uint32_t i, std::size_t tileBytes) {
        if (i != 0) {
            if (written > std::numeric_limits<std::uint32_t>::max())
                return false;
            Store32(output + kStreamHeaderSize + 4 * i, static_cast<std::uint32_t>(written));
        }
        written += tileBytes;
        lastTileSize = static_cast<std::uint32_t>(tileBytes);
        return true;
    };
    if (numTiles == 1 || std::thread::hardware_concurrency() <= 1) {
        TileEncoder encoder(level);
        for (std::uint32_t i = 0; i < numTiles; ++i) {
            std::size_t begin = std::size_t{i} * kTileSize;
            std::size_t size = std::min<std::size_t>(kTileSize, inputSize - begin);
            std::size_t tileBytes = encoder.Encode(input + begin, size, output + tableEnd + written,
                                                   capacity - tableEnd - written);
            if (tileBytes == 0 || !placeTile(i, tileBytes))
                return false;
        }
    } else {
        std::vector<std::vector<std::uint8_t>> tiles;
        if (!EncodeTilesInParallel(input, inputSize, numTiles, level, tiles))
            return false;
        for (std::uint32_t i = 0; i < numTiles; ++i) {
            if (tiles[i].size() > capacity - tableEnd - written)
                return false;
            std::memcpy(output + tableEnd + written, tiles[i].data(), tiles[i].size());
            if (!placeTile(i, tiles[i].size()))
                return false;
        }
    }
    Store32(output + kStreamHeaderSize, lastTileSize);
    *outputSize = tableEnd + written;
    return true;
}

bool Decompress(std::uint8_t* output, std::size_t outputSize, const std::uint8_t* input,
                std::size_t inputSize, std::uint32_t numWorkers)
{
    if (output == nullptr)
        return false;
    std::vector<TileSpan> tiles;
    if (!ParseStream(input, inputSize, outputSize, tiles))
        return false;
    const std::uint8_t* data = input + kStreamHeaderSize + 4 * tiles.size();
    return DecodeTiles(output, outputSize, data, tiles, numWorkers);
}

} // namespace GDeflate
