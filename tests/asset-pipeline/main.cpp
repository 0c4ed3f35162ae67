// Converting assets into containers: single files, OBJ bundles, and the asset step of a
// build (conversions only when stale, passthrough copies, unsupported entries).
#define DOCTEST_CONFIG_IMPLEMENT_WITH_MAIN
#include <doctest/doctest.h>
#define STB_IMAGE_WRITE_IMPLEMENTATION
#define STB_IMAGE_WRITE_STATIC
#include <stb/stb_image_write.h>
#include "../support/BuildFixtures.h"
import std;
import Wendrel.Build;

using namespace Wendrel;
namespace fs = std::filesystem;

namespace {

// The build steps around the assets run through a fake compiler; it must be in place
// before the library resolves its compiler.
TestSupport::TempFolder g_toolchainDir("asset-pipeline-toolchain");
const fs::path g_commandLog = TestSupport::UseFakeToolchain(g_toolchainDir.path);

struct TempDir {
    fs::path path;
    TempDir()
    {
        std::random_device random;
        path = fs::temp_directory_path() / std::format("wendrel-asset-pipeline-{:08x}{:08x}", random(), random());
        fs::create_directories(path);
    }
    ~TempDir()
    {
        std::error_code ignored;
        fs::remove_all(path, ignored);
    }
    fs::path operator/(std::string_view name) const { return path / name; }
};

fs::path WriteText(const fs::path& path, std::string_view text)
{
    fs::create_directories(path.parent_path());
    std::ofstream(path, std::ios::binary) << text;
    return path;
}

std::string ReadText(const fs::path& path)
{
    std::ifstream in(path, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

fs::path WritePng(const fs::path& path, int width = 2, int height = 2)
{
    fs::create_directories(path.parent_path());
    std::vector<unsigned char> rgba(static_cast<std::size_t>(width * height * 4), 200);
    REQUIRE(stbi_write_png(path.c_str(), width, height, 4, rgba.data(), width * 4) != 0);
    return path;
}

// A unit cube face pair: two triangles with full v/vt/vn corners.
constexpr std::string_view kQuadObj = "v 0 0 0\nv 1 0 0\nv 1 1 0\nv 0 1 0\n"
                                      "vt 0 0\nvt 1 0\nvt 1 1\nvt 0 1\nvn 0 0 1\n"
                                      "f 1/1/1 2/2/1 3/3/1\nf 1/1/1 3/3/1 4/4/1\n";

void Backdate(const fs::path& path, std::chrono::hours age)
{
    fs::last_write_time(path, fs::file_time_type::clock::now() - age);
}

} // namespace

TEST_CASE("CompressAsset picks the container by the lower-cased extension")
{
    TempDir dir;
    fs::path png = WritePng(dir / "Logo.PNG");
    fs::path obj = WriteText(dir / "model.OBJ", kQuadObj);
    CHECK(CompressAsset(png, dir / "Logo.ctex") == "");
    CHECK(ReadText(dir / "Logo.ctex").starts_with("CGDT"));
    CHECK(CompressAsset(obj, dir / "model.cmesh") == "");
    CHECK(ReadText(dir / "model.cmesh").starts_with("CGDM"));
}

TEST_CASE("CompressAsset reports what it cannot convert")
{
    TempDir dir;
    fs::path noExtension = WriteText(dir / "notes", "text");
    CHECK(CompressAsset(noExtension, dir / "out") == std::format("{}: unsupported asset extension ''", noExtension.string()));
    fs::path text = WriteText(dir / "notes.TXT", "text");
    CHECK(CompressAsset(text, dir / "out") == std::format("{}: unsupported asset extension '.txt'", text.string()));

    fs::path broken = WriteText(dir / "broken.png", "not an image");
    std::string error = CompressAsset(broken, dir / "broken.ctex");
    CHECK(error.starts_with(broken.string() + ": "));
    CHECK_FALSE(fs::exists(dir / "broken.ctex"));

    fs::path badObj = WriteText(dir / "bad.obj", "v 0 0 0\nf 1//1 1//1 1//1\n");
    CHECK(CompressAsset(badObj, dir / "bad.cmesh").starts_with(badObj.string() + ": "));
}

TEST_CASE("BuildOBJBundle numbers textures, writes meshes and scene.txt once")
{
    TempDir dir;
    WritePng(dir / "scene" / "wood.png", 4, 2);
    fs::path mtl = WriteText(dir / "scene" / "scene.mtl", "newmtl wood\nmap_Kd wood.png\nnewmtl plain\nKd 1 1 1\n"
                                                          "newmtl wood2\nmap_Kd wood.png\n");
    std::string obj = "v 0 0 0\nv 1 0 0\nv 1 1 0\nvt 0 0\nvt 1 0\nvt 1 1\nvn 0 0 1\n"
                      "usemtl wood\nf 1/1/1 2/2/1 3/3/1\nusemtl plain\nf 1/1/1 3/3/1 2/2/1\n"
                      "usemtl wood2\nf 2/2/1 3/3/1 1/1/1\n";
    fs::path objPath = WriteText(dir / "scene" / "scene.obj", obj);
    fs::path out = dir / "bundle";

    REQUIRE(BuildOBJBundle(objPath, mtl, out, 8) == "");
    // One texture shared by two materials, three meshes: 0, none, 0.
    CHECK(ReadText(out / "scene.txt") == "1\n3\n0\n-1\n0\n");
    CHECK(fs::exists(out / "tex_0.ctex"));
    CHECK_FALSE(fs::exists(out / "tex_1.ctex"));
    for (int i = 0; i < 3; ++i) CHECK(fs::exists(out / std::format("mesh_{}.cmesh", i)));
    std::string texture = ReadText(out / "tex_0.ctex");
    REQUIRE(texture.size() > 12);
    CHECK(texture[8] == 8);  // resized to 8 x 8, whatever the source's aspect
    CHECK(texture[10] == 8);

    // A bundle is built once: without the OBJ the second call still succeeds.
    fs::remove(objPath);
    CHECK(BuildOBJBundle(objPath, mtl, out, 8) == "");
}

TEST_CASE("BuildOBJBundle reports failures and leaves no scene.txt")
{
    TempDir dir;
    fs::path mtl = WriteText(dir / "a.mtl", "newmtl m\nmap_Kd missing.png\n");
    fs::path obj = WriteText(dir / "a.obj", "v 0 0 0\nv 1 0 0\nv 1 1 0\nusemtl m\nf 1 2 3\n");
    std::string error = BuildOBJBundle(obj, mtl, dir / "out", 4);
    CHECK(error.starts_with("BuildOBJBundle: "));
    CHECK_FALSE(fs::exists(dir / "out" / "scene.txt"));
}

namespace {

fs::file_time_type TimeOf(const fs::path& path) { return fs::last_write_time(path); }

BuildResult BuildOnce(Configuration& configuration)
{
    BuildFutures futures;
    std::mutex mutex;
    return Build(configuration, futures, mutex);
}

Configuration AssetLibrary(const fs::path& root)
{
    Configuration configuration;
    configuration.name = configuration.outputName = "assets";
    configuration.path = root;
    configuration.type = ConfigurationType::Library;
    return configuration;
}

} // namespace

TEST_CASE("A build converts stale images and meshes and copies the other files of asset folders")
{
    TempDir dir;
    fs::path logo = WritePng(dir / "src" / "Logo.PNG");
    fs::path model = WriteText(dir / "src" / "model.OBJ", kQuadObj);
    fs::path oak = WritePng(dir / "src" / "textures" / "wood" / "oak.PNG");
    fs::path readme = WriteText(dir / "src" / "textures" / "readme.txt", "hello");
    for (const fs::path& source : {logo, model, oak, readme}) Backdate(source, std::chrono::hours(2));

    Configuration configuration = AssetLibrary(dir / "project");
    configuration.assets = {logo, model, dir / "src" / "textures"};
    REQUIRE(BuildOnce(configuration).error == "");

    fs::path bin = configuration.BinDir();
    const std::vector<fs::path> outputs = {bin / "Logo.ctex", bin / "model.cmesh", bin / "textures" / "wood" / "oak.ctex",
                                           bin / "textures" / "readme.txt"};
    for (const fs::path& output : outputs) REQUIRE(fs::exists(output));
    CHECK(ReadText(bin / "textures" / "readme.txt") == "hello");
    CHECK_FALSE(fs::exists(bin / "textures" / "wood" / "oak.PNG"));

    // Nothing changed: nothing is written again.
    std::vector<fs::file_time_type> before;
    for (const fs::path& output : outputs) before.push_back(TimeOf(output));
    REQUIRE(BuildOnce(configuration).error == "");
    for (std::size_t i = 0; i < outputs.size(); ++i) CHECK(TimeOf(outputs[i]) == before[i]);

    // A changed source is converted or copied again; the others stay.
    fs::last_write_time(oak, fs::file_time_type::clock::now());
    WriteText(readme, "changed");
    REQUIRE(BuildOnce(configuration).error == "");
    CHECK(TimeOf(outputs[0]) == before[0]);
    CHECK(TimeOf(outputs[1]) == before[1]);
    CHECK(TimeOf(outputs[2]) > before[2]);
    CHECK(ReadText(outputs[3]) == "changed");
}

TEST_CASE("An unsupported single asset fails the build before anything is linked")
{
    TempDir dir;
    fs::path notes = WriteText(dir / "notes.txt", "text");
    fs::path later = WritePng(dir / "later.png");
    Configuration configuration = AssetLibrary(dir / "project");
    configuration.assets = {notes, later};
    BuildResult result = BuildOnce(configuration);
    CHECK(result.error ==
          std::format("{}: unsupported asset extension (expected .png/.tga/.jpg/.bmp/.obj, or a directory)", notes.string()));
    CHECK_FALSE(fs::exists(configuration.BinDir() / "later.ctex"));
    CHECK_FALSE(fs::exists(OutputPath(configuration)));
}
