// GDeflate beside libdeflate on the same bytes: sizes, encode and decode speed on one thread
// for the reference vectors and a synthetic texture and mesh, and the decoding speed-up of a
// 64 MiB texture container on several threads through the asset library's decode pool.
// Every figure is the median of 5 runs, the runs of the compared coders interleaved.
//
// Usage: gdeflate-bench [--vectors DIR] [--single] [--parallel THREADS] [--dump DIR]
//   --single      only the one-thread table (run it pinned to one core)
//   --parallel N  only the container figure, 1 thread against N
//   --dump DIR    writes the synthetic texture and mesh there, for profiling
#include <libdeflate.h>

#include "../lib/GDeflate/GDeflate.h"

import std;
import Wendrel.Asset;

namespace {

using Bytes = std::vector<std::uint8_t>;
using Clock = std::chrono::steady_clock;

// Odd, so the sorted samples have one true middle: with 5 runs MedianSeconds takes index 2.
constexpr int kRuns = 5;
// Work shorter than this is called again until the total passes it; a 2 ms call is repeated about
// 25 times, so the clock's resolution hardly matters.
constexpr double kMinRunSeconds = 0.05;
constexpr std::size_t kTile = 65536;

Bytes ReadFile(const std::filesystem::path& path)
{
    std::ifstream file(path, std::ios::binary);
    // A file that cannot be opened yields an empty vector, not an error. PrintSingleThreadTable
    // relies on this to notice that a vector has no reference stream.
    return {std::istreambuf_iterator<char>(file), {}};
}

// Small deterministic generator so that every run measures the same data.
struct Random {
    std::uint64_t state;
    std::uint32_t Next()
    {
        // A linear congruential step; the unsigned product wraps modulo 2^64, which is well
        // defined, so the sequence is the same on every platform.
        state = state * 6364136223846793005ull + 1442695040888963407ull;
        // The high bits are returned because the low bits of a generator with a power-of-two
        // modulus repeat after short periods.
        return static_cast<std::uint32_t>(state >> 33);
    }
    float Unit() { return static_cast<float>(Next() >> 8) / 16777216.0f; }
};

// A side x side RGBA texture: smooth colour fields, soft noise, flat patches, opaque alpha.
Bytes MakeTexture(int side)
{
    Bytes texels(std::size_t(side) * std::size_t(side) * 4);
    Random random{42};
    for (int y = 0; y < side; ++y) {
        for (int x = 0; x < side; ++x) {
            std::uint8_t* t = &texels[(std::size_t(y) * std::size_t(side) + std::size_t(x)) * 4];
            // The image is cut into 128 x 128 patches, and those whose column and row numbers add
            // up to a multiple of 5 are flat. Texel (300, 400) lies in patch (2, 3), sum 5, so it
            // is flat.
            bool flat = ((x / 128) + (y / 128)) % 5 == 0;
            // The smooth fields repeat every 1024 texels, so the 4096 texture holds 4 x 4 copies
            // of them, while the noise runs on without restarting.
            float fx = static_cast<float>(x % 1024) / 1024;
            float fy = static_cast<float>(y % 1024) / 1024;
            // Drawn once per texel, so the three colour channels share one offset. Flat texels
            // draw nothing, which means that changing the patch rule also changes the noise of the
            // texels after it.
            float noise = flat ? 0.0f : (random.Unit() - 0.5f) * 12.0f;
            auto channel = [&](float v) {
                // The clamp must come before the cast, since converting a float outside the range
                // of the target type is undefined. The blue field goes down to about 4, so the
                // noise can push it below 0.
                return static_cast<std::uint8_t>(std::clamp(v + noise, 0.0f, 255.0f));
            };
            t[0] = flat ? 200 : channel(128 + 100 * std::sin(fx * 6.0f + fy * 2.0f));
            t[1] = flat ? 180 : channel(128 + 90 * std::cos(fy * 5.0f));
            t[2] = flat ? 40 : channel(64 + 60 * std::sin((fx - fy) * 9.0f));
            t[3] = 255;
        }
    }
    return texels;
}

void PutFloat(Bytes& out, float v)
{
    // Written by shifts, low byte first, so the bytes do not depend on the machine's byte order:
    // 1.0f is 0x3F800000 and goes out as 00 00 80 3F.
    std::uint32_t bits = std::bit_cast<std::uint32_t>(v);
    for (int i = 0; i < 4; ++i)
        out.push_back(static_cast<std::uint8_t>(bits >> (8 * i)));
}

// A 256 x 256 height-field grid: positions, indices and 48-byte packed vertices, back to back.
Bytes MakeMesh()
{
    constexpr int kSide = 256;
    Bytes positions;
    Bytes vertices;
    Bytes indices;
    // The height is a function and not a stored grid, so the slopes below can ask for x + 1 or z +
    // 1 past the last vertex without a special case at the border.
    auto height = [](int x, int z) {
        return 0.2f * std::sin(static_cast<float>(x) * 0.05f) * std::cos(static_cast<float>(z) * 0.07f);
    };
    for (int z = 0; z < kSide; ++z) {
        for (int x = 0; x < kSide; ++x) {
            float h = height(x, z);
            PutFloat(positions, static_cast<float>(x) / kSide);
            PutFloat(positions, h);
            PutFloat(positions, static_cast<float>(z) / kSide);
            float nx = h - height(x + 1, z);
            float nz = h - height(x, z + 1);
            float len = std::sqrt(nx * nx + 1.0f + nz * nz);
            // Twelve floats make the 48 bytes. The second direction, (1, -nx, 0) / len, is
            // perpendicular to the first, (nx, 1, nz) / len, because their products cancel. The
            // last pair divides by 255 and so reaches exactly 1 at the far edge, while the
            // positions divide by 256 and stop just short of it.
            float normal[] = {nx / len, 1.0f / len, nz / len, 0.0f, 1.0f / len, -nx / len, 0.0f, 0.0f,
                              static_cast<float>(x) / (kSide - 1), static_cast<float>(z) / (kSide - 1), 0.0f, 0.0f};
            for (float v : normal)
                PutFloat(vertices, v);
        }
    }
    // The last row and column start no cell, so there are 255 x 255 cells of 6 indices, 1,560,600
    // bytes in all.
    for (std::uint32_t z = 0; z + 1 < kSide; ++z) {
        for (std::uint32_t x = 0; x + 1 < kSide; ++x) {
            std::uint32_t i = z * kSide + x;
            // Two triangles per cell that share the edge between i + 1 and i + kSide. Cell 0 gives
            // 0, 256, 1 and 1, 256, 257.
            for (std::uint32_t index : {i, i + kSide, i + 1, i + 1, i + kSide, i + kSide + 1})
                for (int b = 0; b < 4; ++b)
                    indices.push_back(static_cast<std::uint8_t>(index >> (8 * b)));
        }
    }
    Bytes all = positions;
    all.insert(all.end(), indices.begin(), indices.end());
    all.insert(all.end(), vertices.begin(), vertices.end());
    return all;
}

// Seconds per call of one piece of work: the call is repeated until the run lasts long enough.
double TimeOnce(const std::function<void()>& work)
{
    int calls = 0;
    auto start = Clock::now();
    double seconds = 0;
    // The body runs at least once, so the division below never has a zero count. Work of 30 ms is
    // called twice and the 60 ms are divided by 2.
    do {
        work();
        ++calls;
        seconds = std::chrono::duration<double>(Clock::now() - start).count();
    } while (seconds < kMinRunSeconds);
    return seconds / calls;
}

// Median seconds per call of each piece of work, over kRuns rounds that run them in turn.
std::vector<double> MedianSeconds(const std::vector<std::function<void()>>& works)
{
    std::vector<std::vector<double>> samples(works.size());
    // The rounds are the outer loop so that slow drift, such as a change of clock speed, falls on
    // all the compared coders and not on just one of them.
    for (int run = 0; run < kRuns; ++run)
        for (std::size_t w = 0; w < works.size(); ++w)
            samples[w].push_back(TimeOnce(works[w]));
    std::vector<double> medians;
    for (auto& s : samples) {
        std::ranges::sort(s);
        // The median ignores a single disturbed run, which would shift a mean.
        medians.push_back(s[s.size() / 2]);
    }
    return medians;
}

// A compressed result; OurCompress leaves the bytes empty when ok is false.
struct Stream {
    Bytes bytes;
    bool ok = false;
};

Stream OurCompress(const Bytes& input, std::uint32_t level)
{
    Stream s;
    s.bytes.resize(GDeflate::CompressBound(input.size()));
    // Goes in as the capacity of the buffer and is read back as the number of bytes written. The
    // buffer is allocated inside this function, so the encode timing includes it, as it does for
    // Libdeflate::Compress.
    std::size_t size = s.bytes.size();
    s.ok = GDeflate::Compress(s.bytes.data(), &size, input.data(), input.size(), level, 0);
    s.bytes.resize(s.ok ? size : 0);
    return s;
}

// Owns one compressor at level 12 and one decompressor, reused by every call so that their set-up
// is not timed. Pass it by reference, because the destructor frees both handles.
struct Libdeflate {
    libdeflate_compressor* compressor = libdeflate_alloc_compressor(12);
    libdeflate_decompressor* decompressor = libdeflate_alloc_decompressor();
    ~Libdeflate()
    {
        libdeflate_free_compressor(compressor);
        libdeflate_free_decompressor(decompressor);
    }

    Bytes Compress(const std::uint8_t* input, std::size_t size) const
    {
        Bytes out(libdeflate_deflate_compress_bound(compressor, size));
        // libdeflate returns 0 when the output does not fit, which leaves the vector empty;
        // Measure takes that as a failure.
        out.resize(libdeflate_deflate_compress(compressor, input, size, out.data(), out.size()));
        return out;
    }

    // libdeflate's size when it too is given independent 64 KiB tiles.
    std::size_t TiledSize(const Bytes& input) const
    {
        std::size_t total = 0;
        // The last tile may be short: 150,000 bytes are compressed as 65,536, 65,536 and 18,928.
        // An empty input adds up to 0.
        for (std::size_t begin = 0; begin < input.size(); begin += kTile)
            total += Compress(input.data() + begin, std::min(kTile, input.size() - begin)).size();
        return total;
    }

    bool Decompress(const Bytes& stream, Bytes& output) const
    {
        // The caller must size the output to the expected length. When given a place for the
        // actual size, libdeflate accepts a stream that ends early, so the comparison below is
        // what rejects one.
        std::size_t actual = 0;
        return libdeflate_deflate_decompress(decompressor, stream.data(), stream.size(), output.data(), output.size(),
                                             &actual) == LIBDEFLATE_SUCCESS &&
               actual == output.size();
    }
};

// The byte count is the uncompressed size for encoding as well as decoding, so the two can be
// compared: 5,000,000 bytes in 0.02 s are 250 MB/s.
double MBps(std::size_t bytes, double seconds) { return static_cast<double>(bytes) / 1e6 / seconds; }

struct Row {
    std::string name;
    std::size_t bytes = 0;
    std::size_t ours = 0, oursFast = 0, libdeflate = 0, libdeflateTiled = 0, reference = 0;
    double decode = 0, libDecode = 0, refDecode = 0;
    double encode = 0, encodeFast = 0, libEncode = 0;
    bool ok = true;
};

// Compresses once with each coder to get the sizes and the streams to decode, then times
// everything together, and last decodes our streams again to compare the contents outside the
// timed part.
Row Measure(const std::string& name, const Bytes& input, const Bytes* reference, const Libdeflate& lib)
{
    Row row{.name = name, .bytes = input.size()};
    Stream ours = OurCompress(input, 12);
    Stream fast = OurCompress(input, 1);
    Bytes theirs = lib.Compress(input.data(), input.size());
    // Leaving early keeps row.ours at 0, which the table prints as a failed compression.
    row.ok = ours.ok && fast.ok && !theirs.empty();
    if (!row.ok)
        return row;
    row.ours = ours.bytes.size();
    row.oursFast = fast.bytes.size();
    row.libdeflate = theirs.size();
    row.libdeflateTiled = lib.TiledSize(input);

    Bytes output(input.size());
    // The closure keeps a reference to the stream, not a copy, so the stream must live until
    // MedianSeconds has returned.
    auto ourDecode = [&](const Bytes& stream) {
        // The decode stands left of the && so that it still runs after an earlier failure; the
        // other way round, later calls would time nothing.
        return [&] { row.ok = GDeflate::Decompress(output.data(), output.size(), stream.data(), stream.size(), 1) && row.ok; };
    };
    // The order here fixes the indices of s below: 0 and 1 decode, 2 and 3 encode at level 12, 4
    // encodes at level 1, and 5 exists only with a reference stream.
    std::vector<std::function<void()>> works = {
        ourDecode(ours.bytes),
        [&] { row.ok = lib.Decompress(theirs, output) && row.ok; },
        [&] { OurCompress(input, 12); },
        [&] { lib.Compress(input.data(), input.size()); },
        [&] { OurCompress(input, 1); },
    };
    if (reference != nullptr)
        works.push_back(ourDecode(*reference));
    std::vector<double> s = MedianSeconds(works);
    row.decode = MBps(input.size(), s[0]);
    row.libDecode = MBps(input.size(), s[1]);
    row.encode = MBps(input.size(), s[2]);
    row.libEncode = MBps(input.size(), s[3]);
    row.encodeFast = MBps(input.size(), s[4]);
    if (reference != nullptr) {
        row.reference = reference->size();
        row.refDecode = MBps(input.size(), s[5]);
        row.ok = row.ok && GDeflate::Decompress(output.data(), output.size(), reference->data(), reference->size(), 1) &&
                 output == input;
    }
    // The fast stream is not among the timed decodes, so this is the one place where it is
    // decoded. All decodes share one output buffer, which is why each stream is decoded again
    // right before its comparison.
    row.ok = row.ok && GDeflate::Decompress(output.data(), output.size(), fast.bytes.data(), fast.bytes.size(), 1) &&
             output == input;
    row.ok = row.ok && GDeflate::Decompress(output.data(), output.size(), ours.bytes.data(), ours.bytes.size(), 1) &&
             output == input;
    return row;
}

double Ratio(std::size_t a, std::size_t b) { return b == 0 ? 0 : static_cast<double>(a) / static_cast<double>(b); }

void PrintSingleThreadTable(const std::filesystem::path& vectors, const std::filesystem::path& dumpDir)
{
    Libdeflate lib;
    std::vector<Row> rows;
    std::vector<std::filesystem::path> inputs;
    // Without the folder the vectors are skipped and the table shows just the synthetic inputs.
    if (std::filesystem::is_directory(vectors))
        for (const auto& entry : std::filesystem::directory_iterator(vectors))
            if (entry.path().extension() == ".bin")
                inputs.push_back(entry.path());
    // A directory is listed in no particular order; sorting keeps the rows in the same order from
    // run to run.
    std::ranges::sort(inputs);
    for (const auto& path : inputs) {
        // A copy, because replace_extension changes the path in place and the .bin path is still
        // needed below.
        std::filesystem::path referencePath = path;
        Bytes reference = ReadFile(referencePath.replace_extension(".gdeflate"));
        rows.push_back(Measure(path.stem().string(), ReadFile(path), reference.empty() ? nullptr : &reference, lib));
    }
    Bytes texture = MakeTexture(1024);
    Bytes mesh = MakeMesh();
    if (!dumpDir.empty()) {
        std::ofstream(dumpDir / "texture.bin", std::ios::binary)
            .write(reinterpret_cast<const char*>(texture.data()), static_cast<std::streamsize>(texture.size()));
        std::ofstream(dumpDir / "mesh.bin", std::ios::binary)
            .write(reinterpret_cast<const char*>(mesh.data()), static_cast<std::streamsize>(mesh.size()));
    }
    rows.push_back(Measure("synthetic texture", texture, nullptr, lib));
    rows.push_back(Measure("synthetic mesh", mesh, nullptr, lib));

    std::println("One thread; medians of {} interleaved runs; MB/s are 10^6 input bytes per second.", kRuns);
    std::println("Sizes: ours at the default level (12) and the fast level (1); libdeflate level 12 on the whole");
    std::println("input and on independent 64 KiB tiles; size x = ours / libdeflate whole. The reference stream");
    std::println("(vectors only) is the published encoder's, decoded by ours.");
    std::println("{:<18} {:>8} {:>8} {:>8} {:>8} {:>8} {:>7} | {:>7} {:>7} {:>6} {:>7} | {:>7} {:>7} {:>6} {:>7}", "input",
                 "bytes", "ours", "libdefl", "libd 64K", "fast", "size x", "dec", "libd", "x", "ref dec", "enc", "libd",
                 "x", "enc fast");
    // Failures are gathered so that the whole table is printed before the exception ends the run.
    bool ok = true;
    for (const Row& r : rows) {
        if (r.ours == 0) {
            std::println("{:<18} compression failed", r.name);
            ok = false;
            continue;
        }
        std::string refDecode = r.reference == 0 ? "-" : std::format("{:.0f}", r.refDecode);
        std::println("{:<18} {:>8} {:>8} {:>8} {:>8} {:>8} {:>7.3f} | {:>7.0f} {:>7.0f} {:>6.2f} {:>7} | {:>7.2f} {:>7.2f} "
                     "{:>6.2f} {:>7.1f}{}",
                     r.name, r.bytes, r.ours, r.libdeflate, r.libdeflateTiled, r.oursFast, Ratio(r.ours, r.libdeflate),
                     r.decode, r.libDecode, r.decode / r.libDecode, refDecode, r.encode, r.libEncode,
                     r.encode / r.libEncode, r.encodeFast, r.ok ? "" : "  ROUND TRIP FAILED");
        ok = ok && r.ok;
    }
    if (!ok)
        throw std::runtime_error("a round trip failed");
}

// A 4096 x 4096 texture saved as a .ctex, read back and decoded on 1 and on `threads` threads.
void PrintParallelDecode(unsigned threads, const std::filesystem::path& scratch)
{
    using Texture = Wendrel::TextureAsset<Wendrel::RGBA8>;
    // 4096 x 4096 texels of 4 bytes are 67,108,864 bytes, the 64 MiB of the printed heading.
    constexpr int kSide = 4096;
    Texture texture;
    texture.width = kSide;
    texture.height = kSide;
    Bytes texels = MakeTexture(kSide);
    // One pixel for every four bytes; the copy below relies on RGBA8 being exactly four bytes in
    // R, G, B, A order.
    texture.pixels.resize(texels.size() / 4);
    std::memcpy(texture.pixels.data(), texels.data(), texels.size());
    std::filesystem::path path = scratch / "gdeflate-bench-64MiB.ctex";
    // The time covers the whole SaveCompressed call, so writing the file counts as well as
    // encoding.
    auto encodeStart = Clock::now();
    texture.SaveCompressed(path);
    double encodeSeconds = std::chrono::duration<double>(Clock::now() - encodeStart).count();

    std::ifstream file(path, std::ios::binary);
    // The compressed blob follows the texture header, so the header is skipped rather than parsed.
    file.seekg(Wendrel::TextureAssetFormat::headerSize);
    Wendrel::Compression::CompressedBlob blob = Wendrel::Compression::ReadBlob(file);
    // Removed before the decoding starts, so a decode that throws does not leave the file in the
    // temporary folder.
    std::filesystem::remove(path);
    Bytes output(texels.size());
    std::array outputs{std::as_writable_bytes(std::span(output))};
    // Both pools are built before the timing, so their construction is not part of either figure.
    Wendrel::Compression::DecodePool one(1);
    Wendrel::Compression::DecodePool many(threads);
    // s[0] is one thread and s[1] is many, so the speed-up is s[0] / s[1]: 0.040 s against 0.008 s
    // prints as 5.00 x.
    std::vector<double> s = MedianSeconds({
        [&] { Wendrel::Compression::DecompressCPU(blob, outputs, one); },
        [&] { Wendrel::Compression::DecompressCPU(blob, outputs, many); },
    });
    bool ok = output == texels;
    std::println("64 MiB texture container ({} bytes compressed, written in {:.1f} s on one thread):", blob.data.size(),
                 encodeSeconds);
    std::println("  decode on 1 thread  {:>7.0f} MB/s", MBps(texels.size(), s[0]));
    std::println("  decode on {} threads {:>7.0f} MB/s  ({:.2f} x){}", threads, MBps(texels.size(), s[1]), s[0] / s[1],
                 ok ? "" : "  ROUND TRIP FAILED");
    if (!ok)
        throw std::runtime_error("the container did not decode to its texels");
}

} // namespace

int main(int argc, char** argv)
{
    std::filesystem::path vectors = "tests/gdeflate/vectors";
    std::filesystem::path dumpDir;
    // Both parts run by default; each of --single and --parallel switches the other part off.
    bool single = true;
    unsigned threads = 8;
    bool parallel = true;
    for (int i = 1; i < argc; ++i) {
        std::string_view arg = argv[i];
        // An option that lacks its value as the last argument fails the i + 1 test and ends in the
        // usage message with exit code 2. Failures while measuring give 1.
        if (arg == "--vectors" && i + 1 < argc) {
            vectors = argv[++i];
        } else if (arg == "--dump" && i + 1 < argc) {
            dumpDir = argv[++i];
        } else if (arg == "--single") {
            parallel = false;
        } else if (arg == "--parallel" && i + 1 < argc) {
            single = false;
            threads = static_cast<unsigned>(std::stoul(argv[++i]));
        } else {
            std::println(std::cerr, "usage: gdeflate-bench [--vectors DIR] [--single] [--parallel THREADS] [--dump DIR]");
            return 2;
        }
    }
    try {
        if (single)
            PrintSingleThreadTable(vectors, dumpDir);
        if (parallel)
            PrintParallelDecode(threads, std::filesystem::temp_directory_path());
    } catch (const std::exception& e) {
        std::println(std::cerr, "gdeflate-bench: {}", e.what());
        return 1;
    }
    return 0;
}
