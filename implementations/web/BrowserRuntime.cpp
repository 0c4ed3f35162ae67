// Packaging a WebAssembly build for the browser: the page, the list of data files it may
// load, and the installed browser runtime, all added to the configuration's files.
module Wendrel.Build;
import std;
import :Model;

namespace Wendrel {

namespace fs = std::filesystem;

namespace {

// The configuration and every configuration reachable through dependencies, depth first,
// each once, the configuration itself first.
std::vector<const Configuration*> ConfigurationGraph(const Configuration& configuration)
{
    std::vector<const Configuration*> order{&configuration};
    std::ranges::copy(ReachableDependencies(configuration), std::back_inserter(order));
    return order;
}

void AppendOnce(std::vector<std::string>& list, std::string name)
{
    if (!name.empty() && !std::ranges::contains(list, name)) list.push_back(std::move(name));
}

// The .js files of the graph, by file name, except the runtime itself.
std::vector<std::string> EnvironmentScripts(const Configuration& configuration)
{
    std::vector<std::string> scripts;
    for (const Configuration* each : ConfigurationGraph(configuration))
        for (const fs::path& file : each->files)
            if (file.extension() == ".js" && file.filename() != "runtime.js") AppendOnce(scripts, file.filename().string());
    return scripts;
}

// The name the asset pipeline gives a converted file in the bin directory.
fs::path MappedAssetName(fs::path name)
{
    std::string extension = name.extension().string();
    std::ranges::transform(extension, extension.begin(), [](unsigned char c) { return std::tolower(c); });
    if (extension == ".png" || extension == ".tga" || extension == ".jpg" || extension == ".jpeg" || extension == ".bmp")
        name.replace_extension(".ctex");
    else if (extension == ".obj")
        name.replace_extension(".cmesh");
    return name;
}

// Every regular file below an asset folder, as <folder name>/<path below it>. A walk that
// fails stops there and keeps what it found.
void AddAssetFolder(const fs::path& folder, std::vector<std::string>& names)
{
    std::error_code error;
    for (fs::recursive_directory_iterator it(folder, error), end; !error && it != end; it.increment(error)) {
        std::error_code kind;
        if (!fs::is_regular_file(it->path(), kind)) continue;
        fs::path relative = it->path().lexically_relative(folder);
        AppendOnce(names, (folder.filename() / MappedAssetName(relative)).generic_string());
    }
}

std::vector<std::string> DataFiles(const Configuration& configuration)
{
    std::vector<std::string> names;
    for (const Configuration* each : ConfigurationGraph(configuration)) {
        for (const fs::path& file : each->files) {
            std::string extension = file.extension().string();
            if (extension == ".html" || extension == ".js" || file.filename() == "runtime.js") continue;
            AppendOnce(names, file.filename().generic_string());
        }
        for (const fs::path& asset : each->assets) {
            std::error_code error;
            if (fs::is_directory(asset, error)) AddAssetFolder(asset, names);
            else AppendOnce(names, MappedAssetName(asset.filename()).generic_string());
        }
    }
    return names;
}

// A JSON string: ordinary names come out exactly as they are; quotes, backslashes and
// control characters are escaped, so that any file name gives a list the page can read.
std::string JsonString(std::string_view text)
{
    std::string out = "\"";
    for (char c : text) {
        if (c == '"' || c == '\\') out += std::format("\\{}", c);
        else if (static_cast<unsigned char>(c) < 0x20) out += std::format("\\u{:04x}", static_cast<unsigned char>(c));
        else out += c;
    }
    return out + "\"";
}

std::string FileListJson(const std::vector<std::string>& names)
{
    std::string json = "[";
    for (std::size_t i = 0; i < names.size(); ++i) json += (i == 0 ? "" : ",") + JsonString(names[i]);
    return json + "]";
}

// The replacement texts are taken literally: a '$' in an output name stays a '$'.
std::string ReplaceAll(const std::string& text, const char* pattern, const std::string& replacement)
{
    std::string format;
    for (char c : replacement) format += c == '$' ? std::string("$$") : std::string(1, c);
    return std::regex_replace(text, std::regex(pattern), format);
}

void WriteOrThrow(const fs::path& file, const std::string& text)
{
    try {
        WriteFileAtomically(file, text);
    } catch (const std::exception& exception) {
        throw std::runtime_error(std::format("EnableWasiBrowserRuntime: cannot write {}: {}", file.string(), exception.what()));
    }
}

} // namespace

void EnableWasiBrowserRuntime(Configuration& configuration)
{
    fs::path runtimeDir = GetWendrelBuildHome() / "wasi-runtime";
    fs::path runtime = runtimeDir / "runtime.js";
    fs::path templateFile = runtimeDir / "index.html.in";
    std::error_code error;
    if (!fs::exists(runtime, error) || !fs::exists(templateFile, error))
        throw std::runtime_error(std::format("wasi-runtime assets missing under {} (set WENDREL_BUILD_HOME or reinstall)",
                                             runtimeDir.string()));
    fs::path bundle = configuration.path / "build" / "wasi-runtime" / configuration.name;
    fs::create_directories(bundle);

    std::vector<std::string> scripts = EnvironmentScripts(configuration);
    std::string buildId = std::to_string(std::chrono::duration_cast<std::chrono::milliseconds>(
                                             std::chrono::system_clock::now().time_since_epoch())
                                             .count());
    std::string scriptBlock;
    for (const std::string& script : scripts)
        scriptBlock += std::format("        <script src=\"{}?v={}\" type=\"module\"></script>\n", script, buildId);

    WriteOrThrow(bundle / "files.json", FileListJson(DataFiles(configuration)));
    std::string page = ReadFileText(templateFile);
    page = ReplaceAll(page, R"(\{\{WASM\}\})", configuration.outputName + ".wasm");
    page = ReplaceAll(page, R"(\{\{ENV_SCRIPTS\}\})", scriptBlock);
    page = ReplaceAll(page, R"(\{\{BUILDID\}\})", buildId);
    WriteOrThrow(bundle / "index.html", page);

    configuration.files.push_back(runtime);
    configuration.files.push_back(bundle / "index.html");
    configuration.files.push_back(bundle / "files.json");
}

} // namespace Wendrel
