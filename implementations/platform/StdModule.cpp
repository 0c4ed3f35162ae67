// The precompiled std module of a target and processor tuning, kept in the cache.
module Wendrel.Build;
import std;
import :Toolkit;
import :Toolchain;

namespace Wendrel {

namespace fs = std::filesystem;

namespace {

// pcm is current when it exists and is not older than source.
bool IsCurrent(const fs::path& pcm, const fs::path& source)
{
    std::error_code error;
    auto pcmTime = fs::last_write_time(pcm, error);
    if (error) return false;
    return pcmTime >= fs::last_write_time(source);
}

// Runs the precompile. A compiler that fails without printing anything would pass for a
// success and leave callers with a missing or stale std.pcm, so a pcm that this run did not
// write is a failure too.
std::string Precompile(const std::string& command, const fs::path& pcm, std::string_view label)
{
    // Shown only when the module is precompiled: a current std module is no step.
    std::optional<Progress::Task> task;
    if (!label.empty()) task.emplace(std::string(label));
    std::error_code error;
    auto before = fs::last_write_time(pcm, error);
    bool existed = !error;
    std::string printed = RunCommand(command);
    if (!printed.empty()) return printed;
    auto after = fs::last_write_time(pcm, error);
    if (error || (existed && after == before))
        return std::format("the compiler printed nothing but did not produce {}: {}", pcm.string(), command);
    return printed;
}

// The folder holding the real compiler's executable, as the compiler reports it in the
// "InstalledDir:" line of --version. A wrapper script (ccache and the like) answers with
// the real compiler's folder, which the wrapper's own path would not give.
std::optional<fs::path> InstalledCompilerDirectory()
{
    CommandResult result = RunToolProbe(std::format("{} --version", CompilerCommand()));
    if (result.exitCode != 0) return std::nullopt;
    std::istringstream lines(result.output);
    for (std::string line; std::getline(lines, line);) {
        if (!line.starts_with("InstalledDir:")) continue;
        std::string dir = line.substr(13);
        while (!dir.empty() && std::isspace(static_cast<unsigned char>(dir.back()))) dir.pop_back();
        std::size_t first = dir.find_first_not_of(" \t");
        if (first != std::string::npos) return fs::path(dir.substr(first));
    }
    return std::nullopt;
}

// The folder of the resolved compiler's file, following PATH and symbolic links.
std::optional<fs::path> CompilerFileDirectory()
{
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
        fs::path real = fs::canonical(candidate, error);
        if (!error) return real.parent_path();
    }
    return std::nullopt;
}

// Finds the std entry's source of the compiler's module manifest: its source-path is
// relative to the manifest, but Debian installs the manifest away from the LLVM tree it
// describes, so the path is also tried from that tree's library folder (<bin>/../lib),
// first for the folder the compiler reports, then for the folder of the compiler's file.
// Sets problem to a sentence naming every place tried when none holds the file.
std::optional<fs::path> StdSourceFromManifest(const fs::path& manifest, std::string& problem)
{
    std::string text = ReadFileText(manifest);
    static const std::regex entry(R"re("logical-name"\s*:\s*"std"[^}]*?"source-path"\s*:\s*"([^"]+)"|"source-path"\s*:\s*"([^"]+)"[^}]*?"logical-name"\s*:\s*"std")re");
    std::smatch match;
    if (!std::regex_search(text, match, entry)) {
        problem = std::format("the module manifest {} has no std entry (install libc++-22-dev or set LIBCXX_DIR)",
                              manifest.string());
        return std::nullopt;
    }
    fs::path relative = match[1].matched ? match[1].str() : match[2].str();
    std::vector<fs::path> tried;
    auto found = [&](const fs::path& candidate) {
        if (std::ranges::find(tried, candidate) != tried.end()) return false;
        tried.push_back(candidate);
        std::error_code error;
        return fs::exists(candidate, error);
    };
    if (fs::path beside = (manifest.parent_path() / relative).lexically_normal(); found(beside)) return beside;
    for (auto bin : {InstalledCompilerDirectory, CompilerFileDirectory}) {
        std::optional<fs::path> dir = bin();
        if (!dir) continue;
        if (fs::path inTree = (*dir / ".." / "lib" / relative).lexically_normal(); found(inTree)) return inTree;
    }
    problem = std::format("std.cppm not found: the module manifest {} names {} (install libc++-22-dev or set "
                          "LIBCXX_DIR). Tried:",
                          manifest.string(), relative.string());
    for (const fs::path& candidate : tried) problem += "\n  " + candidate.string();
    return std::nullopt;
}

std::string BuildLibcxxStd(const Configuration& configuration, const fs::path& pcm, std::string_view label)
{
    fs::path source;
    if (std::string problem = FindLibcxxStdSource(configuration.target, source); !problem.empty()) return problem;
    std::error_code error;
    if (!fs::exists(source, error)) return std::format("std.cppm not found at {}", source.string());
    if (IsCurrent(pcm, source)) return {};
    return Precompile(LibcxxStdPrecompileCommand(configuration, source, pcm), pcm, label);
}

// Orders version folder names so that the newest version comes last: runs of digits
// compare as numbers (9.4.0 before 13.2.0 before 13.10.1) and other runs byte by byte, a
// name that is a prefix of another comes first (13 before 13.1), and a name that does not
// start with a digit comes before every name that does, so that no other folder is taken
// for a version while there is one. Names equal by these rules fall back to byte order.
bool VersionBefore(std::string_view a, std::string_view b)
{
    auto isDigit = [](char c) { return c >= '0' && c <= '9'; };
    bool aNumbered = !a.empty() && isDigit(a.front());
    bool bNumbered = !b.empty() && isDigit(b.front());
    if (aNumbered != bNumbered) return bNumbered;
    std::size_t i = 0;
    std::size_t j = 0;
    while (i < a.size() && j < b.size()) {
        bool aDigits = isDigit(a[i]);
        bool bDigits = isDigit(b[j]);
        if (aDigits != bDigits) return bDigits; // a number ranks above text at the same place
        auto runEnd = [&](std::string_view text, std::size_t from) {
            while (from < text.size() && isDigit(text[from]) == aDigits) ++from;
            return from;
        };
        std::size_t aEnd = runEnd(a, i);
        std::size_t bEnd = runEnd(b, j);
        std::string_view aRun = a.substr(i, aEnd - i);
        std::string_view bRun = b.substr(j, bEnd - j);
        if (aDigits) {
            // Compare as numbers of any length: without leading zeros, the longer is larger.
            aRun.remove_prefix(std::min(aRun.find_first_not_of('0'), aRun.size()));
            bRun.remove_prefix(std::min(bRun.find_first_not_of('0'), bRun.size()));
            if (aRun.size() != bRun.size()) return aRun.size() < bRun.size();
        }
        if (aRun != bRun) return aRun < bRun;
        i = aEnd;
        j = bEnd;
    }
    if ((i < a.size()) != (j < b.size())) return j < b.size();
    return a < b;
}

std::string BuildMingwStd(const Configuration& configuration, const fs::path& pcm, std::string_view label)
{
    fs::path prefix = MingwPrefix();
    fs::path cxx = prefix / "include" / "c++";
    std::error_code error;
    if (!fs::exists(cxx, error))
        throw std::runtime_error(std::format(
            "mingw-w64 not found at {} (install msys2 mingw-w64-x86_64-toolchain or set WENDREL_MINGW_DIR)",
            prefix.string()));
    std::vector<std::string> versions;
    for (fs::directory_iterator it(cxx, error), end; !error && it != end; it.increment(error))
        if (std::error_code kind; fs::is_directory(it->path(), kind)) versions.push_back(it->path().filename().string());
    if (versions.empty()) throw std::runtime_error(std::format("no C++ versions under {}", cxx.string()));
    std::string version = *std::ranges::max_element(versions, VersionBefore);
    fs::path source = cxx / version / "bits" / "std.cc";
    if (!fs::exists(source, error)) return std::format("std.cc not found at {}", source.string());
    if (IsCurrent(pcm, source)) return {};
    fs::path copy = pcm.parent_path() / "std.cppm";
    fs::copy_file(source, copy, fs::copy_options::overwrite_existing, error);
    if (error) return std::format("copy {} -> {}: {}", source.string(), copy.string(), error.message());
    return Precompile(std::format(
        "{} --target={} -march={} -mtune={} --sysroot={} -femulated-tls -O3 -std={} "
        "-Wno-reserved-identifier -Wno-reserved-module-identifier --precompile {} -o {}",
        CompilerCommand(), ShellWord(configuration.target), ShellWord(configuration.march),
        ShellWord(configuration.mtune), ShellQuote(prefix.string()), ShellWord(configuration.standard),
        ShellQuote(copy.string()), ShellWord(pcm.string())),
        pcm, label);
}

std::string BuildMsvcStd(const Configuration& configuration, const fs::path& pcm, std::string_view label)
{
    const char* dir = std::getenv("LIBCXX_DIR");
    if (dir == nullptr || *dir == '\0') return "MSVC target requires LIBCXX_DIR pointing at a Windows libc++ install";
    fs::path source = std::format("{}/modules/c++/v1/std.cppm", dir);
    std::error_code error;
    if (fs::exists(pcm, error) && fs::last_write_time(pcm) >= fs::last_write_time(source)) return {};
    return Precompile(std::format(
        "{} --target={} -march={} -mtune={} -isystem ${{LIBCXX_DIR}}/include/c++/v1 -nostdinc++ -nostdlib++ "
        "-std={} -Wno-reserved-identifier -Wno-reserved-module-identifier --precompile "
        "${{LIBCXX_DIR}}/modules/c++/v1/std.cppm -o {}",
        CompilerCommand(), ShellWord(configuration.target), ShellWord(configuration.march),
        ShellWord(configuration.mtune), ShellWord(configuration.standard), ShellWord(pcm.string())), pcm, label);
}

} // namespace

// Where libc++'s std.cppm is for a target: LIBCXX_DIR, else the compiler's manifest.
std::string FindLibcxxStdSource(const std::string& target, fs::path& source)
{
    if (const char* dir = std::getenv("LIBCXX_DIR"); dir != nullptr && *dir != '\0') {
        source = fs::path(dir) / "share" / "libc++" / "v1" / "std.cppm";
        return {};
    }
    static std::mutex mutex;
    static std::map<std::string, fs::path> known;
    std::lock_guard lock(mutex);
    if (auto it = known.find(target); it != known.end()) {
        source = it->second;
        return {};
    }
    std::string probe = std::format("{} --target={} -stdlib=libc++ -print-library-module-manifest-path",
                                    CompilerCommand(), ShellWord(CompilerTarget(target)));
    CommandResult result = RunToolProbe(probe);
    std::string manifest = result.output;
    while (!manifest.empty() && (manifest.back() == '\n' || manifest.back() == '\r')) manifest.pop_back();
    std::error_code error;
    if (result.exitCode != 0 || manifest.empty() || !fs::exists(manifest, error))
        return std::format("cannot find libc++'s std module for {}: `{}` gave \"{}\" (install libc++-22-dev or set LIBCXX_DIR)",
                           target, probe, manifest);
    std::string problem;
    std::optional<fs::path> found = StdSourceFromManifest(fs::canonical(manifest, error), problem);
    if (!found) return problem;
    source = *found;
    known.emplace(target, source);
    return {};
}

std::string LibcxxStdPrecompileCommand(const Configuration& configuration, const fs::path& source, const fs::path& pcm)
{
    // The module is usable only by units compiled with the same options, so a WebAssembly std
    // module gets exactly the WebAssembly flags of the units.
    std::string flags = IsWasmTarget(configuration.target)
        ? std::string(kWasmCompileFlags)
        : std::format(" -march={} -mtune={}", ShellWord(configuration.march), ShellWord(configuration.mtune));
    if (std::string sysroot = ToolchainSysroot(configuration); !sysroot.empty())
        flags += std::format(" --sysroot={}", ShellQuote(sysroot));
    return std::format(
        "{} --target={}{} -O3 -std={} -Wno-reserved-identifier -Wno-reserved-module-identifier --precompile {} -o {}",
        GetBaseCommand(configuration), ShellWord(CompilerTarget(configuration.target)), flags,
        ShellWord(configuration.standard), ShellQuote(source.string()), ShellQuote(pcm.string()));
}

std::string BuildStdPcm(const Configuration& configuration, fs::path pcm, std::string_view progressLabel)
{
    CacheLock lock(pcm.parent_path());
    if (IsMsvcTarget(configuration.target)) return BuildMsvcStd(configuration, pcm, progressLabel);
    if (IsMingwTarget(configuration.target)) return BuildMingwStd(configuration, pcm, progressLabel);
    if (std::string problem = PrepareWasiToolchain(configuration); !problem.empty()) return problem;
    return BuildLibcxxStd(configuration, pcm, progressLabel);
}

// libc++ ships std.compat.cppm beside std.cppm; it imports std, which the precompile finds
// in the folder of std.pcm. It is made again when its source or std.pcm is newer.
std::string BuildStdCompatPcm(const Configuration& configuration, fs::path pcm, std::string_view progressLabel)
{
    if (IsWindowsTarget(configuration.target))
        return std::format("import std.compat is not available for {}", configuration.target);
    fs::path stdSource;
    if (std::string problem = FindLibcxxStdSource(configuration.target, stdSource); !problem.empty()) return problem;
    fs::path source = stdSource.parent_path() / "std.compat.cppm";
    std::error_code error;
    if (!fs::exists(source, error))
        return std::format("std.compat.cppm not found at {} (install libc++-22-dev or set LIBCXX_DIR)", source.string());
    fs::path stdPcm = pcm.parent_path() / "std.pcm";
    CacheLock lock(pcm.parent_path());
    if (IsCurrent(pcm, source) && IsCurrent(pcm, stdPcm)) return {};
    std::string command = LibcxxStdPrecompileCommand(configuration, source, pcm) +
                          " -fprebuilt-module-path=" + ShellQuote(pcm.parent_path().string());
    return Precompile(command, pcm, progressLabel);
}

bool ImportsStdCompat(const Configuration& configuration)
{
    auto imports = [](const std::vector<std::string>& names) { return std::ranges::contains(names, "std.compat"); };
    for (const std::unique_ptr<Module>& module : configuration.interfaces) {
        if (imports(module->unresolvedImports)) return true;
        for (const std::unique_ptr<ModulePartition>& partition : module->partitions)
            if (imports(partition->unresolvedImports)) return true;
    }
    return std::ranges::any_of(configuration.implementations,
                               [&](const Implementation& unit) { return imports(unit.unresolvedImports); });
}

} // namespace Wendrel
