/*
 * Runs doctest checks over asset importing, image decoding and the compressed container files,
 * with doctest supplying main. A typical test builds its input in memory or as a file in its own
 * TempDir, passes it through a loader, saver or codec call, and compares the result with values
 * worked out by hand. Container tests look at the file twice: as raw bytes at fixed offsets, which
 * pins the on-disk layout, and through ReadBlob and DecompressCPU, which proves the content can be
 * recovered. Malformed input is driven from tables of named cases, and CAPTURE puts the case name
 * into a failure report. The tests share no mutable state, so they can run in any order.
 */
#define DOCTEST_CONFIG_IMPLEMENT_WITH_MAIN
#include <doctest/doctest.h>
#define STB_IMAGE_WRITE_IMPLEMENTATION
#define STB_IMAGE_WRITE_STATIC
#include <stb/stb_image_write.h>
import std;
import Wendrel.Asset;

using namespace Wendrel;
namespace fs = std::filesystem;
using Packed = VertexNormalTangentUVPacked;
using Mesh = MeshAsset<Packed>;
using Texture = TextureAsset<RGBA8>;

namespace {

// A fresh folder per test case, removed afterwards.
struct TempDir {
    fs::path path;
    // Two random numbers, printed as eight hex digits each, keep test runs at the same time out of
    // each other's folders.
    TempDir() {
        std::random_device random;
        path = fs::temp_directory_path() / std::format("wendrel-asset-test-{:08x}{:08x}", random(), random());
        fs::create_directories(path);
    }
    // The error_code overload reports failure without throwing. A failed REQUIRE leaves the test
    // by exception, and a second exception from a destructor during that unwinding would end the
    // program.
    ~TempDir() {
        std::error_code ignored;
        fs::remove_all(path, ignored);
    }
    fs::path operator/(std::string_view name) const { return path / name; }
};

// Binary mode keeps "\r\n" and "\n" exactly as the test wrote them. The stream is a temporary, so
// the file is flushed and closed before the path is returned and a loader can open it at once. An
// existing file is truncated, which lets table tests reuse one name.
fs::path WriteText(const fs::path& path, std::string_view text) {
    std::ofstream(path, std::ios::binary) << text;
    return path;
}

// Binary mode matters because the tests compare sizes and offsets. A file that cannot be opened
// gives an empty vector, so a later REQUIRE on the size or in ReadAt is what reports it.
std::vector<std::uint8_t> ReadFile(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

// Copies the value out with memcpy because container fields are unaligned, for example a 64-bit
// number at offset 21. The bytes are taken in host order. A read past the end stops the test case
// through REQUIRE before any memory is touched.
template<typename T>
T ReadAt(const std::vector<std::uint8_t>& bytes, std::size_t offset) {
    REQUIRE(offset + sizeof(T) <= bytes.size());
    T value;
    std::memcpy(&value, bytes.data() + offset, sizeof(T));
    return value;
}

// Directory iteration has no specified order, so the names are sorted to make comparison with a
// fixed list reliable. Subfolders appear by name but are not entered.
std::vector<std::string> FilesIn(const fs::path& folder) {
    std::vector<std::string> names;
    for (const auto& entry : fs::directory_iterator(folder)) names.push_back(entry.path().filename().string());
    std::ranges::sort(names);
    return names;
}

// The span borrows the vector's storage: the vector must outlive it and must not be resized
// meanwhile.
template<typename T>
std::span<const std::byte> Bytes(const std::vector<T>& values) {
    return std::as_bytes(std::span(values));
}

// The span's length is fixed here, so the vector needs its final size first. Reserved capacity
// does not count.
template<typename T>
std::span<std::byte> WritableBytes(std::vector<T>& values) {
    return std::as_writable_bytes(std::span(values));
}

// A read-only stream that cannot seek, like a pipe.
struct SequentialBuffer : std::streambuf {
    std::string bytes;
    // The read area has to point into the member string, not the parameter, which has been moved
    // from by then. The whole text is available from the start, so the default underflow reports
    // the end of the stream. Seeking fails because std::streambuf's own seekoff and seekpos do
    // nothing but return -1.
    explicit SequentialBuffer(std::string text) : bytes(std::move(text)) { setg(bytes.data(), bytes.data(), bytes.data() + bytes.size()); }
};

// Calling str() on an rvalue stream moves the text out instead of copying it.
std::string BlobText(const Compression::CompressedBlob& blob) {
    std::ostringstream out(std::ios::binary);
    Compression::WriteBlob(out, blob);
    return std::move(out).str();
}

// Copies the value's bytes as they lie in memory, which is little-endian on a little-endian host.
// Callers spell out T because it decides the field width: LittleEndian<std::uint32_t>(1) is 01 00
// 00 00, four bytes.
template<typename T>
std::string LittleEndian(T value) {
    std::string text(sizeof(T), '\0');
    std::memcpy(text.data(), &value, sizeof(T));
    return text;
}

// Opens a container, checks its magic, skips the header and reads the blob.
Compression::CompressedBlob ReadContainerBlob(const fs::path& path, std::size_t headerSize) {
    std::ifstream in(path, std::ios::binary);
    // The header is passed over without being looked at; tests that care about the magic compare
    // it through ReadFile. The stream must stand on the region count when ReadBlob starts.
    in.seekg(static_cast<std::streamoff>(headerSize));
    return Compression::ReadBlob(in);
}

// The cube: 8 positions, 4 texture coordinates, 6 normals, 6 quads written as
// 12 triangles, so 24 distinct v/vt/vn corners.
std::string CubeObj() {
    std::string obj = "# cube\n";
    // OBJ indices count from 1, so 1 to 4 are the corners at z = -1 and 5 to 8 those at z = 1,
    // both in the order (-1,-1), (1,-1), (1,1), (-1,1).
    for (int z : {-1, 1})
        for (auto [x, y] : {std::pair{-1, -1}, {1, -1}, {1, 1}, {-1, 1}}) obj += std::format("v {} {} {}\n", x, y, z);
    obj += "vt 0 0\nvt 1 0\nvt 1 1\nvt 0 1\n";
    obj += "vn 0 0 1\nvn 0 0 -1\nvn 1 0 0\nvn -1 0 0\nvn 0 1 0\nvn 0 -1 0\n";
    // Row n belongs to normal n + 1, and its corners run counter-clockwise seen from outside. Row
    // 0, for example, is 5, 6, 7, 8 with normal 0 0 1. The order also fixes the direction of u,
    // which the tangent checks rely on.
    const int quads[6][4] = {{5, 6, 7, 8}, {2, 1, 4, 3}, {6, 2, 3, 7}, {1, 5, 8, 4}, {8, 7, 3, 4}, {1, 2, 6, 5}};
    for (int n = 0; n < 6; ++n) {
        const int* q = quads[n];
        // Both triangles contain the diagonal from q[0] to q[2]. For n = 0 the lines are "f 5/1/1
        // 6/2/1 7/3/1" and "f 5/1/1 7/3/1 8/4/1", so a quad has 4 distinct corners but 6 indices;
        // six quads make 24 and 36.
        obj += std::format("f {}/1/{} {}/2/{} {}/3/{}\n", q[0], n + 1, q[1], n + 1, q[2], n + 1);
        obj += std::format("f {}/1/{} {}/3/{} {}/4/{}\n", q[0], n + 1, q[2], n + 1, q[3], n + 1);
    }
    return obj;
}

// Texel i is {10i, 10i + 1, 10i + 2, 255 - i}, so texel 7 is {70, 71, 72, 248}. The falling alpha
// keeps the texels of these small images distinct, which exposes swapped or shifted ones.
// alphaMode stays at its default; tests that need another value set it themselves.
Texture MakeTexture(std::uint16_t width, std::uint16_t height) {
    Texture texture;
    texture.width = width;
    texture.height = height;
    for (int i = 0; i < width * height; ++i)
        texture.pixels.push_back({{std::uint8_t(i * 10), std::uint8_t(i * 10 + 1), std::uint8_t(i * 10 + 2), std::uint8_t(255 - i)}});
    return texture;
}

// Zero is a legal tangent where the texture mapping gives no direction. Finiteness is required
// first so that a NaN is reported as such.
void CheckUnitOrZero(const Float3& tangent) {
    REQUIRE(IsFinite(tangent));
    const float length = Length(tangent);
    // The extra parentheses are needed because doctest cannot take apart an expression containing
    // ||.
    CHECK((length == doctest::Approx(1.0f) || length == 0.0f));
}

} // namespace

TEST_SUITE("compressed containers") {

TEST_CASE("a 4x2 texture container starts with the documented header") {
    TempDir dir;
    Texture texture = MakeTexture(4, 2);
    texture.alphaMode = 2;
    texture.SaveCompressed(dir / "small.ctex");

    const auto bytes = ReadFile(dir / "small.ctex");
    const std::vector<std::uint8_t> header{'C', 'G', 'D', 'T', 1, 0, 0, 0, 4, 0, 2, 0, 2, 4, 0, 0, 0};
    // Guards the iterator range on the next line, which reads the first 17 bytes.
    REQUIRE(bytes.size() > header.size());
    CHECK(std::vector(bytes.begin(), bytes.begin() + 17) == header);
    CHECK(ReadAt<std::uint32_t>(bytes, 17) == 1);                 // one region
    CHECK(ReadAt<std::uint64_t>(bytes, 21) == 0);                 // its offset
    const auto compressedSize = ReadAt<std::uint64_t>(bytes, 29);
    CHECK(ReadAt<std::uint64_t>(bytes, 37) == 32);                // 4 x 2 texels x 4 bytes
    CHECK(ReadAt<std::uint64_t>(bytes, 45) == compressedSize);    // data size
    // 17 header bytes, 4 for the region count, 24 for the three 64-bit fields of one region and 8
    // for the data size make 53. The equality also shows that nothing follows the compressed data.
    CHECK(bytes.size() == 53 + compressedSize);

    const auto blob = ReadContainerBlob(dir / "small.ctex", TextureAssetFormat::headerSize);
    // DecompressCPU writes into spans of fixed length, so the buffer is sized beforehand: 4 x 2 =
    // 8 texels.
    std::vector<RGBA8> texels(8);
    const std::array outputs{WritableBytes(texels)};
    Compression::DecompressCPU(blob, outputs);
    CHECK(texels == texture.pixels);
}

TEST_CASE("the cube mesh survives a container round trip") {
    TempDir dir;
    const Mesh cube = Mesh::LoadOBJ(WriteText(dir / "cube.obj", CubeObj()));
    REQUIRE(cube.vertices.size() == 24);
    REQUIRE(cube.positions.size() == 24);
    REQUIRE(cube.indices.size() == 36);
    cube.SaveCompressed(dir / "cube.cmesh");

    const auto bytes = ReadFile(dir / "cube.cmesh");
    const std::vector<std::uint8_t> magic{'C', 'G', 'D', 'M'};
    CHECK(std::vector(bytes.begin(), bytes.begin() + 4) == magic);
    CHECK(ReadAt<std::uint32_t>(bytes, 4) == 1);
    // The cube has 24 positions and 24 vertices, so offsets 8 and 16 hold equal numbers here and
    // this test would not notice the two being swapped.
    CHECK(ReadAt<std::uint32_t>(bytes, 8) == 24);
    CHECK(ReadAt<std::uint32_t>(bytes, 12) == 36);
    CHECK(ReadAt<std::uint32_t>(bytes, 16) == 24);
    CHECK(ReadAt<std::uint32_t>(bytes, 20) == 48);

    const auto blob = ReadContainerBlob(dir / "cube.cmesh", MeshAssetFormat::headerSize);
    // The regions are positions, indices and vertices, in that order. Their sizes are count times
    // element size: 12 bytes per position, 4 per index and 48 per packed vertex, the same 48 that
    // stands at offset 20.
    REQUIRE(blob.regions.size() == 3);
    CHECK(blob.regions[0].uncompressedSize == 24 * 12);
    CHECK(blob.regions[1].uncompressedSize == 36 * 4);
    CHECK(blob.regions[2].uncompressedSize == 24 * 48);
    CHECK(blob.regions[1].offset == blob.regions[0].compressedSize);

    std::vector<Float3> positions(24);
    std::vector<std::uint32_t> indices(36);
    std::vector<Packed> vertices(24);
    // Outputs pair with regions by position in the array, and each must have exactly the region's
    // uncompressed size.
    const std::array outputs{WritableBytes(positions), WritableBytes(indices), WritableBytes(vertices)};
    Compression::DecompressCPU(blob, outputs);
    CHECK(positions == cube.positions);
    CHECK(indices == cube.indices);
    // Comparing raw bytes covers the reserved fields as well. The loop below then requires those
    // to be zero, so that equal meshes do not differ in meaningless bytes.
    CHECK(std::ranges::equal(Bytes(vertices), Bytes(cube.vertices)));
    for (const Packed& vertex : vertices) {
        CHECK(vertex.reserved0 == 0);
        CHECK(vertex.reserved1 == 0);
        CHECK(vertex.reserved2[0] == 0);
        CHECK(vertex.reserved2[1] == 0);
    }
}

// The empty region must still be listed, because readers find the vertices as region 2. It takes
// no data, so it and the vertex region start at the same offset, right behind the positions. One
// position and one vertex keep the outer regions non-empty.
TEST_CASE("a mesh without triangles writes an empty index region") {
    TempDir dir;
    Mesh mesh;
    mesh.positions = {{{1, 2, 3}}};
    mesh.vertices.resize(1);
    mesh.SaveCompressed(dir / "point.cmesh");
    const auto blob = ReadContainerBlob(dir / "point.cmesh", MeshAssetFormat::headerSize);
    REQUIRE(blob.regions.size() == 3);
    CHECK(blob.regions[1].compressedSize == 0);
    CHECK(blob.regions[1].uncompressedSize == 0);
    CHECK(blob.regions[1].offset == blob.regions[0].compressedSize);
    CHECK(blob.regions[2].offset == blob.regions[0].compressedSize);
}

TEST_CASE("saving replaces a container whole and leaves no temporary file") {
    TempDir dir;
    MakeTexture(4, 2).SaveCompressed(dir / "t.ctex");
    MakeTexture(2, 1).SaveCompressed(dir / "t.ctex");
    CHECK(FilesIn(dir.path) == std::vector<std::string>{"t.ctex"});
    // Offset 8 holds the width, so 2 rather than 4 shows that the second save is the one on disk.
    CHECK(ReadAt<std::uint16_t>(ReadFile(dir / "t.ctex"), 8) == 2);
}

TEST_CASE("saving to an unwritable place throws and writes nothing") {
    TempDir dir;
    // The parent folder does not exist. Saving has to fail rather than create it, and the empty
    // listing below confirms that no folder appeared either.
    const fs::path missingFolder = dir / "no-such-folder" / "t.ctex";
    CHECK_THROWS_AS(MakeTexture(1, 1).SaveCompressed(missingFolder), std::runtime_error);
    CHECK_THROWS_AS(Mesh{}.SaveCompressed(missingFolder), std::runtime_error);
    CHECK(FilesIn(dir.path).empty());
}

TEST_CASE("a texture whose texel count does not match its size is not written") {
    TempDir dir;
    Texture texture = MakeTexture(2, 2);
    // Leaves 3 texels for a 2 x 2 image. The empty listing shows that the refusal leaves no
    // partial file behind.
    texture.pixels.pop_back();
    CHECK_THROWS_AS(texture.SaveCompressed(dir / "bad.ctex"), std::runtime_error);
    CHECK(FilesIn(dir.path).empty());
}

TEST_CASE("blobs round trip byte for byte") {
    std::vector<std::uint8_t> ramp(200000);
    // i * 7 alone repeats after 256 bytes, which would make the 65536-byte tiles identical and
    // hide a swap. Adding i / 300 shifts the pattern along the buffer, so tiles differ.
    for (std::size_t i = 0; i < ramp.size(); ++i) ramp[i] = std::uint8_t(i * 7 + i / 300);
    // The sizes surround GDeflate's 64 KiB tile: nothing, one byte, exactly one full tile, one
    // byte into a second tile, and 200000 bytes, which need four.
    for (std::size_t size : {std::size_t{0}, std::size_t{1}, std::size_t{65536}, std::size_t{65537}, std::size_t{200000}}) {
        CAPTURE(size);
        const std::vector<std::uint8_t> first(ramp.begin(), ramp.begin() + std::ptrdiff_t(size));
        const std::vector<std::uint8_t> empty;
        const std::vector<std::uint8_t> last{42};
        // The empty stream sits between two others so that a mistake in its offset or size would
        // disturb the single byte after it.
        const std::array streams{Bytes(first), Bytes(empty), Bytes(last)};
        const auto blob = Compression::CompressStreams(streams);
        REQUIRE(blob.regions.size() == 3);
        CHECK(blob.regions[1].offset == blob.regions[0].compressedSize);
        CHECK(blob.regions[1].compressedSize == 0);

        std::istringstream in(BlobText(blob), std::ios::binary);
        const auto read = Compression::ReadBlob(in);
        CHECK(read == blob);

        // The empty region still needs an output, since the number of outputs must equal the
        // number of regions.
        std::vector<std::uint8_t> a(size), b(0), c(1);
        const std::array outputs{WritableBytes(a), WritableBytes(b), WritableBytes(c)};
        Compression::DecompressCPU(read, outputs);
        CHECK(a == first);
        CHECK(c == last);
    }
}

TEST_CASE("a decode pool spreads the tiles of every region over its threads and gives the same bytes") {
    // At 65536 bytes per tile, big takes 5 tiles and small takes 2. The 7 tiles outnumber 1 and 3
    // threads, while with 8 threads at least one has nothing to do.
    std::vector<std::uint8_t> big(300000), small(70000);
    for (std::size_t i = 0; i < big.size(); ++i) big[i] = std::uint8_t(i * 13 + i / 1000);
    for (std::size_t i = 0; i < small.size(); ++i) small[i] = std::uint8_t((i % 17) * (i / 4096));
    const std::vector<std::uint8_t> empty;
    const std::array streams{Bytes(big), Bytes(empty), Bytes(small)};
    for (const auto effort : {Compression::Effort::Best, Compression::Effort::Fast}) {
        CAPTURE(int(effort));
        auto blob = Compression::CompressStreams(streams, effort);
        for (unsigned threads : {1u, 3u, 8u}) {
            CAPTURE(threads);
            Compression::DecodePool pool(threads);
            CHECK(pool.Threads() == threads);
            // The second call shows that a pool can be used again after finishing a job.
            for (int call = 0; call < 2; ++call) {
                // The 0xCC fill exposes bytes the decoder never wrote. The first 4096 bytes of
                // small are zero, so a zeroed buffer would look correct there even if left
                // untouched.
                std::vector<std::uint8_t> a(big.size(), 0xCC), b, c(small.size(), 0xCC);
                const std::array outputs{WritableBytes(a), WritableBytes(b), WritableBytes(c)};
                Compression::DecompressCPU(blob, outputs, pool);
                CHECK(a == big);
                CHECK(c == small);
            }
        }
        // A damaged tile in the middle of the first region fails the whole call, and the pool
        // keeps working.
        auto damaged = blob;
        // Region 0 starts at offset 0, so half its compressed size lies well inside its data. XOR
        // with a non-zero value changes each of the 64 bytes for certain, whatever they held.
        for (std::size_t i = 0; i < 64; ++i) damaged.data[damaged.regions[0].compressedSize / 2 + i] ^= std::byte{0x5A};
        Compression::DecodePool pool(4);
        std::vector<std::uint8_t> a(big.size()), b, c(small.size());
        const std::array outputs{WritableBytes(a), WritableBytes(b), WritableBytes(c)};
        // The failure may happen on a pool thread, yet it has to reach the calling thread as this
        // exception. The next call reuses the same pool and buffers to show that no error state is
        // left over.
        CHECK_THROWS_WITH_AS(Compression::DecompressCPU(damaged, outputs, pool), "GDeflate::Decompress failed", std::runtime_error);
        Compression::DecompressCPU(blob, outputs, pool);
        CHECK(a == big);
    }
}

TEST_CASE("DecodePool::ForEach runs every index once and reports failing or throwing tasks") {
    Compression::DecodePool pool(4);
    // The counters start at zero and are atomic because tasks run on several threads. A count of
    // exactly 1 rules out both skipped and repeated indices.
    std::vector<std::atomic<int>> runs(1000);
    CHECK(pool.ForEach(runs.size(), [&](std::size_t i) { ++runs[i]; return true; }));
    CHECK(std::ranges::all_of(runs, [](const std::atomic<int>& r) { return r == 1; }));
    CHECK_FALSE(pool.ForEach(1000, [](std::size_t i) { return i != 500; }));
    // An exception inside a task is not passed on to the caller; like a false return, it turns the
    // overall result into false.
    CHECK_FALSE(pool.ForEach(1000, [](std::size_t i) -> bool { if (i == 7) throw std::runtime_error("x"); return true; }));
    // With no indices the callback is not run, so its false has no effect and the result is true.
    CHECK(pool.ForEach(0, [](std::size_t) { return false; }));
    // Two callers at once take turns; each sees all of its own work done.
    std::atomic<int> total{0};
    // Each of the two callers makes 20 calls of 100 tasks, 4000 increments in total. The callers'
    // tasks share total, hence the atomic.
    auto caller = [&] { for (int k = 0; k < 20; ++k) pool.ForEach(100, [&](std::size_t) { ++total; return true; }); };
    std::thread other(caller);
    caller();
    other.join();
    CHECK(total == 2 * 20 * 100);
}

TEST_CASE("DecompressCPU rejects blobs that do not fit their outputs") {
    const std::vector<std::uint8_t> input(1000, 7);
    const std::array streams{Bytes(input)};
    const auto good = Compression::CompressStreams(streams);

    struct Case {
        std::string_view name;
        // Edits a fresh copy of the good blob, so one case cannot affect the next. The first two
        // cases leave the blob alone and vary the outputs instead.
        std::function<void(Compression::CompressedBlob&)> damage;
        std::size_t outputCount;
        std::size_t outputSize;
        std::string_view message;
    };
    // In the overflow case offset 1 plus size ~0ull wraps round to 0, so a check that simply adds
    // the two would accept it. The last case doubles both the claimed size and the output, which
    // gets it past the size comparison and leaves the decoder to discover that the stream holds
    // just 1000 bytes.
    const std::vector<Case> cases{
        {"too many outputs", [](auto&) {}, 2, 1000, "DecompressCPU: outputs.size() != regions.size()"},
        {"wrong output size", [](auto&) {}, 1, 999, "DecompressCPU: output size mismatch"},
        {"region beyond the data", [](auto& b) { b.regions[0].offset = b.data.size(); }, 1, 1000, "lies outside"},
        {"size overflowing the data", [](auto& b) { b.regions[0].offset = 1; b.regions[0].compressedSize = ~0ull; }, 1, 1000,
         "lies outside"},
        {"truncated stream", [](auto& b) { b.regions[0].compressedSize = 1; }, 1, 1000, "GDeflate::Decompress failed"},
        {"claims more output", [](auto& b) { b.regions[0].uncompressedSize = 2000; }, 1, 2000, "GDeflate::Decompress failed"},
    };
    for (const Case& c : cases) {
        CAPTURE(c.name);
        auto blob = good;
        c.damage(blob);
        std::vector<std::vector<std::uint8_t>> buffers(c.outputCount, std::vector<std::uint8_t>(c.outputSize));
        std::vector<std::span<std::byte>> outputs;
        for (auto& buffer : buffers) outputs.push_back(WritableBytes(buffer));
        try {
            Compression::DecompressCPU(blob, outputs);
            // FAIL leaves by an exception type of doctest's own, so the handler below does not
            // mistake it for the expected error.
            FAIL("no exception");
        } catch (const std::runtime_error& error) {
            // A substring match is enough, as some cases give only part of the message.
            CHECK(std::string_view(error.what()).find(c.message) != std::string_view::npos);
        }
    }
}

TEST_CASE("ReadBlob rejects truncated or inflated blobs without allocating their claims") {
    const std::string regionCountOnly = LittleEndian<std::uint32_t>(1);
    // The smallest valid blob is 12 zero bytes: a 32-bit region count and a 64-bit data size.
    const std::string emptyBlob = LittleEndian<std::uint32_t>(0) + LittleEndian<std::uint64_t>(0);
    // The huge counts are followed by only a few bytes; 40 bytes do not even hold two 24-byte
    // region entries. Cutting the empty blob to 8 bytes leaves half of its data size field.
    const std::vector<std::pair<std::string_view, std::string>> cases{
        {"empty stream", ""},
        {"short region count", std::string(3, '\0')},
        {"region table missing", regionCountOnly},
        {"huge region count", LittleEndian<std::uint32_t>(0xFFFFFFFFu) + std::string(40, '\0')},
        {"huge data size", LittleEndian<std::uint32_t>(0) + LittleEndian<std::uint64_t>(~0ull) + "abc"},
        {"data one byte short", LittleEndian<std::uint32_t>(0) + LittleEndian<std::uint64_t>(4) + "abc"},
        {"data size missing", emptyBlob.substr(0, 8)},
    };
    for (const auto& [name, bytes] : cases) {
        CAPTURE(name);
        std::istringstream seekable(bytes, std::ios::binary);
        // The exception type matters: an allocation that failed on a huge claim would raise
        // std::bad_alloc, which is not a std::runtime_error, and the check would fail.
        CHECK_THROWS_AS(Compression::ReadBlob(seekable), std::runtime_error);
        // Repeats the case on a stream that cannot report its length, so rejection must not depend
        // on seeking.
        SequentialBuffer buffer(bytes);
        std::istream sequential(&buffer);
        CHECK_THROWS_AS(Compression::ReadBlob(sequential), std::runtime_error);
    }
    std::istringstream in(emptyBlob, std::ios::binary);
    CHECK(Compression::ReadBlob(in) == Compression::CompressedBlob{});
}

} // TEST_SUITE

TEST_SUITE("textures") {

TEST_CASE("alphaMode classifies the alpha channel of decoded images") {
    struct Case {
        std::string_view name;
        std::vector<std::uint8_t> alphas;
        std::uint8_t expected;
    };
    // 0 means that each alpha is 255, 1 that both 0 and 255 occur but nothing between, and 2 that
    // at least one value lies between. A single such value decides for 2 wherever it stands, even
    // the near extremes 1 and 254.
    const std::vector<Case> cases{
        {"opaque", {255, 255, 255, 255}, 0},
        {"cut-out", {255, 0, 255, 0}, 1},
        {"cut-out first texel", {0, 255, 255, 255}, 1},
        {"one translucent texel", {255, 255, 128, 255}, 2},
        {"translucent after cut-out", {255, 0, 255, 1}, 2},
        {"translucent first texel", {254, 0, 0, 0}, 2},
    };
    TempDir dir;
    for (const Case& c : cases) {
        CAPTURE(c.name);
        std::vector<std::uint8_t> rgba;
        for (std::uint8_t alpha : c.alphas) rgba.insert(rgba.end(), {10, 20, 30, alpha});
        const fs::path png = dir / "alpha.png";
        // The last argument is the row stride in bytes, 2 texels x 4 channels = 8. stb returns 0
        // when writing fails.
        REQUIRE(stbi_write_png(png.c_str(), 2, 2, 4, rgba.data(), 8) != 0);
        const Texture texture = Texture::LoadPNG(png);
        CHECK(texture.width == 2);
        CHECK(texture.height == 2);
        CHECK(texture.alphaMode == c.expected);
        REQUIRE(texture.pixels.size() == 4);
        // The colour must survive even where alpha is 0, so loading may not premultiply or clear
        // transparent texels.
        for (std::size_t i = 0; i < 4; ++i) CHECK(texture.pixels[i] == RGBA8{{10, 20, 30, c.alphas[i]}});
    }
}

TEST_CASE("grey and RGB images decode to opaque RGBA, top row first") {
    TempDir dir;
    // Six different values in a 3 x 2 image reveal a flipped row order, which a uniform image
    // would hide.
    const std::uint8_t grey[6] = {0, 50, 100, 150, 200, 250};
    REQUIRE(stbi_write_png((dir / "grey.png").c_str(), 3, 2, 1, grey, 3) != 0);
    const Texture png = Texture::LoadPNG<unsigned char>(dir / "grey.png");
    REQUIRE(png.pixels.size() == 6);
    for (std::size_t i = 0; i < 6; ++i) CHECK(png.pixels[i] == RGBA8{{grey[i], grey[i], grey[i], 255}});
    CHECK(png.alphaMode == 0);

    // JPEG is lossy, so the exact grey is not compared; the test asks for equal colour channels
    // and full alpha. LoadPNG is given JPEG and BMP files here as well as PNG.
    std::vector<std::uint8_t> flat(16 * 16, 90);
    REQUIRE(stbi_write_jpg((dir / "grey.jpg").c_str(), 16, 16, 1, flat.data(), 95) != 0);
    const Texture jpeg = Texture::LoadPNG(dir / "grey.jpg");
    CHECK(jpeg.width == 16);
    for (const RGBA8& texel : jpeg.pixels) {
        CHECK(texel[0] == texel[1]);
        CHECK(texel[1] == texel[2]);
        CHECK(texel[3] == 255);
    }

    // BMP stores its channels as blue, green, red, so six different values show whether they come
    // back in RGBA order.
    const std::uint8_t rgb[6] = {1, 2, 3, 4, 5, 6};
    REQUIRE(stbi_write_bmp((dir / "rgb.bmp").c_str(), 2, 1, 3, rgb) != 0);
    const Texture bmp = Texture::LoadPNG(dir / "rgb.bmp");
    CHECK(bmp.pixels == std::vector<RGBA8>{{{1, 2, 3, 255}}, {{4, 5, 6, 255}}});
}

TEST_CASE("an image that cannot be decoded throws an error naming the file") {
    TempDir dir;
    for (const fs::path& path : {dir / "missing.png", WriteText(dir / "garbage.png", "not an image")}) {
        CAPTURE(path);
        try {
            (void)Texture::LoadPNG(path);
            FAIL("no exception");
        } catch (const std::runtime_error& error) {
            const std::string_view what = error.what();
            CHECK(what.find(path.filename().string()) != std::string_view::npos);
            CHECK(what.find("Could not load image") != std::string_view::npos);
        }
    }
}

TEST_CASE("Resize resamples to the requested size and keeps alphaMode") {
    Texture texture = MakeTexture(4, 2);
    texture.alphaMode = 2;
    texture.Resize(8, 3);
    CHECK(texture.width == 8);
    CHECK(texture.height == 3);
    CHECK(texture.pixels.size() == 24);
    CHECK(texture.alphaMode == 2);

    // Resizing to the current size must return the texels unchanged, without any filtering loss.
    Texture same = MakeTexture(4, 2);
    same.Resize(4, 2);
    CHECK(same.pixels == MakeTexture(4, 2).pixels);

    // A uniform image must stay uniform, which holds only if the filter weights add up to one at
    // the borders too.
    Texture flat;
    flat.width = 3;
    flat.height = 3;
    flat.pixels.assign(9, RGBA8{{40, 80, 120, 255}});
    flat.Resize(2, 2);
    for (const RGBA8& texel : flat.pixels) CHECK(texel == RGBA8{{40, 80, 120, 255}});
}

TEST_CASE("Resize weights colours by alpha, so transparent texels do not bleed") {
    Texture texture;
    texture.width = 2;
    texture.height = 1;
    // A plain average would mix in half of the invisible green. Weighted by alpha, red is (255 x
    // 255 + 0 x 0) / 255 = 255 and green is 0. The resulting alpha depends on the filter, so it is
    // only bounded.
    texture.pixels = {{{255, 0, 0, 255}}, {{0, 255, 0, 0}}};
    texture.Resize(1, 1);
    REQUIRE(texture.pixels.size() == 1);
    CHECK(texture.pixels[0][0] == 255);
    CHECK(texture.pixels[0][1] == 0);
    CHECK(texture.pixels[0][3] > 0);
    CHECK(texture.pixels[0][3] < 255);
}

TEST_CASE("Resize refuses sizes it cannot produce") {
    Texture texture = MakeTexture(2, 2);
    CHECK_THROWS_AS(texture.Resize(0, 4), std::runtime_error);
    CHECK_THROWS_AS(Texture{}.Resize(4, 4), std::runtime_error);
    // The refused call above must leave the old size in place.
    CHECK(texture.width == 2);
}

} // TEST_SUITE

TEST_SUITE("OBJ import") {

TEST_CASE("the cube gives 24 vertices and 36 indices with either reader") {
    TempDir dir;
    const fs::path obj = WriteText(dir / "cube.obj", CubeObj());
    const Mesh whole = Mesh::LoadOBJ(obj);
    const auto split = Mesh::LoadOBJSplit(obj);
    REQUIRE(split.size() == 1);
    // Faces that precede any usemtl line belong to a group with an empty name.
    CHECK(split[0].first.empty());
    for (const Mesh* mesh : {&whole, &split[0].second}) {
        CHECK(mesh->vertices.size() == 24);
        CHECK(mesh->positions.size() == 24);
        CHECK(mesh->indices.size() == 36);
        CHECK(std::ranges::all_of(mesh->indices, [](std::uint32_t i) { return i < 24; }));
    }
    // For this file both readers must number the vertices alike and compute the same tangents,
    // down to the byte.
    CHECK(std::ranges::equal(Bytes(whole.vertices), Bytes(split[0].second.vertices)));
    // The +z face: u grows along +x. The -z face: u grows along -x.
    CHECK(whole.vertices[0].normal == Float3{{0, 0, 1}});
    CHECK(whole.vertices[0].tangent == Float3{{1, 0, 0}});
    // Vertices are numbered on first use. The +z quad takes 0 to 3, so 4 is the first corner of
    // the -z quad.
    CHECK(whole.vertices[4].normal == Float3{{0, 0, -1}});
    CHECK(whole.vertices[4].tangent == Float3{{-1, 0, 0}});
    for (const Packed& vertex : whole.vertices) CheckUnitOrZero(vertex.tangent);

    const auto unpacked = MeshAsset<VertexNormalTangentUV>::LoadOBJ(obj);
    CHECK(unpacked.vertices.size() == 24);
    CHECK(unpacked.vertices[0].tangent == Float3{{1, 0, 0}});
    CHECK(MeshAsset<VertexNormalTangentUV>::LoadOBJSplit(obj).at(0).second.indices == whole.indices);
}

TEST_CASE("LoadOBJ shares corners with equal values, even under different indices") {
    TempDir dir;
    // Positions 2 and 4, texture coordinates 2 and 4 and both normals have equal values. Corner
    // 4/4/2 therefore becomes vertex 1 again, and the second triangle reads 2, 1, 0.
    const Mesh mesh = Mesh::LoadOBJ(WriteText(dir / "m.obj",
                                              "v 0 0 0\nv 1 0 0\nv 0 1 0\nv 1 0 0\n"
                                              "vt 0 0\nvt 1 0\nvt 0 1\nvt 1 0\n"
                                              "vn 0 0 1\nvn 0 0 1\n"
                                              "f 1/1/1 2/2/1 3/3/1\n"
                                              "f 3/3/1 4/4/2 1/1/2\n"));
    CHECK(mesh.vertices.size() == 3);
    CHECK(mesh.indices == std::vector<std::uint32_t>{0, 1, 2, 2, 1, 0});
    CHECK(mesh.positions[1] == Float3{{1, 0, 0}});
}

TEST_CASE("LoadOBJ reads CRLF files and treats -0 and 0 as equal") {
    TempDir dir;
    // Negative zero has a different bit pattern from zero, so corners must be matched by value and
    // not by their bytes. Position 2 then falls together with position 1, and both faces give 0,
    // 1, 2.
    const Mesh mesh = Mesh::LoadOBJ(WriteText(dir / "m.obj",
                                              "v 0 0 0\r\nv -0 0 0\r\nv 1 0 0\r\nv 0 1 0\r\n"
                                              "vt 0 0\r\nvt 1 0\r\nvt 0 1\r\nvn 0 0 1\r\n"
                                              "f 1/1/1 3/2/1 4/3/1\r\n"
                                              "f 2/1/1 3/2/1 4/3/1\r\n"));
    CHECK(mesh.vertices.size() == 3);
    CHECK(mesh.indices == std::vector<std::uint32_t>{0, 1, 2, 0, 1, 2});
}

TEST_CASE("LoadOBJSplit triangulates polygons as fans") {
    TempDir dir;
    const auto meshes = Mesh::LoadOBJSplit(WriteText(dir / "m.obj",
                                                     "v 0 0 0\nv 1 0 0\nv 1 1 0\nv 0 1 0\nv -1 1 0\n"
                                                     "vt 0 0\nvn 0 0 1\n"
                                                     "f 1/1/1 2/1/1 3/1/1 4/1/1\n"
                                                     "f 1 4 5 2 3\n"
                                                     "f 1/1/1 2/1/1\n"));
    REQUIRE(meshes.size() == 1);
    const Mesh& mesh = meshes[0].second;
    // A fan keeps the first corner and walks along the rest. The quad gives 0 1 2 and 0 2 3; "f 1
    // 4 5 2 3" is 0, 3, 4, 1, 2 and gives 0 3 4, 0 4 1 and 0 1 2. The two-corner face adds no
    // triangle.
    CHECK(mesh.indices == std::vector<std::uint32_t>{0, 1, 2, 0, 2, 3, 0, 3, 4, 0, 4, 1, 0, 1, 2});
    // "1" and "1/1/1" name the same corner, so the pentagon reuses the quad's vertices.
    CHECK(mesh.vertices.size() == 5);
}

TEST_CASE("LoadOBJSplit groups faces by material in order of first use") {
    TempDir dir;
    const auto meshes = Mesh::LoadOBJSplit(WriteText(dir / "m.obj",
                                                     "v 0 0 0\nv 1 0 0\nv 0 1 0\nvt 0 0\nvt 1 0\nvt 0 1\nvn 0 0 1\n"
                                                     "f 1/1/1 2/2/1 3/3/1\n"
                                                     "usemtl red  \t\r\n"
                                                     "f 1/1/1 2/2/1 3/3/1\n"
                                                     "usemtl blue\n"
                                                     "f 3/3/1 2/2/1 1/1/1\n"
                                                     "usemtl red\n"
                                                     "f 2/2/1 3/3/1 1/1/1\n"
                                                     "usemtlgreen\n"
                                                     "f 1/1/1 2/2/1 3/3/1\n"));
    // Spaces, tabs and the carriage return after "red" are trimmed; otherwise the later "usemtl
    // red" would open a fourth group.
    REQUIRE(meshes.size() == 3);
    CHECK(meshes[0].first == "");
    CHECK(meshes[1].first == "red");
    CHECK(meshes[2].first == "blue");
    CHECK(meshes[0].second.indices.size() == 3);
    // The second "usemtl red" feeds the same group; "usemtlgreen" selects nothing.
    CHECK(meshes[1].second.indices == std::vector<std::uint32_t>{0, 1, 2, 1, 2, 0, 0, 1, 2});
    CHECK(meshes[1].second.vertices.size() == 3);
    // Vertex numbers start again in each group, so blue's first corner, 3/3/1, is its vertex 0.
    CHECK(meshes[2].second.indices == std::vector<std::uint32_t>{0, 1, 2});
}

TEST_CASE("an omitted index in LoadOBJSplit uses the first entry of its list") {
    TempDir dir;
    const auto meshes = Mesh::LoadOBJSplit(WriteText(dir / "m.obj",
                                                     "v 0 0 0\nv 1 0 0\nv 0 1 0\nvt 0.5 0.25\nvt 1 1\nvn 0 0 1\nvn 1 0 0\n"
                                                     "f 1//2 2//2 3//2\n"));
    const Mesh& mesh = meshes.at(0).second;
    REQUIRE(mesh.vertices.size() == 3);
    // The corners have no texture index, so they get the first vt entry. The normal index 2 was
    // given and is honoured, which shows that the fallback applies per index.
    CHECK(mesh.vertices[0].uv == Float2{{0.5f, 0.25f}});
    CHECK(mesh.vertices[0].normal == Float3{{1, 0, 0}});
}

TEST_CASE("degenerate texture mapping gives zero tangents, never NaN") {
    TempDir dir;
    // The three corners share one texture coordinate, so the triangle has no area in texture space
    // and a division by that area would give infinity or NaN.
    const std::string obj = "v 0 0 0\nv 1 0 0\nv 0 1 0\nvt 0.5 0.5\nvn 0 0 1\nf 1/1/1 2/1/1 3/1/1\n";
    const fs::path path = WriteText(dir / "m.obj", obj);
    const Mesh whole = Mesh::LoadOBJ(path);
    const Mesh split = Mesh::LoadOBJSplit(path).at(0).second;
    for (const Mesh* mesh : {&whole, &split}) {
        REQUIRE(mesh->vertices.size() == 3);
        for (const Packed& vertex : mesh->vertices) CHECK(vertex.tangent == Float3{});
    }
}

TEST_CASE("opposite tangent contributions cancel to a zero tangent") {
    TempDir dir;
    // Two triangles share vertex 1 with mirrored texture mapping.
    const Mesh mesh = Mesh::LoadOBJ(WriteText(dir / "m.obj",
                                              "v 0 0 0\nv 1 0 0\nv 0 1 0\nv -1 0 0\n"
                                              "vt 0 0\nvt 1 0\nvt 0 1\nvn 0 0 1\n"
                                              "f 1/1/1 2/2/1 3/3/1\n"
                                              "f 1/1/1 4/2/1 3/3/1\n"));
    REQUIRE(mesh.vertices.size() == 4);
    // The first triangle contributes +x and the second -x, so the sum has no length and cannot be
    // normalised. Vertices 1 and 3 belong to one triangle each and keep their direction.
    CHECK(mesh.vertices[0].tangent == Float3{});
    CHECK(mesh.vertices[1].tangent == Float3{{1, 0, 0}});
    CHECK(mesh.vertices[3].tangent == Float3{{-1, 0, 0}});
}

TEST_CASE("malformed OBJ files are rejected with a standard exception") {
    // Three positions, one texture coordinate and one normal, so 4, 2 and 2 are the first indices
    // out of range in the respective lists.
    const std::string lists = "v 0 0 0\nv 1 0 0\nv 0 1 0\nvt 0 0\nvn 0 0 1\n";
    // The readers differ in strictness, so each case carries one expectation for LoadOBJ and one
    // for LoadOBJSplit. LoadOBJ insists on three corners with all their indices; LoadOBJSplit
    // fills in omitted indices and accepts other corner counts.
    struct Case {
        std::string_view name;
        std::string text;
        bool wholeThrows;
        bool splitThrows;
    };
    // Indices are checked when the face is read, so a position defined further down does not
    // count. An omitted index is accepted by LoadOBJSplit only if its list has a first entry to
    // fall back on.
    const std::vector<Case> cases{
        {"position index beyond the list", lists + "f 1/1/1 2/1/1 4/1/1\n", true, true},
        {"texture index beyond the list", lists + "f 1/2/1 2/1/1 3/1/1\n", true, true},
        {"normal index beyond the list", lists + "f 1/1/1 2/1/2 3/1/1\n", true, true},
        {"zero index", lists + "f 0/1/1 2/1/1 3/1/1\n", true, true},
        {"relative index", lists + "f -1/1/1 -2/1/1 -3/1/1\n", true, true},
        {"index refers to a later position", "vt 0 0\nvn 0 0 1\nf 1/1/1 1/1/1 1/1/1\nv 0 0 0\n", true, true},
        {"huge index", lists + "f 99999999999999999999/1/1 2/1/1 3/1/1\n", true, true},
        {"not a number", lists + "f a/1/1 2/1/1 3/1/1\n", true, true},
        {"trailing junk in an index", lists + "f 1x/1/1 2/1/1 3/1/1\n", true, true},
        {"omitted texture index", lists + "f 1//1 2//1 3//1\n", true, false},
        {"position only corners", lists + "f 1 2 3\n", true, false},
        {"omitted index with an empty list", "v 0 0 0\nv 1 0 0\nv 0 1 0\nf 1 2 3\n", true, true},
        {"quad", lists + "v 1 1 0\nf 1/1/1 2/1/1 4/1/1 3/1/1\n", true, false},
        {"two corners", lists + "f 1/1/1 2/1/1\n", true, false},
        {"malformed number", "v 0 zero 0\n", true, true},
        {"too few numbers", "v 0 0\n", true, true},
        {"vt line too short", "vt\n", true, false},
        {"f line too short", "f\n", true, false},
    };
    TempDir dir;
    for (const Case& c : cases) {
        CAPTURE(c.name);
        const fs::path path = WriteText(dir / "bad.obj", c.text);
        // std::exception is the common base needed here, because the loaders throw
        // std::invalid_argument for some faults and std::runtime_error for others.
        if (c.wholeThrows) CHECK_THROWS_AS((void)Mesh::LoadOBJ(path), std::exception);
        else CHECK_NOTHROW((void)Mesh::LoadOBJ(path));
        if (c.splitThrows) CHECK_THROWS_AS((void)Mesh::LoadOBJSplit(path), std::exception);
        else CHECK_NOTHROW((void)Mesh::LoadOBJSplit(path));
    }
}

TEST_CASE("a corner that omits its texture index names the conversion error") {
    TempDir dir;
    const fs::path path = WriteText(dir / "m.obj", "v 0 0 0\nvn 0 0 1\nf 1//1 1//1 1//1\n");
    CHECK_THROWS_AS((void)Mesh::LoadOBJ(path), std::invalid_argument);
    // Line numbers count from 1 and include each kind of line: the face is the third line here and
    // the sixth in the next file. The corner is quoted as it was written.
    CHECK_THROWS_WITH((void)Mesh::LoadOBJ(path), doctest::Contains("line 3: the face corner '1//1' has no texture coordinate index"));
    const fs::path bare = WriteText(dir / "bare.obj", "v 0 0 0\nv 1 0 0\nv 0 1 0\nvt 0 0\nvn 0 0 1\nf 1 2 3\n");
    CHECK_THROWS_WITH((void)Mesh::LoadOBJ(bare), doctest::Contains("line 6: the face corner '1' has no texture coordinate index"));
}

TEST_CASE("a file that cannot be opened is an error, not an empty result") {
    TempDir dir;
    CHECK_THROWS_AS((void)Mesh::LoadOBJ(dir / "missing.obj"), std::runtime_error);
    CHECK_THROWS_AS((void)Mesh::LoadOBJSplit(dir / "missing.obj"), std::runtime_error);
    CHECK_THROWS_AS((void)LoadMTL(dir / "missing.mtl"), std::runtime_error);
}

TEST_CASE("LoadOBJSplit refuses more positions than its corner key can index") {
    TempDir dir;
    std::string obj;
    obj.reserve((std::size_t{1} << 21) * 8 + 16);
    // The <= writes 2097153 lines, one more than the limit of 2 to the power 21.
    for (std::size_t i = 0; i <= (std::size_t{1} << 21); ++i) obj += "v 0 0 0\n";
    const fs::path path = WriteText(dir / "big.obj", obj);
    CHECK_THROWS_AS((void)Mesh::LoadOBJSplit(path), std::runtime_error);
    // "v 0 0 0\n" is 8 bytes, so this drops exactly one position and leaves the largest accepted
    // count.
    obj.resize(obj.size() - 8);
    // Index 2097152 is the last valid one and tests the upper edge of the key.
    WriteText(path, obj + "vt 0 0\nvn 0 0 1\nf 2097152/1/1 1/1/1 2/1/1\n");
    const auto meshes = Mesh::LoadOBJSplit(path);
    REQUIRE(meshes.size() == 1);
    // The three positions have equal values, yet three vertices remain: LoadOBJSplit matches
    // corners by index, while LoadOBJ matches them by value.
    CHECK(meshes[0].second.vertices.size() == 3);
}

} // TEST_SUITE

TEST_SUITE("MTL import") {

TEST_CASE("LoadMTL keeps each material's trimmed diffuse texture") {
    TempDir dir;
    const auto materials = LoadMTL(WriteText(dir / "m.mtl",
                                             "map_Kd orphan.png\n"
                                             "newmtl  stone \t\r\n"
                                             "Kd 1 1 1\n"
                                             "map_Kd textures/stone.png  \r\n"
                                             "newmtl plain\n"
                                             "newmtl wood\n"
                                             "map_Kd first.png\n"
                                             "map_Kd\tignored.png\n"
                                             "Map_Kd ignored.png\n"
                                             "map_Kd second.png\n"
                                             "newmtl\n"));
    // The map_Kd line before the first newmtl has no material to go to, and the newmtl without a
    // name at the end adds none, which leaves stone, plain and wood.
    CHECK(materials.size() == 3);
    CHECK(materials.at("stone").diffuseTexture == "textures/stone.png");
    CHECK(materials.at("plain").diffuseTexture.empty());
    // When a material names its diffuse texture more than once, the last one stays.
    CHECK(materials.at("wood").diffuseTexture == "second.png");
}

} // TEST_SUITE
