// The project model's own helpers: the configurations a configuration reaches, where its
// listed files are, how messages name it, and the checks that run before a build.
module Wendrel.Build:Model;
import std;
import :Platform;
import :Interface;
import :Implementation;
import :Clang;

namespace Wendrel {

// The configurations reachable through dependencies, depth first in list order, each once;
// the configuration itself is not part of the list.
std::vector<const Configuration*> ReachableDependencies(const Configuration& configuration);

// The first failure of a build wins: whoever switches failed from false to true writes the
// error text. Returns whether this call did.
bool FailBuild(std::atomic<bool>& failed, std::string& error, std::string text);
// A path as the build records it: absolute and lexically normal.
std::string AbsolutePath(const std::filesystem::path& path);

// A relative source, file or asset entry of a configuration, in the configuration's folder
// (the current folder when its path is empty); absolute entries stay as they are.
std::filesystem::path InConfigurationFolder(const Configuration& configuration, const std::filesystem::path& entry);
// The file of a C or CUDA source entry (extension ".c" or ".cu"): in the configuration's
// folder, with the extension added unless the entry has it already.
std::filesystem::path ForeignSourceFile(const Configuration& configuration, const std::filesystem::path& entry,
                                        std::string_view extension);
// What the compiler needs before a source with this extension so that it reads it as a
// module interface unit, or as C++: "-x c++-module " for an interface not named .cppm.
std::string SourceLanguageFlag(std::string_view extension, bool interfaceUnit);
// The configuration as messages name it: its name, else its output name, else its folder.
std::string ConfigurationLabel(const Configuration& configuration);
// "<kind> '<entry as listed>' of <configuration>: no such file: <absolute file>".
std::string MissingSourceMessage(const Configuration& configuration, std::string_view kind,
                                 const std::filesystem::path& entry, const std::filesystem::path& file);
// That message for the first listed C or CUDA source that does not exist; empty when all do.
std::string MissingForeignSource(const Configuration& configuration);

// The message for a dependency pointer, at any depth, that names a configuration which was
// moved from or destroyed; empty when every dependency is a live configuration.
std::string FindMovedDependency(const Configuration& configuration);
// "dependency cycle: ..." or "import cycle: ..." naming the whole chain; empty when there is none.
std::string FindDependencyCycle(const Configuration& configuration);
std::string FindImportCycle(const Configuration& configuration);
// "module M is declared by two files: ..." when the configuration and the configurations it
// depends on take one module from two different files; empty when each module has one file.
std::string FindModuleWithTwoFiles(const Configuration& configuration);

// A library built for a consumer takes the consumer's variant: target, tuning, debug
// setting, sysroot and standard. VariantKey names that variant, for caches of such libraries.
void TakeVariant(Configuration& library, const Configuration& consumer);
std::string VariantKey(const Configuration& consumer);

bool ArgumentUsed(std::string_view argument);
// The switches and prefixes the project asked for (ArgQuery::Has, Get, Use), found or not: the
// names a misspelled argument is compared with.
std::vector<std::string> AskedArgumentNames();
// Starts a new run's account of read arguments.
void ForgetUsedArguments();

} // namespace Wendrel
