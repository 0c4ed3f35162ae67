// The configuration record: variant ids and their hashes, output folders, moves, the host
// target default and the standard project arguments.
module;
#define DOCTEST_CONFIG_IMPLEMENT
#include <doctest/doctest.h>
#include "../support/Subprocess.h"
#include "../support/FakeCompiler.h"
module Wendrel.Build;
import std;
import :Toolchain;

using namespace Wendrel;
using namespace TestSupport;

namespace {

// The target is set explicitly so that the ids below do not depend on the host. The path stays
// empty, which makes the output folders relative.
Configuration App(std::string target = "x86_64-w64-mingw32")
{
    Configuration configuration;
    configuration.name = "app";
    configuration.target = std::move(target);
    return configuration;
}

// The width is a minimum of eight digits, not sixteen, so leading zeros of a 64-bit hash are
// mostly lost: 0x0db6b84df1a822bb prints as db6b84df1a822bb.
std::string HashText(std::string_view key) { return std::format("{:08x}", StringHash(key)); }

// Cutting at the last hyphen works although the target has hyphens of its own, because hexadecimal
// digits contain none.
std::string HashPart(const Configuration& configuration)
{
    std::string id = configuration.VariantId();
    return id.substr(id.rfind('-') + 1);
}

} // namespace

TEST_CASE("the string hash is MurmurHash64A with the system's seed")
{
    // The algorithm reads blocks of eight bytes and then a tail, so the keys cover no input,
    // exactly one block, exactly two, and blocks with a tail. The last key needs its explicit
    // length, as it holds a zero byte, and its bytes above 0x7f would expose a sign-extended char.
    const std::pair<std::string, std::uint64_t> cases[] = {
        {"0|0|", 0xe05b694db0682868},
        {"0|1|", 0x4bb184d2dc863ac8},
        {"0|0||D:DEBUG=1", 0xda4b3ba3a9cd82a1},
        {"0|0||F:-O2", 0x0db6b84df1a822bb},
        {"", 0x553e93901e462a6e},
        {"12345678", 0x8c5b90a33a04dca5},
        {"0123456789abcdef", 0x934b0d760642ed86},
        {std::string("\xff\x80\0abc", 6), 0x5cb50733a77136a2},
    };
    for (const auto& [key, hash] : cases) {
        CAPTURE(key);
        CHECK(StringHash(key) == hash);
    }
}

TEST_CASE("variant ids of the documented examples")
{
    struct Case {
        const char* what;
        std::function<void(Configuration&)> change;
        std::string id;
    };
    // The hashes are those of the keys in the test above: defaults is "0|0|", debug is "0|1|".
    // march and mtune show up in the readable part and leave the hash at e05b694db0682868. An
    // empty target leaves two hyphens in a row.
    const Case cases[] = {
        {"defaults", [](Configuration&) {}, "app-x86_64-w64-mingw32-native-native-e05b694db0682868"},
        {"debug", [](Configuration& c) { c.debug = true; }, "app-x86_64-w64-mingw32-native-native-4bb184d2dc863ac8"},
        {"define", [](Configuration& c) { c.defines.push_back({"DEBUG", "1"}); },
         "app-x86_64-w64-mingw32-native-native-da4b3ba3a9cd82a1"},
        {"flag, 15 hex digits", [](Configuration& c) { c.compileFlags.push_back("-O2"); },
         "app-x86_64-w64-mingw32-native-native-db6b84df1a822bb"},
        {"march and mtune", [](Configuration& c) { c.march = "znver4"; c.mtune = "generic"; },
         "app-x86_64-w64-mingw32-znver4-generic-e05b694db0682868"},
        {"empty target", [](Configuration& c) { c.target.clear(); }, "app--native-native-e05b694db0682868"},
    };
    for (const Case& c : cases) {
        INFO(c.what);
        Configuration configuration = App();
        c.change(configuration);
        CHECK(configuration.VariantId() == c.id);
    }
}

TEST_CASE("the hash key spells type, debug, sysroot, defines and flags in order")
{
    struct Case {
        const char* key;
        std::function<void(Configuration&)> change;
    };
    // The key starts with the type as 0, 1 or 2 for executable, library and shared library, then
    // the debug digit and the sysroot. Each define adds "|D:name=value", keeping the equals sign
    // even for an empty value, and each flag adds "|F:flag".
    const Case cases[] = {
        {"1|0|", [](Configuration& c) { c.type = ConfigurationType::Library; }},
        {"2|1|", [](Configuration& c) { c.type = ConfigurationType::SharedLibrary; c.debug = true; }},
        {"0|0|/opt/sysroot", [](Configuration& c) { c.sysroot = "/opt/sysroot"; }},
        {"0|0||D:NAME=", [](Configuration& c) { c.defines.push_back({"NAME", ""}); }},
        {"0|0||D:A=1|D:B=2|F:-x|F:-y",
         [](Configuration& c) {
             // The flags are set before the defines on purpose: the key still lists defines first,
             // so its order follows the fields and not the assignments.
             c.compileFlags = {"-x", "-y"};
             c.defines = {{"A", "1"}, {"B", "2"}};
         }},
        {"0|0|s|D:A=1", [](Configuration& c) { c.sysroot = "s"; c.defines.push_back({"A", "1"}); }},
    };
    for (const Case& c : cases) {
        INFO(c.key);
        Configuration configuration = App();
        c.change(configuration);
        CHECK(HashPart(configuration) == HashText(c.key));
    }
}

TEST_CASE("what changes generated code gets its own folder, the rest shares one")
{
    const Configuration base = App();
    const std::string baseId = base.VariantId();
    using Change = std::function<void(Configuration&)>;
    // The name is not part of the hash key but of the readable front of the id, so it separates
    // folders all the same.
    const std::pair<const char*, Change> separate[] = {
        {"define value", [](Configuration& c) { c.defines.push_back({"X", "2"}); }},
        {"debug", [](Configuration& c) { c.debug = true; }},
        {"type", [](Configuration& c) { c.type = ConfigurationType::Library; }},
        {"sysroot", [](Configuration& c) { c.sysroot = "/x"; }},
        {"compile flag", [](Configuration& c) { c.compileFlags.push_back("-g"); }},
        {"name", [](Configuration& c) { c.name = "other"; }},
    };
    for (const auto& [what, change] : separate) {
        INFO(what);
        Configuration configuration = App();
        change(configuration);
        CHECK(configuration.VariantId() != baseId);
    }
    // None of these alters the compiled objects, so changing one must not cause a rebuild in a new
    // folder. The const_cast is there because the list holds non-const pointers; base is a const
    // object, so nothing may write through it.
    const std::pair<const char*, Change> shared[] = {
        {"link flags", [](Configuration& c) { c.linkFlags.push_back("-lm"); }},
        {"files", [](Configuration& c) { c.files.push_back("data.txt"); }},
        {"assets", [](Configuration& c) { c.assets.push_back("tex.png"); }},
        {"output name", [](Configuration& c) { c.outputName = "renamed"; }},
        {"path", [](Configuration& c) { c.path = "/elsewhere"; }},
        {"dependencies", [&base](Configuration& c) { c.dependencies.push_back(const_cast<Configuration*>(&base)); }},
    };
    for (const auto& [what, change] : shared) {
        INFO(what);
        Configuration configuration = App();
        change(configuration);
        CHECK(configuration.VariantId() == baseId);
    }

    // Order counts, as a later define or flag can override an earlier one: "D:A=1|D:B=1" and
    // "D:B=1|D:A=1" are different keys.
    Configuration defineA = App(), defineB = App();
    defineA.defines = {{"A", "1"}, {"B", "1"}};
    defineB.defines = {{"B", "1"}, {"A", "1"}};
    CHECK(defineA.VariantId() != defineB.VariantId());
    Configuration flagsA = App(), flagsB = App();
    flagsA.compileFlags = {"-a", "-b"};
    flagsB.compileFlags = {"-b", "-a"};
    CHECK(flagsA.VariantId() != flagsB.VariantId());
}

TEST_CASE("build, bin and module folders")
{
    ScratchDir scratch("dirs");
    // The flag says where compiled module files go: beside the outputs in bin for both library
    // types, and in the build folder for an executable.
    struct Case {
        ConfigurationType type;
        bool pcmWithOutputs;
    };
    const Case cases[] = {
        {ConfigurationType::Executable, false},
        {ConfigurationType::Library, true},
        {ConfigurationType::SharedLibrary, true},
    };
    for (const Case& c : cases) {
        CAPTURE(static_cast<int>(c.type));
        Configuration relative = App();
        relative.type = c.type;
        // One id serves both halves of the loop, because the path is not part of it.
        const std::string id = relative.VariantId();
        CHECK(relative.BuildDir() == std::filesystem::path("build") / id);
        CHECK(relative.BinDir() == std::filesystem::path("bin") / id);
        CHECK(relative.PcmDir() == (c.pcmWithOutputs ? relative.BinDir() : relative.BuildDir()));

        Configuration rooted = App();
        rooted.type = c.type;
        rooted.path = scratch.Path();
        CHECK(rooted.BuildDir() == scratch / "build" / id);
        CHECK(rooted.BinDir() == scratch / "bin" / id);
        CHECK(rooted.PcmDir() == (c.pcmWithOutputs ? rooted.BinDir() : rooted.BuildDir()));
        // Asking for a folder only computes its path. Creating it is left to whoever writes there.
        CHECK_FALSE(std::filesystem::exists(scratch / "build"));
        CHECK_FALSE(std::filesystem::exists(scratch / "bin"));
    }
}

TEST_CASE("values that are not plain file name characters never name a folder outside build/ and bin/")
{
    struct Case {
        const char* what;
        std::function<void(Configuration&)> change;
        std::string shown; // the id without its hash
    };
    // Slashes, blanks and line breaks each become an underscore while dots stay, so ../../x turns
    // into .._.._x. Dots alone do no harm here: a name of ".." becomes the start of a longer
    // folder name, which no longer means the parent.
    const Case cases[] = {
        {"march climbing up", [](Configuration& c) { c.march = "../../x"; }, "app-x86_64-w64-mingw32-.._.._x-native"},
        {"absolute mtune", [](Configuration& c) { c.mtune = "/etc"; }, "app-x86_64-w64-mingw32-native-_etc"},
        {"name climbing up", [](Configuration& c) { c.name = "../../escaped"; }, ".._.._escaped-x86_64-w64-mingw32-native-native"},
        {"target with a blank and a line break", [](Configuration& c) { c.target = "a b\nc"; }, "app-a_b_c-native-native"},
        {"name that is only dots", [](Configuration& c) { c.name = ".."; }, "..-x86_64-w64-mingw32-native-native"},
    };
    for (const Case& c : cases) {
        INFO(std::string(c.what));
        Configuration configuration = App();
        configuration.path = "/p";
        c.change(configuration);
        std::string id = configuration.VariantId();
        // Only the readable part is compared, since a replaced character also changes the hash.
        CHECK(id.substr(0, id.rfind('-')) == c.shown);
        for (const std::filesystem::path& folder : {configuration.BuildDir(), configuration.BinDir()}) {
            // The folder must lie exactly two levels below /p, as in /p/build/<id>. Normalising
            // first resolves any ".." left in the text, so a value that climbed or added a level
            // would change the grandparent.
            CHECK(folder.lexically_normal().parent_path().parent_path() == "/p");
            CHECK(folder.filename() == id);
        }
        // The std module's folder in the cache, too, is one folder of the cache.
        CHECK(StdPcmDir(configuration).lexically_normal().parent_path() == GetCacheDir());
    }
    // With the default compiler the folder is named by the target and tuning alone; another
    // compiler (main() chose one) has a folder of its own beside it.
    std::string chosen = std::getenv("WENDREL_CXX");
    ::unsetenv("WENDREL_CXX");
    // Computed while WENDREL_CXX is unset; the variable returns right afterwards because the
    // starts_with check needs the chosen compiler. chosen is a copy, since the pointer from getenv
    // may not survive the unsetenv call.
    std::filesystem::path defaultToolchain = StdPcmDir(App());
    ::setenv("WENDREL_CXX", chosen.c_str(), 1);
    CHECK(defaultToolchain == GetCacheDir() / "x86_64-w64-mingw32-native");
    CHECK(StdPcmDir(App()).filename().string().starts_with("x86_64-w64-mingw32-native-"));
    // A replaced character does not make two values share a folder; plain values keep theirs.
    Configuration slash = App();
    slash.march = "a/b";
    Configuration underscore = App();
    underscore.march = "a_b";
    // Both ids read a_b in the march place, so only the hash can tell them apart. The plain value
    // keeps the default hash e05b694db0682868, as the next check shows.
    CHECK(slash.VariantId() != underscore.VariantId());
    CHECK(underscore.VariantId() == "app-x86_64-w64-mingw32-a_b-native-e05b694db0682868");
}

TEST_CASE("a moved configuration takes every field and leaves the source empty")
{
    Configuration source = App();
    source.path = "/p";
    source.outputName = "out";
    source.march = "haswell";
    source.debug = true;
    source.type = ConfigurationType::Library;
    source.defines = {{"A", "1"}};
    source.compileFlags = {"-x"};
    source.linkFlags = {"-ly"};
    source.files = {"f"};
    // Taken before the move, because the source has nothing left to compare with afterwards.
    const std::string id = source.VariantId();

    Configuration moved(std::move(source));
    // Comparing ids covers name, target, tuning, type, debug, defines and compile flags at once.
    // The fields checked one by one below are not part of the id.
    CHECK(moved.VariantId() == id);
    CHECK(moved.path == "/p");
    CHECK(moved.outputName == "out");
    CHECK(moved.linkFlags.size() == 1);
    CHECK(moved.files.size() == 1);
    // For a moved-from string the standard promises only a valid, unspecified state, so this asks
    // for more than a plain member-wise move guarantees.
    CHECK(source.name.empty());
    CHECK(source.defines.empty());
    CHECK(source.compileFlags.empty());
    CHECK(source.files.empty());

    Configuration assigned;
    // Assignment is tested apart from construction because the target object already holds
    // defaults, including a probed host target, which must all be replaced.
    assigned = std::move(moved);
    CHECK(assigned.VariantId() == id);
    CHECK(moved.defines.empty());
}

TEST_CASE("a default configuration targets the host, without the probe's line end")
{
    // main() points WENDREL_CXX at a compiler that answers with a CR LF line end.
    Configuration configuration;
    // The comparison is exact, so a carriage return left over from FAKE_TRIPLE would fail it.
    CHECK(configuration.target == "x86_64-fake-linux-gnu");
    CHECK(HostTarget() == "x86_64-fake-linux-gnu");
    CHECK(configuration.march == "native");
    CHECK(configuration.mtune == "native");
    CHECK(configuration.type == ConfigurationType::Executable);
    CHECK_FALSE(configuration.debug);
    CHECK(configuration.path.empty());
}

TEST_CASE("with a failing or missing compiler the host target is empty")
{
    ScratchDir scratch("host");
    // The script prints a triple and then fails, so the result is right only if the exit status is
    // checked and the printed text dropped.
    WriteScript(scratch / "failing-cxx", "echo 'x86_64-wrong' ; exit 1\n");
    // The file gives the folder something to hold but is no compiler, so a PATH of this folder
    // alone leaves none to find.
    WriteScript(scratch / "bin" / "sh-only", "exit 0\n");
    struct Case {
        const char* what;
        Environment environment;
    };
    const Case cases[] = {
        {"failing", {{"WENDREL_CXX", (scratch / "failing-cxx").string()}}},
        {"missing", {{"WENDREL_CXX", std::nullopt}, {"PATH", (scratch / "bin").string()}}},
    };
    for (const Case& c : cases) {
        INFO(c.what);
        // The probe's result is kept for the life of a process, and this one has already been
        // pointed at the fake compiler. Each case therefore needs a fresh process, which main()
        // serves through its --helper branch.
        Outcome outcome = RunHelper("default-id", {}, c.environment);
        CHECK(outcome.status == 0);
        // An empty target shows as two hyphens in a row after the name.
        CHECK(outcome.out.starts_with("app--native-native-"));
        // A failed probe stays silent: neither the compiler's absence nor its failure may reach
        // the error stream.
        CHECK(outcome.err == "");
    }
}

TEST_CASE("standard project arguments")
{
    // declared is the type before the arguments are applied and type the one after. For marchEnv,
    // no value means the variable is unset, which is distinct from set but empty.
    struct Case {
        const char* what;
        std::vector<std::string_view> args;
        ConfigurationType declared;
        std::optional<std::string> marchEnv;
        ConfigurationType type;
        bool debug;
        std::string target;
        std::string march;
        std::string mtune;
    };
    using enum ConfigurationType;
    // This is the target App() sets, which stays when no --target= argument is given. It is not
    // the probed host.
    const std::string host = "x86_64-w64-mingw32";
    // --shared acts on a library only, whether declared or made one by --lib, and it may come
    // before --lib. --lib never turns a shared library back. An empty --march= argument does clear
    // the value, while an empty environment variable counts as unset.
    const Case cases[] = {
        {"nothing", {}, Executable, std::nullopt, Executable, false, host, "native", "native"},
        {"--lib", {"--lib"}, Executable, std::nullopt, Library, false, host, "native", "native"},
        {"--shared alone on an executable", {"--shared"}, Executable, std::nullopt, Executable, false, host, "native", "native"},
        {"--shared on a library", {"--shared"}, Library, std::nullopt, SharedLibrary, false, host, "native", "native"},
        {"--shared --lib", {"--shared", "--lib"}, Executable, std::nullopt, SharedLibrary, false, host, "native", "native"},
        {"--lib on a shared library", {"--lib"}, SharedLibrary, std::nullopt, SharedLibrary, false, host, "native", "native"},
        {"--debug", {"--debug"}, Executable, std::nullopt, Executable, true, host, "native", "native"},
        {"near misses", {"--Debug", "--debug=1", "--libs", "--target"}, Executable, std::nullopt, Executable, false, host,
         "native", "native"},
        {"last target wins", {"--target=a", "--target=b"}, Executable, std::nullopt, Executable, false, "b", "native", "native"},
        {"empty march", {"--march="}, Executable, std::nullopt, Executable, false, host, "", "native"},
        {"environment", {}, Executable, "haswell", Executable, false, host, "haswell", "native"},
        {"argument beats environment", {"--march=znver4"}, Executable, "haswell", Executable, false, host, "znver4", "native"},
        {"empty environment", {}, Executable, "", Executable, false, host, "native", "native"},
        {"mtune", {"--mtune=generic"}, Executable, std::nullopt, Executable, false, host, "native", "generic"},
    };
    // Removes a value inherited from the caller's environment, which would otherwise replace the
    // expected "native".
    ScopedEnv noMtune("WENDREL_BUILD_MTUNE", std::nullopt);
    for (const Case& c : cases) {
        INFO(c.what);
        // Set anew for each case and undone at the end of the iteration, so one case's value
        // cannot leak into the next.
        ScopedEnv march("WENDREL_BUILD_MARCH", c.marchEnv);
        Configuration configuration = App();
        configuration.type = c.declared;
        ArgQuery query = ApplyStandardArgs(configuration, c.args);
        CHECK(configuration.type == c.type);
        CHECK(configuration.debug == c.debug);
        CHECK(configuration.target == c.target);
        CHECK(configuration.march == c.march);
        CHECK(configuration.mtune == c.mtune);
        // Recognised arguments stay in the query too, so a project can still ask for them.
        CHECK(query.args.size() == c.args.size());
    }
}

TEST_CASE("project argument queries")
{
    const std::vector<std::string_view> args{"--lib", "--target=a", "--target=b", "--name=", "plain"};
    Configuration configuration = App();
    ArgQuery query = ApplyStandardArgs(configuration, args);
    CHECK(query.Has("--lib"));
    CHECK_FALSE(query.Has("--li"));
    // Get returns the first match, while ApplyStandardArgs lets the last one win. With --target=a
    // and --target=b the query gives a and the configuration ends up with b.
    CHECK(query.Get("--target=") == std::optional<std::string>("a"));
    CHECK(configuration.target == "b");
    // Present with nothing after the equals sign gives an empty string; absent gives no value.
    // Callers can tell the two apart.
    CHECK(query.Get("--name=") == std::optional<std::string>(""));
    CHECK(query.Get("--missing=") == std::nullopt);
    // Get matches its text as a prefix and returns what follows, so an empty prefix matches the
    // first argument and returns all of it.
    CHECK(query.Get("") == std::optional<std::string>("--lib"));
    ArgQuery none{};
    CHECK(none.Get("") == std::nullopt);
    CHECK_FALSE(none.Has(""));
}

// A main attached to a named module is ill-formed; extern "C++" attaches it to the global module
// instead.
extern "C++" int main(int argc, char** argv)
{
    // This has to come before the fake tools are set up, because the parent test chooses the
    // compiler through the environment and that setup would replace its choice. The id is printed
    // without a line end.
    if (argc >= 3 && std::string_view(argv[1]) == "--helper" && std::string_view(argv[2]) == "default-id") {
        Configuration configuration;
        configuration.name = "app";
        std::cout << configuration.VariantId();
        return 0;
    }
    // The host target is probed once per process: point the probe at a compiler that
    // answers with a Windows line end before anything asks.
    ScratchDir scratch("host-probe");
    UseFakeCompilerTools(scratch.Path());
    ::setenv("FAKE_TRIPLE", "x86_64-fake-linux-gnu\r", 1);
    // scratch lives in main() so that the fake compiler's folder is still there while the tests
    // run.
    return doctest::Context(argc, argv).run();
}
