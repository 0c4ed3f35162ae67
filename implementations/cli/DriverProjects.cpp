// The command line's housekeeping: `new <name>` starts a project, `clean` removes what
// builds left in the variant folders.
module;
#include <climits>
#include <locale.h>
#include <wchar.h>
#include <wctype.h>
module Wendrel.Build;
import std;
import :Model;
import :CommandLine;

namespace Wendrel {

namespace fs = std::filesystem;

namespace {

constexpr std::string_view kProjectFile = R"cpp(// The project file of {0}. In this folder:
//   wendrel-build          build bin/<variant>/{0}
//   wendrel-build -r       build and run it (wendrel-build run -- <arguments> passes arguments)
//   wendrel-build test     build and run the tests (tests/<name>/main.cpp for AddTest("<name>"))
import std;
import Wendrel.Build;

extern "C" Wendrel::Configuration WendrelBuildProject(std::span<const std::string_view> args)
{{
    Wendrel::Configuration app;
    app.path = std::filesystem::path(__FILE__).parent_path();
    app.name = "{0}";
    app.outputName = "{0}";
    Wendrel::ApplyStandardArgs(app, args); // --debug, --target=, --march=, --lib, --shared ...

    std::vector<std::filesystem::path> interfaces = {{"src/{1}"}};        // src/{1}.cppm
    std::vector<std::filesystem::path> implementations = {{"src/main"}}; // src/main.cpp
    app.GetInterfacesAndImplementations(interfaces, implementations);

    // tests/unit/main.cpp, linked with the program's code but src/main.cpp: add partitions,
    // modules and implementation units above, and the test sees them.
    app.AddTest("unit");
    return app;
}}
)cpp";

constexpr std::string_view kModule = R"cpp(// The {0} module.
export module {0};
import std;

export namespace {0} {{

// "Hello, <who>!"
std::string Greeting(std::string_view who)
{{
    return std::format("Hello, {{}}!", who);
}}

}} // namespace {0}
)cpp";

constexpr std::string_view kMain = R"cpp(import std;
import {0};

int main(int argc, char** argv)
{{
    std::println("{{}}", {0}::Greeting(argc > 1 ? argv[1] : "world"));
    return 0;
}}
)cpp";

constexpr std::string_view kTest = R"cpp(// A test passes when its program returns 0.
import std;
import {0};

int main()
{{
    std::string greeting = {0}::Greeting("test");
    if (greeting != "Hello, test!") {{
        std::println("unexpected greeting: {{}}", greeting);
        return 1;
    }}
    std::println("greeting ok");
    return 0;
}}
)cpp";

constexpr std::string_view kIgnore = "build/\nbin/\ncompile_commands.json\n";

// The C.UTF-8 character classes, whatever locale the process runs in: names are UTF-8.
locale_t Utf8Locale()
{
    static locale_t locale = ::newlocale(LC_CTYPE_MASK, "C.UTF-8", static_cast<locale_t>(nullptr));
    return locale;
}

// "my-app" names the module MyApp: letters and digits kept, each run starting upper case.
// Letters beyond ASCII are letters too ("Übung" names the module Übung), as C++ identifiers
// allow them; a byte sequence that is no UTF-8 character ends a run like a separator.
std::string ModuleNameFor(std::string_view name)
{
    locale_t locale = Utf8Locale();
    if (locale == static_cast<locale_t>(nullptr)) throw std::runtime_error("new: the C.UTF-8 locale is not available");
    // mbrtowc and wcrtomb read the thread's locale: C.UTF-8 while the name is read.
    locale_t previous = ::uselocale(locale);
    std::string module;
    bool start = true;
    std::mbstate_t state{};
    for (std::size_t at = 0; at < name.size();) {
        wchar_t character = 0;
        std::size_t length = std::mbrtowc(&character, name.data() + at, name.size() - at, &state);
        if (length == 0 || length > name.size() - at) {
            state = {};
            start = true;
            ++at;
            continue;
        }
        if (::iswalnum_l(static_cast<wint_t>(character), locale) == 0) {
            start = true;
        } else {
            wchar_t shown = start ? static_cast<wchar_t>(::towupper_l(static_cast<wint_t>(character), locale)) : character;
            char bytes[MB_LEN_MAX] = {};
            std::mbstate_t out{};
            std::size_t written = std::wcrtomb(bytes, shown, &out);
            module.append(written <= sizeof bytes ? std::string_view(bytes, written) : name.substr(at, length));
            start = false;
        }
        at += length;
    }
    ::uselocale(previous);
    return module;
}

// A word /bin/sh takes as it is: names of letters, digits and a few safe signs stay bare,
// any other is put in single quotes ('my app', 'it'\''s').
std::string ShownShellWord(std::string_view word)
{
    bool plain = !word.empty() && std::ranges::all_of(word, [](char c) {
        return std::isalnum(static_cast<unsigned char>(c)) != 0 || std::string_view("-_./+@%,:").contains(c) ||
               static_cast<unsigned char>(c) >= 0x80;
    });
    if (plain) return std::string(word);
    std::string quoted = "'";
    for (char c : word) quoted += c == '\'' ? std::string("'\\''") : std::string(1, c);
    return quoted + "'";
}

// A variant folder's name ends with the hash of its settings: "-" and hexadecimal digits.
bool HasVariantName(const fs::path& folder)
{
    std::string name = folder.filename().string();
    std::size_t dash = name.rfind('-');
    if (dash == std::string::npos || name.size() - dash - 1 < 8) return false;
    return std::ranges::all_of(name.substr(dash + 1), [](char c) { return std::isxdigit(static_cast<unsigned char>(c)) != 0; });
}

// The variant folders below root: in build/, those a build has used (they hold its record or
// its lock); in bin/, those of the same names or of a configuration of the project. Nothing
// else is taken, whatever folder a configuration's path names.
std::vector<fs::path> VariantFoldersBelow(const fs::path& root, const std::set<std::string>& known)
{
    std::vector<fs::path> found;
    std::set<std::string> built;
    std::error_code error;
    for (fs::directory_iterator it(root / "build", error), end; !error && it != end; it.increment(error)) {
        std::error_code ignored;
        const fs::path& folder = it->path();
        if (!it->is_directory(ignored) || !HasVariantName(folder)) continue;
        if (!fs::exists(folder / ".build-record", ignored) && !fs::exists(folder / ".lock", ignored)) continue;
        built.insert(folder.filename().string());
        found.push_back(folder);
    }
    for (fs::directory_iterator it(root / "bin", error), end; !error && it != end; it.increment(error)) {
        std::error_code ignored;
        std::string name = it->path().filename().string();
        if (it->is_directory(ignored) && HasVariantName(it->path()) && (built.contains(name) || known.contains(name)))
            found.push_back(it->path());
    }
    return found;
}

} // namespace

std::string CreateNewProject(std::string_view name)
{
    std::string module = ModuleNameFor(fs::path(name).filename().string());
    if (module.empty() || std::isdigit(static_cast<unsigned char>(module.front())))
        throw std::runtime_error(std::format("new: cannot make a module name from '{}'; start the name with a letter", name));
    fs::path folder = name;
    std::error_code error;
    if (fs::exists(folder, error) && !fs::is_empty(folder, error))
        throw std::runtime_error(std::format("new: {} exists and is not empty", folder.string()));
    std::string project = folder.filename().string();
    auto write = [&](const fs::path& file, std::string_view text) {
        fs::create_directories((folder / file).parent_path());
        WriteFileAtomically(folder / file, text);
    };
    write("project.cpp", std::vformat(kProjectFile, std::make_format_args(project, module)));
    write(fs::path("src") / (module + ".cppm"), std::vformat(kModule, std::make_format_args(module)));
    write(fs::path("src") / "main.cpp", std::vformat(kMain, std::make_format_args(module)));
    write(fs::path("tests") / "unit" / "main.cpp", std::vformat(kTest, std::make_format_args(module)));
    write(".gitignore", kIgnore);
    return std::format("Created {}/ (module {}): cd {} && wendrel-build -r, then wendrel-build test", folder.string(),
                       module, ShownShellWord(folder.string()));
}

std::string CleanVariants(const Configuration& configuration, std::span<const std::string> variants, bool selectedOnly)
{
    std::set<fs::path> removed;
    std::set<fs::path> roots;
    std::uintmax_t count = 0;
    auto remove = [&](const fs::path& folder) {
        fs::path absolute = fs::absolute(folder).lexically_normal();
        if (!removed.insert(absolute).second || !fs::exists(absolute)) return;
        fs::remove_all(absolute);
        ++count;
    };
    std::vector<const Configuration*> configurations = AllConfigurations(configuration);
    if (selectedOnly && variants.empty()) {
        // Project arguments choose the variant: the folders of this variant and of what it uses.
        for (const Configuration* each : configurations) {
            remove(each->BuildDir());
            remove(each->BinDir());
        }
    } else {
        std::set<std::string> known;
        for (const Configuration* each : configurations) {
            roots.insert(fs::absolute(each->path).lexically_normal());
            known.insert(each->VariantId());
        }
        std::set<std::string> named(variants.begin(), variants.end());
        std::set<std::string> seen;
        for (const fs::path& root : roots) {
            for (const fs::path& folder : VariantFoldersBelow(root, known)) {
                std::string name = folder.filename().string();
                seen.insert(name);
                if (named.empty() || named.contains(name)) remove(folder);
            }
        }
        for (const std::string& variant : variants) {
            if (seen.contains(variant)) continue;
            std::string known;
            for (const std::string& name : seen) known += "\n  " + name;
            throw std::runtime_error(std::format("clean: no variant folder '{}' in build/ or bin/{}", variant,
                                                 known.empty() ? std::string(" (there are none)") : ", there are:" + known));
        }
    }
    if (count == 0) return "Nothing to clean";
    return std::format("Removed {} variant folder{}", count, count == 1 ? "" : "s");
}

} // namespace Wendrel
