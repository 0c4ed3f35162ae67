// Compressed size against the reference streams, and encode/decode throughput, for the
// reference vectors and for a few MB of synthetic texture-like and mesh-like data.
// Usage: gdeflate-bench [vectors-dir] [--level N] [--dump DIR (writes the synthetic inputs)]
#include "../lib/GDeflate/GDeflate.h"

import std;

namespace {

using Bytes = std::vector<std::uint8_t>;
using Clock = std::chrono::steady_clock;

Bytes ReadFile(const std::filesystem::path& path)
{
    std::ifstream file(path, std::ios::binary);
    return {std::istreambuf_iterator<char>(file), {}};
}

// Small deterministic generator so that every run measures the same data.
struct Random {
    std::uint64_t state;
    std::uint32_t Next()
    {
        state = state * 6364136223846793005ull + 1442695040888963407ull;
        return static_cast<std::uint32_t>(state >> 33);
    }
    float Unit() { return static_cast<float>(Next() >> 8) / 16777216.0f; }
};

// A 1024 x 1024 RGBA texture: smooth colour fields, soft noise, flat patches, opaque alpha.
Bytes MakeTexture()
{
    constexpr int kSide = 1024;
    Bytes texels(std::size_t{kSide} * kSide * 4);
    Random random{42};
    for (int y = 0; y < kSide; ++y) {
        for (int x = 0; x < kSide; ++x) {
            std::uint8_t* t = &texels[(std::size_t{static_cast<unsigned>(y)} * kSide + static_cast<unsigned>(x)) * 4];
            bool flat = ((x / 128) + (y / 128)) % 5 == 0;
            float fx = static_cast<float>(x) / kSide;
            float fy = static_cast<float>(y) / kSide;
            float noise = flat ? 0.0f : (random.Unit() - 0.5f) * 12.0f;
            auto channel = [&](float v) {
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
            float normal[] = {nx / len, 1.0f / len, nz / len, 0.0f, 1.0f / len, -nx / len, 0.0f, 0.0f,
                              static_cast<float>(x) / (kSide - 1), static_cast<float>(z) / (kSide - 1), 0.0f, 0.0f};
            for (float v : normal)
                PutFloat(vertices, v);
        }
    }
    for (std::uint32_t z = 0; z + 1 < kSide; ++z) {
        for (std::uint32_t x = 0; x + 1 < kSide; ++x) {
            std::uint32_t i = z * kSide + x;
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

// Runs `work` until at least `minSeconds` have passed (and at least 3 times); best time.
template <typename Work>
double BestSeconds(Work work, double minSeconds = 0.3)
{
    double best = 1e30;
    double total = 0;
    for (int runs = 0; runs < 3 || total < minSeconds; ++runs) {
        auto start = Clock::now();
        work();
        double seconds = std::chrono::duration<double>(Clock::now() - start).count();
        best = std::min(best, seconds);
        total += seconds;
    }
    return best;
}

struct Totals {
    std::size_t ours = 0;
    std::size_t reference = 0;
};

bool Measure(const std::string& name, const Bytes& input, const Bytes* reference, std::uint32_t level,
             Totals& totals)
{
    Bytes compressed(GDeflate::CompressBound(input.size()));
    std::size_t size = 0;
    double encodeSeconds = BestSeconds([&] {
        size = compressed.size();
        if (!GDeflate::Compress(compressed.data(), &size, input.data(), input.size(), level, 0))
            size = 0;
    }, 0.0);
    if (size == 0) {
        std::println("{:<18} compression failed", name);
        return false;
    }
    // One thread's encoding speed: the same tiles, one Compress call each.
    Bytes tileStream(GDeflate::CompressBound(65536));
    double singleSeconds = BestSeconds([&] {
        for (std::size_t begin = 0; begin < input.size(); begin += 65536) {
            std::size_t tileSize = tileStream.size();
            std::size_t length = std::min<std::size_t>(65536, input.size() - begin);
            GDeflate::Compress(tileStream.data(), &tileSize, input.data() + begin, length, level, 0);
        }
    }, 0.0);
    Bytes output(input.size());
    bool ok = true;
    double decodeSeconds = BestSeconds([&] {
        ok = ok && GDeflate::Decompress(output.data(), output.size(), compressed.data(), size, 1);
    });
    ok = ok && output == input;
    double mb = static_cast<double>(input.size()) / 1e6;
    std::string referenceColumns = "         -        -         -";
    if (reference != nullptr) {
        double referenceDecode = BestSeconds([&] {
            ok = ok && GDeflate::Decompress(output.data(), output.size(), reference->data(), reference->size(), 1);
        });
        ok = ok && output == input;
        referenceColumns = std::format("{:>10} {:>8.4f} {:>9.0f}", reference->size(),
                                       static_cast<double>(size) / static_cast<double>(reference->size()),
                                       mb / referenceDecode);
        totals.ours += size;
        totals.reference += reference->size();
    }
    std::println("{:<18} {:>9} {:>9} {} {:>9.2f} {:>9.2f} {:>9.0f}{}", name, input.size(), size, referenceColumns,
                 mb / singleSeconds, mb / encodeSeconds, mb / decodeSeconds, ok ? "" : "  ROUND TRIP FAILED");
    return ok;
}

} // namespace

int main(int argc, char** argv)
{
    std::filesystem::path vectors = "tests/gdeflate/vectors";
    std::uint32_t level = 12;
    std::filesystem::path dumpDir;
    for (int i = 1; i < argc; ++i) {
        std::string_view arg = argv[i];
        if (arg == "--level" && i + 1 < argc)
            level = static_cast<std::uint32_t>(std::stoul(argv[++i]));
        else if (arg == "--dump" && i + 1 < argc)
            dumpDir = argv[++i];
        else
            vectors = arg;
    }
    if (const char* env = std::getenv("WENDREL_GDEFLATE_VECTORS"); env != nullptr && argc == 1)
        vectors = env;

    std::println("level {}; MB/s are 10^6 input bytes per second. enc 1T: one thread; enc: one Compress call,", level);
    std::println("which spreads tiles over threads; dec and ref dec: our and the reference stream, one thread.");
    std::println("{:<18} {:>9} {:>9} {:>10} {:>8} {:>9} {:>9} {:>9} {:>9}", "input", "bytes", "ours", "reference",
                 "ratio", "ref dec", "enc 1T", "enc", "dec");
    bool ok = true;
    Totals totals;
    std::vector<std::filesystem::path> inputs;
    if (std::filesystem::is_directory(vectors))
        for (const auto& entry : std::filesystem::directory_iterator(vectors))
            if (entry.path().extension() == ".bin")
                inputs.push_back(entry.path());
    std::ranges::sort(inputs);
    for (const auto& path : inputs) {
        Bytes input = ReadFile(path);
        std::filesystem::path referencePath = path;
        referencePath.replace_extension(".gdeflate");
        Bytes reference = ReadFile(referencePath);
        ok = Measure(path.stem().string(), input, reference.empty() ? nullptr : &reference, level, totals) && ok;
    }
    if (totals.reference != 0)
        std::println("{:<18} {:>9} {:>9} {:>10} {:>8.4f}", "vectors total", "", totals.ours, totals.reference,
                     static_cast<double>(totals.ours) / static_cast<double>(totals.reference));
    Totals none;
    Bytes texture = MakeTexture();
    Bytes mesh = MakeMesh();
    if (!dumpDir.empty()) {
        // The synthetic inputs, for profiling outside the benchmark.
        std::ofstream(dumpDir / "texture.bin", std::ios::binary)
            .write(reinterpret_cast<const char*>(texture.data()), static_cast<std::streamsize>(texture.size()));
        std::ofstream(dumpDir / "mesh.bin", std::ios::binary)
            .write(reinterpret_cast<const char*>(mesh.data()), static_cast<std::streamsize>(mesh.size()));
    }
    ok = Measure("synthetic texture", texture, nullptr, level, none) && ok;
    ok = Measure("synthetic mesh", mesh, nullptr, level, none) && ok;
    return ok ? 0 : 1;
}
