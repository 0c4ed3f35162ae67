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

} // namespace Wendrel
