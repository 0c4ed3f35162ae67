// The configuration record: defaults, moves, and the naming of its variant folders.
module Wendrel.Build;
import std;
import :Model;
import :Toolkit;

namespace Wendrel {

namespace fs = std::filesystem;

namespace {

// The configurations that exist and were not moved from: a dependency pointer that names
// anything else (a local of the project function that was returned, a configuration moved
// into a container) must not be built, whatever its memory now holds.
struct LiveConfigurations {
    std::mutex mutex;
    std::unordered_set<const Configuration*> live;

    void Set(const Configuration* configuration, bool alive)
    {
        std::lock_guard lock(mutex);
        if (alive) live.insert(configuration);
        else live.erase(configuration);
    }
    bool Contains(const Configuration* configuration)
    {
        std::lock_guard lock(mutex);
        return live.contains(configuration);
    }
};

LiveConfigurations& Live()
{
    static LiveConfigurations* live = new LiveConfigurations; // outlives every static configuration
    return *live;
}

// Tests depend on the configuration they test, and outputs (examples, tools) often on the
// configuration that holds them; when it moves (returned from the project function), they
// follow it to its new place.
void FollowMove(Configuration& holder, Configuration& moved, const Configuration* from)
{
    for (Test& test : holder.tests) {
        for (Configuration*& dependency : test.config.dependencies)
            if (dependency == from) dependency = &moved;
        if (test.program == from) test.program = &moved;
    }
    for (const std::unique_ptr<Configuration>& output : holder.outputs) {
        for (Configuration*& dependency : output->dependencies)
            if (dependency == from) dependency = &moved;
        FollowMove(*output, moved, from);
    }
}

void FollowMove(Configuration& moved, const Configuration* from)
{
    FollowMove(moved, moved, from);
}

} // namespace

Configuration::Configuration() : target(HostTarget()), anchor(this) {}
Configuration::~Configuration() = default;
Configuration::Configuration(Configuration&&) noexcept = default;
Configuration& Configuration::operator=(Configuration&&) noexcept = default;

Configuration::Anchor::Anchor(Configuration* owner) : owner(owner) { Live().Set(owner, true); }

// Every configuration has its anchor at the same offset, so the moved-to owner is found from
// the anchor's own address. The anchor comes after `tests`, which has moved already.
Configuration::Anchor::Anchor(Anchor&& other) noexcept
{
    std::ptrdiff_t offset = reinterpret_cast<char*>(&other) - reinterpret_cast<char*>(other.owner);
    owner = reinterpret_cast<Configuration*>(reinterpret_cast<char*>(this) - offset);
    FollowMove(*owner, other.owner);
    Live().Set(other.owner, false);
    Live().Set(owner, true);
}

Configuration::Anchor& Configuration::Anchor::operator=(Anchor&& other) noexcept
{
    if (this == &other) return *this;
    FollowMove(*owner, other.owner);
    Live().Set(other.owner, false);
    Live().Set(owner, true);
    return *this;
}

Configuration::Anchor::~Anchor() { Live().Set(owner, false); }

std::string FindMovedDependency(const Configuration& configuration)
{
    std::vector<const Configuration*> pending{&configuration};
    std::unordered_set<const Configuration*> seen{&configuration};
    while (!pending.empty()) {
        const Configuration* each = pending.back();
        pending.pop_back();
        for (const Configuration* dependency : each->dependencies) {
            if (!Live().Contains(dependency))
                return std::format(
                    "{} depends on a configuration that was moved from or no longer exists (a local of the "
                    "project function that was returned or moved into a container): keep configurations that "
                    "others depend on in storage that stays, such as a static variable, or let a returned "
                    "library's tests depend on the library itself",
                    ConfigurationLabel(*each));
            if (seen.insert(dependency).second) pending.push_back(dependency);
        }
    }
    return {};
}

std::string Configuration::VariantId() const
{
    std::string key = std::format("{}|{}|{}", static_cast<std::int32_t>(type), debug ? 1 : 0, sysroot);
    for (const Define& define : defines) key += std::format("|D:{}={}", define.name, define.value);
    for (const std::string& flag : compileFlags) key += "|F:" + flag;
    // A test has its parent's settings; named like its parent, it must still get folders of
    // its own, or its program would be written over the parent's.
    if (isTest) key += "|test";
    bool replaced = false;
    std::string parts = std::format("{}-{}-{}-{}", PlainFileNamePart(name, replaced), PlainFileNamePart(target, replaced),
                                    PlainFileNamePart(march, replaced), PlainFileNamePart(mtune, replaced));
    // Values that had to be changed are hashed as they were, so "a/b" and "a_b" differ;
    // ordinary values keep the hash, and their folders their names.
    if (replaced) key += std::format("|V:{}\n{}\n{}\n{}", name, target, march, mtune);
    return std::format("{}-{:08x}", parts, StringHash(key));
}

void TakeVariant(Configuration& library, const Configuration& consumer)
{
    library.target = consumer.target;
    library.march = consumer.march;
    library.mtune = consumer.mtune;
    library.debug = consumer.debug;
    library.sysroot = consumer.sysroot;
    library.standard = consumer.standard;
}

std::string VariantKey(const Configuration& consumer)
{
    return std::format("{}|{}|{}|{}|{}|{}", consumer.target, consumer.march, consumer.mtune, consumer.debug,
                       consumer.sysroot, consumer.standard);
}

fs::path Configuration::BuildDir() const { return (outputFolder.empty() ? path : outputFolder) / "build" / VariantId(); }
fs::path Configuration::BinDir() const { return (outputFolder.empty() ? path : outputFolder) / "bin" / VariantId(); }
fs::path Configuration::PcmDir() const { return type == ConfigurationType::Executable ? BuildDir() : BinDir(); }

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
std::set<std::string, std::less<>> g_usedArguments;
std::set<std::string, std::less<>> g_askedNames;

void AskFor(std::string_view name)
{
    std::lock_guard lock(g_usedMutex);
    if (!name.empty()) g_askedNames.emplace(name);
}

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

std::vector<std::string> AskedArgumentNames()
{
    std::lock_guard lock(g_usedMutex);
    return {g_askedNames.begin(), g_askedNames.end()};
}

void ForgetUsedArguments()
{
    std::lock_guard lock(g_usedMutex);
    g_usedArguments.clear();
    g_askedNames.clear();
}

bool ArgQuery::Has(std::string_view flag) const
{
    AskFor(flag);
    bool found = std::ranges::find(args, flag) != args.end();
    if (found) UseArgument(flag);
    return found;
}

// Every argument with the prefix counts as read: a repeated option is not a misspelled one.
std::optional<std::string> ArgQuery::Get(std::string_view prefix) const
{
    AskFor(prefix);
    std::optional<std::string> first;
    for (std::string_view arg : args) {
        if (!arg.starts_with(prefix)) continue;
        UseArgument(arg);
        if (!first) first = std::string(arg.substr(prefix.size()));
        if (prefix.empty()) break;
    }
    return first;
}

bool ArgQuery::Use(std::string_view argument) const
{
    AskFor(argument);
    bool found = std::ranges::find(args, argument) != args.end();
    if (found) UseArgument(argument);
    return found;
}

ArgQuery ApplyStandardArgs(Configuration& configuration, std::span<const std::string_view> args)
{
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
        else if (arg.starts_with("--sysroot=")) configuration.sysroot = arg.substr(10);
        else continue;
        UseArgument(arg);
    }
    if (library && configuration.type == ConfigurationType::Executable) configuration.type = ConfigurationType::Library;
    if (shared && configuration.type == ConfigurationType::Library) configuration.type = ConfigurationType::SharedLibrary;
    return ArgQuery{args};
}

} // namespace Wendrel
