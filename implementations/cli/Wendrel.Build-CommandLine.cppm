// Pieces of the command line: hints, `new`, `clean` and launching what was built.
module Wendrel.Build:CommandLine;
import std;
import :Platform;
import :Clang;

namespace Wendrel {

// The candidates nearest to name (letters compared without case, a swap of two neighbours
// counting as one edit), when any is near enough to be a likely misspelling.
std::vector<std::string> NearestNames(std::string_view name, std::span<const std::string> candidates);
// Empty when the targets of the configuration and its dependencies are ones the compiler
// knows; else a sentence naming the first that is not and why.
std::string UnusableTargetMessage(const Configuration& configuration);
// For a build error that is the compiler's "module 'X' not found": a line (starting with a
// line feed) naming the nearest modules of the project and its dependencies; else empty.
std::string UnknownModuleHint(const Configuration& configuration, std::string_view error);
// For a project argument nothing read: " (did you mean '--shared'?)" and the like, or empty.
std::string SpellingHint(std::string_view argument);
// Writes the folder `name` with a project file, a module, main.cpp and one test; returns
// what to do next. Throws when the folder exists with files in it or the name gives no module.
std::string CreateNewProject(std::string_view name);
// Removes the variant folders under build/ and bin/ of the configuration, its dependencies
// and its tests: all of them, the named ones, or (selectedOnly) those of the variant the
// project arguments chose. Returns the line to print.
std::string CleanVariants(const Configuration& configuration, std::span<const std::string> variants, bool selectedOnly);

// Starts what a successful build of an executable produced (-r, run), with the program's
// arguments; returns the program's own exit status (128+N when a signal N ended it).
int LaunchOutput(const Configuration& configuration, std::span<const std::string_view> programArgs = {});

} // namespace Wendrel
