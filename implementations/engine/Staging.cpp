// Staging: what an output needs at run time is copied into its bin directory (the
// configuration's files, its dependencies' shaders, files and assets, shared libraries).
// Every copy is written under a temporary name and renamed into place.
module Wendrel.Build;
import std;
import :Model;
import :Planning;

namespace Wendrel {

namespace fs = std::filesystem;

namespace {

std::string AssetOutputName(const fs::path& asset)
{
    if (fs::is_directory(asset)) return asset.filename().string();
    std::optional<std::string_view> container = ConvertedAssetExtension(asset);
    if (!container) return {};
    return asset.filename().replace_extension(*container).string();
}

// A file, or every regular file of a folder's tree at its relative place below destination.
void AddCopies(const fs::path& source, const fs::path& destination, FileCopies& copies)
{
    if (!fs::is_directory(source)) {
        copies.emplace_back(source, destination);
        return;
    }
    for (const fs::directory_entry& entry : fs::recursive_directory_iterator(source))
        if (entry.is_regular_file()) copies.emplace_back(entry.path(), destination / fs::relative(entry.path(), source));
}

void AddIfPresent(const fs::path& depBin, const fs::path& binDir, const std::string& name, FileCopies& copies)
{
    if (name.empty()) return;
    std::error_code error;
    if (fs::exists(depBin / name, error)) AddCopies(depBin / name, binDir / name, copies);
}

} // namespace

FileCopies ConfigurationFileCopies(const Configuration& configuration, const fs::path& binDir)
{
    FileCopies copies;
    for (const fs::path& entry : configuration.files) {
        fs::path from = InConfigurationFolder(configuration, entry);
        AddCopies(from, binDir / from.filename(), copies);
    }
    return copies;
}

FileCopies DependencyOutputCopies(const Configuration& configuration, const fs::path& binDir)
{
    FileCopies copies;
    for (const Configuration* dependency : ReachableDependencies(configuration)) {
        fs::path depBin = dependency->BinDir();
        for (const Shader& shader : dependency->shaders)
            AddIfPresent(depBin, binDir, fs::path(shader.path.filename()).replace_extension("spv").string(), copies);
        for (const fs::path& file : dependency->files) AddIfPresent(depBin, binDir, file.filename().string(), copies);
        for (const fs::path& asset : dependency->assets) AddIfPresent(depBin, binDir, AssetOutputName(asset), copies);
    }
    return copies;
}

FileCopies SharedLibraryCopies(const Configuration& configuration, const fs::path& binDir)
{
    FileCopies copies;
    if (configuration.type != ConfigurationType::Executable || IsWasmTarget(configuration.target) ||
        IsMsvcTarget(configuration.target))
        return copies;
    bool mingw = IsMingwTarget(configuration.target);
    for (const Configuration* dependency : ReachableDependencies(configuration)) {
        if (dependency->type != ConfigurationType::SharedLibrary || dependency->target != configuration.target) continue;
        fs::path depBin = dependency->BinDir();
        std::vector<std::string> names;
        if (mingw) names = {dependency->outputName + ".dll", "lib" + dependency->outputName + ".dll.a"};
        else names = {OutputPath(*dependency).filename().string()};
        for (const std::string& name : names) copies.emplace_back(depBin / name, binDir / name);
    }
    return copies;
}

} // namespace Wendrel
