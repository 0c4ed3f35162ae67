// Packs byte streams into one GDeflate blob, moves that blob to and from iostreams, and decodes it
// on the CPU. Each stream becomes a region that records its offset and both sizes, and the
// regions' compressed bytes lie back to back in one buffer. Decoding first checks every region and
// splits it into tile tasks, then hands the tasks to a pool whose calling thread works alongside
// its workers. Bad input is reported by exceptions, while a failing compressor ends the process.
module;
#include "GDeflate/GDeflate.h"
module Wendrel.Asset;
import std;

namespace Wendrel::Compression {
namespace {

static_assert(std::endian::native == std::endian::little,
              "containers are written as little-endian memory images");

// ReadBytes grows its buffer by at most this much (1 MiB) before it knows that the bytes exist.
constexpr std::size_t kReadChunk = std::size_t{1} << 20;

// Copies the object's memory as it stands, so T must be trivially copyable, and a change of a
// value's type changes the written format.
template<typename T>
void WriteValue(std::ostream& out, const T& value) {
    out.write(reinterpret_cast<const char*>(&value), sizeof(T));
}

// Bytes left between the read position and the end, when the stream can tell.
std::optional<std::uint64_t> RemainingBytes(std::istream& in) {
    const auto here = in.tellg();
    if (here == std::istream::pos_type(-1)) return std::nullopt;
    in.seekg(0, std::ios::end);
    const auto end = in.tellg();
    // Seeking to the end may leave error flags set, and with failbit set the seek back would do
    // nothing.
    in.clear();
    in.seekg(here);
    if (end == std::istream::pos_type(-1) || end < here) return std::nullopt;
    return static_cast<std::uint64_t>(end - here);
}

// Reads exactly `size` bytes. Memory grows only with the bytes actually read, so a
// corrupt size cannot reserve more than the stream holds.
std::vector<std::byte> ReadBytes(std::istream& in, std::uint64_t size, std::string_view what) {
    // A size of 2.5 MiB is read as 1, 1 and 0.5 MiB; a size of 0 returns an empty vector without
    // touching the stream.
    std::vector<std::byte> bytes;
    while (bytes.size() < size) {
        const std::size_t chunk = static_cast<std::size_t>(std::min<std::uint64_t>(kReadChunk, size - bytes.size()));
        const std::size_t start = bytes.size();
        bytes.resize(start + chunk);
        in.read(reinterpret_cast<char*>(bytes.data() + start), static_cast<std::streamsize>(chunk));
        if (static_cast<std::size_t>(in.gcount()) != chunk)
            throw std::runtime_error(std::format("ReadBlob: the stream ends inside the {} ({} of {} bytes read)", what,
                                                 start + static_cast<std::size_t>(in.gcount()), size));
    }
    return bytes;
}

// ReadBytes throws on a short read, so the copy always has sizeof(T) bytes to take.
template<typename T>
T ReadValue(std::istream& in, std::string_view what) {
    T value{};
    std::memcpy(&value, ReadBytes(in, sizeof(T), what).data(), sizeof(T));
    return value;
}

// Rejects an impossible size before any of it is read. A stream that cannot seek passes here, and
// ReadBytes then finds the shortage itself.
void CheckAvailable(std::istream& in, std::uint64_t needed, std::string_view what) {
    const auto remaining = RemainingBytes(in);
    if (remaining && needed > *remaining)
        throw std::runtime_error(std::format("ReadBlob: the {} needs {} bytes, but only {} remain", what, needed, *remaining));
}

std::uint32_t LevelOf(Effort effort) {
    return effort == Effort::Fast ? GDeflate::kFastLevel : GDeflate::kDefaultLevel;
}

std::vector<std::byte> CompressOne(std::span<const std::byte> stream, Effort effort) {
    // An empty stream gets no compressed bytes at all; PlanTiles skips such regions, so the
    // decoder never sees them.
    if (stream.empty()) return {};
    if (stream.size() > kMaxStreamSize)
        throw std::runtime_error(std::format("a stream of {} bytes is larger than the {} bytes GDeflate can hold",
                                             stream.size(), kMaxStreamSize));
    // The compressor needs room for the worst case; outSize goes in as the capacity and comes back
    // as the length used, to which the buffer is then cut.
    std::vector<std::byte> out(GDeflate::CompressBound(stream.size()));
    std::size_t outSize = out.size();
    if (!GDeflate::Compress(reinterpret_cast<std::uint8_t*>(out.data()), &outSize,
                            reinterpret_cast<const std::uint8_t*>(stream.data()), stream.size(), LevelOf(effort), 0))
        Fatal("GDeflate::Compress failed");
    out.resize(outSize);
    return out;
}

} // namespace

// Compresses everything first, so the exact total is known and the blob's buffer is allocated
// once. Region i describes stream i. Streams that compress to 100, 0 and 50 bytes get the offsets
// 0, 100 and 100 in 150 bytes of data.
CompressedBlob CompressStreams(std::span<const std::span<const std::byte>> streams, Effort effort) {
    std::vector<std::vector<std::byte>> compressed;
    compressed.reserve(streams.size());
    std::size_t total = 0;
    for (const auto& stream : streams) {
        compressed.push_back(CompressOne(stream, effort));
        total += compressed.back().size();
    }
    CompressedBlob blob;
    blob.data.reserve(total);
    blob.regions.reserve(streams.size());
    for (std::size_t i = 0; i < streams.size(); ++i) {
        blob.regions.push_back({blob.data.size(), compressed[i].size(), streams[i].size()});
        blob.data.insert(blob.data.end(), compressed[i].begin(), compressed[i].end());
    }
    return blob;
}

// Layout: 32-bit region count, three 64-bit values per region, 64-bit data size, data. Two regions
// with 150 data bytes take 4 + 48 + 8 + 150 = 210 bytes. Stream errors are not reported here, so
// the caller has to check the stream afterwards.
void WriteBlob(std::ostream& out, const CompressedBlob& blob) {
    if (blob.regions.size() > std::numeric_limits<std::uint32_t>::max())
        throw std::runtime_error(std::format("WriteBlob: {} regions do not fit the 32-bit region count", blob.regions.size()));
    WriteValue(out, static_cast<std::uint32_t>(blob.regions.size()));
    for (const RegionMeta& region : blob.regions) {
        WriteValue(out, region.offset);
        WriteValue(out, region.compressedSize);
        WriteValue(out, region.uncompressedSize);
    }
    WriteValue(out, static_cast<std::uint64_t>(blob.data.size()));
    if (!blob.data.empty())
        out.write(reinterpret_cast<const char*>(blob.data.data()), static_cast<std::streamsize>(blob.data.size()));
}

// Reads what WriteBlob wrote, in the same order. Region offsets and sizes are taken as they are;
// PlanTiles compares them with the data before decoding.
CompressedBlob ReadBlob(std::istream& in) {
    CompressedBlob blob;
    const auto regionCount = ReadValue<std::uint32_t>(in, "region count");
    // Widened to 64 bits first, because the largest 32-bit count times the entry size would not
    // fit 32 bits.
    const std::uint64_t tableSize = std::uint64_t{regionCount} * sizeof(RegionMeta);
    // The data size that follows the table is included: 2 regions need 48 + 8 = 56 bytes.
    CheckAvailable(in, tableSize + sizeof(std::uint64_t), "region table");
    const std::vector<std::byte> table = ReadBytes(in, tableSize, "region table");
    blob.regions.resize(regionCount);
    for (std::size_t i = 0; i < regionCount; ++i) {
        std::array<std::uint64_t, 3> fields;
        std::memcpy(fields.data(), table.data() + i * sizeof(RegionMeta), sizeof(fields));
        blob.regions[i] = {fields[0], fields[1], fields[2]};
    }
    const auto dataSize = ReadValue<std::uint64_t>(in, "data size");
    CheckAvailable(in, dataSize, "blob data");
    blob.data = ReadBytes(in, dataSize, "blob data");
    return blob;
}

namespace {

// One tile of one region: the unit of work that the decode pool hands out.
struct TileTask {
    std::uint8_t* output;
    std::size_t outputSize;
    const std::uint8_t* input;
    std::size_t inputSize;
    std::uint32_t tile;
};

// Checks all regions before any tile is decoded, so a bad region throws while the outputs are
// still untouched. Every output must have exactly its region's uncompressed size, and an empty
// region needs an empty output.
std::vector<TileTask> PlanTiles(const CompressedBlob& blob, std::span<const std::span<std::byte>> outputs) {
    if (outputs.size() != blob.regions.size())
        throw std::runtime_error("DecompressCPU: outputs.size() != regions.size()");
    std::vector<TileTask> tasks;
    for (std::size_t i = 0; i < outputs.size(); ++i) {
        const RegionMeta& region = blob.regions[i];
        if (outputs[i].size() != region.uncompressedSize)
            throw std::runtime_error("DecompressCPU: output size mismatch");
        if (region.uncompressedSize == 0) continue;
        // Subtracting avoids overflow: with 150 data bytes, offset 100 and size 2^64 - 50, the sum
        // would wrap to 50 and pass, whereas size > 150 - 100 is caught.
        if (region.offset > blob.data.size() || region.compressedSize > blob.data.size() - region.offset)
            throw std::runtime_error(std::format("DecompressCPU: region {} (offset {}, {} bytes) lies outside the {} bytes of data",
                                                 i, region.offset, region.compressedSize, blob.data.size()));
        auto* output = reinterpret_cast<std::uint8_t*>(outputs[i].data());
        const auto* input = reinterpret_cast<const std::uint8_t*>(blob.data.data() + region.offset);
        const auto inputSize = static_cast<std::size_t>(region.compressedSize);
        const std::uint32_t tiles = GDeflate::StreamTileCount(input, inputSize, outputs[i].size());
        if (tiles == 0) throw std::runtime_error("GDeflate::Decompress failed");
        for (std::uint32_t tile = 0; tile < tiles; ++tile)
            tasks.push_back({output, outputs[i].size(), input, inputSize, tile});
    }
    return tasks;
}

} // namespace

// The mutex guards generation, stopping and busy. The task and count are written only while no
// worker is in Work, and next and failed are atomic because all threads use them during a job.
struct DecodePool::State {
    unsigned threads = 1;
    std::vector<std::thread> workers;
    std::mutex callMutex; // one ForEach at a time

    std::mutex mutex;
    std::condition_variable wake;
    std::condition_variable idle;
    std::uint64_t generation = 0; // counts the jobs handed out
    bool stopping = false;
    unsigned busy = 0;            // workers still on the current job

    const std::function<bool(std::size_t)>* task = nullptr;
    std::size_t count = 0;
    std::atomic<std::size_t> next{0};
    std::atomic<bool> failed{false};

    // Run by the workers and the caller alike. Each next++ gives an index to exactly one thread,
    // so fast threads simply take more tiles. After a failure no new index is started, but tasks
    // already running finish.
    void Work() {
        for (std::size_t i = next++; i < count && !failed; i = next++) {
            try {
                if (!(*task)(i)) failed = true;
            } catch (...) {
                // An exception leaving a worker thread would terminate the process, and one
                // leaving the caller would unwind ForEach while workers still use its task.
                failed = true;
            }
        }
    }

    void WorkerLoop() {
        std::uint64_t seen = 0;
        std::unique_lock lock(mutex);
        for (;;) {
            // Comparing generations ignores spurious wake-ups and lets a worker that starts late
            // still join a job announced before it first waited.
            wake.wait(lock, [&] { return stopping || generation != seen; });
            if (stopping) return;
            seen = generation;
            // Released during the work, or the workers would run one after another.
            lock.unlock();
            Work();
            lock.lock();
            if (--busy == 0) idle.notify_one();
        }
    }
};

// The caller counts as one thread, so 4 threads means 3 workers; 0 is treated as 1, which starts
// none.
DecodePool::DecodePool(unsigned threads) : m_state(std::make_unique<State>()) {
    m_state->threads = std::max(threads, 1u);
    try {
        for (unsigned t = 1; t < m_state->threads; ++t)
            m_state->workers.emplace_back([state = m_state.get()] { state->WorkerLoop(); });
    } catch (const std::system_error&) {
        // Fewer threads than asked for: the workers that started share the work.
    }
    m_state->threads = static_cast<unsigned>(m_state->workers.size()) + 1;
}

DecodePool::~DecodePool() {
    {
        // Set under the mutex, so a worker between testing its condition and falling asleep cannot
        // miss the wake-up.
        std::lock_guard lock(m_state->mutex);
        m_state->stopping = true;
    }
    m_state->wake.notify_all();
    for (std::thread& worker : m_state->workers) worker.join();
}

unsigned DecodePool::Threads() const { return m_state->threads; }

// Returns once every thread has left the job, and gives false if a task returned false or threw. A
// task must not call ForEach on the same pool, because callMutex is held until the job ends.
bool DecodePool::ForEach(std::size_t count, const std::function<bool(std::size_t)>& task) {
    State& s = *m_state;
    std::lock_guard call(s.callMutex);
    s.task = &task;
    s.count = count;
    s.next = 0;
    s.failed = false;
    // Waking workers costs more than a tile or two takes to decode.
    const bool helped = !s.workers.empty() && count > 1;
    if (helped) {
        std::lock_guard lock(s.mutex);
        // All workers are counted, even those that will find no index left, since each one checks
        // out through busy. Raising generation under the mutex also makes the task and count
        // visible to them.
        s.busy = static_cast<unsigned>(s.workers.size());
        ++s.generation;
    }
    if (helped) s.wake.notify_all();
    s.Work();
    if (helped) {
        std::unique_lock lock(s.mutex);
        // The task belongs to the caller and may vanish after the return, so no worker may still
        // be using it.
        s.idle.wait(lock, [&] { return s.busy == 0; });
    }
    s.task = nullptr;
    return !s.failed;
}

// Blocks until all tiles are done. If decoding fails it throws, and the outputs may then be partly
// written.
void DecompressCPU(const CompressedBlob& blob, std::span<const std::span<std::byte>> outputs, DecodePool& pool) {
    const std::vector<TileTask> tasks = PlanTiles(blob, outputs);
    const bool ok = pool.ForEach(tasks.size(), [&](std::size_t i) {
        const TileTask& t = tasks[i];
        return GDeflate::DecompressTile(t.output, t.outputSize, t.input, t.inputSize, t.tile);
    });
    if (!ok) throw std::runtime_error("GDeflate::Decompress failed");
}

// A pool of one thread starts no workers, so everything is decoded on the calling thread.
void DecompressCPU(const CompressedBlob& blob, std::span<const std::span<std::byte>> outputs) {
    DecodePool oneThread(1);
    DecompressCPU(blob, outputs, oneThread);
}

// Never returns: abort skips destructors and handlers, so the message is flushed first.
void Fatal(std::string_view message) {
    std::println(std::cerr, "Wendrel.Asset fatal: {}", message);
    std::cerr.flush();
    std::abort();
}

} // namespace Wendrel::Compression
