// Other projects of this build system used as libraries: loaded from a git repository or a
// local folder, once per process and set of arguments, with their paths made absolute.
module Wendrel.Build;
import std;
import :ExternalCode;
import :Model;

namespace Wendrel {

namespace fs = std::filesystem;

namespace {

// The loaded sub-projects own their configurations until the process ends; consumers keep
// pointers to them.
std::mutex g_projectCacheMutex;
std::unordered_map<std::string, std::unique_ptr<Configuration>> g_projectCache;

std::string CacheKey(std::string text, std::span<const std::string> args)
{
    for (const std::string& arg : args) text += "|" + arg;
    return std::format("{:016x}", StringHash(text));
}

Configuration* CachedProject(const std::string& key)
{
    std::lock_guard lock(g_projectCacheMutex);
    auto it = g_projectCache.find(key);
    return it == g_projectCache.end() ? nullptr : it->second.get();
}

// The first configuration stored under a key stays; a later one for the same key is dropped.
Configuration* StoreProject(const std::string& key, Configuration&& configuration)
{
    std::lock_guard lock(g_projectCacheMutex);
    auto [it, inserted] = g_projectCache.try_emplace(key);
    if (inserted) it->second = std::make_unique<Configuration>(std::move(configuration));
    return it->second.get();
}

fs::path Rebased(const fs::path& root, const fs::path& path)
{
    if (path.is_absolute()) return path;
    fs::path rebased = fs::absolute(root / path).lexically_normal();
    // "." becomes the root itself, not the root with a trailing separator.
    if (rebased.filename().empty() && rebased.has_relative_path()) rebased = rebased.parent_path();
    return rebased;
}

// Restores the process's current directory when it leaves, whichever way.
class CurrentDirectoryGuard {
public:
    explicit CurrentDirectoryGuard(const fs::path& directory) : saved(fs::current_path()) { fs::current_path(directory); }
    ~CurrentDirectoryGuard()
    {
        std::error_code ignored;
        fs::current_path(saved, ignored);
    }
    CurrentDirectoryGuard(const CurrentDirectoryGuard&) = delete;
    CurrentDirectoryGuard& operator=(const CurrentDirectoryGuard&) = delete;

private:
    fs::path saved;
};

Configuration LoadProjectFromRoot(const fs::path& projectFile, const fs::path& root, std::span<const std::string> args)
{
    std::vector<std::string_view> views(args.begin(), args.end());
    fs::path absoluteRoot = fs::absolute(root).lexically_normal();
    fs::path absoluteFile = fs::absolute(projectFile);
    // Its code is not the project's own: its warnings are shown, not fatal.
    AddSubProjectFolder(absoluteRoot);
    Configuration configuration;
    {
        CurrentDirectoryGuard inRoot(absoluteRoot);
        configuration = LoadProject(absoluteFile, views);
    }
    configuration.path = Rebased(absoluteRoot, configuration.path);
    // Assets too: a relative asset would otherwise be looked for in the consumer's folder.
    for (auto* list : {&configuration.cFiles, &configuration.cudaFiles, &configuration.files,
                       &configuration.shaderIncludeDirs, &configuration.assets})
        for (fs::path& entry : *list) entry = Rebased(absoluteRoot, entry);
    for (Shader& shader : configuration.shaders) shader.path = Rebased(absoluteRoot, shader.path);
    return configuration;
}

} // namespace

Configuration* GitProject(const GitProjectSpec& spec)
{
    const GitSource& source = spec.source;
    std::string text = std::format("git|{}|{}|{}|{}", source.url, source.branch, source.commit, spec.project.string());
    std::string key = CacheKey(text, spec.args);
    if (Configuration* cached = CachedProject(key)) return cached;

    std::string name = DeriveName(source);
    if (name.empty()) throw std::runtime_error(std::format("GitProject: could not derive name from URL '{}'", source.url));
    fs::path base = GetCacheDir() / "external";
    fs::create_directories(base);
    // The pin is left out of the folder's name: moving it keeps the folder.
    std::string shared = std::format("git|{}|{}||{}", source.url, source.branch, spec.project.string());
    fs::path checkout = ClaimCheckoutFolder(base, name, shared, text, source.commit);
    if (std::string problem = FetchAsStep(source, checkout, name); !problem.empty())
        throw std::runtime_error(std::format("GitProject({}): {}", source.url, problem));
    fs::path projectFile = checkout / spec.project;
    if (!fs::exists(projectFile))
        throw std::runtime_error(std::format("GitProject({}): {} not found in clone", source.url, spec.project.string()));
    return StoreProject(key, LoadProjectFromRoot(projectFile, checkout, spec.args));
}

Configuration* LocalProject(const LocalProjectSpec& spec)
{
    fs::path file = fs::absolute(spec.project).lexically_normal();
    if (!fs::exists(file)) throw std::runtime_error(std::format("LocalProject: {} not found", file.string()));
    fs::path canonicalFile = fs::canonical(file);
    std::string key = CacheKey(std::format("local|{}", canonicalFile.string()), spec.args);
    if (Configuration* cached = CachedProject(key)) return cached;
    return StoreProject(key, LoadProjectFromRoot(canonicalFile, canonicalFile.parent_path(), spec.args));
}

} // namespace Wendrel
