// `install` through the front end: a module library installed with its exported interface
// sources (never its internal partitions), a description and a CMake package, then used by a
// second project through Wendrel::InstalledLibrary; DESTDIR; a program with its shared
// library, run from the prefix; a library whose interface needs an internal partition refused;
// and a program that reads a .ctex container through the asset reader library of the home.
module;
#define DOCTEST_CONFIG_IMPLEMENT_WITH_MAIN
#include <doctest/doctest.h>
#include "../support/Subprocess.h"
// Projects are written or copied into a scratch folder, built by running the front end on them,
// and then judged by what the prefix holds and by what a program prints. The first case goes the
// whole way: WriteLibrary lays out the library, one install is staged and one is real, and the
// consumer project then builds against the prefix. The staged install comes first, since it must
// leave the prefix untouched. The asset case installs nothing and builds straight against a
// library of the home.
module Wendrel.Build;
import std;

using namespace TestSupport;
namespace fs = std::filesystem;

namespace {

// A library Shapes with an exported partition :Area and an internal partition :Detail that
// only its implementation unit imports; --leaky makes the primary interface import :Detail.
const std::string kLibraryProject = R"cpp(import std;
import Wendrel.Build;

extern "C" Wendrel::Configuration WendrelBuildProject(std::span<const std::string_view> args)
{
    Wendrel::Configuration lib;
    lib.path = std::filesystem::path(__FILE__).parent_path();
    lib.name = "shapes";
    lib.outputName = "shapes";
    lib.type = Wendrel::ConfigurationType::Library;
    Wendrel::ArgQuery query = Wendrel::ApplyStandardArgs(lib, args);
    std::vector<std::filesystem::path> interfaces = {query.Has("--leaky") ? "src/Leaky" : "src/Shapes", "src/Shapes-Area",
                                                     "src/Shapes-Detail"};
    std::vector<std::filesystem::path> implementations = {"src/Shapes"};
    lib.GetInterfacesAndImplementations(interfaces, implementations);
    return lib;
}
)cpp";

// The settings are applied before InstalledLibrary is called, because it is handed `app` and the
// library is built in the consumer's variant. The prefix comes from --prefix=, so the same project
// serves for a good prefix and a missing one.
const std::string kConsumerProject = R"cpp(import std;
import Wendrel.Build;

extern "C" Wendrel::Configuration WendrelBuildProject(std::span<const std::string_view> args)
{
    Wendrel::Configuration app;
    app.path = std::filesystem::path(__FILE__).parent_path();
    app.name = app.outputName = "consumer";
    Wendrel::ArgQuery query = Wendrel::ApplyStandardArgs(app, args);
    app.dependencies.push_back(Wendrel::InstalledLibrary(app, query.Get("--prefix=").value_or(""), "shapes"));
    std::vector<std::filesystem::path> none, main = {"main"};
    app.GetInterfacesAndImplementations(none, main);
    return app;
}
)cpp";

// Shapes.cppm and Leaky.cppm both declare the primary interface of module Shapes; the project
// lists one or the other, so they never meet in a build.
void WriteLibrary(const fs::path& root)
{
    WriteText(root / "project.cpp", kLibraryProject);
    WriteText(root / "src" / "Shapes.cppm", "export module Shapes;\nexport import :Area;\nimport std;\n"
                                            "export namespace Shapes { std::string Describe(int w, int h); }\n");
    WriteText(root / "src" / "Leaky.cppm", "export module Shapes;\nexport import :Area;\nimport :Detail;\nimport std;\n"
                                           "export namespace Shapes { std::string Describe(int w, int h); }\n");
    WriteText(root / "src" / "Shapes-Area.cppm",
              "export module Shapes:Area;\nexport namespace Shapes { constexpr int Area(int w, int h) { return w * h; } }\n");
    // Without `export` before `module` this is an internal partition, which can be imported within
    // module Shapes but not from outside.
    WriteText(root / "src" / "Shapes-Detail.cppm", "module Shapes:Detail;\nimport std;\n"
                                                   "namespace Shapes { std::string Unit() { return \"cm2\"; } }\n");
    // An implementation unit sees the primary interface without importing it, and Area through the
    // re-export there; Detail it has to import by itself.
    WriteText(root / "src" / "Shapes.cpp", "module Shapes;\nimport std;\nimport :Detail;\n"
                                           "namespace Shapes { std::string Describe(int w, int h) "
                                           "{ return std::format(\"{} {}\", Area(w, h), Unit()); } }\n");
}

} // namespace

TEST_CASE("an installed module library is used by another project; its internal partitions stay behind")
{
    ScratchDir scratch("install-library");
    fs::path library = scratch / "shapes";
    WriteLibrary(library);
    fs::path prefix = scratch / "prefix";

    // DESTDIR is set for this run alone: the files go under the stage folder with the full prefix
    // path repeated below it.
    Outcome staged = RunFrontEnd(library, {"-q", "install", "--prefix=" + prefix.string()},
                                  [&] { Environment e = SuiteCache(); e["DESTDIR"] = (scratch / "stage").string(); return e; }());
    REQUIRE_MESSAGE(staged.status == 0, staged.err);
    // relative_path drops the leading slash; joining an absolute path would discard the stage
    // folder.
    CHECK(fs::exists(scratch / "stage" / prefix.relative_path() / "lib" / "libshapes.a"));
    CHECK_FALSE(fs::exists(prefix));

    Outcome installed = RunFrontEnd(library, {"install", "--prefix=" + prefix.string()});
    REQUIRE_MESSAGE(installed.status == 0, installed.err);
    CHECK(installed.out.ends_with(std::format("Installed shapes (5 files) into {}\n", prefix.string())));
    // The whole set is compared, not just the expected names looked up, so an installed
    // Shapes-Detail.cppm would fail the case.
    std::set<std::string> files;
    for (const fs::directory_entry& entry : fs::recursive_directory_iterator(prefix))
        if (entry.is_regular_file()) files.insert(fs::relative(entry.path(), prefix).string());
    CHECK(files == std::set<std::string>{"include/shapes/Shapes.cppm", "include/shapes/Shapes-Area.cppm", "lib/libshapes.a",
                                         "lib/wendrel/shapes.library", "lib/cmake/shapes/shapesConfig.cmake"});
    std::string cmake = ReadText(prefix / "lib" / "cmake" / "shapes" / "shapesConfig.cmake");
    // These properties let CMake compile the module interfaces in the importing project. The
    // entries are `name=path` pairs split by semicolons, with paths built from a prefix variable
    // rather than the absolute prefix of this install.
    CHECK(cmake.contains("add_library(shapes::shapes STATIC IMPORTED)"));
    CHECK(cmake.contains("IMPORTED_CXX_MODULES_COMPILE_FEATURES \"cxx_std_26\""));
    CHECK(cmake.contains("IMPORTED_CXX_MODULES_${_wendrel_config} \"Shapes=${_wendrel_prefix}/include/shapes/Shapes.cppm;"
                         "Shapes:Area=${_wendrel_prefix}/include/shapes/Shapes-Area.cppm\""));

    fs::path consumer = scratch / "consumer";
    WriteText(consumer / "project.cpp", kConsumerProject);
    WriteText(consumer / "main.cpp", "import std;\nimport Shapes;\n"
                                     "int main() { std::println(\"{} {}\", Shapes::Area(2, 3), Shapes::Describe(4, 5)); }\n");
    // Area(2, 3) is 6, and Describe(4, 5) gives `20 cm2`. The second needs code from the archive,
    // including Unit from the partition that isn't installed as source.
    Outcome ran = RunFrontEnd(consumer, {"-q", "-r", "--prefix=" + prefix.string()});
    CHECK_MESSAGE(ran.status == 0, ran.err);
    CHECK(ran.out == "6 20 cm2\n");
    // Built in the consumer's variant, beside the consumer: the prefix gets nothing new.
    CHECK(fs::exists(consumer / "build"));
    CHECK_FALSE(fs::exists(prefix / "include" / "shapes" / "build"));

    // The folder was never made, so the project function itself fails, with an error that names
    // the prefix it was given.
    Outcome absent = RunFrontEnd(consumer, {"-q", "--prefix=" + (scratch / "nowhere").string()});
    CHECK(absent.status == 1);
    CHECK(absent.err.starts_with(std::format("InstalledLibrary: no library 'shapes' is installed in {}",
                                             (scratch / "nowhere").string())));

    // An importer of Shapes would have to compile the installed primary interface, which can't be
    // done without the partition it imports. So the install is refused, and the message offers
    // both ways out.
    Outcome leaky = RunFrontEnd(library, {"-q", "install", "--leaky", "--prefix=" + (scratch / "leaky").string()});
    CHECK(leaky.status == 1);
    CHECK(leaky.err == "install: Shapes of 'shapes' imports the internal partition Shapes:Detail, which is not installed; "
                       "export it (export module Shapes:Detail;) or import it only from implementation units\n");
}

TEST_CASE("an installed program finds its shared library in the prefix and runs from anywhere")
{
    ScratchDir scratch("install-program");
    fs::copy(RepoRoot() / "examples" / "greeter-lib", scratch / "greeter", fs::copy_options::recursive);
    // The copy brings along whatever earlier builds of the example left; with that removed, the
    // install starts from sources. remove_all accepts folders that aren't there.
    fs::remove_all(scratch / "greeter" / "build");
    fs::remove_all(scratch / "greeter" / "bin");
    fs::path prefix = scratch / "prefix";
    Outcome installed = RunFrontEnd(scratch / "greeter", {"-q", "install", "--shared", "--prefix=" + prefix.string()});
    REQUIRE_MESSAGE(installed.status == 0, installed.err);
    CHECK(fs::exists(prefix / "bin" / "greet"));
    CHECK(fs::exists(prefix / "lib" / "libgreeter.so"));
    fs::remove_all(scratch / "greeter"); // nothing of the build is needed any more
    // With the copied project gone, libgreeter.so can't be loaded from its build folder; the path
    // the program holds has to lead to the prefix.
    Outcome ran = RunProgram({(prefix / "bin" / "greet").string()}, {}, scratch.Path());
    CHECK(ran.status == 0);
    CHECK(ran.out == "Greetings, user, from the greeter library.\n(linked against the greeter shared library)\n");
}

TEST_CASE("a program reads .ctex containers through the asset reader library of the home")
{
    ScratchDir scratch("asset-reader");
    WriteText(scratch / "project.cpp", R"cpp(import std;
import Wendrel.Build;

extern "C" Wendrel::Configuration WendrelBuildProject(std::span<const std::string_view> args)
{
    Wendrel::Configuration app;
    app.path = std::filesystem::path(__FILE__).parent_path();
    app.name = app.outputName = "reader";
    Wendrel::ApplyStandardArgs(app, args);
    app.dependencies.push_back(Wendrel::AssetLibrary(app));
    std::vector<std::filesystem::path> none, main = {"main"};
    app.GetInterfacesAndImplementations(none, main);
    return app;
}
)cpp");
    // Writes a texture, then reads it back as docs/assets.md shows.
    WriteText(scratch / "main.cpp", R"cpp(import std;
import Wendrel.Asset;

using Texture = Wendrel::TextureAsset<Wendrel::Vector<std::uint8_t, 4, 4>>;

Texture ReadTexture(const std::filesystem::path& file)
{
    std::ifstream in(file, std::ios::binary);
    std::array<char, Wendrel::TextureAssetFormat::headerSize> header{};
    in.read(header.data(), header.size());
    if (!in || !std::equal(Wendrel::TextureAssetFormat::magic.begin(), Wendrel::TextureAssetFormat::magic.end(), header.begin()))
        throw std::runtime_error("not a .ctex file");
    auto field = [&](std::size_t at, auto value) { std::memcpy(&value, header.data() + at, sizeof value); return value; };
    Texture texture;
    texture.width = field(8, std::uint16_t{});
    texture.height = field(10, std::uint16_t{});
    texture.alphaMode = field(12, std::uint8_t{});
    Wendrel::Compression::CompressedBlob blob = Wendrel::Compression::ReadBlob(in);
    texture.pixels.resize(std::size_t{texture.width} * texture.height);
    std::span<std::byte> texels = std::as_writable_bytes(std::span(texture.pixels));
    Wendrel::Compression::DecompressCPU(blob, std::span(&texels, 1));
    return texture;
}

int main()
{
    Texture texture;
    texture.width = 2;
    texture.height = 1;
    texture.pixels = {{10, 20, 30, 255}, {40, 50, 60, 255}};
    texture.SaveCompressed("t.ctex");
    Texture read = ReadTexture("t.ctex");
    std::println("{}x{} {} {}", read.width, read.height, read.pixels[1][0], read.pixels[1][2]);
}
)cpp");
    // The program checks the magic, takes width and height from bytes 8 and 10 as 16-bit numbers,
    // then sizes the pixels for the unpacked data.
    Outcome ran = RunFrontEnd(scratch.Path(), {"-q", "-r"});
    CHECK_MESSAGE(ran.status == 0, ran.err);
    // Two pixels in one row give 2x1. The second is {40, 50, 60, 255}, and its components 0 and 2
    // are printed, which shows that they came back from compression in their places.
    CHECK(ran.out == "2x1 40 60\n");
}
