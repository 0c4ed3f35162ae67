// Converting assets into containers: single files, OBJ bundles, and the asset step of a
// build (conversions only when stale, passthrough copies, unsupported entries), and the
// rebuilding of OBJ bundles when what they were made from changes.
module;
#define DOCTEST_CONFIG_IMPLEMENT_WITH_MAIN
#include <doctest/doctest.h>
#define STB_IMAGE_WRITE_IMPLEMENTATION
#define STB_IMAGE_WRITE_STATIC
#include <stb/stb_image_write.h>
#include "../support/BuildFixtures.h"
#include <sys/stat.h>
// Each case writes a small tree of PNG, OBJ and MTL files into a temporary folder, runs
// CompressAsset, BuildOBJBundle or Build on it, and judges the result by the returned error and by
// what is on disk. Scene holds the inputs of one bundle and converts them. FolderFiles then
// compares content, while FolderStamps compares times and inodes to show whether anything was
// rewritten. Fresh converts the same inputs into an empty folder, which is the reference for a
// correct rebuild. Inputs are backdated first, because a file modified moments ago is treated
// differently from one that has been still for a while.
module Wendrel.Build;
import std;
import :Planning;

using namespace Wendrel;
namespace fs = std::filesystem;

namespace {

// The build steps around the assets run through a fake compiler; it must be in place
// before the library resolves its compiler.
TestSupport::TempFolder g_toolchainDir("asset-pipeline-toolchain");
// Uses g_toolchainDir.path, so it must stay declared after it: variables at namespace scope in one
// file are initialised in the order of their declarations.
const fs::path g_commandLog = TestSupport::UseFakeToolchain(g_toolchainDir.path);

// Owns a folder with 64 random bits in its name, so runs at the same time do not meet. The folder
// and everything in it goes when the object does.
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
        // The overload taking an error code keeps a failed removal from throwing out of a
        // destructor, which would end the process.
        std::error_code ignored;
        fs::remove_all(path, ignored);
    }
    fs::path operator/(std::string_view name) const { return path / name; }
};

// An existing file is truncated and written in place, so it keeps its inode and gets a new time.
// The temporary stream closes at the end of its statement, so the bytes are in the file before the
// path is returned.
fs::path WriteText(const fs::path& path, std::string_view text)
{
    fs::create_directories(path.parent_path());
    std::ofstream(path, std::ios::binary) << text;
    return path;
}

// A file that cannot be opened reads as an empty string, so a check on content also fails when the
// file is missing, unless the expected text is empty.
std::string ReadText(const fs::path& path)
{
    std::ifstream in(path, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

// All four channels of every pixel get the same value, alpha included. Two calls with equal sizes
// and different values therefore give images that differ only in their texels.
fs::path WritePng(const fs::path& path, int width = 2, int height = 2, unsigned char value = 200)
{
    fs::create_directories(path.parent_path());
    std::vector<unsigned char> rgba(static_cast<std::size_t>(width * height * 4), value);
    REQUIRE(stbi_write_png(path.c_str(), width, height, 4, rgba.data(), width * 4) != 0);
    return path;
}

// A unit cube face pair: two triangles with full v/vt/vn corners.
constexpr std::string_view kQuadObj = "v 0 0 0\nv 1 0 0\nv 1 1 0\nv 0 1 0\n"
                                      "vt 0 0\nvt 1 0\nvt 1 1\nvt 0 1\nvn 0 0 1\n"
                                      "f 1/1/1 2/2/1 3/3/1\nf 1/1/1 3/3/1 4/4/1\n";

// The age counts from now and not from the file's present time: a file already one hour old, given
// two hours, ends up two hours old and not three.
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
    // An empty string means success; any other result is the error text.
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
    // The message shows the extension in lower case, .txt for notes.TXT, while the path keeps the
    // spelling it was given.
    CHECK(CompressAsset(text, dir / "out") == std::format("{}: unsupported asset extension '.txt'", text.string()));

    // The extension is accepted here and the content is what fails, so the error comes from
    // decoding. No output file may be left behind for a later step to take as converted.
    fs::path broken = WriteText(dir / "broken.png", "not an image");
    std::string error = CompressAsset(broken, dir / "broken.ctex");
    CHECK(error.starts_with(broken.string() + ": "));
    CHECK_FALSE(fs::exists(dir / "broken.ctex"));

    // Each corner names normal 1, but the file has no vn line, so the index points outside the
    // list.
    fs::path badObj = WriteText(dir / "bad.obj", "v 0 0 0\nf 1//1 1//1 1//1\n");
    CHECK(CompressAsset(badObj, dir / "bad.cmesh").starts_with(badObj.string() + ": "));
}

TEST_CASE("BuildOBJBundle numbers textures, writes meshes and scene.txt")
{
    TempDir dir;
    // The source is 4 x 2, so the square 8 x 8 result checked below can come only from the
    // requested size.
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
    // Ends the case when the file is too short, since bytes 8 and 10 are indexed next.
    REQUIRE(texture.size() > 12);
    CHECK(texture[8] == 8);  // resized to 8 x 8, whatever the source's aspect
    CHECK(texture[10] == 8);
}

TEST_CASE("BuildOBJBundle reports failures and leaves no scene.txt")
{
    TempDir dir;
    // The material names an image that is never written, so the bundle cannot be completed.
    fs::path mtl = WriteText(dir / "a.mtl", "newmtl m\nmap_Kd missing.png\n");
    fs::path obj = WriteText(dir / "a.obj", "v 0 0 0\nv 1 0 0\nv 1 1 0\nusemtl m\nf 1 2 3\n");
    std::string error = BuildOBJBundle(obj, mtl, dir / "out", 4);
    CHECK(error.starts_with("BuildOBJBundle: "));
    CHECK_FALSE(fs::exists(dir / "out" / "scene.txt"));
}

namespace {

// A three-material scene whose files are an hour old: wood and stone have textures,
// plain has none. It gives three meshes and two textures.
constexpr std::string_view kSceneMtl = "newmtl wood\nmap_Kd wood.png\nnewmtl stone\nmap_Kd stone.png\n"
                                       "newmtl plain\nKd 1 1 1\n";
// Kept apart from the faces so that a case can join other faces to the same vertices. Face lines
// may use v and vt 1 to 3 and vn 1.
constexpr std::string_view kSceneVertices = "v 0 0 0\nv 1 0 0\nv 1 1 0\nvt 0 0\nvt 1 0\nvt 1 1\nvn 0 0 1\n";
// The three faces use the same corners in different orders, one face for each material, so each
// material gives a mesh of its own.
constexpr std::string_view kSceneFaces = "usemtl wood\nf 1/1/1 2/2/1 3/3/1\nusemtl stone\nf 1/1/1 3/3/1 2/2/1\n"
                                         "usemtl plain\nf 2/2/1 3/3/1 1/1/1\n";
// The bundle's own record of what it numbered, and the build record of the folder.
bool IsRecord(const std::string& name) { return name == "scene.inputs" || name == ".build-record"; }

// The paths are initialised from dir, so dir has to remain the first member; it also removes the
// whole scene at the end. A case edits the files or textureSize between calls, and both Bundle and
// Fresh read the state as it is at that moment.
struct Scene {
    TempDir dir;
    fs::path obj = dir / "src" / "scene.obj";
    fs::path mtl = dir / "src" / "scene.mtl";
    fs::path out = dir / "bundle";
    std::uint16_t textureSize = 8;

    Scene()
    {
        WriteText(obj, std::string(kSceneVertices) + std::string(kSceneFaces));
        WriteText(mtl, kSceneMtl);
        WritePng(dir / "src" / "wood.png", 4, 4);
        WritePng(dir / "src" / "stone.png", 2, 2);
        // Without this the inputs would count as just modified, and the cases about unchanged
        // inputs would not test the comparison of stamps.
        for (const fs::path& file : fs::directory_iterator(dir / "src")) Backdate(file, std::chrono::hours(1));
    }
    fs::path Texture(std::string_view name) const { return dir / "src" / name; }
    // Converts into the same folder each time, so a second call meets the output and the records
    // of the first.
    std::string Bundle() const { return BuildOBJBundle(obj, mtl, out, textureSize); }
    // The same scene converted into an empty folder.
    fs::path Fresh(std::string_view name) const
    {
        // The name must not have been used before in this scene, or the result would be an update
        // and no longer an independent reference.
        fs::path fresh = dir / name;
        REQUIRE(BuildOBJBundle(obj, mtl, fresh, textureSize) == "");
        return fresh;
    }
};

// Every file of a folder with its bytes; the records are listed by name only, since they
// hold stamps of the inputs rather than bundle content.
std::map<std::string, std::string> FolderFiles(const fs::path& folder)
{
    std::map<std::string, std::string> files;
    for (const fs::directory_entry& entry : fs::directory_iterator(folder)) {
        std::string name = entry.path().filename().string();
        files[name] = IsRecord(name) ? std::string() : ReadText(entry.path());
    }
    return files;
}

// What shows a rewrite of any file of a folder: its time, and its inode (an atomic rename).
std::map<std::string, std::pair<fs::file_time_type, std::uint64_t>> FolderStamps(const fs::path& folder)
{
    // Only .build-record is left out. The stamps of scene.inputs are kept, so a touched input must
    // not cause that file to be written again either.
    std::map<std::string, std::pair<fs::file_time_type, std::uint64_t>> stamps;
    for (const fs::directory_entry& entry : fs::directory_iterator(folder)) {
        // The build record takes new stamps of inputs that were touched; the bundle does not change.
        if (entry.path().filename() == ".build-record") continue;
        // The word struct is needed because stat is also the name of the function called on the
        // next line.
        struct stat info{};
        REQUIRE(::stat(entry.path().c_str(), &info) == 0);
        stamps[entry.path().filename().string()] = {fs::last_write_time(entry.path()), info.st_ino};
    }
    return stamps;
}

// Puts outputs in the past, so that a rewrite gives a clearly later time even when both writes
// fall within one tick of the clock.
void BackdateFolder(const fs::path& folder, std::chrono::hours age)
{
    for (const fs::directory_entry& entry : fs::directory_iterator(folder)) Backdate(entry.path(), age);
}

// Rewrites a file's bytes in place (same inode) and gives it back its old time, as an
// edit within one tick of the file system's clock would leave it.
void RewriteKeepingTime(const fs::path& path, std::string_view text)
{
    // The time is read before the write and set after the stream has closed; setting it earlier
    // would let the final flush move it again.
    fs::file_time_type time = fs::last_write_time(path);
    std::ofstream(path, std::ios::binary | std::ios::trunc) << text;
    fs::last_write_time(path, time);
}

// Replaces the first match only and fails the test when there is none, so a case cannot pass
// without having made its edit. The callers here swap texts of equal length, which keeps the file
// size.
std::string Replaced(std::string text, std::string_view from, std::string_view to)
{
    std::size_t at = text.find(from);
    REQUIRE(at != std::string::npos);
    return text.replace(at, from.size(), to);
}

} // namespace

TEST_CASE("An OBJ bundle whose inputs are unchanged is left alone and its OBJ is not read")
{
    Scene scene;
    REQUIRE(scene.Bundle() == "");
    CHECK(FolderFiles(scene.out).size() == 8); // scene.txt, the two records, 3 meshes, 2 textures
    auto before = FolderStamps(scene.out);
    CHECK(scene.Bundle() == "");
    // Equal stamps mean that no file of the bundle was written in place or replaced by a rename.
    CHECK(FolderStamps(scene.out) == before);
    // A touch alone is looked at by content.
    Backdate(scene.obj, std::chrono::hours(2));
    // The OBJ went from one hour old to two with the same bytes, so a changed time alone must not
    // lead to a rebuild.
    CHECK(scene.Bundle() == "");
    CHECK(FolderStamps(scene.out) == before);
}

TEST_CASE("An OBJ bundle is rebuilt when what it was made from changes, and equals a fresh one")
{
    struct Case {
        std::string_view name;
        std::function<void(Scene&)> change;
    };
    // The cases differ in what gives the edit away: size, time, inode, or none of these three. A
    // check that relied on only one of them would miss some of the others.
    const std::vector<Case> cases = {
        {"the OBJ gains a face", [](Scene& s) { WriteText(s.obj, ReadText(s.obj) + "usemtl stone\nf 2/2/1 1/1/1 3/3/1\n"); }},
        {"the OBJ is edited in place, keeping its size",
         [](Scene& s) {
             // The text is read before the stream is opened, since opening with trunc empties the
             // file at once. Size and inode stay as they were and only the time moves.
             std::string edited = Replaced(ReadText(s.obj), "v 1 1 0", "v 1 2 0");
             std::ofstream(s.obj, std::ios::binary | std::ios::trunc) << edited;
         }},
        {"the OBJ is rewritten in place with its size and time kept",
         [](Scene& s) { RewriteKeepingTime(s.obj, Replaced(ReadText(s.obj), "v 1 1 0", "v 1 2 0")); }},
        {"the OBJ is replaced by a file of the same size and time",
         [](Scene& s) {
             // Written beside the original while that still exists, so it has another inode. After
             // the rename the size and time match the old file, and the inode is what tells them
             // apart.
             fs::path other = s.dir / "src" / "other.obj";
             WriteText(other, Replaced(ReadText(s.obj), "v 1 1 0", "v 1 2 0"));
             fs::last_write_time(other, fs::last_write_time(s.obj));
             fs::rename(other, s.obj);
         }},
        {"the MTL gives the plain material a new map_Kd",
         [](Scene& s) {
             WritePng(s.Texture("brick.png"), 3, 3);
             // Backdated like the other images, so the MTL is the only input that is recent.
             Backdate(s.Texture("brick.png"), std::chrono::hours(1));
             // The line is appended after the plain material, the last one in kSceneMtl, and so
             // belongs to it. Its mesh goes from no texture to a third one.
             WriteText(s.mtl, std::string(kSceneMtl) + "map_Kd brick.png\n");
         }},
        {"a texture's texels change", [](Scene& s) { WritePng(s.Texture("wood.png"), 4, 4, 90); }},
        {"a texture is replaced by an older file",
         [](Scene& s) {
             // The replacement is five hours old while the file it displaces is one hour old. A
             // test for inputs newer than the output would miss it.
             fs::path older = WritePng(s.dir / "elsewhere" / "wood.png", 3, 1, 40);
             Backdate(older, std::chrono::hours(5));
             fs::rename(older, s.Texture("wood.png"));
         }},
        {"the texture size changes", [](Scene& s) { s.textureSize = 4; }},
    };
    for (const Case& c : cases) {
        CAPTURE(c.name);
        Scene scene;
        REQUIRE(scene.Bundle() == "");
        auto before = FolderFiles(scene.out);
        c.change(scene);
        REQUIRE(scene.Bundle() == "");
        auto after = FolderFiles(scene.out);
        // Shows that the edit matters to the output; without it, the comparison with a fresh
        // bundle could also hold for an edit that changed nothing.
        CHECK(after != before);
        CHECK(after == FolderFiles(scene.Fresh("fresh")));
    }
}

TEST_CASE("A bundle that shrinks removes the numbered files it no longer has, and nothing else")
{
    Scene scene;
    REQUIRE(scene.Bundle() == "");
    // Names close to the bundle's own: a leading zero, a number beyond the three meshes it wrote,
    // a tail that is no number, and a mesh name with the texture extension.
    const std::vector<std::string> unrelated = {"notes.txt", "mesh_01.cmesh", "mesh_7.cmesh", "tex_x.ctex", "mesh_1.ctex"};
    for (const std::string& name : unrelated) WriteText(scene.out / name, "keep");

    // Only the wood material is left: one mesh, one texture.
    WriteText(scene.obj, std::string(kSceneVertices) + "usemtl wood\nf 1/1/1 2/2/1 3/3/1\n");
    REQUIRE(scene.Bundle() == "");
    CHECK(ReadText(scene.out / "scene.txt") == "1\n1\n0\n");
    // The first bundle had meshes 0 to 2 and textures 0 and 1, so everything above number 0 has to
    // go.
    for (std::string_view gone : {"mesh_1.cmesh", "mesh_2.cmesh", "tex_1.ctex"}) CHECK_FALSE(fs::exists(scene.out / gone));
    auto files = FolderFiles(scene.out);
    // Each unrelated file is taken out of the map as it is checked, so that what remains can be
    // compared with a fresh bundle.
    for (const std::string& name : unrelated) CHECK(files.extract(name).mapped() == "keep");
    CHECK(files == FolderFiles(scene.Fresh("fresh")));
}

TEST_CASE("A rebuild that failed leaves nothing that a later successful call does not clean up")
{
    Scene scene;
    const std::string woodOnly = std::string(kSceneVertices) + "usemtl wood\nf 1/1/1 2/2/1 3/3/1\n";
    // Starting with one mesh means that mesh_1 and mesh_2 come from the failing call alone. The
    // last call must remove them although no successful bundle ever held them.
    WriteText(scene.obj, woodOnly);
    REQUIRE(scene.Bundle() == "");
    CHECK(ReadText(scene.out / "scene.txt") == "1\n1\n0\n");

    // Three meshes, but the second texture is missing: the meshes are written before the
    // call fails, and no scene.txt claims a bundle.
    WriteText(scene.obj, std::string(kSceneVertices) + std::string(kSceneFaces));
    // A rename keeps bytes, time and inode, so putting the image back later restores exactly the
    // input that was there before.
    fs::rename(scene.Texture("stone.png"), scene.Texture("stone.bak"));
    CHECK(scene.Bundle().starts_with("BuildOBJBundle: "));
    // The first call had written a scene.txt, so the failing call must also take away the old one.
    CHECK_FALSE(fs::exists(scene.out / "scene.txt"));
    CHECK(fs::exists(scene.out / "mesh_2.cmesh"));

    // Back to one mesh: the meshes the failed call wrote go too.
    fs::rename(scene.Texture("stone.bak"), scene.Texture("stone.png"));
    WriteText(scene.obj, woodOnly);
    REQUIRE(scene.Bundle() == "");
    CHECK(ReadText(scene.out / "scene.txt") == "1\n1\n0\n");
    CHECK(FolderFiles(scene.out) == FolderFiles(scene.Fresh("fresh")));
}

TEST_CASE("A bundle without its scene.txt or a whole build record is rebuilt")
{
    struct Case {
        std::string_view name;
        std::function<void(const fs::path&)> damage;
    };
    const fs::path kRecord = ".build-record";
    // Each entry damages the output folder and leaves the inputs alone, so the rebuild has to be
    // set off by the state of the folder itself.
    const std::vector<Case> cases = {
        {"scene.txt removed", [](const fs::path& out) { fs::remove(out / "scene.txt"); }},
        {"record missing", [&](const fs::path& out) { fs::remove(out / kRecord); }},
        {"record torn in the middle",
         [&](const fs::path& out) { fs::resize_file(out / kRecord, fs::file_size(out / kRecord) / 2); }},
        {"record without its last bytes",
         [&](const fs::path& out) { fs::resize_file(out / kRecord, fs::file_size(out / kRecord) - 4); }},
        {"record empty", [&](const fs::path& out) { fs::resize_file(out / kRecord, 0); }},
    };
    for (const Case& c : cases) {
        CAPTURE(c.name);
        Scene scene;
        REQUIRE(scene.Bundle() == "");
        auto files = FolderFiles(scene.out);
        c.damage(scene.out);
        BackdateFolder(scene.out, std::chrono::hours(1));
        // Read after the backdating, so it is an hour in the past and any rewrite of the mesh is
        // later.
        fs::file_time_type meshTime = fs::last_write_time(scene.out / "mesh_0.cmesh");
        REQUIRE(scene.Bundle() == "");
        // The mesh was not damaged in any of the cases; its new time shows that the bundle is made
        // again as a whole instead of being patched.
        CHECK(fs::last_write_time(scene.out / "mesh_0.cmesh") > meshTime);
        CHECK(FolderFiles(scene.out) == files);
        // Rebuilt completely: the next call leaves it alone.
        auto stamps = FolderStamps(scene.out);
        REQUIRE(scene.Bundle() == "");
        CHECK(FolderStamps(scene.out) == stamps);
    }
}

TEST_CASE("A bundle made from a file modified moments before is checked again by the next call")
{
    // An edit within the same tick of the file system's clock leaves size, inode and time
    // as they were; a just-modified input therefore cannot vouch for the bundle.
    Scene scene;
    // Undoes the one hour that Scene gave the OBJ, so the first call sees an input modified just
    // now.
    fs::last_write_time(scene.obj, fs::file_time_type::clock::now());
    REQUIRE(scene.Bundle() == "");
    RewriteKeepingTime(scene.obj, Replaced(ReadText(scene.obj), "v 1 1 0", "v 1 2 0"));
    REQUIRE(scene.Bundle() == "");
    // If the second call had relied on size, inode and time, the bundle would still hold the old
    // vertex and differ from the fresh one.
    CHECK(FolderFiles(scene.out) == FolderFiles(scene.Fresh("fresh")));
}

namespace {

fs::file_time_type TimeOf(const fs::path& path) { return fs::last_write_time(path); }

BuildResult BuildOnce(Configuration& configuration)
{
    return Build(configuration);
}

// Sets no source files, so the assets a case adds are the only inputs it gives the build.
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
    // Single files land directly in the output folder, while a directory keeps its own name and
    // its inner folders: textures/wood/oak.PNG becomes textures/wood/oak.ctex.
    configuration.assets = {logo, model, dir / "src" / "textures"};
    REQUIRE(BuildOnce(configuration).error == "");

    fs::path bin = configuration.BinDir();
    // The order matters, since the checks below use the index: 0 is the logo, 1 the model, 2 the
    // oak image and 3 the copied text.
    const std::vector<fs::path> outputs = {bin / "Logo.ctex", bin / "model.cmesh", bin / "textures" / "wood" / "oak.ctex",
                                           bin / "textures" / "readme.txt"};
    for (const fs::path& output : outputs) REQUIRE(fs::exists(output));
    CHECK(ReadText(bin / "textures" / "readme.txt") == "hello");
    // An image in an asset folder is converted and not copied as well.
    CHECK_FALSE(fs::exists(bin / "textures" / "wood" / "oak.PNG"));

    // Nothing changed: nothing is written again.
    std::vector<fs::file_time_type> before;
    for (const fs::path& output : outputs) before.push_back(TimeOf(output));
    REQUIRE(BuildOnce(configuration).error == "");
    for (std::size_t i = 0; i < outputs.size(); ++i) CHECK(TimeOf(outputs[i]) == before[i]);

    // A source touched without a change is not converted again; a changed one is converted or
    // copied again; the others stay.
    fs::last_write_time(oak, fs::file_time_type::clock::now());
    REQUIRE(BuildOnce(configuration).error == "");
    CHECK(TimeOf(outputs[2]) == before[2]);
    // The size stays 2 x 2 and the value goes from 200 to 90, so only the content makes the old
    // container stale.
    WritePng(oak, 2, 2, 90);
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
    // The second asset is valid on its own; its missing output below shows that one unsupported
    // entry stops the conversions too.
    configuration.assets = {notes, later};
    BuildResult result = BuildOnce(configuration);
    CHECK(result.error ==
          std::format("{}: unsupported asset extension (expected .png/.tga/.jpg/.bmp/.obj, or a directory)", notes.string()));
    CHECK_FALSE(fs::exists(configuration.BinDir() / "later.ctex"));
    CHECK_FALSE(fs::exists(OutputPath(configuration)));
}

namespace {

// An image with enough texture that the two compression levels give different containers.
fs::path WriteNoisyPng(const fs::path& path, int side)
{
    fs::create_directories(path.parent_path());
    // The seed is fixed and the standard defines the sequence of mt19937, so each run gets the
    // same image.
    std::mt19937 random(7);
    std::vector<unsigned char> rgba(static_cast<std::size_t>(side * side * 4));
    // Alpha is 255 and the other channels hold the pixel's column plus noise of 0 to 7. With side
    // 128, i = 520 is pixel 130, column 2, so its value lies between 2 and 9. The largest sum is
    // 127 + 7 = 134, which fits a byte.
    for (std::size_t i = 0; i < rgba.size(); ++i)
        rgba[i] = static_cast<unsigned char>(i % 4 == 3 ? 255 : (i / 4 % static_cast<std::size_t>(side)) + random() % 8);
    REQUIRE(stbi_write_png(path.c_str(), side, side, 4, rgba.data(), side * 4) != 0);
    return path;
}

} // namespace

TEST_CASE("Debug builds convert with the fast level, and the level is part of the conversion's command")
{
    TempDir dir;
    fs::path image = WriteNoisyPng(dir / "src" / "noisy.png", 128);
    Backdate(image, std::chrono::hours(2));
    REQUIRE(CompressAsset(image, dir / "best.ctex") == "");
    REQUIRE(CompressAsset(image, dir / "fast.ctex", AssetCompression::Fast) == "");
    const std::string best = ReadText(dir / "best.ctex");
    const std::string fast = ReadText(dir / "fast.ctex");
    // The checks on the built containers tell the levels apart only if the two results differ, so
    // equal ones end the case here.
    REQUIRE(best != fast);

    struct Case {
        bool debug;
        const std::string* expected;
        std::string_view level;
    };
    std::vector<std::string> commands;
    // Both rounds use the same project folder and image; only the debug setting differs between
    // them.
    for (const Case& c : {Case{false, &best, "best"}, Case{true, &fast, "fast"}}) {
        CAPTURE(c.debug);
        Configuration configuration = AssetLibrary(dir / "project");
        configuration.debug = c.debug;
        configuration.assets = {image};
        REQUIRE(BuildOnce(configuration).error == "");
        CHECK(ReadText(configuration.BinDir() / "noisy.ctex") == *c.expected);

        std::atomic<bool> failed{false};
        std::string error;
        // Asks for the steps without running them, to look at their command text. One image gives
        // one step.
        std::vector<BuildStep> steps = AssetSteps(configuration, configuration.BinDir(), failed, error);
        REQUIRE(steps.size() == 1);
        CHECK(steps[0].command.find(std::format("{} compression", c.level)) != std::string::npos);
        commands.push_back(steps[0].command);
    }
    CHECK(commands[0] != commands[1]);
}
