// The GDeflate tile stream: header, tile table and tile data around the per-tile coders.
#include "GDeflate.h"
#include "Format.h"

import std;

#include "Encoder.h"

namespace GDeflate {
namespace {

using namespace Detail;

// The stream header and tile table, checked against the promised output size.
struct StreamLayout {
    std::uint32_t numTiles = 0;
    const std::uint8_t* table = nullptr; // numTiles 32-bit words
    const std::uint8_t* data = nullptr;  // the tile data
    std::size_t dataSize = 0;
};

bool ParseHeader(const std::uint8_t* input, std::size_t inputSize, std::size_t outputSize, StreamLayout& layout)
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
    layout = {numTiles, input + kStreamHeaderSize, input + tableEnd, inputSize - tableEnd};
    return true;
}

// Where tile `i` lies in the tile data. Word 0 of the table is the last tile's size, word i
// (i >= 1) the start of tile i. The spans of all tiles are in bounds exactly when they follow
// each other and the last one ends with the data.
bool TileSpan(const StreamLayout& layout, std::uint32_t i, std::size_t& begin, std::size_t& size)
{
    begin = i == 0 ? 0 : Load32(layout.table + 4 * i);
    std::size_t end = i + 1 < layout.numTiles ? Load32(layout.table + 4 * (i + 1)) : begin + Load32(layout.table);
    if (end < begin || end > layout.dataSize)
        return false;
    if (i + 1 == layout.numTiles && end != layout.dataSize)
        return false;
    size = end - begin;
    return true;
}

bool DecodeTileOf(std::uint8_t* output, std::size_t outputSize, const StreamLayout& layout, std::uint32_t i)
{
    std::size_t begin = 0;
    std::size_t size = 0;
    if (!TileSpan(layout, i, begin, size))
        return false;
    std::size_t outBegin = std::size_t{i} * kTileSize;
    return DecodeTile(output + outBegin, std::min<std::size_t>(kTileSize, outputSize - outBegin), layout.data + begin,
                      size);
}

// Runs work(index) for every index below `count` on up to `maxWorkers` threads, the calling
// thread among them. Returns false as soon as one call fails or throws.
template <typename Work>
bool RunTiles(std::size_t count, std::size_t maxWorkers, Work work)
{
    std::size_t workers = std::min(count, std::max<std::size_t>(maxWorkers, 1));
    std::atomic<std::size_t> next{0};
    std::atomic<bool> failed{false};
    auto run = [&] {
        try {
            for (std::size_t i = next++; i < count && !failed; i = next++)
                if (!work(i))
                    failed = true;
        } catch (...) {
            failed = true;
        }
    };
    std::vector<std::thread> threads;
    try {
        threads.reserve(workers - 1);
        for (std::size_t t = 1; t < workers; ++t)
            threads.emplace_back(run);
    } catch (const std::exception&) {
        // Fewer threads than asked for: the ones running (and this one) do all the work.
    }
    run();
    for (std::thread& thread : threads)
        thread.join();
    return !failed;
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
    TileEncoder encoder(level);
    for (std::uint32_t i = 0; i < numTiles; ++i) {
        std::size_t begin = std::size_t{i} * kTileSize;
        std::size_t size = std::min<std::size_t>(kTileSize, inputSize - begin);
        std::size_t tileBytes =
            encoder.Encode(input + begin, size, output + tableEnd + written, capacity - tableEnd - written);
        if (tileBytes == 0 || !placeTile(i, tileBytes))
            return false;
    }
    Store32(output + kStreamHeaderSize, lastTileSize);
    *outputSize = tableEnd + written;
    return true;
}

bool Decompress(std::uint8_t* output, std::size_t outputSize, const std::uint8_t* input,
                std::size_t inputSize, std::uint32_t numWorkers)
{
    StreamLayout layout;
    if (output == nullptr || !ParseHeader(input, inputSize, outputSize, layout))
        return false;
    constexpr std::size_t kMaxThreads = 64;
    return RunTiles(layout.numTiles, std::min<std::size_t>(numWorkers, kMaxThreads), [&](std::size_t i) {
        return DecodeTileOf(output, outputSize, layout, static_cast<std::uint32_t>(i));
    });
}

std::uint32_t StreamTileCount(const std::uint8_t* input, std::size_t inputSize, std::size_t outputSize)
{
    StreamLayout layout;
    return ParseHeader(input, inputSize, outputSize, layout) ? layout.numTiles : 0;
}

bool DecompressTile(std::uint8_t* output, std::size_t outputSize, const std::uint8_t* input,
                    std::size_t inputSize, std::uint32_t tile)
{
    StreamLayout layout;
    return output != nullptr && ParseHeader(input, inputSize, outputSize, layout) && tile < layout.numTiles &&
           DecodeTileOf(output, outputSize, layout, tile);
}

} // namespace GDeflate
