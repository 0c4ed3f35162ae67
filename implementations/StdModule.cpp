// The precompiled std module of a target and processor tuning, kept in the cache.
module Wendrel.Build:StdModule_impl;
import std;
import :Platform;
import :Clang;

namespace Wendrel {

namespace fs = std::filesystem;

namespace {

// pcm is current when it exists and is not older than source.
bool IsCurrent(const fs::path& pcm, const fs::path& source)
{
    // Equal times count as current. The source's time is read with the throwing overload, so
    // callers make sure that the source exists before they ask.
    std::error_code error;
    auto pcmTime = fs::last_write_time(pcm, error);
    if (error) return false;
    return pcmTime >= fs::last_write_time(source);
}

// Runs the precompile. A compiler that fails without printing anything would pass for a
// success and leave callers with a missing or stale std.pcm, so a pcm that this run did not
// write is a failure too.
std::string Precompile(const std::string& command, const fs::path& pcm)
{
    // The old write time is taken before the command runs, because afterwards it is the only way
    // to tell a fresh pcm from one left by an earlier run.
    std::error_code error;
    auto before = fs::last_write_time(pcm, error);
    bool existed = !error;
    std::string printed = RunCommand(command);
    if (!printed.empty()) return printed;
    auto after = fs::last_write_time(pcm, error);
    // Reached only when nothing was printed. No pcm at all, or one whose time did not move, means
    // the command wrote nothing; a pcm that did not exist before only has to exist now.
    if (error || (existed && after == before))
        return std::format("the compiler printed nothing but did not produce {}: {}", pcm.string(), command);
    return printed;
}

// The real folder of the resolved compiler, following PATH and symbolic links.
std::optional<fs::path> CompilerDirectory()
{
    // A command containing a slash is taken as a path and PATH is not searched. Otherwise each
    // PATH entry is tried in order, and the first that resolves wins.
    std::string compiler = CompilerCommand();
    std::vector<fs::path> candidates;
    if (compiler.find('/') != std::string::npos) {
        candidates.emplace_back(compiler);
    } else if (const char* path = std::getenv("PATH")) {
        for (auto part : std::views::split(std::string_view(path), ':'))
            candidates.push_back(fs::path(std::string_view(part.begin(), part.end())) / compiler);
    }
    for (const fs::path& candidate : candidates) {
        std::error_code error;
        // Resolving links matters because the library folder is looked up relative to the result:
        // if /usr/bin/clang++ links to /opt/llvm/bin/clang++, the answer is /opt/llvm/bin.
        fs::path real = fs::canonical(candidate, error);
        if (!error) return real.parent_path();
    }
    return std::nullopt;
}

// Reads the source-path of the "std" entry of the compiler's module manifest. Debian
// installs the manifest away from the LLVM tree it describes, so the path is also tried
// relative to the library folder beside the compiler.
std::optional<fs::path> StdSourceFromManifest(const fs::path& manifest)
{
    // A manifest that cannot be opened reads as empty text, which then fails the match and gives
    // nullopt.
    std::ifstream in(manifest);
    std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    // The two alternatives accept the keys in either order, so the path is in group 1 or group 2.
    // Excluding the closing brace between the keys keeps a match from pairing the name of one
    // entry with the path of another.
    static const std::regex entry(R"re("logical-name"\s*:\s*"std"[^}]*?"source-path"\s*:\s*"([^"]+)"|"source-path"\s*:\s*"([^"]+)"[^}]*?"logical-name"\s*:\s*"std")re");
    std::smatch match;
    if (!std::regex_search(text, match, entry)) return std::nullopt;
    fs::path relative = match[1].matched ? match[1].str() : match[2].str();
    fs::path beside = (manifest.parent_path() / relative).lexically_normal();
    std::error_code error;
    if (fs::exists(beside, error)) return beside;
    if (auto dir = CompilerDirectory()) {
        fs::path inTree = (*dir / ".." / "lib" / relative).lexically_normal();
        if (fs::exists(inTree, error)) return inTree;
    }
    // Neither place has the file. The path beside the manifest is still returned, so that
    // BuildLibcxxStd can name it in its "not found" message.
    return beside;
}

// Returns an empty string when the pcm is current or was built, and otherwise the text of the
// problem.
std::string BuildLibcxxStd(const Configuration& configuration, const fs::path& pcm)
{
    fs::path source;
    if (std::string problem = FindLibcxxStdSource(configuration.target, source); !problem.empty()) return problem;
    std::error_code error;
    if (!fs::exists(source, error)) return std::format("std.cppm not found at {}", source.string());
    if (IsCurrent(pcm, source)) return {};
    return Precompile(LibcxxStdPrecompileCommand(configuration, source, pcm), pcm);
}

// Has two ways to fail: a missing installation or an empty version folder throws, while a missing
// std.cc, a failed copy or a compiler message is returned as text. Callers must handle both.
std::string BuildMingwStd(const Configuration& configuration, const fs::path& pcm)
{
    fs::path prefix = MingwPrefix();
    fs::path cxx = prefix / "include" / "c++";
    std::error_code error;
    if (!fs::exists(cxx, error))
        throw std::runtime_error(std::format(
            "mingw-w64 not found at {} (install msys2 mingw-w64-x86_64-toolchain or set WENDREL_MINGW_DIR)",
            prefix.string()));
    std::vector<std::string> versions;
    // The error_code forms make an unreadable folder end the loop instead of throwing; the empty
    // list is then reported below.
    for (fs::directory_iterator it(cxx, error), end; !error && it != end; it.increment(error))
        if (std::error_code kind; fs::is_directory(it->path(), kind)) versions.push_back(it->path().filename().string());
    if (versions.empty()) throw std::runtime_error(std::format("no C++ versions under {}", cxx.string()));
    std::string version = *std::ranges::max_element(versions);
    fs::path source = cxx / version / "bits" / "std.cc";
    if (!fs::exists(source, error)) return std::format("std.cc not found at {}", source.string());
    if (IsCurrent(pcm, source)) return {};
    // Clang picks the language from the extension, and .cppm marks a module interface where .cc
    // would be plain C++. The copy sits beside the pcm, in the folder whose lock BuildStdPcm
    // holds.
    fs::path copy = pcm.parent_path() / "std.cppm";
    fs::copy_file(source, copy, fs::copy_options::overwrite_existing, error);
    if (error) return std::format("copy {} -> {}: {}", source.string(), copy.string(), error.message());
    return Precompile(std::format(
        "{} --target={} -march={} -mtune={} --sysroot=\"{}\" -femulated-tls -O3 -std=c++26 "
        "-Wno-reserved-identifier -Wno-reserved-module-identifier --precompile \"{}\" -o {}",
        CompilerCommand(), configuration.target, configuration.march, configuration.mtune, prefix.string(),
        copy.string(), pcm.string()), pcm);
}

std::string BuildMsvcStd(const Configuration& configuration, const fs::path& pcm)
{
    const char* dir = std::getenv("LIBCXX_DIR");
    // An empty LIBCXX_DIR is treated like an unset one.
    if (dir == nullptr || *dir == '\0') return "MSVC target requires LIBCXX_DIR pointing at a Windows libc++ install";
    fs::path source = std::format("{}/modules/c++/v1/std.cppm", dir);
    std::error_code error;
    if (fs::exists(pcm, error) && fs::last_write_time(pcm) >= fs::last_write_time(source)) return {};
    // The doubled braces are format escapes: the command contains ${LIBCXX_DIR} literally, and the
    // shell expands it to the same variable that was read above.
    return Precompile(std::format(
        "{} --target={} -march={} -mtune={} -isystem ${{LIBCXX_DIR}}/include/c++/v1 -nostdinc++ -nostdlib++ "
        "-std=c++26 -Wno-reserved-identifier -Wno-reserved-module-identifier --precompile "
        "${{LIBCXX_DIR}}/modules/c++/v1/std.cppm -o {}",
        CompilerCommand(), configuration.target, configuration.march, configuration.mtune, pcm.string()), pcm);
}

} // namespace

// Where libc++'s std.cppm is for a target: LIBCXX_DIR, else the compiler's manifest.
std::string FindLibcxxStdSource(const std::string& target, fs::path& source)
{
    // LIBCXX_DIR overrides the probe for every target and bypasses the cache. The path is not
    // checked here; BuildLibcxxStd tests that it exists.
    if (const char* dir = std::getenv("LIBCXX_DIR"); dir != nullptr && *dir != '\0') {
        source = fs::path(dir) / "share" / "libc++" / "v1" / "std.cppm";
        return {};
    }
    static std::mutex mutex;
    static std::map<std::string, fs::path> known;
    // Held across the probe as well as the lookup, so threads asking for the same target at once
    // run the compiler only once after a success.
    std::lock_guard lock(mutex);
    if (auto it = known.find(target); it != known.end()) {
        source = it->second;
        return {};
    }
    std::string probe = std::format("{} --target={} -stdlib=libc++ -print-library-module-manifest-path",
                                    CompilerCommand(), target);
    CommandResult result = RunToolProbe(probe);
    // The path comes with a line ending, which would make the existence test below fail.
    std::string manifest = result.output;
    while (!manifest.empty() && (manifest.back() == '\n' || manifest.back() == '\r')) manifest.pop_back();
    std::error_code error;
    std::optional<fs::path> found;
    // The manifest's links are resolved first, because source-path is relative to the folder where
    // the manifest really lies.
    if (result.exitCode == 0 && !manifest.empty() && fs::exists(manifest, error))
        found = StdSourceFromManifest(fs::canonical(manifest, error));
    if (!found)
        return std::format("cannot find libc++'s std module for {}: `{}` gave \"{}\" (install libc++-22-dev or set LIBCXX_DIR)",
                           target, probe, manifest);
    source = *found;
    // Only successes are remembered, so a failed lookup is probed again on the next call.
    known.emplace(target, source);
    return {};
}

// Builds the command without running it. WebAssembly targets get no -march or -mtune, since those
// come from the configuration's processor tuning, and are compiled without exceptions. A sysroot
// is added for either kind when one is set.
std::string LibcxxStdPrecompileCommand(const Configuration& configuration, const fs::path& source, const fs::path& pcm)
{
    std::string flags = IsWasmTarget(configuration.target)
        ? std::string(" -fno-exceptions -D_WASI_EMULATED_SIGNAL")
        : std::format(" -march={} -mtune={}", configuration.march, configuration.mtune);
    if (!configuration.sysroot.empty()) flags += std::format(" --sysroot={}", ShellQuote(configuration.sysroot));
    return std::format(
        "{} --target={}{} -O3 -std=c++26 -Wno-reserved-identifier -Wno-reserved-module-identifier --precompile {} -o {}",
        GetBaseCommand(configuration), configuration.target, flags, ShellQuote(source.string()),
        ShellQuote(pcm.string()));
}

// Returns an empty string on success or when nothing had to be done, else the problem; the MinGW
// path can also throw. The lock on the pcm's folder covers both the currency check and the
// precompile, so a second process waits and then finds the finished file current.
std::string BuildStdPcm(const Configuration& configuration, fs::path pcm)
{
    CacheLock lock(pcm.parent_path());
    if (IsMsvcTarget(configuration.target)) return BuildMsvcStd(configuration, pcm);
    if (IsMingwTarget(configuration.target)) return BuildMingwStd(configuration, pcm);
    return BuildLibcxxStd(configuration, pcm);
}

} // namespace Wendrel
