// Staging: what an output needs at run time is copied into its bin directory (the
// configuration's files, its dependencies' shaders, files and assets, shared libraries).
// Every copy is written under a temporary name and renamed into place.
module;
#include <cstdio>
module Wendrel.Build;
import std;
import :Model;
import :Steps;
import :Planning;

namespace Wendrel {

namespace fs = std::filesystem;

namespace {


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


// Every file of a `files` folder at its place below destination. A symbolic link stands for
// what it points to: a file is copied with the link's name, a folder is walked like one of
// the tree's own (a link back into a folder being walked is an error, not an endless
// walk), and a link to nothing is an error that names it. Other kinds of entries (a pipe,
// a socket) are left out.
void AddFolderCopies(const fs::path& folder, const fs::path& destination, std::vector<fs::path>& walking,
                     FileCopies& copies)
{
    walking.push_back(folder);
    auto holds = [&](const fs::path& linked) {
        fs::path target = fs::canonical(linked);
        return std::ranges::any_of(walking, [&](const fs::path& each) { return fs::canonical(each) == target; });
    };
    for (const fs::directory_entry& entry : fs::directory_iterator(folder)) {
        fs::path to = destination / entry.path().filename();
        if (entry.is_symlink()) {
            std::error_code error;
            fs::file_status target = fs::status(entry.path(), error);
            if (!fs::exists(target))
                throw std::runtime_error(std::format("files: {} is a symbolic link to {}, which does not exist",
                                                     entry.path().string(), fs::read_symlink(entry.path(), error).string()));
            if (fs::is_directory(target) && holds(entry.path()))
                throw std::runtime_error(std::format("files: {} is a symbolic link to a folder that holds it",
                                                     entry.path().string()));
        }
        if (entry.is_directory()) AddFolderCopies(entry.path(), to, walking, copies);
        else if (entry.is_regular_file()) copies.emplace_back(entry.path(), to);
    }
    walking.pop_back();
}

} // namespace

FileCopies ConfigurationFileCopies(const Configuration& configuration, const fs::path& binDir)
{
    FileCopies copies;
    for (const fs::path& entry : configuration.files) {
        fs::path from = InConfigurationFolder(configuration, entry);
        if (fs::is_directory(from)) {
            std::vector<fs::path> walking;
            AddFolderCopies(from, binDir / from.filename(), walking, copies);
        } else {
            AddCopies(from, binDir / from.filename(), copies);
        }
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

std::vector<BuildStep> StagingSteps(const Configuration& configuration, const fs::path& binDir)
{
    std::vector<BuildStep> steps;
    std::unordered_map<std::string, fs::path> staged;
    for (const auto& [source, destination] : ConfigurationFileCopies(configuration, binDir)) {
        std::string to = AbsolutePath(destination);
        auto [first, added] = staged.try_emplace(to, source);
        if (!added) {
            // The same file listed twice is one copy; two files for one place are a choice.
            if (AbsolutePath(first->second) != AbsolutePath(source)) {
                Progress::Clear();
                std::println(stderr, "warning: files: {} is not staged: {} is staged as {} (listed first)",
                             source.string(), first->second.string(), to);
            }
            continue;
        }
        BuildStep step = CopyStep(source, destination);
        if (steps.empty()) step.task = std::format("Copying files for {}", configuration.name);
        else step.partOf = 0;
        steps.push_back(std::move(step));
    }
    // Folders are staged with their whole tree, empty folders included.
    for (const fs::path& entry : configuration.files) {
        fs::path from = InConfigurationFolder(configuration, entry);
        std::error_code error;
        if (!fs::is_directory(from, error)) continue;
        for (fs::recursive_directory_iterator it(from, error), end; !error && it != end; it.increment(error))
            if (it->is_directory(error)) fs::create_directories(binDir / from.filename() / fs::relative(it->path(), from), error);
    }
    return steps;
}

BuildStep MsvcRuntimeCopy(const fs::path& binDir)
{
    BuildStep step;
    step.name = "Copying c++.dll";
    step.output = AbsolutePath(binDir / "c++.dll");
    step.command = std::format("cp -f \"${{LIBCXX_DIR}}/lib/c++.dll\" {}", ShellQuote(step.output));
    step.always = true;
    step.action = [command = step.command, output = step.output] {
        (void)RunCommandChecked(command);
        std::error_code ignored;
        if (!fs::exists(output, ignored)) std::ofstream(output).flush();
        return std::string();
    };
    return step;
}

} // namespace Wendrel
