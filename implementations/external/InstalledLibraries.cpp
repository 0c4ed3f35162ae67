// Libraries that `wendrel-build install` put into a prefix, used by another project: their
// interface sources compiled in the consumer's variant, their code from the installed library.
module Wendrel.Build;
import std;
import :Model;

namespace Wendrel {

namespace fs = std::filesystem;

namespace {

// The content of a ".library" file. Its paths are relative to the prefix, and InstalledLibrary
// joins them to it; `archive` and `shared` stay empty when not listed.
struct Described {
    std::string archive;
    std::string shared;
    std::vector<fs::path> modules;
    std::vector<Define> defines;
    std::vector<std::string> linkFlags;
    std::vector<std::string> needed;
};

// Each line is a key, one blank and the rest as value, so values may contain blanks. An unknown
// key throws with its line number.
Described ReadDescription(const fs::path& file)
{
    Described described;
    std::istringstream in(ReadFileText(file));
    std::string line;
    int number = 0;
    while (std::getline(in, line)) {
        ++number;
        if (line.empty() || line.starts_with('#')) continue;
        std::size_t blank = line.find(' ');
        std::string key = line.substr(0, blank);
        std::string value = blank == std::string::npos ? "" : line.substr(blank + 1);
        if (key == "name") continue;
        if (key == "archive") described.archive = value;
        else if (key == "shared") described.shared = value;
        else if (key == "module") described.modules.push_back(value.substr(value.find(' ') + 1));
        else if (key == "define") described.defines.push_back({value.substr(0, value.find('=')),
                                                               value.contains('=') ? value.substr(value.find('=') + 1) : ""});
        else if (key == "link-flag") described.linkFlags.push_back(value);
        else if (key == "requires") described.needed.push_back(value);
        else throw std::runtime_error(std::format("{}:{}: unknown entry '{}'", file.string(), number, key));
    }
    return described;
}

// Guards g_installed, whose entries are never erased: the pointers handed out stay valid until the
// map is destroyed at exit.
std::mutex g_installedMutex;
std::map<std::string, std::unique_ptr<Configuration>> g_installed;

} // namespace

// The map owns the result; callers only borrow it. Required libraries are looked up in the same
// prefix and for the same consumer.
Configuration* InstalledLibrary(const Configuration& consumer, const fs::path& prefix, std::string_view name)
{
    // Normalised so that "p/./x" and "p/x" lead to the same key.
    fs::path root = fs::absolute(prefix).lexically_normal();
    fs::path file = root / "lib" / "wendrel" / (std::string(name) + ".library");
    std::error_code error;
    if (!fs::is_regular_file(file, error))
        throw std::runtime_error(std::format("InstalledLibrary: no library '{}' is installed in {} ({} is missing; "
                                             "`wendrel-build install --prefix={}` in its project installs it)",
                                             name, root.string(), file.string(), root.string()));
    // The variant is part of the key, since the interfaces are compiled anew for each one.
    std::string key = file.string() + "|" + VariantKey(consumer);
    {
        // The lock ends with this block: the recursion for required libraries below takes the same
        // mutex, and holding it would deadlock.
        std::lock_guard lock(g_installedMutex);
        if (auto it = g_installed.find(key); it != g_installed.end()) return it->second.get();
    }
    Described described = ReadDescription(file);
    auto library = std::make_unique<Configuration>();
    library->name = name;
    library->outputName = std::string(name) + "-modules"; // not the installed library's own name
    library->type = ConfigurationType::Library;
    library->path = root / "include" / name;
    library->outputFolder = fs::current_path(); // the installed folder may not be writable
    TakeVariant(*library, consumer);
    library->defines = described.defines;
    std::vector<fs::path> interfaces;
    for (const fs::path& module : described.modules) interfaces.push_back(root / module);
    std::vector<fs::path> none;
    library->GetInterfacesAndImplementations(interfaces, none);
    if (!described.archive.empty()) library->linkFlags.push_back(ShellQuote((root / described.archive).string()));
    if (!described.shared.empty()) {
        fs::path shared = root / described.shared;
        library->linkFlags.push_back(ShellQuote(shared.string()));
        // Lets the program find the shared library in its installed folder at run time.
        library->linkFlags.push_back(ShellQuote("-Wl,-rpath," + shared.parent_path().string()));
    }
    library->linkFlags.insert(library->linkFlags.end(), described.linkFlags.begin(), described.linkFlags.end());
    for (const std::string& each : described.needed) library->dependencies.push_back(InstalledLibrary(consumer, root, each));
    std::lock_guard lock(g_installedMutex);
    // If another thread added this key meanwhile, its configuration is kept and ours is discarded,
    // so all callers share one pointer.
    auto [it, inserted] = g_installed.try_emplace(key, std::move(library));
    return it->second.get();
}

} // namespace Wendrel
