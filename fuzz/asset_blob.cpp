// Feeds arbitrary bytes to ReadBlob and, when they parse, decompresses every region.
// Malformed input must end in a std::exception, never in a crash or a hang.
import std;
import Wendrel.Asset;

namespace {

// Output buffers are the caller's to allocate; keep the harness itself small.
constexpr std::uint64_t kMaxOutputBytes = 64ull << 20;

void Decompress(const Wendrel::Compression::CompressedBlob& blob) {
    std::uint64_t total = 0;
    for (const auto& region : blob.regions) {
        if (region.uncompressedSize > kMaxOutputBytes - total) return;
        total += region.uncompressedSize;
    }
    std::vector<std::vector<std::byte>> buffers;
    std::vector<std::span<std::byte>> outputs;
    buffers.reserve(blob.regions.size());
    for (const auto& region : blob.regions) {
        buffers.emplace_back(static_cast<std::size_t>(region.uncompressedSize));
        outputs.emplace_back(buffers.back());
    }
    Wendrel::Compression::DecompressCPU(blob, outputs);
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    std::istringstream in(std::string(reinterpret_cast<const char*>(data), size), std::ios::binary);
    try {
        Decompress(Wendrel::Compression::ReadBlob(in));
    } catch (const std::exception&) {
    }
    return 0;
}
