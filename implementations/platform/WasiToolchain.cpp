// The WebAssembly toolchain: the triple the compiler is given, the WASI sysroot made from
// Debian's packages, and the small object every WebAssembly executable links.
module Wendrel.Build;
import std;
import :Toolchain;
import :Model;
import :Steps;

namespace Wendrel {

namespace fs = std::filesystem;

namespace {

// Weak, so that a C library that defines the symbols itself wins without a clash. The
// source needs no header, so it compiles whatever sysroot the configuration uses.
constexpr std::string_view kSupportSource =
    R"c(/* Written by wendrel-build: the stack-protector symbols that clang's WebAssembly
   builtins refer to and that older WASI C libraries (Debian's wasi-libc among them) lack. */
__attribute__((weak)) __UINTPTR_TYPE__ __stack_chk_guard = (__UINTPTR_TYPE__)0x5e17c0deu;
__attribute__((weak, noreturn)) void __stack_chk_fail(void) { __builtin_trap(); }
)c";

// Empty parts are kept, so joining the parts with '-' again gives back the same text:
// "wasm32-wasi" becomes "wasm32" and "wasi".
std::vector<std::string> Components(std::string_view triple)
{
    std::vector<std::string> parts;
    for (auto part : std::views::split(triple, '-')) parts.emplace_back(std::string_view(part.begin(), part.end()));
    return parts;
}

// The targets that Debian's WASI packages are built for (not, say, wasip1-threads).
bool IsWasiPreview1(std::string_view target)
{
    if (!IsWasmTarget(target)) return false;
    // The comparison is made on the mapped triple, so wasm32-wasi and wasm32-wasip1 both match,
    // while wasm32-wasip1-threads keeps its extra part and does not.
    std::string compiled = CompilerTarget(target);
    return compiled == "wasm32-wasip1" || compiled == "wasm32-unknown-wasip1";
}

// A variable that is set but empty counts as unset, and /usr is used.
fs::path WasiRoot()
{
    const char* root = std::getenv("WENDREL_WASI_ROOT");
    return root != nullptr && *root != '\0' ? fs::path(root) : fs::path("/usr");
}

// Makes link point at target, replacing whatever was there.
std::string Link(const fs::path& link, const fs::path& target)
{
    std::error_code error;
    // What is compared is the path stored in the link, not the folder it leads to, so a link
    // already made for this target is left untouched.
    if (fs::is_symlink(link, error) && fs::read_symlink(link, error) == target) return {};
    fs::create_directories(link.parent_path(), error);
    // remove_all does not follow a symlink: an outdated link goes and the folder it pointed at
    // keeps its files. A real folder at this place is deleted with its contents. Each of these
    // calls resets error, so only the last one is checked; a failure before it leaves no parent
    // folder or an occupied name, and then the link cannot be made either.
    fs::remove_all(link, error);
    fs::create_directory_symlink(target, link, error);
    if (error) return std::format("cannot make the WASI sysroot link {} -> {}: {}", link.string(), target.string(), error.message());
    return {};
}

// Returns an empty string on success, else the text of the first problem. The packages' files are
// checked before a link is touched, so an incomplete installation is reported by the path it
// lacks.
std::string PrepareSysroot(const Configuration& configuration)
{
    fs::path root = WasiRoot();
    fs::path include = root / "include" / "wasm32-wasi";
    fs::path lib = root / "lib" / "wasm32-wasi";
    for (const fs::path& needed : {include / "c++" / "v1", include / "stdio.h", lib / "libc.a", lib / "libc++.a"}) {
        std::error_code error;
        // A path that cannot be examined also makes exists return false, so it is reported as
        // missing too.
        if (!fs::exists(needed, error))
            return std::format("the WASI sysroot is incomplete: {} is missing (install libc++-22-dev-wasm32, "
                               "libclang-rt-22-dev-wasm32 and wasi-libc, as scripts/setup.sh does, or set the "
                               "configuration's sysroot)",
                               needed.string());
    }
    fs::path sysroot = WasiSysroot(configuration);
    // The packages name their folders wasm32-wasi, but the compiler is given the wasip1 triple;
    // the links offer the same folders under that name.
    if (std::string problem = Link(sysroot / "include" / "wasm32-wasip1", include); !problem.empty()) return problem;
    return Link(sysroot / "lib" / "wasm32-wasip1", lib);
}

// The source is written only when its text changed, so the object's step sees it unchanged.
std::string WriteSupportSource(const fs::path& source)
{
    if (ReadFileText(source) == kSupportSource) return {};
    // Exceptions become the returned text, because the callers pass problems on as strings.
    try {
        fs::create_directories(source.parent_path());
        WriteFileAtomically(source, std::string(kSupportSource));
    } catch (const std::exception& exception) {
        return exception.what();
    }
    return {};
}

} // namespace

// Only a whole part equal to "wasi" is renamed: wasm32-wasi-threads becomes wasm32-wasip1-threads,
// while wasm32-wasip2 stays as it is. Targets other than WebAssembly come back unchanged.
std::string CompilerTarget(std::string_view target)
{
    if (!IsWasmTarget(target)) return std::string(target);
    std::vector<std::string> parts = Components(target);
    // Starts at 1 because the first part is the architecture.
    for (std::size_t i = 1; i < parts.size(); ++i)
        if (parts[i] == "wasi") parts[i] = "wasip1";
    std::string mapped = parts.front();
    for (std::size_t i = 1; i < parts.size(); ++i) mapped += "-" + parts[i];
    return mapped;
}

// A sysroot set on the configuration wins. The generated one is only named here;
// PrepareWasiToolchain creates its links under the same two conditions, so the two must change
// together.
std::string ToolchainSysroot(const Configuration& configuration)
{
    if (!configuration.sysroot.empty()) return configuration.sysroot;
    if (IsWasiPreview1(configuration.target)) return WasiSysroot(configuration).string();
    return {};
}

fs::path WasiSysroot(const Configuration& configuration) { return StdPcmDir(configuration) / "wasi-sysroot"; }

fs::path WasiSupportObject(const Configuration& configuration)
{
    return StdPcmDir(configuration) / "wasi-support.o";
}

std::string PrepareWasiToolchain(const Configuration& configuration)
{
    if (!IsWasmTarget(configuration.target)) return {};
    if (configuration.sysroot.empty() && IsWasiPreview1(configuration.target))
        if (std::string problem = PrepareSysroot(configuration); !problem.empty()) return problem;
    return {};
}

// An empty result has two meanings: with problem set, the source could not be written; otherwise
// the target needs no support object. For other targets problem is left as the caller passed it.
std::optional<BuildStep> WasiSupportStep(const Configuration& configuration, std::string& problem)
{
    if (!IsWasmTarget(configuration.target)) return std::nullopt;
    fs::path object = WasiSupportObject(configuration);
    // The source lies beside the object: wasi-support.o gives wasi-support.c.
    fs::path source = fs::path(object).replace_extension(".c");
    if (problem = WriteSupportSource(source); !problem.empty()) return std::nullopt;
    BuildStep step;
    step.name = std::format("Compiling {}", source.filename().string());
    // The compiler goes in unquoted because it is command text that may hold a wrapper and its
    // arguments; the paths are quoted.
    step.command = std::format("{} --target={} -O3 -c {} -o {}", CCompilerCommand(),
                               ShellWord(CompilerTarget(configuration.target)), ShellQuote(source.string()),
                               ShellQuote(object.string()));
    step.output = AbsolutePath(object);
    step.sources = {AbsolutePath(source)};
    step.lockFolder = AbsolutePath(object.parent_path());
    step.estimateMs = 200;
    return step;
}

} // namespace Wendrel
