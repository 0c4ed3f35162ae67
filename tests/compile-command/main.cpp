// Command texts: the compile command segment by segment for every kind of target, the C
// and CUDA commands, the object list and the link command of every type and target.
// Quoted sources spell "module" as m\157dule, so that scanning this file for its own module
// declarations, as the build does, does not take the quoted text for one.
module;
#define DOCTEST_CONFIG_IMPLEMENT_WITH_MAIN
#include <doctest/doctest.h>
#include "../support/BuildFixtures.h"
// Being an implementation unit of the module itself lets the tests import its partitions, which
// code outside the module cannot name. The headers are included in the global module fragment
// above, so their declarations do not attach to this module.
module Wendrel.Build;
import std;
import :Planning;
import :Toolchain;

using namespace Wendrel;
namespace fs = std::filesystem;

namespace {

// The folder is a function-local static, so it is created by the first call, which comes from the
// initialiser of g_ready, and it stays until the process ends. Every test case shares it.
TestSupport::TempFolder& Scratch()
{
    static TestSupport::TempFolder folder("compile-command");
    return folder;
}

// Initialised for its effect: doctest supplies main here, so the toolchain is set up during static
// initialisation, before any test case asks for a command.
const fs::path& g_ready = TestSupport::UseFakeToolchain(Scratch().path);

// Expected paths go through the same quoting function as the module uses, so these comparisons pin
// where a path stands in a command. The quoting itself is pinned by the literal texts, such as
// --sysroot="/sys root".
std::string Q(const fs::path& path) { return ShellQuote(path.string()); }

// The folder depends on the name alone, so two configurations made with the same name share it,
// along with any files a test wrote there. The folder is really created, since some results depend
// on what is on disk.
Configuration Make(std::string target, ConfigurationType type, std::string name = "app")
{
    Configuration configuration;
    configuration.path = Scratch().path / name;
    fs::create_directories(configuration.path);
    configuration.name = configuration.outputName = name;
    configuration.target = std::move(target);
    configuration.type = type;
    return configuration;
}

// The blank in the path is deliberate: an unquoted use would split into two arguments and no
// longer match Q(kStd).
const fs::path kStd = "/cache/std dir";

} // namespace

TEST_CASE("the MinGW example: every segment in its order")
{
    Configuration app = Make("x86_64-w64-mingw32", ConfigurationType::Executable);
    CompileCommandParts parts = AssembleCompileCommand(app, kStd);
    // The raw string keeps its backslashes, because the command itself must hold \" around the
    // macro's value. A shell then passes the quotes on and the macro expands to a string literal.
    std::string expected = GetBaseCommand(app) +
        R"( --target=x86_64-w64-mingw32 -march=native -mtune=native -std=c++26 -D WENDREL_BUILD_CONFIGURATION_TARGET=\"x86_64_w64_mingw32\" -D WENDREL_BUILD_CONFIGURATION_TARGET_x86_64_w64_mingw32 -fprebuilt-module-path=)" +
        Q(kStd) + " -fprebuilt-module-path=" + Q(app.BuildDir()) +
        " -femulated-tls -Wno-unused-command-line-argument -Wno-import-implementation-partition-unit-in-interface-unit"
        " -D WENDREL_BUILD_CONFIGURATION_TYPE_EXECUTABLE -D WENDREL_BUILD_DLL_IMPORT -O3";
    // Comparing the whole text also shows that segments with nothing to say, here defines, extra
    // flags and dependencies, leave no stray blank behind.
    CHECK(parts.command == expected);
}

TEST_CASE("segments by target and type")
{
    // Each text in present must occur in the command and no text in absent may. A text that spans
    // neighbouring segments pins their order too.
    struct Row {
        std::string target;
        ConfigurationType type;
        std::vector<std::string> present;
        std::vector<std::string> absent;
    };
    // "TYPE_EXECUTABLE -O3" shows that nothing stands between the type macro and the optimisation
    // flag for a Linux executable. The blank after TARGET_aarch64_linux_gnu makes sure the macro's
    // name ends there.
    const std::vector<Row> rows = {
        {"x86_64-pc-windows-msvc", ConfigurationType::Executable,
         {" -D WENDREL_BUILD_CONFIGURATION_TYPE_EXECUTABLE -D WENDREL_BUILD_DLL_IMPORT"}, {"-femulated-tls", "-fPIC"}},
        {"wasm32-wasi", ConfigurationType::Executable,
         {" -fno-exceptions -msimd128 -fno-c++-static-destructors -mllvm -wasm-enable-sjlj -D_WASI_EMULATED_SIGNAL -Wno-unused-command-line-argument"},
         {"-march=", "DLL_IMPORT", "-fPIC"}},
        {"aarch64-linux-gnu", ConfigurationType::Library,
         {" -D WENDREL_BUILD_CONFIGURATION_TYPE_LIBRARY -fPIC", "TARGET=\\\"aarch64_linux_gnu\\\"", "TARGET_aarch64_linux_gnu "},
         {"DLL_IMPORT"}},
        {"x86_64-pc-linux-gnu", ConfigurationType::SharedLibrary,
         {" -D WENDREL_BUILD_CONFIGURATION_TYPE_SHARED_LIBRARY -fPIC"}, {"DLL_IMPORT"}},
        {"x86_64-pc-linux-gnu", ConfigurationType::Executable, {"TYPE_EXECUTABLE -O3"}, {"-fPIC", "DLL_IMPORT"}},
        {"x86_64-w64-mingw32", ConfigurationType::SharedLibrary, {"TYPE_SHARED_LIBRARY -O3"}, {"-fPIC"}},
    };
    for (const Row& row : rows) {
        CAPTURE(row.target);
        Configuration configuration = Make(row.target, row.type);
        std::string command = AssembleCompileCommand(configuration, kStd).command;
        for (const std::string& text : row.present) CHECK_MESSAGE(command.contains(text), text);
        for (const std::string& text : row.absent) CHECK_MESSAGE(!command.contains(text), text);
    }
}

TEST_CASE("WebAssembly: the triple the compiler gets, the system's WASI sysroot and the std module's flags")
{
    // The last field says whether a --sysroot flag from WasiSysroot is expected when the project
    // sets none.
    struct Row {
        std::string target;
        std::string compilerTarget;
        bool systemSysroot;
    };
    // The part "wasi" becomes "wasip1" wherever it stands, so wasm32-wasi-threads turns into
    // wasm32-wasip1-threads, while triples that already name a version or have no WASI part stay
    // as they are. Only the plain wasip1 results get the system's sysroot; the threads variant
    // does not.
    const std::vector<Row> rows = {
        {"wasm32-wasi", "wasm32-wasip1", true},
        {"wasm32-wasip1", "wasm32-wasip1", true},
        {"wasm32-unknown-wasi", "wasm32-unknown-wasip1", true},
        {"wasm32-wasip2", "wasm32-wasip2", false},
        {"wasm32-wasi-threads", "wasm32-wasip1-threads", false},
        {"wasm32-unknown-unknown", "wasm32-unknown-unknown", false},
    };
    for (const Row& row : rows) {
        CAPTURE(row.target);
        Configuration wasm = Make(row.target, ConfigurationType::Executable);
        CHECK(CompilerTarget(row.target) == row.compilerTarget);
        CompileCommandParts parts = AssembleCompileCommand(wasm, kStd);
        // The standard follows the triple directly, which leaves no room for the -march and -mtune
        // flags other targets have there.
        CHECK(parts.command.contains(" --target=" + row.compilerTarget + " -std=c++26"));
        // The blank after the triple matters: without it, wasm32-wasip1 would also match
        // wasm32-wasip1-threads.
        CHECK(CSourceCommand(wasm, parts, "lib/fast").contains(" --target=" + row.compilerTarget + " "));
        // For rows without a system sysroot this is empty, so the equality below also fails if a
        // --sysroot flag turns up unasked.
        std::string sysroot = row.systemSysroot ? " --sysroot=" + Q(WasiSysroot(wasm)) : "";
        CHECK(parts.cFlags == sysroot + " -D_WASI_EMULATED_SIGNAL");
        // The macros keep the triple the project gave.
        std::string identifier = row.target;
        // The expected macro text comes from the given triple: wasm32-unknown-wasi yields
        // wasm32_unknown_wasi, not the mapped wasip1 form.
        std::ranges::replace(identifier, '-', '_');
        CHECK(parts.command.contains("TARGET=\\\"" + identifier + "\\\""));
        CHECK(parts.command.contains(sysroot + std::string(kWasmCompileFlags)));
        // A std module precompiled with other options than the units' is unusable.
        std::string std = LibcxxStdPrecompileCommand(wasm, "/s/std.cppm", "/p/std.pcm");
        // The local variable std does not disturb std::string here, because lookup of a name
        // before :: ignores variables. In this command the sysroot follows the WebAssembly flags,
        // whereas the compile command has it before them.
        CHECK(std.contains(" --target=" + row.compilerTarget + std::string(kWasmCompileFlags) + sysroot + " -O3 "));
        CHECK_FALSE(std.contains("-march"));
    }
    CHECK(CompilerTarget("x86_64-pc-linux-wasi") == "x86_64-pc-linux-wasi"); // only WebAssembly triples are mapped
    // A sysroot of the project's own replaces the system's.
    Configuration own = Make("wasm32-wasi", ConfigurationType::Executable);
    own.sysroot = "/opt/wasi-sdk/share/wasi-sysroot";
    CHECK(ToolchainSysroot(own) == own.sysroot);
    CHECK(AssembleCompileCommand(own, kStd).cFlags == " --sysroot=\"/opt/wasi-sdk/share/wasi-sysroot\" -D_WASI_EMULATED_SIGNAL");
}

TEST_CASE("defines, extra flags, sysroot, debug and the dependencies' module and include folders")
{
    Configuration c = Make("x86_64-pc-linux-gnu", ConfigurationType::Library, "c");
    Configuration b = Make("x86_64-pc-linux-gnu", ConfigurationType::Library, "b");
    // No field of b names these two folders, yet both are expected in the flags, so they have to
    // exist on disk to be found, at whatever depth they lie.
    fs::create_directories(b.path / "src" / "include");
    fs::create_directories(b.path / "third" / "x" / "include");
    b.dependencies = {&c};
    Configuration app = Make("x86_64-pc-linux-gnu", ConfigurationType::Executable);
    // Dependencies are plain pointers, so b and c must outlive every use of app. app reaches c
    // twice, directly and through b.
    app.dependencies = {&b, &c};
    // A define with an empty value is written without an equals sign: FOO gives "-D FOO" while BAR
    // gives "-D BAR=1".
    app.defines = {{"FOO", ""}, {"BAR", "1"}};
    app.compileFlags = {"-Wall", "-fno-rtti"};
    app.sysroot = "/sys root";
    app.debug = true;
    CompileCommandParts parts = AssembleCompileCommand(app, kStd);
    CHECK(parts.defineFlags == " -D FOO -D BAR=1");
    CHECK(parts.extraCompileFlags == " -Wall -fno-rtti");
    // Each dependency is expected once, b before c, although c is reached by two ways. The
    // contiguous text checked below would not match if c were repeated.
    std::string modules = " -fprebuilt-module-path=" + Q(b.PcmDir()) + " -fprebuilt-module-path=" + Q(c.PcmDir());
    // Dependencies' headers are system headers: their warnings do not fail this build.
    std::string includeB1 = " -isystem " + Q(b.path / "src" / "include");
    std::string includeB2 = " -isystem " + Q(b.path / "third" / "x" / "include");
    CHECK(parts.dependencyIncludeFlags.contains(includeB1));
    CHECK(parts.dependencyIncludeFlags.contains(includeB2));
    // The include folders found inside dependencies come first and the dependencies' own roots
    // close the list, in dependency order.
    CHECK(parts.dependencyIncludeFlags.ends_with(" -isystem " + Q(b.path) + " -isystem " + Q(c.path)));
    CHECK_FALSE(parts.dependencyIncludeFlags.contains(" -I"));
    CHECK(parts.command.contains(" --sysroot=\"/sys root\" -Wno-import-implementation-partition-unit-in-interface-unit"
                                 " -D WENDREL_BUILD_CONFIGURATION_TYPE_EXECUTABLE" + modules +
                                 " -D FOO -D BAR=1 -Wall -fno-rtti -g -D WENDREL_BUILD_CONFIGURATION_DEBUG"));
    // The dependencies' folders come last, so a header the configuration's own flags name wins.
    CHECK(parts.command.ends_with("-g -D WENDREL_BUILD_CONFIGURATION_DEBUG" + parts.dependencyIncludeFlags));
    CHECK(parts.cFlags == " -march=native -mtune=native --sysroot=\"/sys root\"");

    // The object's name keeps only the last part of the source's path, so lib/fast and k/fast both
    // give fast_source.o. The dependency file adds .d to that whole name.
    fs::path object = app.BuildDir() / "fast_source.o";
    // A relative C or CUDA source is in the configuration's folder, whatever the current one.
    CHECK(CSourceCommand(app, parts, "lib/fast") ==
          std::format("{} {} --target=x86_64-pc-linux-gnu{} -O3 -c{}{}{} -MD -MF {} -o {}", CCompilerCommand(),
                      Q(app.path / "lib" / "fast.c"), parts.cFlags, parts.defineFlags, parts.extraCompileFlags, parts.dependencyIncludeFlags,
                      Q(object.string() + ".d"), Q(object)));
    // The CUDA command takes over none of app's target, sysroot, defines or extra flags; only the
    // paths come from the configuration.
    CHECK(CudaSourceCommand(app, "k/fast") == std::format("{} {} -c -o {} -O3 -arch=sm_89 -MD -MF {}",
                                                          NvccCommand(), Q(app.path / "k" / "fast.cu"), Q(object), Q(object.string() + ".d")));
    // c is a library for Linux, so its code must be position independent. nvcc hands the option
    // after -Xcompiler to the host compiler.
    CHECK(CudaSourceCommand(c, "k/fast").contains(" -O3 -arch=sm_89 -Xcompiler -fPIC -MD -MF "));
}

TEST_CASE("link commands by type and target")
{
    struct Row {
        std::string target;
        ConfigurationType type;
        std::string expected; // {bin} is the bin directory
    };
    // Like the text ObjectList returns, this begins with a blank. That is why the llvm-lib.exe
    // rows show two blanks, one from the command and one from the list.
    const std::string objects = " \"o1.o\"";
    const std::string flags = " -lm";
    // The static library rows lack -lm, since archiving links nothing. $ORIGIN stands in single
    // quotes so that a shell leaves it for the loader, whereas ${LIBCXX_DIR} is left open for a
    // shell to expand.
    const std::vector<Row> rows = {
        {"x86_64-w64-mingw32", ConfigurationType::Library, "llvm-lib.exe  \"o1.o\" /OUT:\"{bin}/app.lib\""},
        {"x86_64-pc-windows-msvc", ConfigurationType::Library, "llvm-lib.exe  \"o1.o\" /OUT:\"{bin}/app.lib\""},
        {"x86_64-pc-linux-gnu", ConfigurationType::Library, "{ar} rcs \"{bin}/libapp.a\" \"o1.o\""},
        {"x86_64-w64-mingw32", ConfigurationType::SharedLibrary,
         "CC \"o1.o\" -shared -o \"{bin}/app.dll\" -Wl,--out-implib,\"{bin}/libapp.dll.a\" -fuse-ld=lld -lm"},
        {"x86_64-pc-windows-msvc", ConfigurationType::SharedLibrary,
         "CC \"o1.o\" -shared -o \"{bin}/app.dll\" -Wl,/IMPLIB:\"{bin}/app.lib\" -fuse-ld=lld -lm"},
        {"aarch64-linux-gnu", ConfigurationType::SharedLibrary,
         "CC \"o1.o\" -shared -o \"{bin}/libapp.so\" -Wl,-rpath,'$ORIGIN' -fuse-ld=lld -static-libstdc++ -lm"},
        {"x86_64-w64-mingw32", ConfigurationType::Executable, "CC \"o1.o\" -o \"{bin}/app\" -fuse-ld=lld -lm"},
        {"x86_64-pc-windows-msvc", ConfigurationType::Executable,
         "CC \"o1.o\" -o \"{bin}/app.exe\" -fuse-ld=lld -L ${LIBCXX_DIR}/lib -lc++ -nostdinc++ -nostdlib++ -lm"},
        {"x86_64-pc-linux-gnu", ConfigurationType::Executable, "CC \"o1.o\" -o \"{bin}/app\" -fuse-ld=lld -static-libstdc++ -lm"},
        {"wasm32-wasip1", ConfigurationType::Executable,
         "CC \"o1.o\" -o \"{bin}/app.wasm\" -fuse-ld=lld -lwasi-emulated-signal {wasi-support} -lm"},
    };
    for (const Row& row : rows) {
        CAPTURE(row.target);
        CAPTURE(static_cast<int>(row.type));
        Configuration configuration = Make(row.target, row.type);
        std::string expected = row.expected;
        // Rows for Windows shared libraries hold {bin} twice, hence a loop. The search starts
        // again from the front each time, so it ends only because the folder's path does not
        // contain {bin} itself.
        for (std::size_t at; (at = expected.find("{bin}")) != std::string::npos;)
            expected.replace(at, 5, configuration.BinDir().string());
        if (auto at = expected.find("{ar}"); at != std::string::npos) expected.replace(at, 4, ArchiverCommand());
        if (auto at = expected.find("{wasi-support}"); at != std::string::npos)
            expected.replace(at, 14, Q(WasiSupportObject(configuration)));
        CHECK(LinkCommand(configuration, "CC", objects, flags) == expected);
    }
    Configuration mingw = Make("x86_64-w64-mingw32", ConfigurationType::Executable);
    // The rows above pass their flag text in ready-made, so the MinGW additions are checked here.
    // -Bstatic applies to the libraries after it, which covers pthread, and -Bdynamic then
    // restores the usual search.
    CHECK(LinkFlagText(mingw, {"-lm"}) ==
          " -lm -lstdc++exp -static-libstdc++ -static-libgcc -Wl,-Bstatic -lpthread -Wl,-Bdynamic");
}

TEST_CASE("an ELF executable that uses a shared library finds it beside itself")
{
    // app names only the static library middle, so the run path expected below must come from
    // following dependencies through middle to core.
    Configuration core = Make("x86_64-pc-linux-gnu", ConfigurationType::SharedLibrary, "core");
    Configuration middle = Make("x86_64-pc-linux-gnu", ConfigurationType::Library, "middle");
    middle.dependencies = {&core};
    Configuration app = Make("x86_64-pc-linux-gnu", ConfigurationType::Executable);
    app.dependencies = {&middle};
    CHECK(LinkCommand(app, "CC", "", "").ends_with(" -fuse-ld=lld -static-libstdc++ -Wl,-rpath,'$ORIGIN:$ORIGIN/../lib'"));
    app.dependencies.clear();
    CHECK(LinkCommand(app, "CC", "", "").ends_with(" -fuse-ld=lld -static-libstdc++"));
}

TEST_CASE("the object list: C and CUDA first, then modules with their partitions, then implementation units; no two share a name")
{
    // This is the folder Make gives a configuration named "objects", so the files written here are
    // that configuration's sources.
    fs::path root = Scratch().path / "objects";
    TestSupport::WriteText(root / "M.cppm", "export m\157dule M;\n");
    TestSupport::WriteText(root / "M-P.cppm", "export m\157dule M:P;\n");
    TestSupport::WriteText(root / "M.cpp", "m\157dule M;\n");
    Configuration configuration = Make("x86_64-pc-linux-gnu", ConfigurationType::Executable, "objects");
    std::vector<fs::path> interfaces{"M", "M-P"};
    std::vector<fs::path> implementations{"M"};
    configuration.GetInterfacesAndImplementations(interfaces, implementations);
    configuration.cFiles = {"c/fast"};
    configuration.cudaFiles = {"cu/fast"};
    configuration.cudaFiles = {"cu/other"};
    fs::path b = configuration.BuildDir();
    // The doubled blanks separate the C, CUDA and module groups. The suffix _impl keeps the
    // implementation unit M apart from the interface M, whose object is M.o.
    CHECK(ObjectList(configuration) == " " + Q(b / "fast_source.o") + "  " + Q(b / "other_source.o") + "  " + Q(b / "M.o") +
                                           " " + Q(b / "M-P.o") + " " + Q(b / "M_impl.o"));

    // A C and a CUDA source with the same file name, and two implementation units of the same
    // name in different folders, each get an object of their own.
    TestSupport::WriteText(root / "a" / "impl.cpp", "int a() { return 1; }\n");
    TestSupport::WriteText(root / "b" / "impl.cpp", "int b() { return 2; }\n");
    std::vector<fs::path> none;
    std::vector<fs::path> twins{"a/impl", "b/impl"};
    configuration.GetInterfacesAndImplementations(none, twins);
    configuration.cudaFiles = {"cu/fast"};
    std::string list = ObjectList(configuration);
    std::vector<std::string> objects;
    // The doubled blanks yield empty words, which are dropped. Splitting on blanks gives one word
    // for each object only while the scratch path has no blank.
    for (auto word : std::views::split(list, ' '))
        if (!std::string_view(word).empty()) objects.emplace_back(std::string_view(word));
    // Two fast sources, M, M-P, M_impl and the two impl units make seven, so the second
    // GetInterfacesAndImplementations call added to the units of the first.
    CHECK(objects.size() == 7);
    CHECK(std::set(objects.begin(), objects.end()).size() == objects.size());
    // Only names that clash get extra text after a hyphen. The words still carry their closing
    // quote, which is why the ending includes it.
    CHECK(std::ranges::count_if(objects, [](const std::string& o) { return o.contains("/impl-") && o.ends_with("_impl.o\""); }) == 2);
    CHECK(std::ranges::count_if(objects, [](const std::string& o) { return o.contains("/fast-") && o.ends_with("_source.o\""); }) == 2);
    CHECK(list.contains(Q(b / "M_impl.o")));
}

TEST_CASE("the language standard is part of every command and of the std module's folder")
{
    Configuration app = Make("x86_64-pc-linux-gnu", ConfigurationType::Executable);
    CHECK(app.standard == "c++26");
    fs::path defaultStd = StdPcmDir(app);
    CHECK(AssembleCompileCommand(app, defaultStd).command.contains(" -std=c++26 "));
    app.standard = "c++23";
    fs::path std23 = StdPcmDir(app);
    CHECK(std23 != defaultStd);
    CHECK(std23.filename().string().contains("-c++23"));
    std::string command = AssembleCompileCommand(app, std23).command;
    CHECK(command.contains(" -std=c++23 "));
    // The command also holds the path of the std module's folder, so this covers the folder's name
    // as well as the flag.
    CHECK_FALSE(command.contains("c++26"));
    CHECK(LibcxxStdPrecompileCommand(app, "/l/std.cppm", std23 / "std.pcm").contains(" -std=c++23 "));
}

TEST_CASE("a dependency whose path is empty is the current folder: no empty argument in any command")
{
    // Built without Make, because Make would give it a path and the empty one is what is under
    // test.
    Configuration here;
    here.name = "here";
    here.type = ConfigurationType::Library;
    Configuration app = Make("x86_64-pc-linux-gnu", ConfigurationType::Executable);
    app.dependencies = {&here};
    app.cFiles = {"lib/fast"};
    CompileCommandParts parts = AssembleCompileCommand(app, kStd);
    CHECK(parts.dependencyIncludeFlags.ends_with(" -isystem " + Q(".")));
    for (const std::string& command : {parts.command, CSourceCommand(app, parts, "lib/fast")}) {
        CAPTURE(command);
        // An empty path must become "." before it is quoted. Left out altogether, it would make an
        // option such as -isystem take the next argument as its folder.
        CHECK_FALSE(command.contains("\"\""));
        CHECK_FALSE(command.contains("''"));
        CHECK_FALSE(command.contains("-I "));
        // A trailing blank would be the trace of a last segment that was added although it was
        // empty.
        CHECK_FALSE(command.ends_with(" "));
    }
}
