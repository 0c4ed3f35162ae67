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

} // namespace Wendrel
