// Placeholders for pieces that are not built yet: each reports itself instead of linking
// to nothing. A piece that lands removes its placeholder here.
module Wendrel.Build:Pending_impl;
import std;
import :Shader;
import :Platform;
import :Interface;
import :Implementation;
import :External;
import :Clang;
import :Test;
import :Asset;

namespace Wendrel {

namespace {
// Throws a runtime_error naming the missing piece. Being noreturn, it lets the one-line
// placeholders below have non-void return types without a return statement.
[[noreturn]] void NotYet(std::string_view what)
{
    throw std::runtime_error(std::format("{} is not available in this version of wendrel-build", what));
}
} // namespace

// Shaders
Shader::Shader(std::filesystem::path&& path, std::string&& entryPoint, ShaderType stage)
    : path(std::move(path)), entryPoint(std::move(entryPoint)), stage(stage) {}
// Keeps only the file name of the source and swaps its extension, so shaders/sky.glsl with outDir
// bin gives bin/sky.spv.
std::filesystem::path Shader::OutputPath(const std::filesystem::path& outDir) const
{
    return outDir / path.filename().replace_extension("spv");
}
// True means up to date, the reverse of Module::Check, where true means rebuild. The .spv must be
// strictly newer than the source; equal times, a missing .spv or a missing source all give false.
bool Shader::Check(const std::filesystem::path& outDir) const
{
    std::error_code error;
    auto spirv = std::filesystem::last_write_time(OutputPath(outDir), error);
    if (error) return false;
    auto source = std::filesystem::last_write_time(path, error);
    return !error && source < spirv;
}
// Reports through the returned text instead of throwing, so a caller has to treat a non-empty
// string as failure.
std::string Shader::Compile(const std::filesystem::path&, std::span<const std::filesystem::path>) const
{
    return "shader compilation is not available in this version of wendrel-build";
}

// External dependencies
std::filesystem::path GitFetch(const GitSource&) { NotYet("GitFetch"); }
// Fails through result.error rather than by an exception, and names the dependency so that the
// message stays useful when a project has several.
ExternalBuildResult BuildExternal(const ExternalDependency& dependency, std::string_view, std::atomic<bool>&)
{
    ExternalBuildResult result;
    result.error = std::format("external dependency {}: external builds are not available in this version of wendrel-build", dependency.name);
    return result;
}
Configuration* GitProject(const GitProjectSpec&) { NotYet("GitProject"); }
Configuration* LocalProject(const LocalProjectSpec&) { NotYet("LocalProject"); }
std::string FetchGit(const GitSource&, const std::filesystem::path&) { NotYet("FetchGit"); }
std::string DeriveName(const GitSource&) { NotYet("DeriveName"); }
std::string JoinOptions(std::span<const std::string>) { NotYet("JoinOptions"); }

} // namespace Wendrel
