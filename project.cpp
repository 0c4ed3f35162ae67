// wendrel-build described to itself: running `wendrel-build` in this folder rebuilds the
// system from its own sources.
//
// What is built, and where (<variant> is the configuration's variant folder):
//   bin/wendrel-build-lib-<variant>/libwendrel-build.so    the library (its .pcm files too)
//   bin/wendrel-build-<variant>/wendrel-build              the front end, with beside it
//   bin/wendrel-build-<variant>/libwendrel-build.so        the library, staged for the run
//   bin/wendrel-build-<variant>/share/wendrel-build/       the home: the interface sources,
//                                                          wasi-runtime/ and asset-library/
//   bin/wendrel-build-<variant>/share/bash-completion/     the bash completion
// `wendrel-build install --prefix=<dir>` puts them into <dir>/bin, <dir>/lib and <dir>/share.
// The front end finds the library through its run-time search path ($ORIGIN) and the home
// as <its folder>/share/wendrel-build, so the bin folder works as an installation as it is.
// Project files loaded by it link against the library beside it.
import std;
import Wendrel.Build;

namespace fs = std::filesystem;

namespace {

// Configurations pointed at by others live as long as the loaded project library.
Wendrel::Configuration g_library;

// Every file below `dir` whose name ends with `extension`, as a path relative to `root`
// without the extension, in a stable order. A missing folder gives nothing.
std::vector<fs::path> SourcesIn(const fs::path& root, const fs::path& dir, std::string_view extension, bool recursive)
{
    std::vector<fs::path> found;
    std::error_code error;
    auto add = [&](const fs::directory_entry& entry) {
        if (entry.is_regular_file() && entry.path().extension() == extension)
            found.push_back(entry.path().lexically_relative(root).replace_extension());
    };
    if (recursive) {
        for (fs::recursive_directory_iterator it(root / dir, error), end; !error && it != end; it.increment(error)) add(*it);
    } else {
        for (fs::directory_iterator it(root / dir, error), end; !error && it != end; it.increment(error)) add(*it);
    }
    std::ranges::sort(found);
    return found;
}

template <class... Lists>
std::vector<fs::path> Joined(const Lists&... lists)
{
    std::vector<fs::path> all;
    (all.insert(all.end(), lists.begin(), lists.end()), ...);
    return all;
}

// Copies a file when the copy is missing or older, so the staged home changes only when
// its sources do.
void Refresh(const fs::path& source, const fs::path& copy)
{
    std::error_code error;
    if (fs::exists(copy, error) && !(fs::last_write_time(copy) < fs::last_write_time(source))) return;
    fs::create_directories(copy.parent_path());
    Wendrel::CopyFileAtomically(source, copy);
}

// Lays out build/self-home/share/wendrel-build from interfaces/, wasi-runtime/ and the asset
// library, with the bash completion beside it, and
// returns build/self-home/share, which the front end's `files` copy into its bin folder.
fs::path StageHome(const fs::path& root)
{
    fs::path share = root / "build" / "self-home" / "share";
    fs::path home = share / "wendrel-build";
    for (std::string_view name : Wendrel::kWendrelBuildModules) {
        std::string file = std::string(name) + ".cppm";
        Refresh(root / "interfaces" / file, home / file);
    }
    std::error_code error;
    for (fs::directory_iterator it(root / "wasi-runtime", error), end; !error && it != end; it.increment(error))
        if (it->is_regular_file()) Refresh(it->path(), home / "wasi-runtime" / it->path().filename());
    // The asset reader library's sources, which Wendrel::AssetLibrary builds for a program.
    for (std::string_view extension : {".cppm", ".cpp"})
        for (const fs::path& source : SourcesIn(root, "asset-library", extension, false))
            Refresh(root / (source.string() + std::string(extension)), home / (source.string() + std::string(extension)));
    for (fs::directory_iterator it(root / "lib" / "GDeflate", error), end; !error && it != end; it.increment(error))
        if (it->is_regular_file()) Refresh(it->path(), home / "asset-library" / "lib" / "GDeflate" / it->path().filename());
    Refresh(root / "lib" / "stb" / "stb.c", home / "asset-library" / "lib" / "stb" / "stb.c");
    Refresh(root / "front-end" / "wendrel-build.bash", share / "bash-completion" / "completions" / "wendrel-build");
    return share;
}

// glslang, which the library links to compile shaders, is built from Debian's source package
// by scripts/glslang.sh (the bootstrap runs it) into build/third-party/glslang/install.
void AddGlslang(Wendrel::Configuration& library, const fs::path& root)
{
    fs::path glslang = root / "build" / "third-party" / "glslang" / "install";
    if (!fs::exists(glslang / ".built"))
        throw std::runtime_error(std::format("glslang is not built in {}: run scripts/glslang.sh", glslang.string()));
    library.compileFlags.push_back("-isystem " + Wendrel::ShellQuote((glslang / "include").string()));
    // One entry, so that the archives keep their order and resolve each other.
    std::string archives = "-Wl,--start-group";
    for (std::string_view name : {"SPIRV", "glslang-default-resource-limits", "glslang", "MachineIndependent",
                                  "OSDependent", "GenericCodeGen", "OGLCompiler"})
        archives += " " + Wendrel::ShellQuote((glslang / "lib" / std::format("lib{}.a", name)).string());
    library.linkFlags.push_back(archives + " -Wl,--end-group");
}

void DescribeLibrary(const fs::path& root, std::span<const std::string_view> args)
{
    g_library = Wendrel::Configuration();
    g_library.path = root;
    g_library.name = "wendrel-build-lib";
    g_library.outputName = "wendrel-build";
    g_library.type = Wendrel::ConfigurationType::SharedLibrary;
    Wendrel::ApplyStandardArgs(g_library, args);
    g_library.type = Wendrel::ConfigurationType::SharedLibrary;
    g_library.compileFlags.push_back(Wendrel::ShellQuote("-I" + (root / "lib").string()));
    // The build cache's messages: a C library from Debian (libcurl and libcrypto are opened
    // when a cache first needs them). Calls inside the library bind to it when it is linked,
    // so the loader looks up half as many symbols at every start.
    g_library.linkFlags = {"-Wl,-Bsymbolic-functions", "-lprotobuf-c", "-lpthread", "-ldl"};
    AddGlslang(g_library, root);

    // The installed interfaces, and each subsystem's folder below implementations/ with its
    // internal partitions (module Wendrel.Build:X; in a .cppm, never installed) and its
    // implementation units (module Wendrel.Build; in a .cpp).
    std::vector<fs::path> interfaces =
        Joined(SourcesIn(root, "interfaces", ".cppm", false), SourcesIn(root, "implementations", ".cppm", true),
               SourcesIn(root, "asset-library", ".cppm", false));
    std::vector<fs::path> implementations =
        Joined(SourcesIn(root, "implementations", ".cpp", true), SourcesIn(root, "asset-library", ".cpp", false),
               SourcesIn(root, "lib", ".cpp", true));
    g_library.GetInterfacesAndImplementations(interfaces, implementations);
    for (const fs::path& c : SourcesIn(root, "lib", ".c", true)) g_library.cFiles.push_back(root / c);
}

Wendrel::Configuration DescribeFrontEnd(const fs::path& root)
{
    Wendrel::Configuration frontEnd;
    frontEnd.path = root;
    frontEnd.name = "wendrel-build";
    frontEnd.outputName = "wendrel-build";
    frontEnd.target = g_library.target;
    frontEnd.march = g_library.march;
    frontEnd.mtune = g_library.mtune;
    frontEnd.debug = g_library.debug;
    frontEnd.dependencies.push_back(&g_library);
    frontEnd.files.push_back(StageHome(root));
    std::vector<fs::path> none;
    std::vector<fs::path> main = {"front-end/main"};
    frontEnd.GetInterfacesAndImplementations(none, main);
    return frontEnd;
}

// ---- Tests -------------------------------------------------------------------------
// Every tests/<name>/main.cpp is a doctest executable linked against the library (most are
// implementation units of Wendrel.Build, so that they can import its internal partitions), declared
// on the front end: `wendrel-build test` builds and runs them (test sources are relative to
// the front end's folder, the repository's root, from whatever folder it runs in). Each test's bin folder gets the staged home beside it,
// so the library finds the interface sources there when WENDREL_BUILD_HOME is not set.
// scripts/test.sh runs the same tests against the bootstrapped library.
void DeclareTests(Wendrel::Configuration& frontEnd, const fs::path& root)
{
    fs::path share = StageHome(root);
    std::vector<fs::path> tests;
    std::error_code error;
    for (fs::directory_iterator it(root / "tests", error), end; !error && it != end; it.increment(error))
        if (fs::exists(it->path() / "main.cpp")) tests.push_back(it->path().filename());
    std::ranges::sort(tests);
    for (const fs::path& name : tests) {
        Wendrel::TestBuilder test = frontEnd.AddTest(name.string());
        test.Dependencies({&g_library}).Timeout(std::chrono::seconds(600));
        test.test().config.files.push_back(share);
    }
}
} // namespace

extern "C" Wendrel::Configuration WendrelBuildProject(std::span<const std::string_view> args)
{
    fs::path root = fs::path(__FILE__).parent_path();
    DescribeLibrary(root, args);
    Wendrel::Configuration frontEnd = DescribeFrontEnd(root);
    DeclareTests(frontEnd, root);
    return frontEnd;
}
