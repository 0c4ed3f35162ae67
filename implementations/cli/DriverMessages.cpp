// Messages of the command line that say what went wrong and how to fix it: an unusable
// target, an import of a module nobody declares, a misspelled argument.
module Wendrel.Build;
import std;
import :Model;
import :CommandLine;
import :Toolkit;
import :Toolchain;

namespace Wendrel {

namespace {

// The edit distance of two names, where swapping two neighbouring letters is one edit and
// letters compare without case.
std::size_t EditDistance(std::string_view a, std::string_view b)
{
    // std::tolower is undefined for negative values, so a char beyond ASCII must pass through
    // unsigned char first.
    auto lower = [](char c) { return static_cast<char>(std::tolower(static_cast<unsigned char>(c))); };
    // d[i][j] is the distance between the first i letters of a and the first j of b; the extra row
    // and column stand for empty prefixes.
    std::vector<std::vector<std::size_t>> d(a.size() + 1, std::vector<std::size_t>(b.size() + 1));
    for (std::size_t i = 0; i <= a.size(); ++i) d[i][0] = i;
    for (std::size_t j = 0; j <= b.size(); ++j) d[0][j] = j;
    for (std::size_t i = 1; i <= a.size(); ++i) {
        for (std::size_t j = 1; j <= b.size(); ++j) {
            std::size_t cost = lower(a[i - 1]) == lower(b[j - 1]) ? 0 : 1;
            d[i][j] = std::min({d[i - 1][j] + 1, d[i][j - 1] + 1, d[i - 1][j - 1] + cost});
            // A swap builds on the cell from before both letters: "ilb" against "lib" costs 1
            // here, where two substitutions would cost 2.
            if (i > 1 && j > 1 && lower(a[i - 1]) == lower(b[j - 2]) && lower(a[i - 2]) == lower(b[j - 1]))
                d[i][j] = std::min(d[i][j], d[i - 2][j - 2] + 1);
        }
    }
    return d[a.size()][b.size()];
}

// Joins names for use in a sentence: three give "'a', 'b' or 'c'", one gives "'a'", and an empty
// list gives an empty string.
std::string Quoted(const std::vector<std::string>& names)
{
    std::string text;
    for (std::size_t i = 0; i < names.size(); ++i) {
        if (i > 0) text += i + 1 == names.size() ? " or " : ", ";
        text += std::format("'{}'", names[i]);
    }
    return text;
}

// Callers search compiler output for plain text such as "error: ", which a colour sequence in the
// middle would break up.
std::string WithoutColours(std::string_view text)
{
    static const std::regex escape("\x1b\\[[0-9;]*m");
    return std::regex_replace(std::string(text), escape, "");
}

// The folder the tool was started in.
std::filesystem::path g_startFolder;

} // namespace

// Sets the folder that ShownPath shortens paths against. If the current folder can't be read,
// g_startFolder becomes empty, no relative path can be formed and ShownPath falls back to absolute
// paths.
void RememberStartFolder()
{
    std::error_code error;
    g_startFolder = std::filesystem::current_path(error);
}

std::string ShownPath(const std::filesystem::path& path)
{
    std::error_code error;
    std::filesystem::path absolute = std::filesystem::absolute(path, error).lexically_normal();
    std::filesystem::path relative = absolute.lexically_relative(g_startFolder);
    // With the start folder /work/app, /work/app/src/a.cpp shows as src/a.cpp, while
    // /work/lib/a.cpp would begin with ".." and stays absolute. The emptiness test must come
    // before *begin().
    if (!error && !relative.empty() && *relative.begin() != "..") return relative.string();
    return absolute.string();
}

std::vector<const Configuration*> AllConfigurations(const Configuration& root)
{
    std::vector<const Configuration*> all;
    for (const Configuration* output : ProjectOutputs(root)) {
        all.push_back(output);
        std::ranges::copy(ReachableDependencies(*output), std::back_inserter(all));
    }
    for (const Test* test : ProjectTests(root)) {
        all.push_back(&test->config);
        std::ranges::copy(ReachableDependencies(test->config), std::back_inserter(all));
    }
    // Duplicates are found by address, so two separate configurations with equal settings both
    // stay. The linear search keeps first-seen order: outputs with their dependencies, then tests
    // with theirs.
    std::vector<const Configuration*> unique;
    for (const Configuration* each : all)
        if (!std::ranges::contains(unique, each)) unique.push_back(each);
    return unique;
}

std::vector<std::string> NearestNames(std::string_view name, std::span<const std::string> candidates)
{
    // About a third of the name may differ, but at least one edit is allowed: 2 letters allow 1, 5
    // allow 2, 8 allow 3.
    std::size_t allowed = std::max<std::size_t>(1, (name.size() + 1) / 3);
    // Starting one above the limit makes the first acceptable candidate count as an improvement.
    // Candidates tied at the best distance are kept in their given order; a closer one discards
    // those before it.
    std::size_t best = allowed + 1;
    std::vector<std::string> nearest;
    for (const std::string& candidate : candidates) {
        std::size_t distance = EditDistance(name, candidate);
        if (distance > allowed || distance > best) continue;
        if (distance < best) nearest.clear();
        best = distance;
        if (!std::ranges::contains(nearest, candidate)) nearest.push_back(candidate);
    }
    return nearest;
}

// Returns the first problem found among the configuration and its reachable dependencies, or an
// empty string if there is none.
std::string UnusableTargetMessage(const Configuration& configuration, bool needsLibraries)
{
    std::string host = HostTarget();
    std::set<std::string> checked;
    // Tests are left out: a run may select the tests of some targets only.
    std::vector<const Configuration*> built{&configuration};
    std::ranges::copy(ReachableDependencies(configuration), std::back_inserter(built));
    for (const Configuration* each : built) {
        const std::string& target = each->target;
        // The host target needs no probe. The sysroot is part of the key because the library check
        // receives the whole configuration, so one target with two sysroots is looked at twice.
        if (target == host || !checked.insert(target + "|" + each->sysroot).second) continue;
        // An empty source has no code errors of its own, and -fsyntax-only writes no object file,
        // so a failure is taken to mean that the target is unusable.
        CommandResult probe =
            RunToolProbe(std::format("{} --target={} -x c++ -fsyntax-only /dev/null", CompilerCommand(), ShellWord(target)));
        if (probe.exitCode == 0) {
            if (!needsLibraries) continue;
            if (std::string missing = MissingCrossLibraryMessage(*each); !missing.empty()) return missing;
            continue;
        }
        std::string reason = WithoutColours(probe.output);
        // Skips the 7 characters of "error: " and then keeps one line: "x: error: bad
        // triple\nmore" becomes "bad triple". Without that marker the first line of the output is
        // used.
        if (std::size_t at = reason.find("error: "); at != std::string::npos) reason = reason.substr(at + 7);
        if (std::size_t end = reason.find('\n'); end != std::string::npos) reason.resize(end);
        return std::format("unknown target '{}' for '{}': {} (a target is a triple such as x86_64-pc-linux-gnu, "
                           "aarch64-linux-gnu or wasm32-wasip1)",
                           target, each->name, reason);
    }
    return {};
}

// The result is meant to follow the compiler's error, hence its leading newline. It is empty when
// the error names no missing module.
std::string UnknownModuleHint(const Configuration& configuration, std::string_view error)
{
    static const std::regex notFound("module '([^']+)' not found");
    std::string text = WithoutColours(error);
    std::smatch match;
    if (!std::regex_search(text, match, notFound)) return {};
    std::string missing = match[1].str();
    std::vector<std::string> names;
    for (const Configuration* each : AllConfigurations(configuration))
        for (const std::unique_ptr<Module>& module : each->interfaces)
            if (!std::ranges::contains(names, module->name)) names.push_back(module->name);
    // The project does declare this module, so the error has another cause and a message that no
    // such module exists would be false.
    if (std::ranges::contains(names, missing)) return {};
    std::vector<std::string> nearest = NearestNames(missing, names);
    if (!nearest.empty())
        return std::format("\nno module '{}' in the project or its dependencies; did you mean {}?", missing, Quoted(nearest));
    if (names.empty()) return std::format("\nno module '{}': the project and its dependencies declare no modules", missing);
    // Sorting must come before the cut, so that the twelve names kept are the first in order.
    std::ranges::sort(names);
    if (names.size() > 12) names.resize(12);
    std::string list;
    for (const std::string& name : names) list += (list.empty() ? "" : ", ") + name;
    return std::format("\nno module '{}' in the project or its dependencies (their modules: {})", missing, list);
}

std::string SpellingHint(std::string_view argument, std::span<const std::string> projectNames)
{
    static const std::vector<std::string> valued = {"--target", "--march", "--mtune", "--sysroot", "--project",
                                                    "--jobs",   "--timeout", "--runner"};
    // Options are matched whole here: "--jobs" alone gets this hint, while "--jobs=4" goes on to
    // the spelling check.
    if (std::ranges::contains(valued, argument)) return std::format(" (write {}=<value>, with the value after '=')", argument);
    // Other tools' habit: optimised builds are this tool's default.
    if (argument == "--release") return " (builds are optimised unless --debug is given)";
    std::vector<std::string> known = {"--lib",     "--shared",  "--debug",   "--target=", "--march=",
                                      "--mtune=",  "--sysroot=", "--project=", "--jobs=", "--verbose",
                                      "--quiet",   "--list",    "--timeout=", "--runner=", "--help",   "--version"};
    known.insert(known.end(), projectNames.begin(), projectNames.end());
    // Keeps the '=' but drops the value: "--taget=x" is compared as "--taget=", one edit from
    // "--target=", however long the value is.
    std::string_view name = argument.substr(0, argument.find('=') == std::string_view::npos ? argument.size()
                                                                                             : argument.find('=') + 1);
    std::vector<std::string> nearest = NearestNames(name, known);
    // An exact hit means the argument is spelled correctly. "--Debug" also has distance 0, since
    // case is ignored, but it is no exact hit and so gets the suggestion.
    if (nearest.empty() || std::ranges::contains(nearest, std::string(name))) return {};
    return std::format(" (did you mean {}?)", Quoted(nearest));
}

} // namespace Wendrel
