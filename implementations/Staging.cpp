// Staging: what an output needs at run time is copied into its bin directory (the
// configuration's files, its dependencies' shaders, files and assets, shared libraries).
// Every copy is written under a temporary name and renamed into place.
module Wendrel.Build:Staging_impl;
import std;
import :Platform;
import :Progress;
import :Shader;
import :Clang;
import :Asset;

namespace Wendrel {

namespace fs = std::filesystem;

namespace {

// Copies when the destination is missing or strictly older than the source.
void CopyFileIfOlder(const fs::path& source, const fs::path& destination)
{
    std::error_code error;
    auto destinationTime = fs::last_write_time(destination, error);
    // Equal times count as current, so a second run copies nothing. The source's time is read with
    // the throwing overload: a source that vanished while its copy remains raises filesystem_error
    // here.
    if (!error && destinationTime >= fs::last_write_time(source)) return;
    CopyFileAtomically(source, destination);
}

// Mirrors source below destination by relative path: for source res, res/ui/a.png lands in
// destination/ui/a.png. Empty subdirectories are created too. Files that exist only in the
// destination are left alone, and entries that are neither directory nor regular file are skipped.
void CopyTree(const fs::path& source, const fs::path& destination)
{
    for (const fs::directory_entry& entry : fs::recursive_directory_iterator(source)) {
        fs::path to = destination / fs::relative(entry.path(), source);
        if (entry.is_directory()) {
            if (!fs::exists(to)) fs::create_directories(to);
        } else if (entry.is_regular_file()) {
            // The iterator does not report the root itself, so for a file directly under source
            // this is what creates destination.
            fs::create_directories(to.parent_path());
            CopyFileIfOlder(entry.path(), to);
        }
    }
}

// The name an asset has in a bin directory: a directory keeps its own name, a convertible file
// takes the extension from ConvertedAssetExtension, and anything else gives an empty string, which
// StageIfPresent skips.
std::string AssetOutputName(const fs::path& asset)
{
    if (fs::is_directory(asset)) return asset.filename().string();
    std::optional<std::string_view> container = ConvertedAssetExtension(asset);
    if (!container) return {};
    return asset.filename().replace_extension(*container).string();
}

// An output the dependency has not produced is passed over silently, not treated as an error.
void StageIfPresent(const fs::path& depBin, const fs::path& binDir, const std::string& name)
{
    if (name.empty()) return;
    if (fs::exists(depBin / name)) CopyIfNewer(depBin / name, binDir / name);
}

} // namespace

void CopyIfNewer(const fs::path& source, const fs::path& destination)
{
    if (fs::is_directory(source)) CopyTree(source, destination);
    else CopyFileIfOlder(source, destination);
}

// Does not let a std::exception escape; it turns one into the shared failed flag and error text.
// Nothing is copied once failed is set.
void CopyConfigurationFiles(const Configuration& configuration, const fs::path& binDir, std::atomic<bool>& failed,
                            std::string& error)
{
    Progress::Task task(std::format("Copying files for {}", configuration.name));
    if (failed.load()) return;
    try {
        for (const fs::path& from : configuration.files) {
            fs::path destination = binDir / from.filename();
            if (fs::is_directory(from)) CopyTree(from, destination);
            else CopyFileIfOlder(from, destination);
        }
    } catch (const std::exception& exception) {
        // Only the caller that flips failed from false to true writes error, so the first
        // failure's text is kept and concurrent failures do not write the string together.
        bool expected = false;
        if (failed.compare_exchange_strong(expected, true)) error = exception.what();
    }
}

// Copies from each reachable dependency's bin directory, not from its sources, so those
// dependencies must have finished their own outputs first. Unlike CopyConfigurationFiles,
// exceptions reach the caller.
void StageDependencyOutputs(const Configuration& configuration, const fs::path& binDir)
{
    for (const Configuration* dependency : ReachableDependencies(configuration)) {
        fs::path depBin = dependency->BinDir();
        // This name has to match what Shader::OutputPath gives, or the shader would be taken as
        // absent and skipped.
        for (const Shader& shader : dependency->shaders)
            StageIfPresent(depBin, binDir, fs::path(shader.path.filename()).replace_extension("spv").string());
        for (const fs::path& file : dependency->files) StageIfPresent(depBin, binDir, file.filename().string());
        for (const fs::path& asset : dependency->assets) StageIfPresent(depBin, binDir, AssetOutputName(asset));
    }
}

void CopySharedLibraries(const Configuration& configuration, const fs::path& binDir)
{
    bool mingw = IsMingwTarget(configuration.target);
    for (const Configuration* dependency : ReachableDependencies(configuration)) {
        // A library built for another target could not be loaded by this output, so it is left
        // out.
        if (dependency->type != ConfigurationType::SharedLibrary || dependency->target != configuration.target) continue;
        fs::path depBin = dependency->BinDir();
        std::vector<std::string> names;
        // On MinGW the import library travels with the DLL: outputName engine gives engine.dll and
        // libengine.dll.a.
        if (mingw) names = {dependency->outputName + ".dll", "lib" + dependency->outputName + ".dll.a"};
        else names = {OutputPath(*dependency).filename().string()};
        for (const std::string& name : names)
            if (fs::exists(depBin / name)) CopyFileIfOlder(depBin / name, binDir / name);
    }
}

} // namespace Wendrel
