// External code's own helpers: git checkouts, CMake commands and pkg-config answers.
module Wendrel.Build:ExternalCode;
import std;
import :Platform;
import :External;

namespace Wendrel {

// Clones source into folder, or brings an existing checkout up to date; empty text on success.
std::string FetchGit(const GitSource& source, const std::filesystem::path& folder);
// The checkout's name derived from the url ("C:/repos/fmt.git" gives "fmt").
std::string DeriveName(const GitSource& source);
// Options quoted one by one and joined with blanks.
std::string JoinOptions(std::span<const std::string> options);
// Where an external dependency is checked out for a target: <cache>/external/<name>-<hash>.
// Empty when no name can be derived.
std::filesystem::path ExternalCheckoutFolder(const ExternalDependency& dependency, std::string_view target);
// The CMake configure command of an external dependency. On Linux and other ELF targets it
// builds static, position-independent libraries against libc++, as the program does.
std::string CMakeConfigureCommand(const std::filesystem::path& checkout, const std::filesystem::path& buildFolder,
                                  std::string_view target, std::span<const std::string> options);
// Runs `cmake --build` in the build folder; empty text on success.
std::string BuildCMake(const std::filesystem::path& buildFolder);

// The words of a pkg-config answer, each as one /bin/sh word (a backslash keeps the
// character after it, as pkg-config escapes blanks in paths).
std::vector<std::string> PkgConfigWords(std::string_view text);

} // namespace Wendrel
