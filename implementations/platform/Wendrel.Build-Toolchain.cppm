// The standard library module and the WebAssembly toolchain of a configuration.
module Wendrel.Build:Toolchain;
import std;
import :Platform;
import :Clang;

namespace Wendrel {

// The std module's folder in the cache for the configuration's target and tuning.
std::filesystem::path StdPcmDir(const Configuration& configuration);

// Brings std.compat up to date at pcm, beside the std.pcm it imports (built first).
std::string BuildStdCompatPcm(const Configuration& configuration, std::filesystem::path pcm,
                              std::string_view progressLabel = {});
// Whether a unit of the configuration imports std.compat.
bool ImportsStdCompat(const Configuration& configuration);
// Where libc++'s std.cppm is for a target (LIBCXX_DIR, else the compiler's module manifest),
// looked up once per target and process; returns an empty text on success, else the reason.
std::string FindLibcxxStdSource(const std::string& target, std::filesystem::path& source);
// The command that precompiles libc++'s std module for a configuration.
std::string LibcxxStdPrecompileCommand(const Configuration& configuration, const std::filesystem::path& source,
                                       const std::filesystem::path& pcm);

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
// Brings the WASI sysroot links and the support object of configuration up to date (callers
// hold the lock of the std module folder). Returns an empty text on success, else the reason.
std::string PrepareWasiToolchain(const Configuration& configuration);

} // namespace Wendrel
