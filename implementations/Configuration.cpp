// The configuration record: defaults, moves, and the naming of its variant folders.
module Wendrel.Build:Configuration_impl;
import std;
import :Platform;
import :Clang;
import :Test;

namespace Wendrel {

namespace fs = std::filesystem;

// The host triple is only a starting value; ApplyStandardArgs replaces it when a --target=
// argument is given.
Configuration::Configuration() : target(HostTarget()) {}
Configuration::~Configuration() = default;
Configuration::Configuration(Configuration&&) noexcept = default;
Configuration& Configuration::operator=(Configuration&&) noexcept = default;

// Joins the readable settings with a hash of those the name does not show, so two configurations
// that differ only in a define get separate folders. A define FOO=1 and a flag -O3 add
// "|D:FOO=1|F:-O3" to the hashed key. Order counts: the same flags listed differently give another
// key.
std::string Configuration::VariantId() const
{
    std::string key = std::format("{}|{}|{}", static_cast<std::int32_t>(type), debug ? 1 : 0, sysroot);
    for (const Define& define : defines) key += std::format("|D:{}={}", define.name, define.value);
    for (const std::string& flag : compileFlags) key += "|F:" + flag;
    return std::format("{}-{}-{}-{}-{:08x}", name, target, march, mtune, StringHash(key));
}

fs::path Configuration::BuildDir() const { return path / "build" / VariantId(); }
fs::path Configuration::BinDir() const { return path / "bin" / VariantId(); }
// Libraries keep their module files beside their output, executables in the build folder.
// ResolveImport forms the path of a dependency's module through this method, so both sides must
// agree on it.
fs::path Configuration::PcmDir() const { return type == ConfigurationType::Executable ? BuildDir() : BinDir(); }

// A library named net becomes net.lib for Windows and libnet.a elsewhere. WebAssembly changes the
// file name of executables only.
fs::path OutputPath(const Configuration& configuration)
{
    bool windows = IsWindowsTarget(configuration.target);
    const std::string& name = configuration.outputName;
    std::string file;
    switch (configuration.type) {
    case ConfigurationType::Library: file = windows ? name + ".lib" : "lib" + name + ".a"; break;
    case ConfigurationType::SharedLibrary: file = windows ? name + ".dll" : "lib" + name + ".so"; break;
    default:
        file = IsWasmTarget(configuration.target) ? name + ".wasm" : windows ? name + ".exe" : name;
        break;
    }
    return configuration.BinDir() / file;
}

namespace {

// The project arguments that the project read, by their text, for the report of arguments
// nobody used. Sub-projects read the same arguments, so the set is shared by the process.
std::mutex g_usedMutex;
// The transparent comparator lets ArgumentUsed look up a string_view without building a string.
std::set<std::string, std::less<>> g_usedArguments;

} // namespace

void UseArgument(std::string_view argument)
{
    std::lock_guard lock(g_usedMutex);
    g_usedArguments.emplace(argument);
}

bool ArgumentUsed(std::string_view argument)
{
    std::lock_guard lock(g_usedMutex);
    return g_usedArguments.contains(argument);
}

void ForgetUsedArguments()
{
    std::lock_guard lock(g_usedMutex);
    g_usedArguments.clear();
}

// Matches the whole argument and records it only when present, so asking for an absent flag leaves
// no trace.
bool ArgQuery::Has(std::string_view flag) const
{
    bool found = std::ranges::find(args, flag) != args.end();
    if (found) UseArgument(flag);
    return found;
}

// Every argument with the prefix counts as read: a repeated option is not a misspelled one.
std::optional<std::string> ArgQuery::Get(std::string_view prefix) const
{
    // The first match supplies the value: with --level=1 --level=2, the prefix "--level=" returns
    // "1" and marks both.
    std::optional<std::string> first;
    for (std::string_view arg : args) {
        if (!arg.starts_with(prefix)) continue;
        UseArgument(arg);
        if (!first) first = std::string(arg.substr(prefix.size()));
        // An empty prefix matches every argument; stopping at the first keeps the rest from
        // counting as read.
        if (prefix.empty()) break;
    }
    return first;
}

bool ArgQuery::Use(std::string_view argument) const
{
    bool found = std::ranges::find(args, argument) != args.end();
    if (found) UseArgument(argument);
    return found;
}

// The environment is applied before the arguments, so --march= and --mtune= override it. Among
// repeated arguments the last one wins.
ArgQuery ApplyStandardArgs(Configuration& configuration, std::span<const std::string_view> args)
{
    // A variable that is set but empty counts as unset and leaves the configured value in place.
    if (const char* march = std::getenv("WENDREL_BUILD_MARCH"); march != nullptr && *march != '\0')
        configuration.march = march;
    if (const char* mtune = std::getenv("WENDREL_BUILD_MTUNE"); mtune != nullptr && *mtune != '\0')
        configuration.mtune = mtune;
    bool library = false;
    bool shared = false;
    for (std::string_view arg : args) {
        if (arg == "--lib") library = true;
        else if (arg == "--shared") shared = true;
        else if (arg == "--debug") configuration.debug = true;
        else if (arg.starts_with("--target=")) configuration.target = arg.substr(9);
        else if (arg.starts_with("--march=")) configuration.march = arg.substr(8);
        else if (arg.starts_with("--mtune=")) configuration.mtune = arg.substr(8);
        else continue;
        // Reached only for arguments recognized above; the others skip it and stay unrecorded
        // until the project reads them.
        UseArgument(arg);
    }
    // The type is settled after the loop, so the order of --lib and --shared does not matter.
    // Given both, an executable becomes a library here and a shared library on the next line;
    // --shared alone leaves an executable as it is.
    if (library && configuration.type == ConfigurationType::Executable) configuration.type = ConfigurationType::Library;
    if (shared && configuration.type == ConfigurationType::Library) configuration.type = ConfigurationType::SharedLibrary;
    return ArgQuery{args};
}

} // namespace Wendrel
