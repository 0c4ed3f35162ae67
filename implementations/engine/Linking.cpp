// Linking: the object list, the link flags, whether the output must be produced again,
// and the link or archive command for every type and target.
module Wendrel.Build;
import std;
import :Model;
import :Steps;
import :Planning;
import :Toolkit;
import :Toolchain;

namespace Wendrel {

namespace fs = std::filesystem;

namespace {

// Turns a configuration into the shell command that links or archives it, and into the build step
// that carries this command. LinkStep joins the object list and the flag text, LinkCommand picks
// the form by type and target, and the step also lists the files the link depends on. ObjectList
// and LinkStep walk the same units separately, so a new kind of unit has to be added to both.
// Object names are looked up by the address of each unit, so the names must come from the same
// configuration object.
std::string Quoted(const fs::path& path, std::string_view suffix = {})
{
    return ShellQuote(path.string() + std::string(suffix));
}

// An ELF executable that uses a shared library of the project finds it beside itself.
bool UsesSharedLibrary(const Configuration& configuration)
{
    // Windows and WebAssembly targets return early, so they never get the rpath that this answer
    // decides.
    if (IsWindowsTarget(configuration.target) || IsWasmTarget(configuration.target)) return false;
    return std::ranges::any_of(ReachableDependencies(configuration), [](const Configuration* dependency) {
        return dependency->type == ConfigurationType::SharedLibrary;
    });
}

// A WebAssembly executable links the emulated signals that every compile asks for
// (-D_WASI_EMULATED_SIGNAL) and the system's stack-protector symbols.
std::string WasmRuntime(const Configuration& configuration)
{
    // The empty text lets the caller put this into its command for other targets without a check.
    if (!IsWasmTarget(configuration.target)) return {};
    return " -lwasi-emulated-signal " + Quoted(WasiSupportObject(configuration));
}

std::string ExecutableLinkCommand(const Configuration& configuration, std::string_view compileCommand,
                                  std::string_view objects, std::string_view linkFlagText)
{
    // Only the two Windows forms use this path; the last form takes its name from OutputPath.
    fs::path out = configuration.BinDir() / configuration.outputName;
    std::string runtime = LinkRuntimeFlags(configuration.target);
    if (IsMingwTarget(configuration.target))
        return std::format("{}{} -o {} -fuse-ld=lld{}{}", compileCommand, objects, Quoted(out), runtime, linkFlagText);
    // The doubled braces come out of std::format as ${LIBCXX_DIR}, which the shell expands when
    // the command runs. The -nostdlib++ flag drops the default C++ library, leaving the -lc++
    // named here.
    if (IsMsvcTarget(configuration.target))
        return std::format("{}{} -o {} -fuse-ld=lld{} -L ${{LIBCXX_DIR}}/lib -lc++ -nostdinc++ -nostdlib++{}",
                           compileCommand, objects, Quoted(out, ".exe"), runtime, linkFlagText);
    // Beside the program in its bin folder, and in ../lib once installed.
    std::string rpath = UsesSharedLibrary(configuration) ? " -Wl,-rpath,'$ORIGIN:$ORIGIN/../lib'" : "";
    // Single quotes around the rpath keep the shell from expanding $ORIGIN, which the loader
    // replaces with the program's own folder at run time.
    return std::format("{}{} -o {} -fuse-ld=lld{}{}{}{}", compileCommand, objects, Quoted(OutputPath(configuration)),
                       runtime, WasmRuntime(configuration), linkFlagText, rpath);
}

std::string SharedLinkCommand(const Configuration& configuration, std::string_view compileCommand,
                              std::string_view objects, std::string_view linkFlagText)
{
    fs::path bin = configuration.BinDir();
    const std::string& name = configuration.outputName;
    std::string runtime = LinkRuntimeFlags(configuration.target);
    // One link writes two files here: for the name foo, foo.dll and the import library
    // libfoo.dll.a. SharedLibraryCopies builds the same two names, so a change here must be made
    // there too.
    if (IsMingwTarget(configuration.target))
        return std::format("{}{} -shared -o {} -Wl,--out-implib,{} -fuse-ld=lld{}{}", compileCommand, objects,
                           Quoted(bin / (name + ".dll")), Quoted(bin / ("lib" + name + ".dll.a")), runtime, linkFlagText);
    // For the name foo this form writes foo.dll and the import library foo.lib.
    if (IsMsvcTarget(configuration.target))
        return std::format("{}{} -shared -o {} -Wl,/IMPLIB:{} -fuse-ld=lld{}{}", compileCommand, objects,
                           Quoted(bin / (name + ".dll")), Quoted(bin / (name + ".lib")), runtime, linkFlagText);
    // For the name foo this makes libfoo.so. Its rpath is set whether or not it uses other
    // libraries, so it looks for them in its own folder.
    return std::format("{}{} -shared -o {} -Wl,-rpath,'$ORIGIN' -fuse-ld=lld{}{}", compileCommand, objects,
                       Quoted(bin / ("lib" + name), ".so"), runtime, linkFlagText);
}

} // namespace

std::string ObjectList(const Configuration& configuration)
{
    return ObjectList(configuration, NameUnitFiles(configuration));
}

// An executable can't be linked into another output, so the units that TakenUnits picks from it
// are linked as objects instead. Their names come from the dependency's own UnitFileNames, not
// from those of the configuration being linked.
std::vector<std::string> TakenObjects(const Configuration& configuration)
{
    std::vector<std::string> objects;
    if (configuration.type == ConfigurationType::Library) return objects; // an archive holds its own
    for (const Configuration* dependency : ReachableDependencies(configuration)) {
        if (dependency->type != ConfigurationType::Executable) continue;
        UnitFileNames names = NameUnitFiles(*dependency);
        for (const void* unit : TakenUnits(configuration, *dependency)) objects.push_back(names.Object(unit));
    }
    return objects;
}

// Each object brings its own leading space, so the text can follow the compile command directly,
// and no objects give an empty string.
std::string ObjectList(const Configuration& configuration, const UnitFileNames& names)
{
    std::string objects;
    for (const std::string& object : TakenObjects(configuration)) objects += " " + Quoted(object);
    // The loops bind by reference because the element's address is the lookup key; a copy would
    // have an address that names doesn't know.
    for (const fs::path& source : configuration.cFiles) objects += " " + Quoted(names.Object(&source)) + " ";
    for (const fs::path& source : configuration.cudaFiles)
        objects += " " + Quoted(names.Object(&source)) + " ";
    for (const std::unique_ptr<Module>& module : configuration.interfaces) {
        objects += " " + Quoted(names.Object(module.get()));
        for (const std::unique_ptr<ModulePartition>& partition : module->partitions)
            objects += " " + Quoted(names.Object(partition.get()));
    }
    for (const Implementation& unit : configuration.implementations)
        objects += " " + Quoted(names.Object(&unit));
    return objects;
}

// Flags are joined as they are, without quoting, so the shell splits a flag that contains a space
// into several arguments.
std::string LinkFlagText(const Configuration& configuration, const std::vector<std::string>& linkFlags)
{
    std::string text;
    for (const std::string& flag : linkFlags) text += " " + flag;
    // -Bstatic affects the libraries after it, so pthread is linked statically and -Bdynamic then
    // restores the usual search for whatever follows.
    if (IsMingwTarget(configuration.target))
        text += " -lstdc++exp -static-libstdc++ -static-libgcc -Wl,-Bstatic -lpthread -Wl,-Bdynamic";
    return text;
}

// An archive uses neither compileCommand nor linkFlagText, so link flags have no effect on a
// Library.
std::string LinkCommand(const Configuration& configuration, std::string_view compileCommand, std::string_view objects,
                        std::string_view linkFlagText)
{
    switch (configuration.type) {
    case ConfigurationType::Library:
        if (IsWindowsTarget(configuration.target))
            return std::format("llvm-lib.exe {} /OUT:{}", objects,
                               Quoted(configuration.BinDir() / configuration.outputName, ".lib"));
        // With rcs the archiver inserts the objects, creates the archive if there is none and
        // writes its symbol index. No space is needed before the objects, as their text starts
        // with one.
        return std::format("{} rcs {}{}", ArchiverCommand(), Quoted(OutputPath(configuration)), objects);
    case ConfigurationType::SharedLibrary:
        return SharedLinkCommand(configuration, compileCommand, objects, linkFlagText);
    default: return ExecutableLinkCommand(configuration, compileCommand, objects, linkFlagText);
    }
}

BuildStep LinkStep(const Configuration& configuration, const UnitFileNames& names, std::string_view compileCommand,
                   const std::vector<std::string>& linkFlags)
{
    BuildStep step;
    step.name = std::format("Linking {}", configuration.outputName);
    step.task = step.name;
    step.command = LinkCommand(configuration, compileCommand, ObjectList(configuration, names),
                               LinkFlagText(configuration, linkFlags));
    step.output = AbsolutePath(OutputPath(configuration));
    step.cacheable = true;
    // Records the same object names that ObjectList put into the command, so the step's inputs
    // match what the linker reads.
    auto add = [&](const void* unit) { step.generated.push_back(names.Object(unit)); };
    for (const fs::path& source : configuration.cFiles) add(&source);
    for (const fs::path& source : configuration.cudaFiles) add(&source);
    for (const std::unique_ptr<Module>& module : configuration.interfaces) {
        add(module.get());
        for (const std::unique_ptr<ModulePartition>& partition : module->partitions) add(partition.get());
    }
    for (const Implementation& unit : configuration.implementations) add(&unit);
    // Taken objects belong to another configuration's build, yet this link reads them, so they are
    // listed as well.
    std::ranges::copy(TakenObjects(configuration), std::back_inserter(step.generated));
    // Matches the support object that WasmRuntime adds to the command, which only the executable
    // form does.
    if (configuration.type == ConfigurationType::Executable && IsWasmTarget(configuration.target))
        step.generated.push_back(AbsolutePath(WasiSupportObject(configuration)));
    // An archive holds objects only; everything else links what its dependencies produced (of
    // an executable, the objects taken above).
    if (configuration.type != ConfigurationType::Library)
        for (const Configuration* dependency : ReachableDependencies(configuration))
            if (dependency->type != ConfigurationType::Executable)
                step.generated.push_back(AbsolutePath(OutputPath(*dependency)));
    // unique drops only neighbouring duplicates, so the list is sorted first: b.o, a.o, b.o
    // becomes a.o, b.o. The order of objects in the command is not affected, as that text was made
    // earlier.
    std::ranges::sort(step.generated);
    auto [first, last] = std::ranges::unique(step.generated);
    step.generated.erase(first, last);
    return step;
}

} // namespace Wendrel
