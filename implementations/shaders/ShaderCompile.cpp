// GLSL to SPIR-V in process with glslang: parse with Vulkan rules, link, generate SPIR-V 1.4
// and write it under a temporary name, so a failed compile never leaves a file that looks
// current.
module;
#include <glslang/DirStackFileIncluder.h>
#include <glslang/Public/ResourceLimits.h>
#include <glslang/Public/ShaderLang.h>
#include <glslang/SPIRV/GlslangToSpv.h>
#include <glslang/SPIRV/Logger.h>
module Wendrel.Build;
import std;

namespace Wendrel {

namespace fs = std::filesystem;

namespace {

constexpr EShMessages kMessages = static_cast<EShMessages>(EShMsgSpvRules | EShMsgVulkanRules);

// glslang's process state is set up once and kept for the life of the process: its own
// reference counting re-creates the shared built-in symbol tables whenever the count drops
// to zero, which parallel compiles would otherwise do over and over.
void InitializeGlslangOnce()
{
    static std::once_flag once;
    std::call_once(once, [] {
        if (!glslang::InitializeProcess()) throw std::runtime_error("glslang could not initialise its process state");
    });
}

EShLanguage StageOf(ShaderType type)
{
    auto value = static_cast<std::int32_t>(type);
    if (value < 0 || value > static_cast<std::int32_t>(ShaderType::Mesh)) return EShLangVertex;
    return static_cast<EShLanguage>(value);
}

std::string Failure(const Shader& shader, std::string_view message, std::string_view detail = {})
{
    std::string text = std::format("{}: {}", shader.path.string(), message);
    if (!detail.empty()) text += std::format("\n{}", detail);
    return text;
}

// The includer that records what it read: every file a #include resolved to, as the path
// it was opened by.
class RecordingIncluder : public DirStackFileIncluder {
public:
    std::vector<fs::path> Included() const
    {
        std::vector<fs::path> files;
        for (const std::string& file : includedFiles) files.emplace_back(file);
        return files;
    }
};

std::optional<std::string> ReadSource(const fs::path& path)
{
    std::ifstream in(path, std::ios::binary);
    if (!in) return std::nullopt;
    std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    if (in.bad()) return std::nullopt;
    return text;
}

} // namespace

Shader::Shader(std::filesystem::path&& path, std::string&& entryPoint, ShaderType stage)
    : path(std::move(path)), entryPoint(std::move(entryPoint)), stage(stage) {}

std::filesystem::path Shader::OutputPath(const std::filesystem::path& outDir) const
{
    return outDir / path.filename().replace_extension("spv");
}

bool Shader::Check(const std::filesystem::path& outDir) const
{
    std::error_code error;
    auto spirv = fs::last_write_time(OutputPath(outDir), error);
    if (error) return false;
    auto source = fs::last_write_time(path, error);
    return !error && source < spirv;
}

std::string Shader::Compile(const std::filesystem::path& outDir, std::span<const std::filesystem::path> includeDirs) const
{
    return CompileShader(*this, OutputPath(outDir), includeDirs).error;
}

ShaderCompileResult CompileShader(const Shader& shader, const fs::path& output, std::span<const fs::path> includeDirs)
{
    InitializeGlslangOnce();
    std::optional<std::string> text = ReadSource(shader.path);
    if (!text) return {Failure(shader, "failed to open shader source")};

    EShLanguage stage = StageOf(shader.stage);
    glslang::TShader compiled(stage);
    const char* strings[] = {text->data()};
    const int lengths[] = {static_cast<int>(text->size())};
    std::string name = shader.path.string();
    const char* names[] = {name.c_str()};
    compiled.setStringsWithLengthsAndNames(strings, lengths, names, 1);
    compiled.setEntryPoint(shader.entryPoint.c_str());
    compiled.setSourceEntryPoint(shader.entryPoint.c_str());
    compiled.setEnvTarget(glslang::EShTargetSpv, glslang::EShTargetSpv_1_4);

    // The includer searches its most recently pushed folder first, after the folder of the
    // file that includes: the include folders go in last to first, so that they are searched
    // in the order given, after the shader's own folder.
    RecordingIncluder includer;
    fs::path ownFolder = shader.path.parent_path();
    includer.pushExternalLocalDirectory(ownFolder.empty() ? "." : ownFolder.generic_string());
    for (const fs::path& dir : std::views::reverse(includeDirs)) includer.pushExternalLocalDirectory(dir.generic_string());

    if (!compiled.parse(GetDefaultResources(), 100, ENoProfile, false, false, kMessages, includer))
        return {Failure(shader, "GLSL parse failed", std::string(compiled.getInfoLog()) + compiled.getInfoDebugLog())};

    glslang::TProgram program;
    program.addShader(&compiled);
    if (!program.link(kMessages))
        return {Failure(shader, "GLSL link failed", std::string(program.getInfoLog()) + program.getInfoDebugLog())};

    glslang::TIntermediate* intermediate = program.getIntermediate(stage);
    if (intermediate == nullptr) return {Failure(shader, "glslang produced no intermediate code")};

    std::vector<unsigned int> words;
    spv::SpvBuildLogger logger;
    glslang::SpvOptions options;
    glslang::GlslangToSpv(*intermediate, words, &logger, &options);
    // Code the generator complained about is not written: a file left in place would count
    // as current in the next build.
    if (std::string messages = logger.getAllMessages(); !messages.empty())
        return {Failure(shader, "SPIR-V codegen reported issues", messages)};

    try {
        WriteFileAtomically(output, std::string_view(reinterpret_cast<const char*>(words.data()),
                                                     words.size() * sizeof(unsigned int)));
    } catch (const std::exception&) {
        return {Failure(shader, "failed to open SPIR-V output", output.string())};
    }
    return {{}, includer.Included()};
}

} // namespace Wendrel
