// Helpers for the tests of project loading and launching: temporary folders, files,
// file times, environment and captured standard streams. Plain C++, header only.
#pragma once
#include <cstdio>
#include <cstdlib>
#include <fcntl.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <map>
#include <sstream>
#include <string>
#include <string_view>

namespace loading_fixture {

namespace fs = std::filesystem;

// A fresh folder under the system's temporary directory, removed with everything in it.
class TempDir {
public:
    explicit TempDir(std::string_view tag = "wendrel")
    {
        std::string pattern = (fs::temp_directory_path() / (std::string(tag) + "-XXXXXX")).string();
        if (::mkdtemp(pattern.data()) == nullptr) throw std::runtime_error("mkdtemp failed");
        root = fs::canonical(pattern);
    }
    ~TempDir()
    {
        std::error_code ignored;
        fs::remove_all(root, ignored);
    }
    TempDir(const TempDir&) = delete;
    TempDir& operator=(const TempDir&) = delete;
    const fs::path& Path() const { return root; }
    fs::path operator/(const fs::path& relative) const { return root / relative; }

private:
    fs::path root;
};

inline void WriteFile(const fs::path& path, std::string_view text)
{
    if (path.has_parent_path()) fs::create_directories(path.parent_path());
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out << text;
}

inline void WriteScript(const fs::path& path, std::string_view text)
{
    WriteFile(path, text);
    fs::permissions(path, fs::perms::owner_all | fs::perms::group_read | fs::perms::group_exec |
                              fs::perms::others_read | fs::perms::others_exec);
}

inline std::string ReadFile(const fs::path& path)
{
    std::ifstream in(path, std::ios::binary);
    std::ostringstream text;
    text << in.rdbuf();
    return text.str();
}

// Sets a file's last write time relative to now.
inline void SetAge(const fs::path& path, std::chrono::seconds age)
{
    fs::last_write_time(path, fs::file_time_type::clock::now() - age);
}

inline void Touch(const fs::path& path) { SetAge(path, std::chrono::seconds(0)); }

// The last write times of every file with the extension in a folder, by file name.
inline std::map<std::string, fs::file_time_type> TimesOf(const fs::path& dir, std::string_view extension)
{
    std::map<std::string, fs::file_time_type> times;
    for (const fs::directory_entry& entry : fs::directory_iterator(dir))
        if (entry.path().extension() == extension) times[entry.path().filename().string()] = entry.last_write_time();
    return times;
}

// Copies a project's sources as a fresh clone has them: without the build and bin folders
// of earlier runs.
inline void CopySources(const fs::path& source, const fs::path& copy)
{
    for (auto it = fs::recursive_directory_iterator(source); it != fs::recursive_directory_iterator(); ++it) {
        fs::path relative = it->path().lexically_relative(source);
        if (it.depth() == 0 && it->is_directory() && (relative == "build" || relative == "bin")) {
            it.disable_recursion_pending();
            continue;
        }
        if (it->is_directory()) fs::create_directories(copy / relative);
        else if (it->is_regular_file()) fs::copy_file(it->path(), copy / relative);
    }
}

inline void SetEnv(const char* name, const std::string& value) { ::setenv(name, value.c_str(), 1); }

// Sends standard output or standard error (by descriptor) into a file while alive.
class CapturedStream {
public:
    explicit CapturedStream(int descriptor, fs::path file) : descriptor(descriptor), file(std::move(file))
    {
        std::fflush(nullptr);
        saved = ::dup(descriptor);
        int target = ::open(this->file.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
        ::dup2(target, descriptor);
        ::close(target);
    }
    ~CapturedStream() { Restore(); }
    CapturedStream(const CapturedStream&) = delete;
    CapturedStream& operator=(const CapturedStream&) = delete;
    // Restores the stream and returns what was written to it.
    std::string Finish()
    {
        Restore();
        return ReadFile(file);
    }

private:
    void Restore()
    {
        if (saved < 0) return;
        std::fflush(nullptr);
        ::dup2(saved, descriptor);
        ::close(saved);
        saved = -1;
    }
    int descriptor;
    fs::path file;
    int saved = -1;
};

} // namespace loading_fixture
