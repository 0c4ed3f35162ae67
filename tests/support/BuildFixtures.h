// Helpers for tests that build small projects: a temporary folder, file writing, file
// times, a fake compiler that logs its arguments, and the two-configuration fixture.
#pragma once
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <sstream>
#include <string>
#include <vector>
#include <unistd.h>

namespace TestSupport {

namespace fs = std::filesystem;

// A fresh folder below out/test-tmp, removed again at the end of the test.
struct TempFolder {
    fs::path path;
    explicit TempFolder(const std::string& name)
    {
        const char* repo = std::getenv("WENDREL_REPO");
        fs::path base = fs::path(repo ? repo : fs::current_path().string()) / "out" / "test-tmp";
        path = base / (name + "-" + std::to_string(::getpid()));
        fs::remove_all(path);
        fs::create_directories(path);
    }
    ~TempFolder()
    {
        std::error_code ignored;
        if (std::getenv("WENDREL_KEEP_TEST_FILES") == nullptr) fs::remove_all(path, ignored);
    }
    TempFolder(const TempFolder&) = delete;
    TempFolder& operator=(const TempFolder&) = delete;
};

inline void WriteText(const fs::path& file, const std::string& text)
{
    fs::create_directories(file.parent_path());
    std::ofstream(file, std::ios::binary | std::ios::trunc) << text;
}

// An edit that changes what a compiler makes of the file: a comment line at its end.
inline void AppendComment(const fs::path& file)
{
    std::ofstream(file, std::ios::binary | std::ios::app) << "// edited\n";
}

inline std::string ReadText(const fs::path& file)
{
    std::ifstream in(file, std::ios::binary);
    return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

inline std::vector<std::string> ReadLines(const fs::path& file)
{
    std::vector<std::string> lines;
    std::istringstream in(ReadText(file));
    for (std::string line; std::getline(in, line);) lines.push_back(line);
    return lines;
}

// Sets the time of every regular file below dir to now + offset.
inline void SetTreeTime(const fs::path& dir, std::chrono::seconds offset)
{
    auto when = fs::file_time_type::clock::now() + offset;
    for (const auto& entry : fs::recursive_directory_iterator(dir))
        if (entry.is_regular_file()) fs::last_write_time(entry.path(), when);
}

inline void SetTime(const fs::path& file, std::chrono::seconds offset)
{
    fs::last_write_time(file, fs::file_time_type::clock::now() + offset);
}

// A /bin/sh stand-in for clang++, clang and llvm-ar: appends its arguments to log, prints
// the text after FAKE_FAIL in its source file (and fails) when there is one, and
// otherwise writes the file named after -o (or after rcs for the archiver) and the one
// named by -fmodule-output=, each with a checksum of the source and the module files read,
// printing the text after FAKE_WARN first when there is one (a compile with warnings only).
// A source that says FAKE_SLOW takes half a second. As clang does, the module file is written
// in place and closed before the object: a source that says FAKE_SLOW_CODEGEN then takes a
// second more and logs "finished <source>", and one with FAKE_LATE_FAIL <text> */ prints the
// text and fails after its module file was written.
inline fs::path WriteFakeCompiler(const fs::path& dir, const fs::path& log)
{
    fs::path script = dir / "fake-compiler.sh";
    WriteText(script, R"(#!/bin/sh
printf '%s\n' "$*" >> ")" + log.string() + R"("
case " $* " in *" -print-target-triple "*) echo x86_64-pc-linux-gnu; exit 0;; esac
if [ "$1" = rcs ]; then : > "$2"; exit 0; fi
out=""; prev=""; src=""; bmi=""; reads=""
for a in "$@"; do
    [ "$prev" = "-o" ] && out="$a"
    case "$a" in -fmodule-output=*) bmi="${a#-fmodule-output=}";; esac
    case "$a" in -fmodule-file=*=*) f="${a#-fmodule-file=}"; reads="$reads ${f#*=}";; esac
    case "$a" in *.pcm) [ "$prev" != "-o" ] && reads="$reads $a";; esac
    case "$a" in *.cppm|*.cpp|*.c|*.cu|*.ixx|*.mpp|*.cxx|*.cc) src="$a";; esac
    prev="$a"
done
if [ -n "$src" ] && [ -f "$src" ]; then
    grep -qw FAKE_SLOW "$src" && sleep 0.5
    message=$(sed -n 's/.*FAKE_FAIL \(.*\) \*\/.*/\1/p' "$src" | head -n 1)
    if [ -n "$message" ]; then echo "$message"; exit 1; fi
    warning=$(sed -n 's/.*FAKE_WARN \(.*\) \*\/.*/\1/p' "$src" | head -n 1)
    [ -n "$warning" ] && echo "$warning"
fi
# An output's content is a checksum of the source and the module files read, so an output
# made again from the same inputs has the same bytes.
content=$( { [ -n "$src" ] && cat "$src"; for f in $reads; do cat "$f"; done; } 2>/dev/null | cksum)
[ -n "$bmi" ] && printf '%s\n' "$content" > "$bmi"
if [ -n "$src" ] && [ -f "$src" ]; then
    grep -q FAKE_SLOW_CODEGEN "$src" && sleep 1
    late=$(sed -n 's/.*FAKE_LATE_FAIL \(.*\) \*\/.*/\1/p' "$src" | head -n 1)
    if [ -n "$late" ]; then echo "$late"; exit 1; fi
    grep -q FAKE_SLOW_CODEGEN "$src" && printf 'finished %s\n' "$src" >> ")" + log.string() + R"("
fi
[ -n "$out" ] && printf '%s\n' "$content" > "$out"
exit 0
)");
    fs::permissions(script, fs::perms::owner_all | fs::perms::group_read | fs::perms::others_read);
    return script;
}

// Points the library at the fake compiler; call before anything that uses the library.
inline fs::path UseFakeToolchain(const fs::path& dir)
{
    fs::path log = dir / "commands.log";
    fs::path script = WriteFakeCompiler(dir, log);
    WriteText(dir / "libcxx" / "share" / "libc++" / "v1" / "std.cppm", "export module std;\n");
    ::setenv("WENDREL_CXX", script.c_str(), 1);
    ::setenv("WENDREL_CC", script.c_str(), 1);
    ::setenv("WENDREL_AR", script.c_str(), 1);
    ::setenv("LIBCXX_DIR", (dir / "libcxx").c_str(), 1);
    ::setenv("XDG_CACHE_HOME", (dir / "cache").c_str(), 1);
    return log;
}

// Sources of the fixture: a library module Greet with partitions Text and Format (Format
// imports Text) and an implementation unit; an executable module App with partitions
// Words, Banner (imports Words and Greet) and Extra, main.cpp and a C source.
inline void WriteFixtureSources(const fs::path& root)
{
    WriteText(root / "lib" / "Greet.cppm", "export module Greet;\nexport import :Text;\nexport import :Format;\n");
    WriteText(root / "lib" / "Greet-Text.cppm",
              "export module Greet:Text;\nimport std;\nexport namespace greet { std::string Word(); }\n");
    WriteText(root / "lib" / "Greet-Format.cppm",
              "export module Greet:Format;\nimport std;\nimport :Text;\n"
              "export namespace greet {\ninline std::string Line(std::string_view who) { return Word() + \", \" + std::string(who); }\n}\n");
    WriteText(root / "lib" / "Greet.cpp",
              "module Greet;\nimport std;\nnamespace greet { std::string Word() { return \"hello\"; } }\n");
    WriteText(root / "app" / "App.cppm",
              "export module App;\nexport import :Words;\nexport import :Banner;\nexport import :Extra;\n");
    WriteText(root / "app" / "App-Words.cppm",
              "export module App:Words;\nimport std;\nexport namespace app { inline std::string Who() { return \"world\"; } }\n");
    WriteText(root / "app" / "App-Banner.cppm",
              "export module App:Banner;\nimport std;\nimport :Words;\nimport Greet;\n"
              "export namespace app { inline std::string Banner() { return \"[\" + greet::Line(Who()) + \"]\"; } }\n");
    WriteText(root / "app" / "App-Extra.cppm",
              "export module App:Extra;\nexport namespace app { inline int Extra() { return 0; } }\n");
    WriteText(root / "app" / "main.cpp",
              "import std;\nimport App;\nextern \"C\" int twice(int);\n"
              "int main() { std::cout << app::Banner() << ' ' << twice(21) + app::Extra() << '\\n'; return 0; }\n");
    WriteText(root / "app" / "util.c", "int twice(int x) { return 2 * x; }\n");
}

} // namespace TestSupport
