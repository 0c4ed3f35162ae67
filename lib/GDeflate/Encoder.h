// Encoder of one GDeflate tile. Include after `import std;`.
#pragma once

namespace GDeflate::Detail {

class TileEncoder {
public:
    explicit TileEncoder(std::uint32_t level);
    ~TileEncoder();
    TileEncoder(const TileEncoder&) = delete;
    TileEncoder& operator=(const TileEncoder&) = delete;

    // Encodes `size` bytes (1 .. 65536) as one tile into `output`. Returns the tile's size
    // in bytes, or 0 when it does not fit in `capacity`.
    std::size_t Encode(const std::uint8_t* data, std::size_t size, std::uint8_t* output,
                       std::size_t capacity);

private:
    struct State;
    std::unique_ptr<State> m_state;
};

} // namespace GDeflate::Detail
