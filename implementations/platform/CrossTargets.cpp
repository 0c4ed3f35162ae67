// Cross targets: the processor tuning a foreign target gets by default, and what to install
// when its C library or sysroot is missing.
module Wendrel.Build;
import std;
import :Toolkit;
import :Toolchain;

namespace Wendrel {

namespace {

// Without a '-' find gives npos and substr keeps the whole text, so a bare "riscv64" is its own
// architecture. The result points into the caller's string and must not outlive it.
std::string_view Architecture(std::string_view triple) { return triple.substr(0, triple.find('-')); }

// "native" tunes for this machine's processor, which means nothing for another architecture:
// such a target gets the compiler's default, its generic processor.
bool TunesForThisMachine(const Configuration& configuration)
{
    // Only the part before the first '-' counts: on an x86_64 host, x86_64-linux-musl still tunes
    // for this machine, while i686-linux-gnu does not.
    return Architecture(configuration.target) == Architecture(HostTarget());
}

// Debian's name of a triple's architecture (aarch64-linux-gnu: arm64), empty when unknown.
std::string DebianArchitecture(std::string_view triple)
{
    static const std::pair<std::string_view, std::string_view> names[] = {
        {"x86_64", "amd64"},   {"aarch64", "arm64"},   {"i686", "i386"},      {"i386", "i386"},
        {"riscv64", "riscv64"}, {"powerpc64le", "ppc64el"}, {"s390x", "s390x"}, {"mips64el", "mips64el"},
    };
    std::string_view arch = Architecture(triple);
    // 32-bit ARM names vary (armv6, armv7), so the prefix decides and the triple's end picks the
    // ABI: arm-linux-gnueabihf gives armhf, arm-linux-gnueabi gives armel.
    if (arch.starts_with("arm")) return triple.ends_with("hf") ? "armhf" : "armel";
    for (const auto& [cpu, debian] : names)
        if (arch == cpu) return std::string(debian);
    return {};
}

std::string FirstErrorLine(std::string text)
{
    // Colour codes go first, since one inside "error: " would hide it from the search below.
    static const std::regex escape("\x1b\\[[0-9;]*m");
    text = std::regex_replace(text, escape, "");
    // The front is cut before the line end, so lines ahead of the error don't win: "x.c:1:10:
    // fatal error: no file" becomes "no file". Without a match the first line stays.
    if (std::size_t at = text.find("error: "); at != std::string::npos) text = text.substr(at + 7);
    if (std::size_t end = text.find('\n'); end != std::string::npos) text.resize(end);
    return text;
}

} // namespace

std::string TuningFlags(const Configuration& configuration)
{
    std::string flags = ArchitectureFlag(configuration);
    // Decided apart from -march: for a foreign target, march "native" with mtune "generic" gives
    // just " -mtune=generic". Each flag brings its own leading space.
    if (configuration.mtune != "native" || TunesForThisMachine(configuration)) flags += " -mtune=" + ShellWord(configuration.mtune);
    return flags;
}

std::string ArchitectureFlag(const Configuration& configuration)
{
    if (configuration.march != "native" || TunesForThisMachine(configuration)) return " -march=" + ShellWord(configuration.march);
    return {};
}

std::string MissingCrossLibraryMessage(const Configuration& configuration)
{
    const std::string& target = configuration.target;
    // An empty result means nothing to report; these checks come first so that such targets never
    // start a compiler.
    if (target == HostTarget() || IsWasmTarget(target) || IsWindowsTarget(target) || !target.contains("-linux"))
        return {};
    std::string sysroot = configuration.sysroot.empty() ? "" : " --sysroot=" + ShellQuote(configuration.sysroot);
    // The pipeline's exit code is the compiler's. With -fsyntax-only nothing is linked, so success
    // proves that the headers are found, not the library itself.
    CommandResult probe = RunToolProbe(std::format("printf '#include <stdio.h>\\n' | {} --target={}{} -x c -fsyntax-only -",
                                                   CCompilerCommand(), ShellWord(target), sysroot));
    if (probe.exitCode == 0) return {};
    std::string arch = DebianArchitecture(target);
    std::string packages = arch.empty()
        ? std::string("the C library's development files for that architecture")
        : std::format("Debian's libc6-dev-{0}-cross (C only), or libc6-dev:{0} and libc++-22-dev:{0} unpacked into a "
                      "folder (apt-get download, dpkg-deb -x) given as --sysroot=<folder>",
                      arch);
    if (!configuration.sysroot.empty())
        return std::format("target '{}' of '{}': the sysroot {} has no C library ({}); it needs {}", target,
                           configuration.name, configuration.sysroot, FirstErrorLine(probe.output), packages);
    return std::format("target '{}' of '{}' needs a C library for it ({}): install {}", target, configuration.name,
                       FirstErrorLine(probe.output), packages);
}

} // namespace Wendrel
