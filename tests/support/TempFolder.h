// A fresh folder under /tmp, removed with everything in it when the guard ends.
#pragma once
#include <cstdlib>
#include <filesystem>
#include <stdexcept>
#include <string>

// Makes a uniquely named directory on construction, lends its path through Path(), and deletes the
// tree on destruction.
class TempFolder {
public:
    explicit TempFolder(const std::string& prefix = "wendrel-test")
    {
        std::string pattern = (std::filesystem::temp_directory_path() / (prefix + "-XXXXXX")).string();
        // mkdtemp overwrites the six X's in place, so pattern then holds the real name.
        if (::mkdtemp(pattern.data()) == nullptr) throw std::runtime_error("cannot create a temporary folder");
        folder = pattern;
    }
    ~TempFolder()
    {
        // The error_code overload reports failure without throwing out of the destructor.
        std::error_code ignored;
        std::filesystem::remove_all(folder, ignored);
    }
    // A copy would delete the same folder.
    TempFolder(const TempFolder&) = delete;
    TempFolder& operator=(const TempFolder&) = delete;

    const std::filesystem::path& Path() const { return folder; }

private:
    std::filesystem::path folder;
};
