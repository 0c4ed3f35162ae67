// The asset reader library for programs: Wendrel.Asset built from the home's sources in the
// consumer's variant.
module Wendrel.Build;
import std;
import :Model;

namespace Wendrel {

namespace fs = std::filesystem;

// The static map owns one library per variant key until the process ends; callers get a non-owning
// pointer, and consumers with equal keys share it.
Configuration* AssetLibrary(const Configuration& consumer)
{
    static std::mutex mutex;
    static std::map<std::string, std::unique_ptr<Configuration>> built;
    fs::path sources = GetWendrelBuildHome() / "asset-library";
    std::error_code error;
    // With the error_code overload, a folder that cannot be examined counts as missing instead of
    // throwing a filesystem_error.
    if (!fs::exists(sources / "Wendrel.Asset.cppm", error))
        throw std::runtime_error(std::format("AssetLibrary: the asset library's sources are missing under {} (set "
                                             "WENDREL_BUILD_HOME or reinstall)", sources.string()));
    std::string key = VariantKey(consumer);
    // Held until the return, so two threads asking for the same variant cannot both assemble it.
    std::lock_guard lock(mutex);
    // A hit keeps the output folder of the first call, even if the current directory has changed
    // since.
    if (auto it = built.find(key); it != built.end()) return it->second.get();
    auto library = std::make_unique<Configuration>();
    library->name = "wendrel-asset";
    library->outputName = "wendrel-asset";
    library->type = ConfigurationType::Library;
    library->path = sources;
    library->outputFolder = fs::current_path(); // the home may not be writable
    TakeVariant(*library, consumer);
    library->compileFlags.push_back(ShellQuote("-I" + (sources / "lib").string()));
    library->compileFlags.push_back(ShellQuote("-I" + (sources / "lib" / "GDeflate").string()));
    std::vector<fs::path> interfaces = {"Wendrel.Math", "Wendrel.Asset-Compression", "Wendrel.Asset-Texture",
                                        "Wendrel.Asset-Mesh", "Wendrel.Asset"};
    std::vector<fs::path> implementations = {"Compression", "Texture", "Containers", "Import"};
    for (const fs::directory_entry& entry : fs::directory_iterator(sources / "lib" / "GDeflate"))
        if (entry.path().extension() == ".cpp") implementations.push_back(fs::relative(entry.path(), sources).replace_extension());
    // Directory iteration order is unspecified, so the files found are sorted for a stable list.
    // The 4 skips the fixed names above and must match their number.
    std::ranges::sort(implementations.begin() + 4, implementations.end());
    library->GetInterfacesAndImplementations(interfaces, implementations);
    library->cFiles.push_back(sources / "lib" / "stb" / "stb.c");
    // Stored only once complete: an exception earlier leaves no entry, and the next call starts
    // afresh.
    auto [it, inserted] = built.try_emplace(key, std::move(library));
    return it->second.get();
}

} // namespace Wendrel
