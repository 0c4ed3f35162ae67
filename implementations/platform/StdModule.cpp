// The precompiled std module of a target and processor tuning, kept in the cache.
module Wendrel.Build;
import std;
import :Toolkit;
import :Toolchain;
import :Model;
import :Record;
import :Graph;
import :Session;
import :Steps;

namespace Wendrel {

namespace fs = std::filesystem;

namespace {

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

// The precompile of the std module as a step: written beside the module file and moved into
// place, with the headers it read as inputs, in the cache folder's record and under its lock.
BuildStep PrecompileStep(std::string command, const fs::path& source, const fs::path& pcm, std::string_view label)
{
    BuildStep step;
    step.task = std::string(label);
    step.name = label.empty() ? std::format("Building {}", pcm.filename().string()) : step.task;
    step.output = AbsolutePath(pcm);
    step.writtenAs = step.output + ".new";
    step.depfile = step.output + ".d";
    step.command = std::move(command) + " -MD -MF " + ShellQuote(step.depfile);
    step.sources = {AbsolutePath(source)};
    step.lockFolder = AbsolutePath(pcm.parent_path());
    step.estimateMs = 5000;
    step.cacheable = true;
    return step;
}

StdModulePlan MingwStd(const Configuration& configuration, const fs::path& pcm, std::string_view label)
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
    StdModulePlan plan;
    if (!fs::exists(source, error)) {
        plan.error = std::format("std.cc not found at {}", source.string());
        return plan;
    }
    // clang takes the module's source by its .cppm name: a copy beside the module file, made
    // again when the source or the copy changed, which the precompile reads.
    fs::path copy = pcm.parent_path() / "std.cppm";
    BuildStep& copying = plan.steps.emplace_back();
    copying.name = std::format("Copying {}", source.filename().string());
    copying.command = std::format("copy {} {}", ShellQuote(source.string()), ShellQuote(copy.string()));
    copying.output = AbsolutePath(copy);
    copying.sources = {AbsolutePath(source)};
    copying.lockFolder = AbsolutePath(pcm.parent_path());
    copying.estimateMs = 2;
    copying.action = [source, copy] {
        std::error_code error;
        fs::copy_file(source, copy, fs::copy_options::overwrite_existing, error);
        if (error) return std::format("copy {} -> {}: {}", source.string(), copy.string(), error.message());
        return std::string();
    };
    plan.steps.push_back(PrecompileStep(
        std::format("{} --target={} -march={} --sysroot={} -femulated-tls -O3 -std={} "
                    "-Wno-reserved-identifier -Wno-reserved-module-identifier --precompile {} -o {}",
                    CompilerCommand(), ShellWord(configuration.target), ShellWord(configuration.march),
                    ShellQuote(prefix.string()), ShellWord(configuration.standard),
                    ShellQuote(copy.string()), ShellQuote(AbsolutePath(pcm) + ".new")),
        copy, pcm, label));
    plan.steps.back().generated = {plan.steps.back().sources.front()};
    plan.steps.back().sources.clear();
    return plan;
}

StdModulePlan MsvcStd(const Configuration& configuration, const fs::path& pcm, std::string_view label)
{
    StdModulePlan plan;
    const char* dir = std::getenv("LIBCXX_DIR");
    if (dir == nullptr || *dir == '\0') {
        plan.error = "MSVC target requires LIBCXX_DIR pointing at a Windows libc++ install";
        return plan;
    }
    fs::path source = std::format("{}/modules/c++/v1/std.cppm", dir);
    std::error_code error;
    if (!fs::exists(source, error)) {
        plan.error = std::format("std.cppm not found at {}", source.string());
        return plan;
    }
    plan.steps.push_back(PrecompileStep(
        std::format("{} --target={} -march={} -isystem ${{LIBCXX_DIR}}/include/c++/v1 -nostdinc++ -nostdlib++ "
                    "-std={} -Wno-reserved-identifier -Wno-reserved-module-identifier --precompile "
                    "${{LIBCXX_DIR}}/modules/c++/v1/std.cppm -o {}",
                    CompilerCommand(), ShellWord(configuration.target), ShellWord(configuration.march),
                    ShellWord(configuration.standard), ShellQuote(AbsolutePath(pcm) + ".new")),
        source, pcm, label));
    return plan;
}

StdModulePlan LibcxxStd(const Configuration& configuration, const fs::path& pcm, std::string_view label)
{
    StdModulePlan plan;
    fs::path source;
    if (std::string problem = FindLibcxxStdSource(configuration.target, source); !problem.empty()) {
        plan.error = problem;
        return plan;
    }
    std::error_code error;
    if (!fs::exists(source, error)) {
        plan.error = std::format("std.cppm not found at {}", source.string());
        return plan;
    }
    if (std::string problem = PrepareWasiToolchain(configuration); !problem.empty()) {
        plan.error = problem;
        return plan;
    }
    plan.steps.push_back(PrecompileStep(LibcxxStdPrecompileCommand(configuration, source, AbsolutePath(pcm) + ".new"),
                                        source, pcm, label));
    return plan;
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
    std::unique_lock lock(mutex);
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
    if ((result.exitCode != 0 || manifest.empty() || !fs::exists(manifest, error)) && target != HostTarget()) {
        // std.cppm is one source for every target of a libc++ release: a cross target whose
        // libraries lie in a sysroot the compiler is not told of here uses the compiler's own.
        lock.unlock();
        std::string problem = FindLibcxxStdSource(HostTarget(), source);
        lock.lock();
        if (problem.empty()) known.emplace(target, source);
        return problem;
    }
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
    // module gets exactly the WebAssembly flags of the units. Tuning changes no module file, so
    // configurations that differ in -mtune alone share one std module.
    std::string flags = IsWasmTarget(configuration.target)
        ? std::string(kWasmCompileFlags)
        : ArchitectureFlag(configuration);
    if (std::string sysroot = ToolchainSysroot(configuration); !sysroot.empty())
        flags += std::format(" --sysroot={}", ShellQuote(sysroot));
    return std::format(
        "{} --target={}{} -O3 -std={} -Wno-reserved-identifier -Wno-reserved-module-identifier --precompile {} -o {}",
        GetBaseCommand(configuration), ShellWord(CompilerTarget(configuration.target)), flags,
        ShellWord(configuration.standard), ShellQuote(source.string()), ShellQuote(pcm.string()));
}

StdModulePlan PlanStdModule(const Configuration& configuration, const fs::path& pcm, std::string_view label)
{
    if (IsMsvcTarget(configuration.target)) return MsvcStd(configuration, pcm, label);
    if (IsMingwTarget(configuration.target)) return MingwStd(configuration, pcm, label);
    return LibcxxStd(configuration, pcm, label);
}

// libc++ ships std.compat.cppm beside std.cppm; it imports std, which the precompile finds
// in the folder of std.pcm.
StdModulePlan PlanStdCompat(const Configuration& configuration, const fs::path& pcm, std::string_view label)
{
    StdModulePlan plan;
    if (IsWindowsTarget(configuration.target)) {
        plan.error = std::format("import std.compat is not available for {}", configuration.target);
        return plan;
    }
    fs::path stdSource;
    if (std::string problem = FindLibcxxStdSource(configuration.target, stdSource); !problem.empty()) {
        plan.error = problem;
        return plan;
    }
    fs::path source = stdSource.parent_path() / "std.compat.cppm";
    std::error_code error;
    if (!fs::exists(source, error)) {
        plan.error = std::format("std.compat.cppm not found at {} (install libc++-22-dev or set LIBCXX_DIR)", source.string());
        return plan;
    }
    std::string command = LibcxxStdPrecompileCommand(configuration, source, AbsolutePath(pcm) + ".new") +
                          " -fprebuilt-module-path=" + ShellQuote(pcm.parent_path().string());
    BuildStep step = PrecompileStep(std::move(command), source, pcm, label);
    step.generated = {AbsolutePath(pcm.parent_path() / "std.pcm")};
    plan.steps.push_back(std::move(step));
    return plan;
}

std::string BuildStdPcm(const Configuration& configuration, fs::path pcm, std::string_view progressLabel)
{
    SessionScope session;
    fs::create_directories(pcm.parent_path());
    StdModulePlan plan = PlanStdModule(configuration, pcm, progressLabel);
    if (!plan.error.empty()) return plan.error;
    std::string folder = AbsolutePath(pcm.parent_path());
    session->Records().AddRoot(folder, fs::path(folder) / ".build-record");
    std::vector<StepId> steps = AddSteps(*session, plan.steps);
    return session->Run(steps).error;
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
