// The asset step of a build: decides on the driver's thread which images and meshes are
// stale, converts each on a worker of its own, and copies the other files of asset
// folders unchanged.
module Wendrel.Build:AssetStep_impl;
import std;
import :Platform;
import :Clang;
import :Asset;
import :Progress;

namespace Wendrel {

namespace fs = std::filesystem;

namespace {

// The exchange lets one thread through, so the first failure's text is kept and error has a single
// writer. The flag is set before the text is stored, so error may be read only after the workers
// are joined.
void Fail(std::atomic<bool>& failed, std::string& error, std::string text)
{
    bool expected = false;
    if (failed.compare_exchange_strong(expected, true)) error = std::move(text);
}

// A missing destination counts as stale, and so does an unreadable source time, which leaves the
// report to the conversion or copy. Equal times count as up to date.
bool IsStale(const fs::path& source, const fs::path& destination)
{
    std::error_code error;
    auto destinationTime = fs::last_write_time(destination, error);
    if (error) return true;
    auto sourceTime = fs::last_write_time(source, error);
    return error || destinationTime < sourceTime;
}

void StartConversion(const fs::path& source, const fs::path& destination, std::vector<std::thread>& work,
                     std::atomic<bool>& failed, std::string& error)
{
    // The check runs on the calling thread, so an up-to-date asset costs no thread.
    if (!IsStale(source, destination)) return;
    // The paths are captured by value because the caller's variables are gone before the worker
    // ends. The flag and error text are references, so they must outlive every thread in work.
    work.emplace_back([source, destination, &failed, &error] {
        Progress::Task task(std::format("Compressing asset {}", source.filename().string()));
        // Work that starts after a failure ends here; a conversion already running is not
        // interrupted.
        if (failed) return;
        try {
            std::error_code ignored;
            fs::create_directories(destination.parent_path(), ignored);
            if (std::string problem = CompressAsset(source, destination); !problem.empty())
                Fail(failed, error, std::move(problem));
        } catch (const std::exception& exception) {
            Fail(failed, error, std::format("{}: {}", source.string(), exception.what()));
        }
    });
}

using CopyList = std::vector<std::pair<fs::path, fs::path>>;

// All plain copies share one thread, which takes over the list. Unlike conversions, their
// staleness is checked on that worker.
void StartPassthroughCopies(CopyList copies, std::vector<std::thread>& work, std::atomic<bool>& failed,
                            std::string& error)
{
    if (copies.empty()) return;
    work.emplace_back([copies = std::move(copies), &failed, &error] {
        Progress::Task task("Copying asset passthrough files");
        if (failed) return;
        try {
            for (const auto& [source, destination] : copies) {
                fs::create_directories(destination.parent_path());
                if (IsStale(source, destination)) CopyFileAtomically(source, destination);
            }
        } catch (const std::exception& exception) {
            Fail(failed, error, exception.what());
        }
    });
}

// Walks an asset folder: images and meshes are converted, everything else is copied,
// both below <binDir>/<folder name>/ at their relative places.
void VisitAssetFolder(const fs::path& folder, const fs::path& binDir, CopyList& copies,
                      std::vector<std::thread>& work, std::atomic<bool>& failed, std::string& error)
{
    // The folder's own name is kept below binDir: for the folder "res" and binDir "bin",
    // res/ui/icon.png becomes bin/res/ui/icon.ctex, while res/ui/font.ttf goes to
    // bin/res/ui/font.ttf.
    fs::path target = binDir / folder.filename();
    for (const fs::directory_entry& entry : fs::recursive_directory_iterator(folder)) {
        if (!entry.is_regular_file()) continue;
        fs::path relative = entry.path().lexically_relative(folder);
        if (auto extension = ConvertedAssetExtension(entry.path())) {
            fs::path destination = target / relative.parent_path() / entry.path().filename();
            StartConversion(entry.path(), destination.replace_extension(*extension), work, failed, error);
        } else {
            copies.emplace_back(entry.path(), target / relative);
        }
    }
}

} // namespace

// Only starts the work: the caller must join the threads in work before it reads error or lets
// failed and error go. Exceptions from walking a folder reach the caller, possibly with threads
// already running.
void StartAssetStep(const Configuration& configuration, const fs::path& binDir, std::vector<std::thread>& work,
                    std::atomic<bool>& failed, std::string& error)
{
    CopyList copies;
    for (const fs::path& asset : configuration.assets) {
        if (fs::is_directory(asset)) {
            VisitAssetFolder(asset, binDir, copies, work, failed, error);
        } else if (auto extension = ConvertedAssetExtension(asset)) {
            fs::path destination = binDir / asset.filename();
            StartConversion(asset, destination.replace_extension(*extension), work, failed, error);
        } else {
            Fail(failed, error, std::format(
                "{}: unsupported asset extension (expected .png/.tga/.jpg/.bmp/.obj, or a directory)", asset.string()));
            // Conversions started for earlier entries stay in work for the caller to join. The
            // copy worker started below sees the failure flag and copies nothing.
            break;
        }
    }
    StartPassthroughCopies(std::move(copies), work, failed, error);
}

} // namespace Wendrel
