// GLSL shaders compiled to SPIR-V in process: the compile itself (stages, includes, error
// texts, what a failure leaves), and the shader steps of a build (only what is stale
// compiles, an edited include recompiles its includers, failures and name clashes fail
// the build, many shaders at once).
module;
#define DOCTEST_CONFIG_IMPLEMENT_WITH_MAIN
#include <doctest/doctest.h>
#include "../support/BuildFixtures.h"
// The test is built as an implementation unit of the library's module, so it can use names the
// module declares without exporting them. Headers have to stay above this line, in the global
// module fragment, or their declarations would be attached to the module.
module Wendrel.Build;
import std;

using namespace Wendrel;
namespace fs = std::filesystem;
using TestSupport::ReadText;
using TestSupport::WriteText;

namespace {

// The builds around the shaders link through a fake compiler; it must be in place before the
// library resolves its compiler. glslang runs for real.
TestSupport::TempFolder g_toolchainDir("shaders-toolchain");
// Globals of one file are initialised in the order they are declared, so the folder above exists
// by the time its path is used here. Swapping the two lines would read the path of an object not
// yet constructed.
const fs::path g_commandLog = TestSupport::UseFakeToolchain(g_toolchainDir.path);

// This source and kFragment include nothing, so they compile without include folders. Both put
// colour at location 0, one as output and the other as input.
constexpr std::string_view kVertex = "#version 450\n"
                                     "layout(location = 0) out vec3 colour;\n"
                                     "void main() { colour = vec3(1.0); gl_Position = vec4(0.0, 0.0, 0.0, 1.0); }\n";
constexpr std::string_view kFragment = "#version 450\n"
                                       "layout(location = 0) in vec3 colour;\n"
                                       "layout(location = 0) out vec4 result;\n"
                                       "void main() { result = vec4(colour, 1.0); }\n";
constexpr std::string_view kCompute = "#version 450\nlayout(local_size_x = 8) in;\nvoid main() {}\n";

// A shader that takes its colour from an included header.
std::string IncludingShader(std::string_view stageBody, std::string_view header = "common.glsl")
{
    // GLSL wants #version ahead of everything else, and glslang takes #include only once the
    // extension is switched on. The header comes before the body because the body calls Tint(),
    // which the header defines.
    return std::format("#version 450\n#extension GL_GOOGLE_include_directive : require\n#include \"{}\"\n{}", header,
                       stageBody);
}
constexpr std::string_view kVertexBody = "layout(location = 0) out vec3 colour;\n"
                                         "void main() { colour = Tint(); gl_Position = vec4(0.0, 0.0, 0.0, 1.0); }\n";
constexpr std::string_view kFragmentBody = "layout(location = 0) out vec4 result;\n"
                                           "void main() { result = vec4(Tint(), 1.0); }\n";
// Doubled braces are std::format's way to write one brace: Header("0.5") gives "vec3 Tint() {
// return vec3(0.5); }". A different value changes the compiled shader but not the function its
// includers call.
std::string Header(std::string_view value) { return std::format("vec3 Tint() {{ return vec3({}); }}\n", value); }

std::vector<std::uint32_t> Words(const fs::path& file)
{
    std::string bytes = ReadText(file);
    // The division rounds down, so one to three odd bytes at the end are dropped: 10 bytes give 2
    // words. The copy below is limited to whole words for the same reason and stays inside both
    // buffers.
    std::vector<std::uint32_t> words(bytes.size() / 4);
    std::memcpy(words.data(), bytes.data(), words.size() * 4);
    return words;
}

// The execution model of the module's first OpEntryPoint, or -1.
int ExecutionModel(const std::vector<std::uint32_t>& words)
{
    // A SPIR-V module starts with a header of five words, so instructions begin at index 5. The
    // first word of each holds its length in words in the upper half and its opcode in the lower
    // half: 0x0005000f is five words long with opcode 15.
    for (std::size_t i = 5; i < words.size();) {
        std::uint32_t count = words[i] >> 16, opcode = words[i] & 0xffff;
        // The length counts the instruction's own first word, so zero is never valid. Without this
        // check the loop would stay on the same word forever.
        if (count == 0) break;
        // Opcode 15 is OpEntryPoint, and the word after it is the execution model: 0 for vertex, 4
        // for fragment, 5 for compute. The bound keeps a file cut off at this point from being
        // read past its end.
        if (opcode == 15 && i + 1 < words.size()) return static_cast<int>(words[i + 1]);
        i += count;
    }
    return -1;
}

// Whether spirv-val accepts the file for Vulkan 1.2; what it printed otherwise.
std::string Validate(const fs::path& file)
{
    fs::path log = file.string() + ".val";
    // Both output streams go into a log beside the file. If spirv-val isn't installed, the shell's
    // own failure status makes the check fail too, so a missing tool can't pass for a valid
    // shader.
    int status = std::system(std::format("spirv-val --target-env vulkan1.2 '{}' > '{}' 2>&1", file.string(), log.string()).c_str());
    std::string text = ReadText(log);
    fs::remove(log);
    // Empty text means accepted. Callers compare with "" so that a failing check prints what the
    // validator said.
    return status == 0 ? std::string() : std::format("status {}: {}", status, text);
}

fs::file_time_type TimeOf(const fs::path& file) { return fs::last_write_time(file); }

void Backdate(const fs::path& file) { fs::last_write_time(file, fs::file_time_type::clock::now() - std::chrono::hours(1)); }

// Rewrites a file with a time that differs from its last one and lies well in the past: a
// file modified in the moment a build looks at it is compiled again by the next build too.
void Edit(const fs::path& file, std::string_view text)
{
    // The old time must be read before WriteText replaces it. A missing file counts as the
    // earliest time there is, which leaves the choice below to the ten-second limit.
    auto before = fs::exists(file) ? TimeOf(file) : fs::file_time_type::min();
    WriteText(file, std::string(text));
    // A file dated an hour back gets now minus 10 s. If it is edited again 0.2 s later, its old
    // time plus 1 s is the later of the two and wins, so the stamp still moves. Many quick edits
    // of one file would creep up to the present, one second each.
    fs::last_write_time(file, std::max(before + std::chrono::seconds(1),
                                       fs::file_time_type::clock::now() - std::chrono::seconds(10)));
}

} // namespace

TEST_CASE("A shader compiles to SPIR-V 1.4 for its stage, and Vulkan's validator accepts it")
{
    TestSupport::TempFolder dir("shader-stages");
    struct Case {
        std::string_view file;
        std::string_view text;
        ShaderType stage;
        int model;
    };
    const Case cases[] = {
        {"a.vert", kVertex, ShaderType::Vertex, 0},
        {"b.frag", kFragment, ShaderType::Fragment, 4},
        {"c.comp", kCompute, ShaderType::Compute, 5},
        // A stage number glslang does not have compiles as a vertex shader.
        {"d.glsl", kVertex, static_cast<ShaderType>(14), 0},
    };
    for (const Case& each : cases) {
        CAPTURE(each.file);
        fs::path source = dir.path / "src" / each.file;
        WriteText(source, std::string(each.text));
        Shader shader(fs::path(source), "main", each.stage);
        REQUIRE(shader.Compile(dir.path, {}) == "");
        fs::path spv = shader.OutputPath(dir.path);
        // The output lies directly in the given folder, without the source's "src" part, and only
        // the extension is exchanged: src/a.vert becomes a.spv.
        CHECK(spv == dir.path / fs::path(each.file).replace_extension("spv"));
        std::vector<std::uint32_t> words = Words(spv);
        // The header words are indexed below, so a short file has to end the test here.
        REQUIRE(words.size() > 5);
        // The first word is SPIR-V's magic number and the second its version, major and minor in
        // the two middle bytes: 0x00010400 is 1.4.
        CHECK(words[0] == 0x07230203u);
        CHECK(words[1] == 0x00010400u);
        CHECK(ExecutionModel(words) == each.model);
        CHECK(Validate(spv) == "");
    }
}

TEST_CASE("Quoted includes are found in the shader's own folder first, then in the include folders in their order")
{
    TestSupport::TempFolder dir("shader-includes");
    fs::path own = dir.path / "shaders";
    fs::path first = dir.path / "first";
    fs::path second = dir.path / "second";
    const std::string good = Header("0.5");
    // Picking this header stops the compile with an error, so an empty error text is enough to
    // show that the right one was found.
    const std::string wrong = "#error the wrong header was included\n";
    struct Case {
        std::string_view name;
        std::optional<std::string> inOwn, inFirst, inSecond;
    };
    const Case cases[] = {
        {"own folder wins", good, wrong, wrong},
        {"first include folder next", std::nullopt, good, wrong},
        {"second include folder last", std::nullopt, std::nullopt, good},
    };
    for (const Case& each : cases) {
        CAPTURE(each.name);
        // Headers left by the case before would win again: with own/pick.glsl still there, the
        // second case would never reach the include folders.
        for (const fs::path& folder : {own, first, second}) fs::remove_all(folder);
        if (each.inOwn) WriteText(own / "pick.glsl", *each.inOwn);
        if (each.inFirst) WriteText(first / "pick.glsl", *each.inFirst);
        if (each.inSecond) WriteText(second / "pick.glsl", *each.inSecond);
        fs::path source = own / "main.frag";
        WriteText(source, IncludingShader(kFragmentBody, "pick.glsl"));
        std::vector<fs::path> includeDirs = {first, second};
        ShaderCompileResult result = CompileShader(Shader(fs::path(source), "main", ShaderType::Fragment),
                                                   dir.path / "main.spv", includeDirs);
        CHECK(result.error == "");
        CHECK(Validate(dir.path / "main.spv") == "");
    }

    // A header that includes another finds it beside itself; both are reported as read.
    WriteText(first / "outer.glsl", "#include \"inner.glsl\"\n");
    // inner.glsl exists only in the include folder, not beside nested.frag, and it alone defines
    // Tint(), so the compile succeeds only if both levels are resolved.
    WriteText(first / "inner.glsl", Header("0.25"));
    fs::path source = own / "nested.frag";
    WriteText(source, IncludingShader(kFragmentBody, "outer.glsl"));
    std::vector<fs::path> includeDirs = {first};
    ShaderCompileResult result =
        CompileShader(Shader(fs::path(source), "main", ShaderType::Fragment), dir.path / "nested.spv", includeDirs);
    REQUIRE(result.error == "");
    std::set<fs::path> read;
    // The paths may be reported in another spelling than the test builds, so both sides are made
    // canonical. The set makes order and repeats irrelevant, and the shader's own source must not
    // be in it.
    for (const fs::path& file : result.includedFiles) read.insert(fs::weakly_canonical(file));
    CHECK(read == std::set<fs::path>{fs::weakly_canonical(first / "outer.glsl"), fs::weakly_canonical(first / "inner.glsl")});
}

TEST_CASE("A failed compile names the source and the reason, and leaves an earlier SPIR-V file as it was")
{
    TestSupport::TempFolder dir("shader-errors");
    fs::path out = dir.path / "out";
    fs::create_directories(out);
    struct Case {
        std::string_view name;
        std::optional<std::string> source; // nothing: the source is missing
        std::string_view message;
        std::string_view inDetail;
        bool outputFolderMissing = false;
    };
    const Case cases[] = {
        {"missing source", std::nullopt, "failed to open shader source", ""},
        {"syntax error", "#version 450\nvoid main()\n{\n    gl_Position = vec4(1.0)\n}\n", "GLSL parse failed",
         ":5: '' :  syntax error, unexpected RIGHT_BRACE"},
        {"include not found", IncludingShader(kVertexBody, "nowhere.glsl"), "GLSL parse failed", "nowhere.glsl"},
        {"no entry point", "#version 450\nvoid helper() {}\n", "GLSL link failed", "Missing entry point"},
        {"output folder missing", std::string(kVertex), "failed to open SPIR-V output", "missing/shader.spv", true},
    };
    for (const Case& each : cases) {
        CAPTURE(each.name);
        fs::path source = dir.path / "src" / "shader.vert";
        // Every case uses the same source path, so the file of the case before has to go, or
        // "missing source" would depend on its place in the list. Removing a file that isn't there
        // is no error.
        fs::remove(source);
        if (each.source) WriteText(source, *each.source);
        fs::path outDir = each.outputFolderMissing ? out / "missing" : out;
        // The marker is written anew for each case and compared afterwards, which shows that a
        // failure neither truncates nor replaces an existing output.
        WriteText(out / "shader.spv", "earlier");
        std::string error = Shader(fs::path(source), "main", ShaderType::Vertex).Compile(outDir, {});
        std::string head = std::format("{}: {}", source.string(), each.message);
        CHECK(error.starts_with(head));
        // A case without detail expects the message to end right there; the others expect a new
        // line and then the detail somewhere in the rest.
        if (each.inDetail.empty()) {
            CHECK(error == head);
        } else {
            CHECK(error.starts_with(head + "\n"));
            CHECK(error.contains(each.inDetail));
        }
        CHECK(ReadText(out / "shader.spv") == "earlier");
        // The compile reports a missing output folder and must not create it.
        CHECK_FALSE(fs::exists(out / "missing"));
    }
    // Nothing is left beside the output under a temporary name.
    CHECK(std::distance(fs::directory_iterator(out), fs::directory_iterator()) == 1);
}

TEST_CASE("Check is true only while the SPIR-V file is strictly newer than its source")
{
    TestSupport::TempFolder dir("shader-check");
    fs::path source = dir.path / "a.vert";
    WriteText(source, std::string(kVertex));
    Shader shader(fs::path(source), "main", ShaderType::Vertex);
    CHECK_FALSE(shader.Check(dir.path)); // no SPIR-V file yet
    // The content is no SPIR-V at all, yet the "newer" case expects true: Check goes by the times,
    // not by what the file holds.
    WriteText(dir.path / "a.spv", "x");
    // One reading of the clock serves all cases. With the source always at now minus 10 s, an age
    // of 10 s gives exactly equal times, which two separate readings could not promise.
    auto now = fs::file_time_type::clock::now();
    struct Case {
        std::string_view name;
        std::chrono::seconds spvAge;
        bool current;
    };
    const Case cases[] = {{"newer", std::chrono::seconds(0), true},
                          {"same time", std::chrono::seconds(10), false},
                          {"older", std::chrono::seconds(20), false}};
    for (const Case& each : cases) {
        CAPTURE(each.name);
        fs::last_write_time(source, now - std::chrono::seconds(10));
        fs::last_write_time(dir.path / "a.spv", now - each.spvAge);
        CHECK(shader.Check(dir.path) == each.current);
    }
}

namespace {

BuildResult BuildOnce(Configuration& configuration)
{
    return Build(configuration);
}

// A library that offers an include folder for shaders, and an executable with a vertex and a
// fragment shader that include its header.
struct TwoShaderProject {
    // Members are initialised in order of declaration and the paths below are built from this one,
    // so it has to come first. It is also destroyed last, after the configurations that point into
    // the folder.
    TestSupport::TempFolder dir{"shader-project"};
    fs::path header = dir.path / "lib" / "shaders" / "common.glsl";
    fs::path vertex = dir.path / "app" / "shaders" / "scene.vert";
    fs::path fragment = dir.path / "app" / "shaders" / "scene.frag.glsl";
    Configuration library;
    Configuration app;

    TwoShaderProject()
    {
        WriteText(header, Header("0.5"));
        WriteText(vertex, IncludingShader(kVertexBody));
        WriteText(fragment, IncludingShader(kFragmentBody));
        for (const fs::path& file : {header, vertex, fragment}) Backdate(file);
        library.name = library.outputName = "shaderlib";
        library.path = dir.path / "lib";
        library.type = ConfigurationType::Library;
        library.shaderIncludeDirs = {header.parent_path()};
        app.name = app.outputName = "app";
        app.path = dir.path / "app";
        // This points at the sibling member, so a copied or moved project would still refer to the
        // library of the old one. The tests build it in place and keep it there.
        app.dependencies = {&library};
        app.shaders.emplace_back(fs::path(vertex), "main", ShaderType::Vertex);
        app.shaders.emplace_back(fs::path(fragment), "main", ShaderType::Fragment);
    }
    fs::path VertexSpv() const { return app.BinDir() / "scene.spv"; }
    // Only the last extension is exchanged: scene.frag.glsl becomes scene.frag.spv, while
    // scene.vert becomes scene.spv. Named scene.frag, the fragment shader would clash with the
    // vertex shader.
    fs::path FragmentSpv() const { return app.BinDir() / "scene.frag.spv"; }
};

} // namespace

TEST_CASE("A build compiles shaders that include a dependency's header, and again only when they or the header change")
{
    TwoShaderProject project;
    REQUIRE(BuildOnce(project.app).error == "");
    CHECK(Validate(project.VertexSpv()) == "");
    CHECK(Validate(project.FragmentSpv()) == "");

    auto vertexTime = TimeOf(project.VertexSpv());
    auto fragmentTime = TimeOf(project.FragmentSpv());
    REQUIRE(BuildOnce(project.app).error == "");
    // An unchanged time shows that the second build did not write the file again.
    CHECK(TimeOf(project.VertexSpv()) == vertexTime);
    CHECK(TimeOf(project.FragmentSpv()) == fragmentTime);

    // The included header is an input of both.
    Edit(project.header, Header("0.75"));
    // Edit dates the header about ten seconds back, so it is older than the SPIR-V files just
    // made. A build that only asked whether an input is newer than its output would miss this
    // change.
    REQUIRE(BuildOnce(project.app).error == "");
    CHECK(TimeOf(project.VertexSpv()) > vertexTime);
    CHECK(TimeOf(project.FragmentSpv()) > fragmentTime);

    // A shader's own source is an input of its file alone.
    vertexTime = TimeOf(project.VertexSpv());
    // The header edit has moved both times, so they are taken again before the next comparison.
    fragmentTime = TimeOf(project.FragmentSpv());
    Edit(project.vertex, IncludingShader(kVertexBody) + "// edited\n");
    REQUIRE(BuildOnce(project.app).error == "");
    CHECK(TimeOf(project.VertexSpv()) > vertexTime);
    CHECK(TimeOf(project.FragmentSpv()) == fragmentTime);

    // A SPIR-V file removed by hand is made again.
    fs::remove(project.FragmentSpv());
    REQUIRE(BuildOnce(project.app).error == "");
    CHECK(Validate(project.FragmentSpv()) == "");

    // An include folder of the app's own is searched before its dependency's, and a changed
    // list of include folders compiles the shaders again.
    fs::path own = project.dir.path / "app" / "include";
    Edit(own / "common.glsl", Header("0.25"));
    // From here on the dependency's header breaks any shader that reads it, so the build below can
    // succeed only through the app's own folder.
    Edit(project.header, "#error the dependency's header is searched after the app's own\n");
    project.app.shaderIncludeDirs = {own};
    fragmentTime = TimeOf(project.FragmentSpv());
    REQUIRE(BuildOnce(project.app).error == "");
    CHECK(TimeOf(project.FragmentSpv()) > fragmentTime);

    // A shader taken out of the project takes its SPIR-V file with it.
    project.app.shaders.pop_back();
    // pop_back took the fragment shader, the last one added, so its output has to go while the
    // vertex shader's stays.
    REQUIRE(BuildOnce(project.app).error == "");
    CHECK_FALSE(fs::exists(project.FragmentSpv()));
    CHECK(fs::exists(project.VertexSpv()));
}

TEST_CASE("A shader that fails to compile fails the build, and keeps failing it until it is fixed")
{
    TwoShaderProject project;
    REQUIRE(BuildOnce(project.app).error == "");
    REQUIRE(fs::exists(project.VertexSpv()));

    // The build stops before the link, with glslang's log naming the line.
    fs::path linked = OutputPath(project.app);
    auto linkedTime = TimeOf(linked);
    Edit(project.vertex, "#version 450\nvoid main()\n{\n    gl_Position = vec4(1.0)\n}\n");
    std::string expected = std::format("{0}: GLSL parse failed\nERROR: {0}:5: '' :  syntax error, unexpected "
                                       "RIGHT_BRACE, expecting COMMA or SEMICOLON\n",
                                       project.vertex.string());
    // The second attempt runs with nothing changed. It shows that a failed shader isn't recorded
    // as done, which would let the next build go on to the link.
    for (int attempt = 0; attempt < 2; ++attempt) {
        CAPTURE(attempt);
        BuildResult result = BuildOnce(project.app);
        CHECK(result.error.starts_with(expected));
        // Unlike a direct Shader::Compile, which leaves an earlier output alone, a failed build is
        // expected to leave no SPIR-V file for the broken shader.
        CHECK_FALSE(fs::exists(project.VertexSpv()));
        CHECK(TimeOf(linked) == linkedTime);
    }

    // A broken header fails every shader that includes it, until it is mended.
    Edit(project.vertex, IncludingShader(kVertexBody));
    Edit(project.header, "vec3 Tint() { return vec3(0.5) }\n");
    CHECK(BuildOnce(project.app).error.contains("GLSL parse failed"));
    CHECK(BuildOnce(project.app).error.contains("GLSL parse failed"));
    // The text is the same as at the start, but Edit still gives it a later time than the broken
    // version had.
    Edit(project.header, Header("0.5"));
    REQUIRE(BuildOnce(project.app).error == "");
    CHECK(Validate(project.VertexSpv()) == "");
    CHECK(Validate(project.FragmentSpv()) == "");
}

TEST_CASE("Two shaders that would write one SPIR-V file fail the build, naming both")
{
    TestSupport::TempFolder dir("shader-clash");
    fs::path vertex = dir.path / "shaders" / "sky.vert";
    fs::path fragment = dir.path / "other" / "sky.frag";
    WriteText(vertex, std::string(kVertex));
    WriteText(fragment, std::string(kFragment));
    Configuration app;
    app.name = app.outputName = "sky";
    app.path = dir.path;
    app.shaders.emplace_back(fs::path(vertex), "main", ShaderType::Vertex);
    app.shaders.emplace_back(fs::path(fragment), "main", ShaderType::Fragment);
    BuildResult result = BuildOnce(app);
    // The folders differ, but only the file name counts for the output, so sky.vert and sky.frag
    // both lead to sky.spv. The message names the shaders in the order they were added.
    CHECK(result.error == std::format("shaders {} and {} both compile to {}; rename one of them", vertex.string(),
                                      fragment.string(), (app.BinDir() / "sky.spv").string()));
    // Neither shader may have written the file, and nothing may have been linked, so the clash has
    // to stop the build before its steps take effect.
    CHECK_FALSE(fs::exists(app.BinDir() / "sky.spv"));
    CHECK_FALSE(fs::exists(OutputPath(app)));
}

TEST_CASE("64 shaders of one build compile side by side")
{
    TestSupport::TempFolder dir("shader-many");
    WriteText(dir.path / "include" / "common.glsl", Header("0.5"));
    Configuration app;
    app.name = app.outputName = "many";
    app.path = dir.path;
    app.shaderIncludeDirs = {dir.path / "include"};
    for (int i = 0; i < 64; ++i) {
        // Even numbers are vertex shaders and odd ones fragment shaders, so neighbours in the list
        // differ in stage. The number in the name keeps the outputs apart: s0.vert gives s0.spv
        // and s1.frag gives s1.spv.
        bool vertex = i % 2 == 0;
        fs::path source = dir.path / "shaders" / std::format("s{}.{}", i, vertex ? "vert" : "frag");
        WriteText(source, IncludingShader(vertex ? kVertexBody : kFragmentBody));
        app.shaders.emplace_back(fs::path(source), "main", vertex ? ShaderType::Vertex : ShaderType::Fragment);
    }
    REQUIRE(BuildOnce(app).error == "");
    for (int i = 0; i < 64; ++i) {
        CAPTURE(i);
        fs::path spv = app.BinDir() / std::format("s{}.spv", i);
        // The stage is read back from each file, so results swapped between a vertex and a
        // fragment shader compiled at the same time would show up here.
        CHECK(ExecutionModel(Words(spv)) == (i % 2 == 0 ? 0 : 4));
    }
    // The validator is a process of its own for each file, so it runs on one shader of each stage
    // only, the first and the last.
    CHECK(Validate(app.BinDir() / "s0.spv") == "");
    CHECK(Validate(app.BinDir() / "s63.spv") == "");
}
