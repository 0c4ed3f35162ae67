// The asset steps of a build: images and meshes are converted into containers, every other
// file of an asset folder is copied unchanged, each only when it or its output changed.
module Wendrel.Build;
import std;
import :Model;
import :Steps;
import :Planning;

namespace Wendrel {

namespace fs = std::filesystem;

namespace {

// Changes whenever a conversion would produce different bytes from the same source.
constexpr std::string_view kConverterVersion = "2";

// Debug builds convert with the fast level; the level is part of the command, so switching
// between debug and release converts again.
BuildStep ConversionStep(const fs::path& source, const fs::path& destination, AssetCompression compression)
{
    BuildStep step;
    std::string from = AbsolutePath(source);
    std::string to = AbsolutePath(destination);
    step.task = std::format("Compressing asset {}", source.filename().string());
    step.name = step.task;
    std::string_view level = compression == AssetCompression::Fast ? "fast" : "best";
    step.command = std::format("convert {} {} (converter {}, {} compression)", ShellQuote(from), ShellQuote(to),
                               kConverterVersion, level);
    step.output = to;
    step.sources = {from};
    step.action = [from, to, compression] {
        std::error_code ignored;
        fs::create_directories(fs::path(to).parent_path(), ignored);
        return CompressAsset(from, to, compression);
    };
    return step;
}

// Copies of the other files of asset folders show as one progress step.
void AddPassthroughCopy(const fs::path& source, const fs::path& destination, std::vector<BuildStep>& steps,
                        std::size_t& first)
{
    BuildStep step = CopyStep(source, destination);
    if (first == BuildStep::kNone) {
        step.task = "Copying asset passthrough files";
        first = steps.size();
    } else {
        step.partOf = first;
    }
    steps.push_back(std::move(step));
}

// Walks an asset folder: images and meshes are converted, everything else is copied,
// both below <binDir>/<folder name>/ at their relative places.
void AddAssetFolder(const fs::path& folder, const fs::path& binDir, AssetCompression compression,
                    std::vector<BuildStep>& steps, std::size_t& firstCopy)
{
    fs::path target = binDir / folder.filename();
    for (const fs::directory_entry& entry : fs::recursive_directory_iterator(folder)) {
        if (!entry.is_regular_file()) continue;
        fs::path relative = entry.path().lexically_relative(folder);
        if (auto extension = ConvertedAssetExtension(entry.path())) {
            fs::path destination = target / relative.parent_path() / entry.path().filename();
            steps.push_back(ConversionStep(entry.path(), destination.replace_extension(*extension), compression));
        } else {
            AddPassthroughCopy(entry.path(), target / relative, steps, firstCopy);
        }
    }
}

} // namespace

std::vector<BuildStep> AssetSteps(const Configuration& configuration, const fs::path& binDir, std::atomic<bool>& failed,
                                  std::string& error)
{
    std::vector<BuildStep> steps;
    std::size_t firstCopy = BuildStep::kNone;
    AssetCompression compression = configuration.debug ? AssetCompression::Fast : AssetCompression::Best;
    for (const fs::path& entry : configuration.assets) {
        fs::path asset = InConfigurationFolder(configuration, entry);
        if (fs::is_directory(asset)) {
            AddAssetFolder(asset, binDir, compression, steps, firstCopy);
        } else if (auto extension = ConvertedAssetExtension(asset)) {
            fs::path destination = binDir / asset.filename();
            steps.push_back(ConversionStep(asset, destination.replace_extension(*extension), compression));
        } else {
            FailBuild(failed, error,
                      std::format("{}: unsupported asset extension (expected .png/.tga/.jpg/.bmp/.obj, or a directory)",
                                  asset.string()));
            break;
        }
    }
    return steps;
}

} // namespace Wendrel
