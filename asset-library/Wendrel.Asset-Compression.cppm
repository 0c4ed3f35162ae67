export module Wendrel.Asset:Compression;
import std;

export namespace Wendrel::Compression {

// One compressed stream inside a blob's data.
struct RegionMeta {
    std::uint64_t offset = 0;           // start of the region in CompressedBlob::data
    std::uint64_t compressedSize = 0;   // bytes of GDeflate stream
    std::uint64_t uncompressedSize = 0; // bytes once decompressed
    bool operator==(const RegionMeta&) const = default;
};
static_assert(sizeof(RegionMeta) == 24);

// Independently compressed streams stored back to back, one region per stream.
struct CompressedBlob {
    std::vector<std::byte> data;
    std::vector<RegionMeta> regions;
    bool operator==(const CompressedBlob&) const = default;
};

// The largest stream GDeflate can hold: 65535 tiles of 64 KiB.
inline constexpr std::uint64_t kMaxStreamSize = 65535ull * 65536ull;

// How hard the encoder works. Both give the same container format and decode equally fast.
// Best (GDeflate level 12) makes the smallest containers: within 3 % of libdeflate at level
// 12 on the same bytes, at about its speed (8.9 MB/s on a texture and 8.6 MB/s on a mesh on
// one core of a shared AMD EPYC, where libdeflate took 7.4 and 9.4 MB/s). Fast (level 1),
// used by debug builds, converts seven to eleven times faster (65 to 91 MB/s there) into
// containers about 15 % (photographic textures) to 30 % (meshes) larger.
// docs/assets.md has the figures; bench/gdeflate.sh measures them.
enum class Effort : std::uint8_t { Best, Fast };

// Compresses each stream on its own with GDeflate, on the calling thread. An empty stream
// gives a region with both sizes 0. Throws std::runtime_error for a stream larger than
// kMaxStreamSize; a failure inside the codec ends the process through Fatal.
CompressedBlob CompressStreams(std::span<const std::span<const std::byte>> streams, Effort effort = Effort::Best);

// Writes: region count (u32), the regions (3 x u64 each), data size (u64), data;
// all little-endian.
void WriteBlob(std::ostream& out, const CompressedBlob& blob);

// Reads what WriteBlob wrote. Throws std::runtime_error when the stream ends early
// or declares more bytes than it holds.
CompressedBlob ReadBlob(std::istream& in);

// Threads that decode the 64 KiB tiles of large containers side by side. A pool of n threads
// starts n - 1 workers, which wait for work until the pool is destroyed; the thread that
// decodes is the n-th. One thread (no workers) is the default and suits small assets; a
// program loading many megabytes gains from one thread per core it can spare. Calls from
// several threads at once take turns.
class DecodePool {
public:
    explicit DecodePool(unsigned threads = 1);
    ~DecodePool();
    DecodePool(const DecodePool&) = delete;
    DecodePool& operator=(const DecodePool&) = delete;

    unsigned Threads() const;

    // Runs task(i) for every i below count on the pool's threads and the calling one, and
    // returns when all are done: true when every call returned true. A call that throws
    // counts as false; once one fails, the calls not yet started are skipped.
    bool ForEach(std::size_t count, const std::function<bool(std::size_t)>& task);

private:
    struct State;
    std::unique_ptr<State> m_state;
};

// Decompresses region i into outputs[i], whose size must be the region's
// uncompressed size. Throws std::runtime_error on any mismatch or corrupt region.
// Without a pool, everything is decoded on the calling thread.
void DecompressCPU(const CompressedBlob& blob, std::span<const std::span<std::byte>> outputs);
void DecompressCPU(const CompressedBlob& blob, std::span<const std::span<std::byte>> outputs, DecodePool& pool);

// Prints "Wendrel.Asset fatal: <message>" to standard error and aborts.
[[noreturn]] void Fatal(std::string_view message);

} // namespace Wendrel::Compression
