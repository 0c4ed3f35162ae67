// The shader steps of a build: each GLSL source compiles to SPIR-V in the bin folder when it,
// a file it includes, its settings or its output changed since the last compile.
module Wendrel.Build;
import std;
import :Model;
import :Steps;
import :Planning;

namespace Wendrel {

namespace fs = std::filesystem;

namespace {

// Changes whenever the same source and settings would compile to different bytes.
constexpr std::string_view kShaderCompilerVersion = "glslang 12, SPIR-V 1.4, Vulkan rules";

// A path as a make prerequisite: blanks and '#' behind a backslash, '$' doubled.
std::string DepfileWord(std::string_view path)
{
    std::string word;
    for (char c : path) {
        if (c == ' ' || c == '#') word += '\\';
        if (c == '$') word += '$';
        word += c;
    }
    return word;
}

// The files a compile included, written where the step reads them, so that the build record
// keeps them as inputs of the SPIR-V file.
std::string WriteIncludedFiles(const std::string& depfile, const std::string& output,
                               const std::vector<fs::path>& included)
{
    std::string text = DepfileWord(output) + ":";
    for (const fs::path& file : included) {
        std::string path = AbsolutePath(file);
        // A line break cannot be written in a dependency file; the output is then left
        // without a record entry and compiles again next time.
        if (path.contains('\n') || path.contains('\r')) return "cannot record the included file " + path;
        text += " " + DepfileWord(path);
    }
    text += "\n";
    try {
        WriteFileAtomically(depfile, text);
    } catch (const std::exception& exception) {
        return exception.what();
    }
    return {};
}

BuildStep ShaderStep(const Shader& shader, std::span<const fs::path> includeDirs, const fs::path& binDir,
                     const fs::path& buildDir)
{
    BuildStep step;
    std::string source = AbsolutePath(shader.path);
    std::string output = AbsolutePath(shader.OutputPath(binDir));
    step.task = std::format("Compiling shader {}", shader.path.filename().string());
    step.name = step.task;
    step.command = std::format("glsl {} -o {} stage {} entry {}", ShellQuote(source), ShellQuote(output),
                               static_cast<std::int32_t>(shader.stage), ShellQuote(shader.entryPoint));
    for (const fs::path& dir : includeDirs) step.command += " -I " + ShellQuote(AbsolutePath(dir));
    step.command += std::format(" ({})", kShaderCompilerVersion);
    step.output = output;
    step.sources = {source};
    step.depfile = AbsolutePath(buildDir / (shader.OutputPath({}).filename().string() + ".d"));
    std::vector<fs::path> dirs(includeDirs.begin(), includeDirs.end());
    step.action = [&shader, dirs = std::move(dirs), output, depfile = step.depfile] {
        ShaderCompileResult result = CompileShader(shader, output, dirs);
        if (!result.error.empty()) return result.error;
        return WriteIncludedFiles(depfile, output, result.includedFiles);
    };
    return step;
}

} // namespace

std::vector<BuildStep> ShaderSteps(const Configuration& configuration, std::span<const fs::path> includeDirs,
                                   const fs::path& binDir, const fs::path& buildDir, std::atomic<bool>& failed,
                                   std::string& error)
{
    // The stage is not part of a SPIR-V file's name: two shaders whose names differ only in
    // their extension would write one file, and the last to finish would win.
    std::unordered_map<std::string, const Shader*> writers;
    for (const Shader& shader : configuration.shaders) {
        fs::path output = shader.OutputPath(binDir);
        auto [it, added] = writers.emplace(AbsolutePath(output), &shader);
        if (!added) {
            FailBuild(failed, error,
                      std::format("shaders {} and {} both compile to {}; rename one of them", it->second->path.string(),
                                  shader.path.string(), output.string()));
            return {};
        }
    }
    std::vector<BuildStep> steps;
    for (const Shader& shader : configuration.shaders) steps.push_back(ShaderStep(shader, includeDirs, binDir, buildDir));
    return steps;
}

} // namespace Wendrel
