// Libraries installed on the system, used through pkg-config: one call in a project file adds
// a package's compile and link flags to a configuration.
module Wendrel.Build;
import std;
import :ExternalCode;

namespace Wendrel {

namespace {

std::string Trimmed(std::string_view text)
{
    std::size_t first = text.find_first_not_of(" \t\r\n");
    // Empty or all-whitespace text ends here; substr with npos as its start would throw.
    if (first == std::string_view::npos) return {};
    std::size_t last = text.find_last_not_of(" \t\r\n");
    return std::string(text.substr(first, last - first + 1));
}

std::vector<std::string> AskPkgConfig(std::string_view package, std::string_view what)
{
    // The "--" ends the options, so a package name that starts with a dash is still read as a
    // name.
    CommandResult result = RunCommandChecked(std::format("pkg-config --print-errors {} -- {}", what, ShellWord(package)));
    if (result.exitCode != 0)
        throw std::runtime_error(
            std::format("UseSystemLibrary('{}'): pkg-config does not know the package: {}", package, Trimmed(result.output)));
    return PkgConfigWords(result.output);
}

} // namespace

std::vector<std::string> PkgConfigWords(std::string_view text)
{
    std::vector<std::string> words;
    std::string word;
    bool inWord = false;
    for (std::size_t i = 0; i < text.size(); ++i) {
        char c = text[i];
        // A backslash that is the last character has nothing to escape and is kept as an ordinary
        // character.
        if (c == '\\' && i + 1 < text.size()) {
            word += text[++i];
            inWord = true;
        } else if (c == ' ' || c == '\t' || c == '\n' || c == '\r') {
            // inWord stays false across a run of separators, so repeated spaces and the trailing
            // newline add no empty words.
            if (inWord) words.push_back(ShellWord(word));
            word.clear();
            inWord = false;
        } else {
            word += c;
            inWord = true;
        }
    }
    if (inWord) words.push_back(ShellWord(word));
    return words;
}

void UseSystemLibrary(Configuration& configuration, std::string_view package)
{
    // Asked first, so that a missing tool is not reported as an unknown package.
    if (RunCommandChecked("command -v pkg-config > /dev/null 2>&1").exitCode != 0)
        throw std::runtime_error(std::format(
            "UseSystemLibrary('{}'): pkg-config is not installed (on Debian: apt-get install pkg-config)", package));
    // The package's headers are system headers: a warning inside them must not fail the build.
    for (std::string& flag : AskPkgConfig(package, "--cflags")) {
        // "-I/opt/x" becomes "-isystem /opt/x"; in a quoted word the opening quote moves to the
        // path, so "-I/a b" in quotes becomes -isystem "/a b".
        if (flag.starts_with("-I")) flag = "-isystem " + flag.substr(2);
        else if (flag.starts_with("\"-I")) flag = "-isystem \"" + flag.substr(3);
        configuration.compileFlags.push_back(std::move(flag));
    }
    for (std::string& flag : AskPkgConfig(package, "--libs")) configuration.linkFlags.push_back(std::move(flag));
}

} // namespace Wendrel
