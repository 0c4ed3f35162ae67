// GLSL shaders of a configuration, compiled to SPIR-V beside its outputs.
export module Wendrel.Build:Shader;
import std;

export namespace Wendrel {

// Pipeline stages, numbered as glslang numbers them.
enum class ShaderType : std::int32_t {
    Vertex = 0,
    TessellationControl = 1,
    TessellationEvaluation = 2,
    Geometry = 3,
    Fragment = 4,
    Compute = 5,
    RayGeneration = 6,
    Intersection = 7,
    AnyHit = 8,
    ClosestHit = 9,
    Miss = 10,
    Callable = 11,
    Task = 12,
    Mesh = 13,
};

struct Shader {
    std::filesystem::path path;
    std::string entryPoint;
    ShaderType stage = ShaderType::Vertex;

    Shader(std::filesystem::path&& path, std::string&& entryPoint, ShaderType stage);

    // The SPIR-V file this shader writes into outDir: the source's name with ".spv".
    std::filesystem::path OutputPath(const std::filesystem::path& outDir) const;
    // True when the SPIR-V file exists and is strictly newer than the source.
    bool Check(const std::filesystem::path& outDir) const;
    // Compiles to SPIR-V; returns an empty text on success, else the error.
    std::string Compile(const std::filesystem::path& outDir,
                        std::span<const std::filesystem::path> includeDirs) const;
};

// What one compile of a shader gives: the error text, empty on success, and the files its
// #include directives read.
struct ShaderCompileResult {
    std::string error;
    std::vector<std::filesystem::path> includedFiles;
};

// Compiles a shader to SPIR-V 1.4 under Vulkan rules into the file output. Quoted includes
// are searched in the shader's own folder, then in includeDirs in their order. The file is
// written under a temporary name and renamed into place, and only when the compile
// succeeded; on failure an earlier file stays as it was. Safe to call from several threads.
ShaderCompileResult CompileShader(const Shader& shader, const std::filesystem::path& output,
                                  std::span<const std::filesystem::path> includeDirs);

} // namespace Wendrel
