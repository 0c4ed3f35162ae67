// Reading a source's module declaration and imports with a small lexer: comments, string
// and character literals (prefixed and raw ones too), line splices and preprocessor
// directive lines are skipped, so only real declarations count.
module Wendrel.Build;
import std;
import :Scanning;

namespace Wendrel {

namespace {

enum class TokenKind : std::uint8_t { Word, Punctuation, Literal, HeaderName };

struct Token {
    TokenKind kind;
    std::string_view text;
    bool lineStart; // the first token of a logical line
};

bool IsIdentifierChar(char c)
{
    unsigned char u = static_cast<unsigned char>(c);
    return std::isalnum(u) || c == '_' || c == '$' || u >= 0x80;
}

bool IsDigit(char c) { return c >= '0' && c <= '9'; }

// The text with its line splices (a backslash, optional blanks, a line break) removed, as
// the compiler removes them before it sees tokens; the text itself when it has none.
std::string_view WithoutSplices(std::string_view text, std::string& storage)
{
    auto spliceLength = [&](std::size_t at) -> std::size_t {
        std::size_t end = at + 1;
        while (end < text.size() && (text[end] == ' ' || text[end] == '\t')) ++end;
        if (end < text.size() && text[end] == '\r') ++end;
        if (end < text.size() && text[end] == '\n') return end + 1 - at;
        return 0;
    };
    std::size_t first = 0;
    for (;; ++first) {
        first = text.find('\\', first);
        if (first == std::string_view::npos) return text;
        if (spliceLength(first) != 0) break;
    }
    storage.reserve(text.size());
    storage.append(text.substr(0, first));
    for (std::size_t at = first; at < text.size();) {
        std::size_t length = text[at] == '\\' ? spliceLength(at) : 0;
        if (length != 0) {
            at += length;
        } else {
            storage.push_back(text[at++]);
        }
    }
    return storage;
}

class Lexer {
public:
    explicit Lexer(std::string_view text) : text(text) {}

    std::vector<Token> Tokens()
    {
        std::vector<Token> tokens;
        tokens.reserve(text.size() / 6);
        while (SkipBlanksAndComments()) {
            std::size_t start = at;
            TokenKind kind = Lex(tokens);
            tokens.push_back({kind, text.substr(start, at - start), lineStart});
            lineStart = false;
        }
        return tokens;
    }

private:
    std::string_view text;
    std::size_t at = 0;
    bool lineStart = true;

    char Peek(std::size_t ahead = 0) const { return at + ahead < text.size() ? text[at + ahead] : '\0'; }

    // Skips blanks, line breaks and comments; false at the end of the text. A line break
    // inside a block comment does not begin a new logical line, as in the compiler.
    bool SkipBlanksAndComments()
    {
        while (at < text.size()) {
            char c = text[at];
            if (c == '\n') {
                lineStart = true;
                ++at;
            } else if (c == ' ' || c == '\t' || c == '\r' || c == '\f' || c == '\v') {
                ++at;
            } else if (c == '/' && Peek(1) == '/') {
                std::size_t end = text.find('\n', at);
                at = end == std::string_view::npos ? text.size() : end;
            } else if (c == '/' && Peek(1) == '*') {
                std::size_t end = text.find("*/", at + 2);
                at = end == std::string_view::npos ? text.size() : end + 2;
            } else {
                return true;
            }
        }
        return false;
    }

    TokenKind Lex(const std::vector<Token>& before)
    {
        char c = text[at];
        if (IsDigit(c) || (c == '.' && IsDigit(Peek(1)))) {
            SkipNumber();
            return TokenKind::Word;
        }
        if (IsIdentifierChar(c)) return LexIdentifierOrPrefixedLiteral();
        if (c == '"' || c == '\'') {
            SkipQuoted(c);
            return TokenKind::Literal;
        }
        if (c == '<' && FollowsHeaderKeyword(before) && SkipHeaderName()) return TokenKind::HeaderName;
        ++at;
        return TokenKind::Punctuation;
    }

    // A preprocessing number: digits, letters, '.', digit separators and exponent signs.
    void SkipNumber()
    {
        ++at;
        while (at < text.size()) {
            char c = text[at];
            if ((c == 'e' || c == 'E' || c == 'p' || c == 'P') && (Peek(1) == '+' || Peek(1) == '-')) {
                at += 2;
            } else if (c == '\'' && IsIdentifierChar(Peek(1))) {
                at += 2;
            } else if (IsIdentifierChar(c) || c == '.') {
                ++at;
            } else {
                break;
            }
        }
    }

    TokenKind LexIdentifierOrPrefixedLiteral()
    {
        std::size_t start = at;
        while (at < text.size() && IsIdentifierChar(text[at])) ++at;
        std::string_view word = text.substr(start, at - start);
        char next = Peek();
        if (next == '"' && (word == "R" || word == "u8R" || word == "uR" || word == "UR" || word == "LR") &&
            SkipRawString())
            return TokenKind::Literal;
        if ((next == '"' || next == '\'') && (word == "u8" || word == "u" || word == "U" || word == "L")) {
            SkipQuoted(next);
            return TokenKind::Literal;
        }
        return TokenKind::Word;
    }

    // A string or character literal; one left open ends at the end of its line, as a stray
    // apostrophe in an #error line must not swallow the rest of the file.
    void SkipQuoted(char quote)
    {
        ++at;
        while (at < text.size()) {
            char c = text[at];
            if (c == '\\' && at + 1 < text.size() && text[at + 1] != '\n') {
                at += 2;
            } else if (c == quote) {
                ++at;
                return;
            } else if (c == '\n') {
                return;
            } else {
                ++at;
            }
        }
    }

    // R"delim( ... )delim" starting at the opening quote; false, with nothing consumed,
    // when no valid delimiter and parenthesis follow (then it is an ordinary string).
    bool SkipRawString()
    {
        std::size_t open = at + 1;
        std::size_t paren = open;
        while (paren < text.size() && paren - open <= 16) {
            char c = text[paren];
            if (c == '(') break;
            if (c == ')' || c == '\\' || c == '"' || std::isspace(static_cast<unsigned char>(c))) return false;
            ++paren;
        }
        if (paren >= text.size() || text[paren] != '(' || paren - open > 16) return false;
        std::string closing = std::format("){}\"", text.substr(open, paren - open));
        std::size_t end = text.find(closing, paren + 1);
        at = end == std::string_view::npos ? text.size() : end + closing.size();
        return true;
    }

    // After `import`, `#include` and the like, `<` opens a header name.
    static bool FollowsHeaderKeyword(const std::vector<Token>& before)
    {
        if (before.empty() || before.back().kind != TokenKind::Word) return false;
        std::string_view word = before.back().text;
        return word == "import" || word == "include" || word == "include_next" || word == "embed";
    }

    // <...> on one line; false, with nothing consumed, when the line has no '>'.
    bool SkipHeaderName()
    {
        for (std::size_t end = at + 1; end < text.size() && text[end] != '\n'; ++end) {
            if (text[end] == '>') {
                at = end + 1;
                return true;
            }
        }
        return false;
    }
};

bool Is(const Token& token, char punctuation)
{
    return token.kind == TokenKind::Punctuation && token.text.size() == 1 && token.text[0] == punctuation;
}

bool IsWord(const Token& token, std::string_view word) { return token.kind == TokenKind::Word && token.text == word; }

// Module names may hold letters beyond ASCII (module Übung), as identifiers may.
bool IsNameText(std::string_view text)
{
    return std::ranges::all_of(text, [](char c) {
        unsigned char u = static_cast<unsigned char>(c);
        return std::isalnum(u) || c == '_' || c == '.' || c == '-' || u >= 0x80;
    });
}

// Reads the declarations and imports out of the token list.
class DeclarationParser {
public:
    explicit DeclarationParser(const std::vector<Token>& tokens) : tokens(tokens) {}

    SourceScan Parse()
    {
        for (std::size_t i = 0; i < tokens.size();) {
            const Token& token = tokens[i];
            if (Is(token, '#') && token.lineStart) {
                i = EndOfDirective(i);
                continue;
            }
            TrackBraces(i);
            bool statementStart = i == 0 || token.lineStart || Is(tokens[i - 1], ';');
            std::optional<std::size_t> end = statementStart ? Declaration(i) : std::nullopt;
            i = end ? *end : i + 1;
        }
        return std::move(scan);
    }

private:
    const std::vector<Token>& tokens;
    SourceScan scan;
    // The braces open at the current token: true for those of a linkage block (extern "C" {),
    // which leave their declarations at namespace scope.
    std::vector<bool> braces;

    // Follows the nesting of braces and notes a definition of main at global scope: the word
    // main after int or auto and before '(', outside every brace but those of linkage blocks.
    void TrackBraces(std::size_t i)
    {
        const Token& token = tokens[i];
        if (Is(token, '{')) {
            bool linkage = i >= 2 && tokens[i - 1].kind == TokenKind::Literal && IsWord(tokens[i - 2], "extern");
            braces.push_back(linkage);
        } else if (Is(token, '}')) {
            if (!braces.empty()) braces.pop_back();
        } else if (IsWord(token, "main") && i > 0 && PunctuationAt(i + 1, '(') &&
                   (IsWord(tokens[i - 1], "int") || IsWord(tokens[i - 1], "auto")) &&
                   std::ranges::all_of(braces, [](bool linkage) { return linkage; })) {
            scan.definesMain = true;
        }
    }

    const Token* At(std::size_t i) const { return i < tokens.size() ? &tokens[i] : nullptr; }
    bool PunctuationAt(std::size_t i, char c) const { return At(i) != nullptr && Is(*At(i), c); }

    // A directive runs to the end of its logical line.
    std::size_t EndOfDirective(std::size_t i) const
    {
        ++i;
        while (i < tokens.size() && !tokens[i].lineStart) ++i;
        return i;
    }

    // A module declaration or an import starting at i; the index after its semicolon.
    std::optional<std::size_t> Declaration(std::size_t i)
    {
        bool exported = IsWord(tokens[i], "export");
        if (exported) ++i;
        const Token* keyword = At(i);
        if (keyword == nullptr) return std::nullopt;
        if (IsWord(*keyword, "module")) return ModuleDeclaration(i + 1, exported, i == 0);
        if (IsWord(*keyword, "import")) return Import(i + 1, exported);
        return std::nullopt;
    }

    // A module name: words joined by '.' or '-', as in A.B-c; nothing when there is none.
    std::optional<std::string> Name(std::size_t& i) const
    {
        std::string name;
        bool lastWasWord = false;
        for (; const Token* token = At(i); ++i) {
            if (token->kind == TokenKind::Word) {
                if (lastWasWord || !IsNameText(token->text)) return std::nullopt;
                lastWasWord = true;
            } else if (Is(*token, '.') || Is(*token, '-')) {
                lastWasWord = false;
            } else {
                break;
            }
            name += token->text;
        }
        if (name.empty()) return std::nullopt;
        return name;
    }

    // Skips attributes ([[...]], nested brackets included) before the semicolon of a
    // declaration, as in "export module M [[deprecated]];".
    std::size_t SkipAttributes(std::size_t i) const
    {
        while (PunctuationAt(i, '[') && PunctuationAt(i + 1, '[')) {
            std::size_t depth = 0;
            for (; const Token* token = At(i); ++i) {
                if (Is(*token, '[')) ++depth;
                if (Is(*token, ']') && --depth == 0) break;
                if (Is(*token, ';')) return tokens.size(); // an attribute left open: no declaration
            }
            if (At(i) == nullptr) return i;
            ++i;
        }
        return i;
    }

    // After `module`; first tells whether it is the first token of the text, where
    // "module;" opens the global module fragment.
    std::optional<std::size_t> ModuleDeclaration(std::size_t i, bool exported, bool first)
    {
        if (PunctuationAt(i, ';')) {
            if (first) scan.globalModuleFragment = true;
            return i + 1;
        }
        std::optional<std::string> module = Name(i);
        if (!module) return std::nullopt; // module :private; and the like
        std::optional<std::string> partition;
        if (PunctuationAt(i, ':')) {
            partition = Name(++i);
            if (!partition) return std::nullopt;
        }
        i = SkipAttributes(i);
        if (!PunctuationAt(i, ';')) return std::nullopt;
        if (scan.kind == ModuleUnitKind::None) {
            if (exported)
                scan.kind = partition ? ModuleUnitKind::Partition : ModuleUnitKind::Primary;
            else
                scan.kind = partition ? ModuleUnitKind::ImplementationPartition : ModuleUnitKind::Implementation;
            scan.moduleName = std::move(*module);
            scan.partitionName = partition.value_or("");
        }
        return i + 1;
    }

    // import N; import :P; and header units (import <x>; import "x.h";), which are skipped.
    std::optional<std::size_t> Import(std::size_t i, bool exported)
    {
        const Token* next = At(i);
        if (next == nullptr) return std::nullopt;
        if (next->kind == TokenKind::HeaderName || next->kind == TokenKind::Literal) return std::nullopt;
        bool partition = Is(*next, ':');
        if (partition) ++i;
        std::optional<std::string> name = Name(i);
        // import M:P; names a partition of another unit's module, which only that module's
        // own units may import (as import :P;); it is kept so that discovery can say so.
        std::string owner;
        if (name && !partition && PunctuationAt(i, ':')) {
            owner = std::move(*name);
            name = Name(++i);
            partition = true;
        }
        if (name) i = SkipAttributes(i);
        if (!name || !PunctuationAt(i, ';')) return std::nullopt;
        scan.imports.push_back({std::move(*name), partition, exported, std::move(owner)});
        return i + 1;
    }
};

} // namespace

SourceScan ScanModuleSource(std::string_view text)
{
    std::string storage;
    std::vector<Token> tokens = Lexer(WithoutSplices(text, storage)).Tokens();
    return DeclarationParser(tokens).Parse();
}

} // namespace Wendrel
