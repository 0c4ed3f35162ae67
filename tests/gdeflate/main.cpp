// Tests of the GDeflate codec: the reference streams, round trips of our own streams,
// the size bound, and rejection of malformed streams.
//
// The reference vectors are part of the repository, in tests/gdeflate/vectors (found
// through WENDREL_REPO, else beside this source file); WENDREL_GDEFLATE_VECTORS names
// another folder. Without them the test fails. Beside them, tests/gdeflate/earlier holds
// streams that this project's first encoder wrote, as existing containers hold them.
#define DOCTEST_CONFIG_IMPLEMENT
#include <doctest/doctest.h>

#include "../../lib/GDeflate/GDeflate.h"
#include <cstddef>
#include <cstdint>
#include "../../lib/GDeflate/Format.h"
#include "../../lib/GDeflate/DecoderDetail.h"

import std;

namespace {

using Bytes = std::vector<std::uint8_t>;

// Set by main before doctest starts. VectorNames and the cases rely on it being an existing
// folder.
std::filesystem::path g_vectors;

// A file that cannot be opened gives an empty result and no error, so a caller that must tell a
// missing file from an empty one has to check for itself.
Bytes ReadFile(const std::filesystem::path& path)
{
    std::ifstream file(path, std::ios::binary);
    return {std::istreambuf_iterator<char>(file), {}};
}

// A variable that is set but empty counts as unset. The folder is not checked here; main does that
// once.
std::filesystem::path FindVectors()
{
    if (const char* env = std::getenv("WENDREL_GDEFLATE_VECTORS"); env != nullptr && *env != '\0')
        return env;
    if (const char* repo = std::getenv("WENDREL_REPO"); repo != nullptr && *repo != '\0')
        return std::filesystem::path(repo) / "tests" / "gdeflate" / "vectors";
    return std::filesystem::path(__FILE__).parent_path() / "vectors";
}

// WENDREL_GDEFLATE_VECTORS has no effect on this folder: only WENDREL_REPO or the place of this
// source file decides.
std::filesystem::path FindEarlierStreams()
{
    if (const char* repo = std::getenv("WENDREL_REPO"); repo != nullptr && *repo != '\0')
        return std::filesystem::path(repo) / "tests" / "gdeflate" / "earlier";
    return std::filesystem::path(__FILE__).parent_path() / "earlier";
}

std::vector<std::string> VectorNames()
{
    std::vector<std::string> names;
    for (const auto& entry : std::filesystem::directory_iterator(g_vectors))
        if (entry.path().extension() == ".bin")
            names.push_back(entry.path().stem().string());
    // Directory order is unspecified; sorting makes runs and their reports repeatable.
    std::ranges::sort(names);
    // Without this check an empty folder would let the loops over the names pass without testing
    // anything.
    REQUIRE_MESSAGE(!names.empty(), "no reference vectors in " << g_vectors.string());
    return names;
}

// size goes in as the room in out and comes back as the bytes used, to which the result is then
// cut. A refusal ends the calling test case, so callers can use the stream without checking.
Bytes CompressOrFail(const Bytes& input, std::uint32_t level)
{
    Bytes out(GDeflate::CompressBound(input.size()));
    std::size_t size = out.size();
    REQUIRE(GDeflate::Compress(out.data(), &size, input.data(), input.size(), level, 0));
    REQUIRE(size <= out.size());
    out.resize(size);
    return out;
}

// The output buffer has exactly the expected size, so a stream that would give more or fewer bytes
// must fail. The bytes are compared only after the decoder has accepted the stream.
bool DecodesTo(const Bytes& stream, const Bytes& expected, std::uint32_t workers = 1)
{
    Bytes out(expected.size());
    return GDeflate::Decompress(out.data(), out.size(), stream.data(), stream.size(), workers) && out == expected;
}

// For streams where just the verdict matters; the decoded bytes are dropped.
bool Decodes(const Bytes& stream, std::size_t outputSize)
{
    Bytes out(outputSize);
    return GDeflate::Decompress(out.data(), out.size(), stream.data(), stream.size(), 1);
}

// The standard fixes the sequence of mt19937, so a seed gives the same bytes on every platform.
// Each byte is the low eight bits of one draw.
Bytes RandomBytes(std::size_t size, std::uint32_t seed)
{
    std::mt19937 random(seed);
    Bytes bytes(size);
    for (auto& b : bytes)
        b = static_cast<std::uint8_t>(random());
    return bytes;
}

// Text-like bytes: words from a small vocabulary, so there are matches of many lengths.
Bytes WordBytes(std::size_t size, std::uint32_t seed)
{
    static constexpr std::string_view kWords[] = {"tile ", "lane ", "word ", "block ", "match ",
                                                  "literal ", "distance ", "huffman ", "\n"};
    std::mt19937 random(seed);
    Bytes bytes;
    // Whole words are added until there are enough bytes and the surplus is cut off after the
    // loop, so the last word may be incomplete.
    while (bytes.size() < size) {
        std::string_view word = kWords[random() % std::size(kWords)];
        bytes.insert(bytes.end(), word.begin(), word.end());
    }
    bytes.resize(size);
    return bytes;
}

// Builds one-tile streams bit by bit through the decoder's lane model, to make streams our
// encoder would never write (unusual or broken Huffman codes).
class LaneStream {
public:
    // Gives each of the 32 lanes its first word, in lane order, as the decoder does when it
    // starts. Afterwards every lane holds 32 bits and the current lane is 0 again.
    LaneStream()
    {
        for (unsigned n = 0; n < 32; ++n)
            Advance();
    }

    // Goes back to lane 0 without a refill, for the points where the next part of a block starts
    // there. The bits that the lanes hold stay as they are.
    void Reset() { m_lane = 0; }
    unsigned Lane() const { return m_lane; }

    // Adds the low count bits to the lane, lowest first. m_available falls with each call, so
    // asking for more bits than the decoder would hold at this point fails the test here instead
    // of giving a stream that is broken by accident.
    void Put(unsigned lane, std::uint32_t bits, unsigned count)
    {
        m_available[lane] -= static_cast<int>(count);
        REQUIRE(m_available[lane] >= 0);
        for (unsigned i = 0; i < count; ++i)
            m_bits[lane].push_back(((bits >> i) & 1) != 0);
    }

    // Only reserves a place in the word order; Finish fills in the bits once they are all known. A
    // lane with 32 bits that gives 3 falls to 29, takes a word and holds 61. At 32 or more nothing
    // is taken, so a lane never holds more than 63.
    void Refill(unsigned lane)
    {
        if (m_available[lane] < 32) {
            m_available[lane] += 32;
            m_order.push_back(lane);
        }
    }

    // The refill must come before the move, as it belongs to the lane just used. Lane 31 is
    // followed by lane 0.
    void Advance()
    {
        Refill(m_lane);
        m_lane = (m_lane + 1) % 32;
    }

    // The tile stream: header, one tile-table word, then every requested word in order.
    Bytes Finish(std::size_t outputSize) const
    {
        std::vector<std::uint32_t> words;
        // The next bit to write for each lane. A lane's words may lie far apart in the stream, but
        // its bits run on from one of its words to the next.
        std::size_t next[32] = {};
        for (unsigned lane : m_order) {
            std::uint32_t word = 0;
            // Bits past the end of what was put stay zero: a lane may have asked for a word that
            // no symbol needed.
            for (unsigned i = 0; i < 32; ++i, ++next[lane])
                if (next[lane] < m_bits[lane].size() && m_bits[lane][next[lane]])
                    word |= 1u << i;
            words.push_back(word);
        }
        // Codec id 4, its complement 0xFB, then a tile count of 1 in two bytes, low byte first.
        Bytes out = {4, 0xFB, 1, 0};
        // The output size sits above two low bits that hold 1. Three bytes give 1 | 3 << 2 = 13; a
        // full tile of 65536 bytes is written as 0.
        AppendWord(out, 1 | static_cast<std::uint32_t>(outputSize % 65536) << 2);
        // With a single tile the table has one word, the size of that tile in bytes.
        AppendWord(out, static_cast<std::uint32_t>(4 * words.size()));
        for (std::uint32_t word : words)
            AppendWord(out, word);
        return out;
    }

private:
    // Low byte first whatever the machine's own byte order.
    static void AppendWord(Bytes& out, std::uint32_t word)
    {
        for (int i = 0; i < 4; ++i)
            out.push_back(static_cast<std::uint8_t>(word >> (8 * i)));
    }

    unsigned m_lane = 0;
    // Bits per lane that the decoder would have loaded and not yet used.
    int m_available[32] = {};
    // All bits put into each lane so far, in the order they will be read.
    std::vector<bool> m_bits[32];
    // The lane that each word of the stream belongs to, in stream order.
    std::vector<unsigned> m_order;
};

// LSB-first canonical codewords for `lengths`.
std::vector<std::uint32_t> Codewords(const std::vector<std::uint8_t>& lengths)
{
    // Codes are handed out by length, then by symbol; a symbol of length 0 keeps 0 and must not be
    // written. Lengths {1, 2, 2} give the codes 0, 10 and 11, which are 0, 1 and 3 after reversal.
    // Oversubscribed lengths still give values, with the bits above len dropped, so broken streams
    // can be built too.
    std::vector<std::uint32_t> codes(lengths.size());
    std::uint32_t code = 0;
    for (unsigned len = 1; len <= 15; ++len) {
        for (std::size_t s = 0; s < lengths.size(); ++s) {
            if (lengths[s] != len)
                continue;
            // Canonical codes are counted with their first bit highest, while Put sends the lowest
            // bit first, so the bits are turned round.
            std::uint32_t reversed = 0;
            for (unsigned i = 0; i < len; ++i)
                reversed |= ((code >> i) & 1) << (len - 1 - i);
            codes[s] = reversed;
            ++code;
        }
        code <<= 1;
    }
    return codes;
}

// A final dynamic block with the given litlen and distance code lengths (each at most 5)
// holding `literals`, as a one-tile stream.
Bytes DynamicBlockStream(const std::vector<std::uint8_t>& litLenLengths,
                         const std::vector<std::uint8_t>& distLengths, std::string_view literals)
{
    // The order in which Deflate stores the lengths of the precode; it is not symbol order.
    static constexpr unsigned kOrder[19] = {16, 17, 18, 0, 8, 7, 9, 6, 10, 5, 11, 4, 12, 3, 13, 2, 14, 1, 15};
    // A complete precode: eight symbols of three bits, enough for lengths 0..5 and zero runs.
    std::vector<std::uint8_t> precodeLengths(19, 0);
    for (unsigned s : {0u, 1u, 2u, 3u, 4u, 5u, 17u, 18u})
        precodeLengths[s] = 3;
    std::vector<std::uint32_t> precode = Codewords(precodeLengths);

    LaneStream stream;
    // The final-block flag, then block type 2, a dynamic block, in two bits.
    stream.Put(0, 1 | 2 << 1, 3);
    // Lane 0 goes from 29 bits to 61 here. The three counts below take 14 and leave 47, so the
    // second refill takes no word, but it keeps the steps in the decoder's order.
    stream.Refill(0);
    // Counts are stored less their minimum, so litLenLengths needs at least 257 entries and
    // distLengths at least one; fewer would wrap around.
    stream.Put(0, static_cast<std::uint32_t>(litLenLengths.size() - 257), 5);
    stream.Put(0, static_cast<std::uint32_t>(distLengths.size() - 1), 5);
    stream.Put(0, 19 - 4, 4);
    stream.Refill(0);
    // Each length goes to the next lane, so these 19 occupy lanes 0 to 18.
    for (unsigned i = 0; i < 19; ++i) {
        stream.Put(stream.Lane(), precodeLengths[kOrder[i]], 3);
        stream.Advance();
    }
    stream.Reset();
    // Both sets of lengths form one sequence, so a run of zeros may pass from the litlen lengths
    // into the distance lengths.
    std::vector<std::uint8_t> all = litLenLengths;
    all.insert(all.end(), distLengths.begin(), distLengths.end());
    // With 'A' and 256 of length 1 and one zero distance length, this writes 65 zeros, a 1, 138
    // zeros, 52 zeros, a 1 and a last single zero.
    for (std::size_t i = 0; i < all.size();) {
        std::size_t run = 1;
        // 138 is the longest run that symbol 18 can express: 11 plus the 127 of its seven extra
        // bits.
        while (i + run < all.size() && all[i + run] == all[i] && run < 138)
            ++run;
        if (all[i] == 0 && run >= 11) {
            // The extra bits lie above the three-bit codeword because the lowest bits are read
            // first. 65 zeros are stored as 54.
            stream.Put(stream.Lane(), precode[18] | static_cast<std::uint32_t>(run - 11) << 3, 10);
        } else if (all[i] == 0 && run >= 3) {
            run = std::min<std::size_t>(run, 10);
            stream.Put(stream.Lane(), precode[17] | static_cast<std::uint32_t>(run - 3) << 3, 6);
        } else {
            // The precode has no code for symbol 16, so repeated lengths other than zero are
            // written one at a time, as are one or two zeros.
            run = 1;
            stream.Put(stream.Lane(), precode[all[i]], 3);
        }
        stream.Advance();
        i += run;
    }
    stream.Reset();
    std::vector<std::uint32_t> codes = Codewords(litLenLengths);
    // One literal per lane in turn. The symbol is made unsigned first, so that a char above 127
    // would not become a negative index.
    for (char c : literals) {
        auto symbol = static_cast<std::uint8_t>(c);
        stream.Put(stream.Lane(), codes[symbol], litLenLengths[symbol]);
        stream.Advance();
    }
    // Symbol 256 ends the block and needs a code length above 0, or the stream would have no end.
    stream.Put(stream.Lane(), codes[256], litLenLengths[256]);
    // One round over all lanes adds the words for those left with fewer than 32 bits, beginning
    // with the lane of the end symbol.
    for (unsigned n = 0; n < 32; ++n)
        stream.Advance();
    return stream.Finish(literals.size());
}

} // namespace

TEST_CASE("streams of the earlier encoder, as stored in existing containers, still decode")
{
    std::filesystem::path earlier = FindEarlierStreams();
    std::vector<std::filesystem::path> streams;
    for (const auto& entry : std::filesystem::directory_iterator(earlier))
        if (entry.path().extension() == ".gdeflate")
            streams.push_back(entry.path());
    // Guards against lost files. Adding a stream to the folder means raising this number.
    REQUIRE(streams.size() == 2);
    // Takes each path by value, because replace_extension below turns it into the name of the
    // input. The stream must therefore be read first.
    for (std::filesystem::path path : streams) {
        CAPTURE(path.string());
        Bytes stream = ReadFile(path);
        Bytes input = ReadFile(path.replace_extension(".bin"));
        CHECK(DecodesTo(stream, input));
        // Decoding with four workers must give the same bytes as with one.
        CHECK(DecodesTo(stream, input, 4));
    }
}

TEST_CASE("every reference stream decodes to its input byte for byte")
{
    for (const std::string& name : VectorNames()) {
        CAPTURE(name);
        Bytes input = ReadFile(g_vectors / (name + ".bin"));
        Bytes reference = ReadFile(g_vectors / (name + ".gdeflate"));
        // ReadFile gives nothing for a missing file, so this reports a vector that lacks its
        // stream.
        REQUIRE(!reference.empty());
        CHECK(DecodesTo(reference, input));
        CHECK(DecodesTo(reference, input, 4));
    }
}

namespace {

// Points into the stream it was read from and is valid only as long as that stream lives
// unchanged.
struct TileSlice {
    const std::uint8_t* data;
    std::size_t size;
};

// The tiles of a well-formed stream, read from its tile table.
std::vector<TileSlice> TilesOf(const Bytes& stream)
{
    // The tile count is in bytes 2 and 3. The table starts at byte 8 with one word per tile, and
    // the tile data follows it.
    std::size_t count = stream[2] | stream[3] << 8;
    auto word = [&](std::size_t i) { return GDeflate::Detail::Load32(stream.data() + 8 + 4 * i); };
    const std::uint8_t* data = stream.data() + 8 + 4 * count;
    std::vector<TileSlice> tiles;
    for (std::size_t i = 0; i < count; ++i) {
        // The first tile starts at 0, so word 0 holds the size of the last tile instead. Three
        // tiles with the table {L, a, b} lie at 0 to a, a to b, and b to b + L. A lone tile ends
        // at word 0.
        std::size_t begin = i == 0 ? 0 : word(i);
        std::size_t end = i + 1 < count ? word(i + 1) : begin + word(0);
        tiles.push_back({data + begin, end - begin});
    }
    return tiles;
}

} // namespace

namespace {

using TileFunction = bool (*)(std::uint8_t*, std::size_t, const std::uint8_t*, std::size_t);

// Names a decoder for failure messages beside the function itself, so a failing check tells which
// build was at fault.
struct TileBuild {
    const char* name;
    TileFunction decode;
};

// The builds of the tile decoder that this processor runs.
std::vector<TileBuild> TileBuilds()
{
    __builtin_cpu_init();
    // The portable build runs everywhere and comes first; the test of damaged tiles takes entry 0
    // as its measure.
    std::vector<TileBuild> builds{{"portable", GDeflate::Detail::DecodeTilePortable}};
    // A build may be called only where its instructions exist: on another processor the call would
    // end the test program with an illegal instruction.
    if (__builtin_cpu_supports("avx2") && __builtin_cpu_supports("bmi2"))
        builds.push_back({"avx2", GDeflate::Detail::DecodeTileAvx2});
    if (__builtin_cpu_supports("avx512bw") && __builtin_cpu_supports("avx512vl") && __builtin_cpu_supports("bmi2"))
        builds.push_back({"avx512", GDeflate::Detail::DecodeTileAvx512});
    return builds;
}

} // namespace

TEST_CASE("every build of the tile decoder decodes every reference tile alike")
{
    for (const TileBuild& build : TileBuilds()) {
        CAPTURE(build.name);
        for (const std::string& name : VectorNames()) {
            CAPTURE(name);
            Bytes input = ReadFile(g_vectors / (name + ".bin"));
            Bytes reference = ReadFile(g_vectors / (name + ".gdeflate"));
            std::vector<TileSlice> tiles = TilesOf(reference);
            for (std::size_t i = 0; i < tiles.size(); ++i) {
                CAPTURE(i);
                // Each tile stands for 65536 bytes of output and only the last may be shorter, so
                // tile 1 of a 70000-byte input covers 4464 bytes.
                std::size_t begin = i * 65536;
                std::size_t size = std::min<std::size_t>(65536, input.size() - begin);
                Bytes expected(input.begin() + std::ptrdiff_t(begin), input.begin() + std::ptrdiff_t(begin + size));
                Bytes out(size);
                CHECK(build.decode(out.data(), size, tiles[i].data, tiles[i].size));
                CHECK(out == expected);
                // One word short, the tile is refused.
                CHECK_FALSE(build.decode(out.data(), size, tiles[i].data, tiles[i].size - 4));
            }
        }
    }
}

TEST_CASE("every build of the tile decoder decodes our mixed tiles, and gives a damaged one the same verdict and bytes")
{
    // Our own streams of mixed data: long tiles whose rounds take the fast paths, with
    // literals, short and long copies. Each damage is one byte changed at a fraction of
    // the tile, where fast rounds decode it.
    Bytes input = WordBytes(2 * 65536, 7);
    // A scattered byte at every 997th place breaks up the long matches and brings in literals
    // outside the vocabulary. It is computed from the index, so the input is the same on every
    // run.
    for (std::size_t i = 0; i < input.size(); i += 997)
        input[i] = static_cast<std::uint8_t>(i * 2654435761u >> 24);
    Bytes stream = CompressOrFail(input, 12);
    std::vector<TileSlice> tiles = TilesOf(stream);
    std::vector<TileBuild> builds = TileBuilds();
    for (const TileBuild& build : builds) {
        CAPTURE(build.name);
        for (std::size_t t = 0; t < tiles.size(); ++t) {
            Bytes out(65536);
            CHECK(build.decode(out.data(), out.size(), tiles[t].data, tiles[t].size));
            CHECK(std::ranges::equal(out, std::span(input).subspan(t * 65536, 65536)));
        }
    }
    const double places[] = {0.1, 0.3, 0.5, 0.7, 0.9};
    const std::uint8_t flips[] = {0x01, 0x10, 0x80, 0xFF};
    for (std::size_t t = 0; t < tiles.size(); ++t) {
        CAPTURE(t);
        for (double place : places) {
            for (std::uint8_t flip : flips) {
                CAPTURE(place);
                CAPTURE(int(flip));
                // Damage goes into a fresh copy, so that each round differs from the good tile by
                // a single byte.
                Bytes tile(tiles[t].data, tiles[t].data + tiles[t].size);
                // The places are below 1, which keeps the index inside the tile: 0.5 of 10000
                // bytes is byte 5000.
                tile[static_cast<std::size_t>(place * double(tile.size()))] ^= flip;
                Bytes first(65536);
                // Damaged data can still form a valid tile, so no verdict is demanded, only that
                // the other builds agree with the portable one.
                bool firstOk = builds[0].decode(first.data(), first.size(), tile.data(), tile.size());
                for (std::size_t b = 1; b < builds.size(); ++b) {
                    CAPTURE(builds[b].name);
                    Bytes out(65536);
                    bool ok = builds[b].decode(out.data(), out.size(), tile.data(), tile.size());
                    CHECK(ok == firstOk);
                    // After a refusal the output has no agreed content, so it is compared only
                    // when both builds accept.
                    if (ok && firstOk)
                        CHECK(out == first);
                }
            }
        }
    }
}

TEST_CASE("each tile decodes on its own into its slice of the output and nowhere else")
{
    // Three full tiles and one of 100 bytes, so the short last slice is covered as well.
    Bytes input = WordBytes(3 * 65536 + 100, 12);
    Bytes stream = CompressOrFail(input, 12);
    REQUIRE(GDeflate::StreamTileCount(stream.data(), stream.size(), input.size()) == 4);
    // The filler makes stray writes visible in slices that are not decoded yet.
    Bytes out(input.size(), 0xCC);
    // Out of order on purpose: a tile must not depend on the output of the one before it.
    for (std::uint32_t tile : {2u, 0u, 3u, 1u}) {
        CAPTURE(tile);
        Bytes before = out;
        REQUIRE(GDeflate::DecompressTile(out.data(), out.size(), stream.data(), stream.size(), tile));
        std::size_t begin = std::size_t{tile} * 65536;
        std::size_t end = std::min(begin + 65536, input.size());
        for (std::size_t i = 0; i < out.size(); ++i) {
            bool inside = i >= begin && i < end;
            // Inside its slice the tile must give the input; everywhere else the bytes must be as
            // they were before this call, including tiles already decoded.
            if ((inside ? out[i] != input[i] : out[i] != before[i])) {
                FAIL_CHECK("byte " << i << " is wrong");
                // One report per tile is enough; a bad tile could otherwise fail thousands of
                // times.
                break;
            }
        }
    }
    CHECK(out == input);
    // The tiles are numbered 0 to 3, so 4 is the first index that must be refused.
    CHECK_FALSE(GDeflate::DecompressTile(out.data(), out.size(), stream.data(), stream.size(), 4));
    // A count of 0 stands for a refusal. One more byte of output no longer matches the size of the
    // last tile in the header.
    CHECK(GDeflate::StreamTileCount(stream.data(), stream.size(), input.size() + 1) == 0);
    // Eleven bytes cannot hold the 8-byte header and even one table word.
    CHECK(GDeflate::StreamTileCount(stream.data(), 11, input.size()) == 0);
    Bytes badTable = stream;
    badTable[8 + 4 * 2] ^= 0x10; // tile 2 starts elsewhere: tiles 1 and 2 no longer fit
    CHECK_FALSE(GDeflate::DecompressTile(out.data(), out.size(), badTable.data(), badTable.size(), 1));
    CHECK_FALSE(GDeflate::Decompress(out.data(), out.size(), badTable.data(), badTable.size(), 4));
}

TEST_CASE("our streams of the vector inputs round-trip and stay within 3% of the reference size")
{
    for (const std::string& name : VectorNames()) {
        CAPTURE(name);
        Bytes input = ReadFile(g_vectors / (name + ".bin"));
        Bytes reference = ReadFile(g_vectors / (name + ".gdeflate"));
        Bytes ours = CompressOrFail(input, 12);
        CHECK(DecodesTo(ours, input));
        // Only effort 12 is measured against the reference; lower efforts are tested elsewhere for
        // correctness and the size bound, not for this ratio.
        CHECK(static_cast<double>(ours.size()) <= 1.03 * static_cast<double>(reference.size()));
    }
}

TEST_CASE("inputs of edge sizes and contents round-trip at every effort")
{
    struct Case {
        std::string_view name;
        Bytes input;
    };
    // The sizes lie just below, at and just above 65536, where the tile count changes. The
    // contents range from zeros to random bytes that hardly compress and so put the size bound to
    // the test.
    const Case cases[] = {
        {"1 byte", Bytes{0x5A}},
        {"65535 text bytes", WordBytes(65535, 1)},
        {"65536 text bytes (one full tile)", WordBytes(65536, 2)},
        {"65537 text bytes (one byte in a second tile)", WordBytes(65537, 3)},
        {"3 tiles minus 100 bytes", WordBytes(3 * 65536 - 100, 4)},
        {"3 full tiles of zeros", Bytes(3 * 65536, 0)},
        {"random bytes over two tiles", RandomBytes(100000, 5)},
        {"random full tile (needs two stored blocks)", RandomBytes(65536, 6)},
        {"long run after random bytes", [] {
             Bytes b = RandomBytes(1000, 7);
             b.resize(70000, 0xAB);
             return b;
         }()},
    };
    for (const Case& c : cases) {
        // Each effort may choose different matches and blocks, so each has to round-trip by
        // itself.
        for (std::uint32_t level : {0u, 1u, 6u, 12u}) {
            CAPTURE(c.name);
            CAPTURE(level);
            Bytes stream = CompressOrFail(c.input, level);
            CHECK(stream.size() <= GDeflate::CompressBound(c.input.size()));
            CHECK(DecodesTo(stream, c.input));
        }
    }
}

TEST_CASE("the stream header counts tiles and the size of the last one")
{
    struct Case {
        std::size_t size;
        unsigned tiles;
        std::uint32_t lastTileField;
    };
    // 65537 bytes make two tiles with 1 byte in the last; 3 * 65536 + 7 make four with 7. A full
    // last tile is stored as 0, which the 65536 row covers.
    for (const Case& c : {Case{1, 1, 1}, Case{65536, 1, 0}, Case{65537, 2, 1}, Case{3 * 65536 + 7, 4, 7}}) {
        CAPTURE(c.size);
        Bytes stream = CompressOrFail(WordBytes(c.size, 8), 12);
        CHECK(stream[0] == 4);
        CHECK(stream[1] == 0xFB);
        CHECK((stream[2] | stream[3] << 8) == c.tiles);
        // The top byte is widened to unsigned before the shift, as a set high bit would otherwise
        // land in the sign of an int.
        std::uint32_t field = stream[4] | stream[5] << 8 | stream[6] << 16 | static_cast<std::uint32_t>(stream[7]) << 24;
        // For a last tile of 7 bytes the field is 1 | 7 << 2 = 29.
        CHECK(field == (1 | c.lastTileField << 2));
    }
}

TEST_CASE("CompressBound allows 66404 bytes per 64 KiB tile plus 16")
{
    // Empty input is counted as one tile, 66404 + 16, although Compress itself refuses it.
    CHECK(GDeflate::CompressBound(0) == 66420);
    CHECK(GDeflate::CompressBound(1) == 66420);
    CHECK(GDeflate::CompressBound(65536) == 66420);
    CHECK(GDeflate::CompressBound(65537) == 2 * 66404 + 16);
    CHECK(GDeflate::CompressBound(std::size_t{65535} * 65536) == std::size_t{65535} * 66404 + 16);
    // 2^40 bytes would need far more than 65535 tiles, the most a stream can count in its two
    // bytes, so the bound stops at that number.
    CHECK(GDeflate::CompressBound(std::size_t{1} << 40) == std::size_t{65535} * 66404 + 16);
}

TEST_CASE("Compress refuses empty input, too many tiles and too little room")
{
    Bytes input = WordBytes(5000, 9);
    Bytes out(GDeflate::CompressBound(input.size()));
    // Compress takes the room and returns the size through this one variable, so it is set anew
    // before each call.
    std::size_t size = out.size();
    CHECK_FALSE(GDeflate::Compress(out.data(), &size, input.data(), 0, 12, 0));
    // More than 65535 tiles is refused before the input is read, so a short buffer will do.
    size = out.size();
    CHECK_FALSE(GDeflate::Compress(out.data(), &size, input.data(), std::size_t{65535} * 65536 + 1, 12, 0));
    // No room at all, one byte less than the header and a one-word table need, and room for those
    // but not for the data.
    for (std::size_t capacity : {std::size_t{0}, std::size_t{11}, std::size_t{100}}) {
        CAPTURE(capacity);
        size = capacity;
        CHECK_FALSE(GDeflate::Compress(out.data(), &size, input.data(), input.size(), 12, 0));
    }
    // The exact compressed size is enough room; one byte less is not.
    Bytes stream = CompressOrFail(input, 12);
    size = stream.size();
    CHECK(GDeflate::Compress(out.data(), &size, input.data(), input.size(), 12, 0));
    CHECK(size == stream.size());
    size = stream.size() - 1;
    CHECK_FALSE(GDeflate::Compress(out.data(), &size, input.data(), input.size(), 12, 0));
}

TEST_CASE("truncated, extended and wrongly sized streams are rejected")
{
    Bytes input = WordBytes(70000, 10);
    Bytes stream = CompressOrFail(input, 12);
    // Every length up to 64, which covers the header and the table, then steps of 61 through the
    // data to keep the test short.
    for (std::size_t length = 0; length < stream.size(); length += length < 64 ? 1 : 61) {
        CAPTURE(length);
        Bytes truncated(stream.begin(), stream.begin() + static_cast<std::ptrdiff_t>(length));
        CHECK_FALSE(Decodes(truncated, input.size()));
    }
    // Trailing bytes are not ignored: the stream must end exactly where its last tile does.
    Bytes extended = stream;
    extended.push_back(0);
    CHECK_FALSE(Decodes(extended, input.size()));
    // The caller's output size must equal the one the header describes; one byte off either way,
    // or zero, is refused.
    CHECK_FALSE(Decodes(stream, input.size() - 1));
    CHECK_FALSE(Decodes(stream, input.size() + 1));
    CHECK_FALSE(Decodes(stream, 0));
}

TEST_CASE("corrupted streams never crash and corrupted headers are rejected")
{
    Bytes input = WordBytes(9000, 11);
    Bytes stream = CompressOrFail(input, 12);
    // Header fields: codec id, its complement, tile count, tile size index, reserved bits.
    for (std::size_t at : {0, 1, 2, 3, 4, 7}) {
        CAPTURE(at);
        Bytes bad = stream;
        // Byte 7 has its top bit flipped, to reach the reserved bits; the other bytes have their
        // lowest bit flipped.
        bad[at] ^= at == 7 ? 0x80 : 0x01;
        CHECK_FALSE(Decodes(bad, input.size()));
    }
    // The last tile's size word.
    Bytes badSize = stream;
    // These 9000 bytes are a single tile, so the word at byte 8 is its size. Flipping 4 keeps it a
    // multiple of four but one word off from the data present.
    badSize[8] ^= 4;
    CHECK_FALSE(Decodes(badSize, input.size()));
    // Every single-bit flip in the tile data: any result is fine as long as it returns.
    std::size_t accepted = 0;
    // Starts at byte 12, behind the 8-byte header and the one table word, which the checks above
    // have dealt with.
    for (std::size_t bit = 12 * 8; bit < stream.size() * 8; ++bit) {
        Bytes bad = stream;
        bad[bit / 8] ^= static_cast<std::uint8_t>(1u << (bit % 8));
        Bytes out(input.size());
        if (GDeflate::Decompress(out.data(), out.size(), bad.data(), bad.size(), 1))
            ++accepted;
    }
    CHECK(accepted < stream.size() * 8);
}

TEST_CASE("Huffman codes must be complete, except an empty code or one symbol of length 1")
{
    // Two symbols of length 1 fill the code exactly, 1/2 + 1/2. doctest runs the case from the top
    // for each subcase, so every subcase starts from this code.
    std::vector<std::uint8_t> litLen(257, 0);
    litLen['A'] = 1;
    litLen[256] = 1;
    SUBCASE("complete litlen code, empty distance code")
    {
        // A block of literals alone uses no distances, so a distance code without symbols is
        // allowed.
        Bytes stream = DynamicBlockStream(litLen, {0}, "AAA");
        CHECK(DecodesTo(stream, Bytes{'A', 'A', 'A'}));
    }
    SUBCASE("a single distance symbol of length 1")
    {
        // Only half of the code space is used, which is accepted for this one shape: a lone symbol
        // with a one-bit code.
        Bytes stream = DynamicBlockStream(litLen, {0, 0, 1}, "AAA");
        CHECK(DecodesTo(stream, Bytes{'A', 'A', 'A'}));
    }
    SUBCASE("a single distance symbol of length 2")
    {
        // A lone symbol of two bits fills a quarter of the code space and does not fall under the
        // exception.
        CHECK_FALSE(Decodes(DynamicBlockStream(litLen, {2}, "AAA"), 3));
    }
    SUBCASE("an incomplete litlen code")
    {
        std::vector<std::uint8_t> incomplete = litLen;
        // Now 1/4 + 1/2 leaves a quarter of the codes without meaning.
        incomplete['A'] = 2;
        CHECK_FALSE(Decodes(DynamicBlockStream(incomplete, {0}, "AAA"), 3));
    }
    SUBCASE("an oversubscribed litlen code")
    {
        std::vector<std::uint8_t> oversubscribed = litLen;
        // Three symbols of one bit add up to 3/2, so two of them would share a codeword.
        oversubscribed['B'] = 1;
        CHECK_FALSE(Decodes(DynamicBlockStream(oversubscribed, {0}, "AAA"), 3));
    }
    SUBCASE("an oversubscribed distance code")
    {
        // The literals never use a distance, yet the distance code is checked all the same.
        CHECK_FALSE(Decodes(DynamicBlockStream(litLen, {1, 1, 1}, "AAA"), 3));
    }
}

// The program has its own main because the vector folder must be known before any case runs. A
// missing folder ends the run with 1 before doctest reads its arguments, so it cannot pass for a
// success.
int main(int argc, char** argv)
{
    g_vectors = FindVectors();
    if (!std::filesystem::is_directory(g_vectors)) {
        std::println("the GDeflate reference vectors are missing: no folder {}", g_vectors.string());
        return 1;
    }
    doctest::Context context;
    context.applyCommandLine(argc, argv);
    return context.run();
}
