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
// The file a source entry of a discovery list names: in the configuration's folder, with the
// default extension of its kind (.cppm for interfaces, .cpp) unless it has a source extension.
std::filesystem::path ListedSourceFile(const Configuration& configuration, const std::filesystem::path& entry,
                                       bool asInterface);
// The files of a configuration's units (interfaces, partitions, implementation units, C and
// CUDA sources), absolute and normal.
std::vector<std::string> UnitSourceFiles(const Configuration& configuration);

// The configuration and its outputs (AddOutput), theirs too, depth first: what a project builds.
std::vector<Configuration*> ProjectOutputs(Configuration& root);
std::vector<const Configuration*> ProjectOutputs(const Configuration& root);
// The tests declared on them, in that order. Throws when two have one name.
std::vector<Test*> ProjectTests(Configuration& root);
std::vector<const Test*> ProjectTests(const Configuration& root);
// The executables among the project's outputs, as -r chooses among them.
std::vector<Configuration*> ProjectExecutables(Configuration& root);

// The source files of a configuration's units that define main() or are named as its
// mainSource: what a consumer that takes its code leaves out.
bool DefinesMain(const Configuration& configuration, const Implementation& unit);
bool DefinesMain(const Configuration& configuration, const std::filesystem::path& foreignSource);

// The code of the project the run builds, as opposed to code from elsewhere: a file below the
// project's folder (the folder of the project file the command line loaded), not in the cache
// and not in a sub-project's folder. Everything counts as the project's own until a project
// folder is set.
void SetProjectFolder(const std::filesystem::path& folder);
void AddSubProjectFolder(const std::filesystem::path& folder);
bool IsOwnCode(const std::string& file);

// Whether file is an output of one of the configuration's commands (FileCommand).
bool IsCommandOutput(const Configuration& configuration, const std::filesystem::path& file);
// Runs the command that makes file, when it is an output of one of the configuration's
// commands and not current: a listed source that a command makes exists before it is read.
// Throws with the command's failure.
void MakeIfGenerated(const Configuration& configuration, const std::filesystem::path& file);

// The units of an executable whose code a consumer that depends on it takes (a test of it,
// an example that uses its modules): all but those that define main, those the consumer
// compiles itself, and the units of modules the consumer defines itself. Keys as the unit
// file names have them (a Module, a ModulePartition, an Implementation, a C or CUDA entry).
std::vector<const void*> TakenUnits(const Configuration& consumer, const Configuration& executable);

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
