// `install`: what a build made, copied into a prefix in the usual layout. A program goes to
// bin/ (its shared libraries to lib/, its staged share/ to share/, its other files to
// share/<name>/); a library goes to lib/ with its module interface sources in include/<name>/,
// a description that Wendrel::InstalledLibrary reads (lib/wendrel/<name>.library) and a CMake
// package (lib/cmake/<name>/<name>Config.cmake).
module Wendrel.Build;
import std;
import :Model;
import :CommandLine;

namespace Wendrel {

namespace fs = std::filesystem;

namespace {

// Carries the destination and the running file count through one install. Copy and Write both
// create missing parent folders and count a file only once it is in place; a failing filesystem
// call throws, and files already installed stay.
struct Installation {
    fs::path root;   // DESTDIR + prefix: where files are written
    fs::path prefix; // where they will be found
    int files = 0;

    void Copy(const fs::path& from, const fs::path& to)
    {
        fs::create_directories(to.parent_path());
        CopyFileAtomically(from, to);
        // Carries over the source's mode, so that an installed program keeps its executable bits.
        fs::permissions(to, fs::status(from).permissions());
        ++files;
    }
    // Accepts a folder or a single file. For a file, "to" is the final file name and not the
    // folder to put it in.
    void CopyTree(const fs::path& from, const fs::path& to)
    {
        if (!fs::is_directory(from)) return Copy(from, to);
        // Paths below "from" are kept: with from = share, share/doc/a.txt lands in to/doc/a.txt.
        // Folders arise only as parents of copied files, so empty ones are not recreated.
        for (const fs::directory_entry& entry : fs::recursive_directory_iterator(from))
            if (entry.is_regular_file()) Copy(entry.path(), to / fs::relative(entry.path(), from));
    }
    void Write(const fs::path& to, std::string_view text)
    {
        fs::create_directories(to.parent_path());
        WriteFileAtomically(to, text);
        ++files;
    }
};

void InstallExecutable(Installation& installation, const Configuration& configuration)
{
    fs::path program = OutputPath(configuration);
    installation.Copy(program, installation.root / "bin" / program.filename());
    for (const fs::directory_entry& entry : fs::directory_iterator(configuration.BinDir())) {
        const fs::path& path = entry.path();
        // The program has already gone to bin/; without this test the last branch would copy it
        // into share/ as well.
        if (path.filename() == program.filename()) continue;
        if (entry.is_regular_file() && path.extension() == ".so") installation.Copy(path, installation.root / "lib" / path.filename());
        else if (entry.is_directory() && path.filename() == "share") installation.CopyTree(path, installation.root / "share");
        else installation.CopyTree(path, installation.root / "share" / configuration.outputName / path.filename());
    }
}

// Pairs a module name with its source in the project. Installing flattens the source's path: just
// the file name is kept, below include/<name>/.
struct InstalledUnit {
    std::string module; // "Greet" or "Greet:Text"
    fs::path source;
};

// The exported interface units of a library: its primary interfaces and exported partitions.
// An internal partition is never installed, so an installed unit must not import one.
std::vector<InstalledUnit> ExportedUnits(const Configuration& configuration)
{
    std::vector<InstalledUnit> units;
    for (const std::unique_ptr<Module>& module : configuration.interfaces) {
        // Consumers compile the installed interface sources themselves, so an import of a
        // partition that isn't installed could not be resolved on their side. Throwing here
        // reports it at install time, naming the importing unit and the partition.
        auto refuseInternal = [&](std::string_view unit, const std::vector<ModulePartition*>& imports) {
            for (const ModulePartition* imported : imports) {
                if (!imported->internal) continue;
                std::string name = std::format("{}:{}", module->name, imported->name);
                throw std::runtime_error(std::format(
                    "install: {} of '{}' imports the internal partition {}, which is not installed; export it "
                    "(export module {};) or import it only from implementation units",
                    unit, configuration.name, name, name));
            }
        };
        refuseInternal(module->name, module->partitionDependencies);
        // The path is held without its extension, so the two are joined as text: "src/Greet" and
        // ".cppm" give "src/Greet.cppm".
        units.push_back({module->name, module->path.string() + module->extension});
        for (const std::unique_ptr<ModulePartition>& partition : module->partitions) {
            // What an internal partition itself imports is not checked, since its source is not
            // installed.
            if (partition->internal) continue;
            std::string name = std::format("{}:{}", module->name, partition->name);
            refuseInternal(name, partition->partitionDependencies);
            units.push_back({name, partition->path.string() + partition->extension});
        }
    }
    return units;
}

// Escapes text for the inside of a double-quoted CMake argument; the caller writes the quotes. An
// unescaped ';' would split a list item in two, and '$' could start a variable reference: "a;b"
// becomes "a\;b".
std::string CMakeQuoted(const std::string& text)
{
    std::string quoted;
    for (char c : text) {
        if (c == '"' || c == '\\' || c == '$' || c == ';') quoted += '\\';
        quoted += c;
    }
    return quoted;
}

// Builds the text of the package file and writes nothing itself. "needed" holds the direct library
// dependencies, which appear both as included packages and as link targets.
std::string CMakePackage(const Configuration& library, const std::vector<InstalledUnit>& units, const fs::path& file,
                         const std::vector<const Configuration*>& needed)
{
    bool shared = library.type == ConfigurationType::SharedLibrary;
    std::string target = std::format("{0}::{0}", library.name);
    std::string modules;
    std::string files;
    for (const InstalledUnit& unit : units) {
        // The doubled braces come out of std::format as single ones, leaving a variable reference
        // for CMake to expand when it reads the package.
        std::string installed = std::format("${{_wendrel_prefix}}/include/{}/{}", CMakeQuoted(library.name),
                                            CMakeQuoted(unit.source.filename().string()));
        modules += std::format("{}{}={}", modules.empty() ? "" : ";", unit.module, installed);
        files += std::format(" \"{}\"", installed);
    }
    // The language standard the interfaces were written for ("c++26", "gnu++23": 26, 23).
    std::string standard = library.standard.substr(library.standard.find_first_of("0123456789"));
    // The ';' added between items is a real list separator, while one inside a link flag is
    // escaped by CMakeQuoted and stays part of that flag.
    std::string links;
    for (const Configuration* each : needed) links += (links.empty() ? "" : ";") + std::format("{0}::{0}", each->name);
    for (const std::string& flag : library.linkFlags) links += (links.empty() ? "" : ";") + CMakeQuoted(flag);
    // The package lies in lib/cmake/<name>/, so three levels up is the prefix. CMake works it out
    // on reading, and no absolute install path is written into the text.
    std::string text = std::format(R"(# The module library {0}, installed by wendrel-build. Its module interface sources are
# compiled by the consumer with the consumer's own flags; the library holds their code.
get_filename_component(_wendrel_prefix "${{CMAKE_CURRENT_LIST_DIR}}/../../.." ABSOLUTE)
)", library.name);
    for (const Configuration* each : needed)
        text += std::format("include(\"${{CMAKE_CURRENT_LIST_DIR}}/../{0}/{0}Config.cmake\")\n", CMakeQuoted(each->name));
    // The interface sources as a CXX_MODULES file set make CMake compile them for each
    // consumer; they may import std, which CXX_MODULE_STD provides.
    text += std::format(R"(if(NOT TARGET {0})
  add_library({0} {1} IMPORTED)
  set_target_properties({0} PROPERTIES
    IMPORTED_CONFIGURATIONS "RELEASE;DEBUG;RELWITHDEBINFO;MINSIZEREL;NOCONFIG"
    IMPORTED_CXX_MODULES_COMPILE_FEATURES "cxx_std_{6}"
    CXX_MODULE_STD ON
    INTERFACE_LINK_LIBRARIES "{2}")
  target_sources({0} INTERFACE FILE_SET CXX_MODULES TYPE CXX_MODULES
    BASE_DIRS "${{_wendrel_prefix}}/include/{5}" FILES{7})
  foreach(_wendrel_config RELEASE DEBUG RELWITHDEBINFO MINSIZEREL NOCONFIG)
    set_target_properties({0} PROPERTIES
      IMPORTED_LINK_INTERFACE_LANGUAGES_${{_wendrel_config}} "CXX"
      IMPORTED_LOCATION_${{_wendrel_config}} "${{_wendrel_prefix}}/lib/{3}"
      IMPORTED_CXX_MODULES_${{_wendrel_config}} "{4}")
  endforeach()
endif()
unset(_wendrel_prefix)
)",
                             target, shared ? "SHARED" : "STATIC", links, CMakeQuoted(file.filename().string()), modules,
                             CMakeQuoted(library.name), standard, files);
    return text;
}

// Writes one fact per line, a keyword followed by its values, with paths relative to the prefix:
// "module Greet:Text include/Greet/Text.cppm". Library dependencies appear by name and have
// description files of their own.
std::string Description(const Configuration& library, const std::vector<InstalledUnit>& units, const fs::path& file,
                        const std::vector<const Configuration*>& needed)
{
    std::string text = "# A module library installed by wendrel-build; Wendrel::InstalledLibrary reads it.\n";
    text += std::format("name {}\n", library.name);
    text += std::format("{} lib/{}\n", library.type == ConfigurationType::SharedLibrary ? "shared" : "archive",
                        file.filename().string());
    for (const InstalledUnit& unit : units)
        text += std::format("module {} include/{}/{}\n", unit.module, library.name, unit.source.filename().string());
    for (const Define& define : library.defines) text += std::format("define {}={}\n", define.name, define.value);
    for (const std::string& flag : library.linkFlags) text += std::format("link-flag {}\n", flag);
    for (const Configuration* each : needed) text += std::format("requires {}\n", each->name);
    return text;
}

void InstallLibrary(Installation& installation, const Configuration& library)
{
    // Collecting the units first means that a refused import of an internal partition throws
    // before any file of this library is copied.
    std::vector<InstalledUnit> units = ExportedUnits(library);
    std::set<std::string> names;
    for (const InstalledUnit& unit : units) {
        // Sources from different folders end up in one folder, so a/Text.cppm and b/Text.cppm
        // would overwrite each other. The install stops instead; units handled earlier in the loop
        // are already copied by then.
        if (!names.insert(unit.source.filename().string()).second)
            throw std::runtime_error(std::format("install: two interface sources of '{}' are named {}", library.name,
                                                 unit.source.filename().string()));
        installation.Copy(unit.source, installation.root / "include" / library.name / unit.source.filename());
    }
    fs::path file = OutputPath(library);
    installation.Copy(file, installation.root / "lib" / file.filename());
    // Direct dependencies are enough here, because each library's own files name what it needs in
    // turn. Executables are left out, as there is nothing in them to link.
    std::vector<const Configuration*> needed;
    for (const Configuration* dependency : library.dependencies)
        if (dependency->type != ConfigurationType::Executable) needed.push_back(dependency);
    installation.Write(installation.root / "lib" / "wendrel" / (library.name + ".library"),
                       Description(library, units, file, needed));
    installation.Write(installation.root / "lib" / "cmake" / library.name / (library.name + "Config.cmake"),
                       CMakePackage(library, units, file, needed));
}

} // namespace

// An executable takes along what lies in its binary folder; a library is installed together with
// every non-executable dependency it reaches, so that the packages its files refer to exist in the
// same prefix.
std::string InstallOutputs(const Configuration& configuration, const fs::path& prefix, const fs::path& destdir)
{
    Installation installation;
    installation.prefix = fs::absolute(prefix).lexically_normal();
    // Joining a path with an absolute one would discard the left side, so the prefix loses its
    // root first: /tmp/stage and /usr/local give /tmp/stage/usr/local.
    installation.root = destdir.empty() ? installation.prefix : fs::absolute(destdir) / installation.prefix.relative_path();
    if (configuration.type == ConfigurationType::Executable) {
        InstallExecutable(installation, configuration);
    } else {
        std::vector<const Configuration*> libraries{&configuration};
        for (const Configuration* each : ReachableDependencies(configuration))
            if (each->type != ConfigurationType::Executable) libraries.push_back(each);
        for (const Configuration* library : libraries) InstallLibrary(installation, *library);
    }
    return std::format("Installed {} ({} file{}) into {}", configuration.name, installation.files,
                       installation.files == 1 ? "" : "s", installation.root.string());
}

} // namespace Wendrel
