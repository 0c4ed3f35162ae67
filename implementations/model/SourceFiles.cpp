// Where the files a configuration lists are: entries are taken relative to the
// configuration's folder, and a listed source that does not exist is named as written.
module Wendrel.Build;
import std;
import :Model;

namespace Wendrel {

namespace fs = std::filesystem;

fs::path InConfigurationFolder(const Configuration& configuration, const fs::path& entry)
{
    if (entry.is_absolute() || configuration.path.empty()) return entry;
    return configuration.path / entry;
}

fs::path ForeignSourceFile(const Configuration& configuration, const fs::path& entry, std::string_view extension)
{
    fs::path file = InConfigurationFolder(configuration, entry);
    if (file.extension() == extension) return file;
    return file.string() + std::string(extension);
}

std::string SourceLanguageFlag(std::string_view extension, bool interfaceUnit)
{
    // clang takes .cppm for a module interface and .cpp, .cc, .cxx, .c++ for C++; any other
    // extension (.ixx is a linker input to it) is named explicitly.
    if (interfaceUnit) return extension == ".cppm" ? "" : "-x c++-module ";
    bool known = extension == ".cpp" || extension == ".cc" || extension == ".cxx" || extension == ".c++";
    return known ? "" : "-x c++ ";
}

std::string ConfigurationLabel(const Configuration& configuration)
{
    if (!configuration.name.empty()) return configuration.name;
    if (!configuration.outputName.empty()) return configuration.outputName;
    return std::format("the configuration in {}", AbsolutePath(configuration.path.empty() ? "." : configuration.path));
}

std::string MissingSourceMessage(const Configuration& configuration, std::string_view kind, const fs::path& entry,
                                 const fs::path& file)
{
    return std::format("{} '{}' of {}: no such file: {}", kind, entry.string(), ConfigurationLabel(configuration),
                       AbsolutePath(file));
}

std::string MissingForeignSource(const Configuration& configuration)
{
    auto check = [&](const std::vector<fs::path>& entries, std::string_view kind, std::string_view extension) {
        for (const fs::path& entry : entries) {
            fs::path file = ForeignSourceFile(configuration, entry, extension);
            std::error_code error;
            if (!fs::is_regular_file(file, error) && !IsCommandOutput(configuration, file))
                return MissingSourceMessage(configuration, kind, entry, file);
        }
        return std::string();
    };
    if (std::string missing = check(configuration.cFiles, "C source", ".c"); !missing.empty()) return missing;
    return check(configuration.cudaFiles, "CUDA source", ".cu");
}

namespace {

std::mutex g_codeFoldersMutex;
std::string g_projectFolder;
std::vector<std::string> g_subProjectFolders;

bool Below(std::string_view file, std::string_view folder)
{
    return file.size() > folder.size() && file.starts_with(folder) && file[folder.size()] == '/';
}

} // namespace

void SetProjectFolder(const fs::path& folder)
{
    std::lock_guard lock(g_codeFoldersMutex);
    g_projectFolder = AbsolutePath(folder);
}

void AddSubProjectFolder(const fs::path& folder)
{
    std::lock_guard lock(g_codeFoldersMutex);
    std::string absolute = AbsolutePath(folder);
    if (!std::ranges::contains(g_subProjectFolders, absolute)) g_subProjectFolders.push_back(absolute);
}

bool IsOwnCode(const std::string& file)
{
    std::string cache;
    try {
        cache = AbsolutePath(GetCacheDir());
    } catch (const std::exception&) {
    }
    std::lock_guard lock(g_codeFoldersMutex);
    if (g_projectFolder.empty()) return true;
    if (!Below(file, g_projectFolder) || (!cache.empty() && Below(file, cache))) return false;
    // A sub-project in a folder of the project is someone else's code; one whose folder holds
    // the project's is not told apart this way.
    return std::ranges::none_of(g_subProjectFolders, [&](const std::string& folder) {
        return Below(file, folder) && !Below(g_projectFolder, folder) && folder != g_projectFolder;
    });
}

} // namespace Wendrel
