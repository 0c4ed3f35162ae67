// The standard library module and the WebAssembly toolchain of a configuration.
module Wendrel.Build:Toolchain;
import std;
import :Platform;
import :Clang;
import :Steps;

namespace Wendrel {

// The std module's folder in the cache for the configuration's target and tuning.
std::filesystem::path StdPcmDir(const Configuration& configuration);

// The steps that precompile the std module of a configuration into pcm, and std.compat beside
// the std.pcm it imports; or why they cannot (no libc++, no MinGW std.cc, no LIBCXX_DIR).
struct StdModulePlan {
    std::vector<BuildStep> steps;
    std::string error;
};
StdModulePlan PlanStdModule(const Configuration& configuration, const std::filesystem::path& pcm,
                            std::string_view progressLabel);
StdModulePlan PlanStdCompat(const Configuration& configuration, const std::filesystem::path& pcm,
                            std::string_view progressLabel);
// Whether a unit of the configuration imports std.compat.
bool ImportsStdCompat(const Configuration& configuration);
// Where libc++'s std.cppm is for a target (LIBCXX_DIR, else the compiler's module manifest),
// looked up once per target and process; returns an empty text on success, else the reason.
std::string FindLibcxxStdSource(const std::string& target, std::filesystem::path& source);
// The command that precompiles libc++'s std module for a configuration.
std::string LibcxxStdPrecompileCommand(const Configuration& configuration, const std::filesystem::path& source,
                                       const std::filesystem::path& pcm);

// ---- Cross targets ----

// " -march=X -mtune=Y" for the configuration's compiles; "native" stands for this machine's
// processor and is left out for a target of another architecture (its generic processor).
std::string TuningFlags(const Configuration& configuration);
// The -march part alone (what a precompiled module depends on; tuning changes none).
std::string ArchitectureFlag(const Configuration& configuration);
// Empty when a C program for the configuration's Linux target finds its C library; else a
// sentence naming the Debian packages (or sysroot) that provide it.
std::string MissingCrossLibraryMessage(const Configuration& configuration);

// ---- WebAssembly toolchain ----

// The triple given to the compiler for target: the WASI preview 1 system spelled "wasi",
// which clang 22 reports as deprecated (a printed warning fails a compile), is passed as
// "wasip1"; every other triple is passed unchanged.
std::string CompilerTarget(std::string_view target);
// Flags shared by every WebAssembly C++ compile, the std module's included: a precompiled
// module is usable only by compiles with the same language options and target features.
inline constexpr std::string_view kWasmCompileFlags =
    " -fno-exceptions -msimd128 -fno-c++-static-destructors -mllvm -wasm-enable-sjlj -D_WASI_EMULATED_SIGNAL "
    "-Wno-unused-command-line-argument";
// The sysroot that compiles and links for configuration use: its own sysroot when set; else,
// for a WASI preview 1 target, the system's WASI sysroot (WasiSysroot); else none.
std::string ToolchainSysroot(const Configuration& configuration);
// The system's WASI sysroot for configuration: a folder beside its std module whose
// include/wasm32-wasip1 and lib/wasm32-wasip1 lead to Debian's WASI headers and libraries
// (/usr/include/wasm32-wasi, /usr/lib/wasm32-wasi; WENDREL_WASI_ROOT replaces /usr).
std::filesystem::path WasiSysroot(const Configuration& configuration);
// The object that every WebAssembly executable links: weak definitions of the
// stack-protector symbols that the compiler's builtins refer to and older WASI C libraries lack.
std::filesystem::path WasiSupportObject(const Configuration& configuration);
// Makes the WASI sysroot links of a WebAssembly configuration. Returns an empty text on
// success, else the reason.
std::string PrepareWasiToolchain(const Configuration& configuration);
// The step that compiles the support object of a WebAssembly configuration (nothing for
// other targets; problem says why when its source cannot be written).
std::optional<BuildStep> WasiSupportStep(const Configuration& configuration, std::string& problem);

} // namespace Wendrel
