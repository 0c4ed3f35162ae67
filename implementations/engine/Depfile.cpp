// Reading the dependency files that compilers write with -MD -MF: make rules whose
// prerequisites are the files a compile read.
module Wendrel.Build;
import std;
import :Record;

namespace Wendrel {

// Words are separated by blanks; "\ " and "\#" stand for a blank and '#', "$$" for '$', and a
// backslash before a line break continues the line. A ':' followed by a blank or a line end
// closes the targets of a rule; a line break that is not continued starts a new rule.
std::vector<std::string> ParseDepfile(std::string_view text)
{
    std::vector<std::string> prerequisites;
    std::unordered_set<std::string> seen;
    std::string word;
    bool inTargets = true;
    auto endWord = [&] {
        if (word.empty()) return;
        if (!inTargets && seen.insert(word).second) prerequisites.push_back(word);
        word.clear();
    };
    auto at = [&](std::size_t i) { return i < text.size() ? text[i] : '\0'; };
    for (std::size_t i = 0; i < text.size(); ++i) {
        // Ordinary characters go in as one run.
        std::size_t run = text.find_first_of(" \t\r\n\\$:", i);
        if (run == std::string_view::npos) run = text.size();
        if (run > i) {
            word.append(text.substr(i, run - i));
            i = run - 1;
            continue;
        }
        char c = text[i];
        char next = at(i + 1);
        if (c == '\\' && (next == '\n' || (next == '\r' && at(i + 2) == '\n'))) {
            endWord();
            i += next == '\n' ? 1 : 2;
        } else if (c == '\\' && (next == ' ' || next == '#')) {
            word += next;
            ++i;
        } else if (c == '$' && next == '$') {
            word += '$';
            ++i;
        } else if (c == ' ' || c == '\t' || c == '\r') {
            endWord();
        } else if (c == '\n') {
            endWord();
            inTargets = true;
        } else if (c == ':' && inTargets && (next == ' ' || next == '\t' || next == '\n' || next == '\r' || next == '\0')) {
            word.clear();
            inTargets = false;
        } else {
            word += c;
        }
    }
    endWord();
    return prerequisites;
}

namespace {

// The words of a /bin/sh command line as the shell hands them to a program: blanks separate
// them, quotes and backslashes are taken away. Enough for the commands the build writes.
std::vector<std::string> ShellWords(std::string_view command)
{
    std::vector<std::string> words;
    std::string word;
    bool inWord = false;
    for (std::size_t i = 0; i < command.size(); ++i) {
        char c = command[i];
        if (c == ' ' || c == '\t' || c == '\n') {
            if (inWord) words.push_back(std::exchange(word, {}));
            inWord = false;
            continue;
        }
        inWord = true;
        if (c == '\'') {
            std::size_t end = command.find('\'', i + 1);
            if (end == std::string_view::npos) end = command.size();
            word.append(command.substr(i + 1, end - i - 1));
            i = end;
        } else if (c == '"') {
            for (++i; i < command.size() && command[i] != '"'; ++i) {
                if (command[i] == '\\' && i + 1 < command.size() && std::string_view("\"\\$`").contains(command[i + 1])) ++i;
                word += command[i];
            }
        } else if (c == '\\' && i + 1 < command.size()) {
            word += command[++i];
        } else {
            word += c;
        }
    }
    if (inWord) words.push_back(word);
    return words;
}

std::string AsFolderInput(const std::filesystem::path& folder)
{
    std::string text = std::filesystem::absolute(folder).lexically_normal().string();
    if (!text.ends_with('/')) text += '/';
    return text;
}

} // namespace

std::vector<std::string> IncludeSearchFolders(std::span<const std::string> read, std::string_view command)
{
    std::vector<std::string> folders;
    std::unordered_set<std::string> seen;
    auto add = [&](const std::filesystem::path& folder) {
        if (folder.empty()) return;
        std::string input = AsFolderInput(folder);
        if (seen.insert(input).second) folders.push_back(std::move(input));
    };
    for (const std::string& file : read)
        if (!file.ends_with(".pcm")) add(std::filesystem::path(file).parent_path());
    std::vector<std::string> words = ShellWords(command);
    for (std::size_t i = 0; i < words.size(); ++i) {
        for (std::string_view option : {"-I", "-iquote", "-isystem", "-idirafter"}) {
            if (!words[i].starts_with(option)) continue;
            if (words[i].size() > option.size()) add(words[i].substr(option.size()));
            else if (i + 1 < words.size()) add(words[++i]);
            break;
        }
    }
    return folders;
}

} // namespace Wendrel
