// The build cache on an HTTP cache server, through the front end and real clang: nginx with
// WebDAV PUT started on a free port with its own folders; its entries read back as the remote
// execution API's ActionResult by protoc; and a server that stops mid-build, answers 500 or
// never answers, each ending in a correct build with one warning line.
module;
#define DOCTEST_CONFIG_IMPLEMENT_WITH_MAIN
#include <doctest/doctest.h>
#include "../support/Subprocess.h"
#include "../support/CacheServers.h"
module Wendrel.Build;
import std;
import :Cache;

using namespace TestSupport;
namespace fs = std::filesystem;

namespace {

const std::string kProject = R"cpp(import std;
import Wendrel.Build;

extern "C" Wendrel::Configuration WendrelBuildProject(std::span<const std::string_view> args)
{
    Wendrel::Configuration app;
    app.path = std::filesystem::path(__FILE__).parent_path();
    app.name = app.outputName = "geo";
    Wendrel::ApplyStandardArgs(app, args);
    std::vector<std::filesystem::path> interfaces = {"src/Geo", "src/Geo-Vec"};
    std::vector<std::filesystem::path> implementations = {"src/Geo", "src/main"};
    app.GetInterfacesAndImplementations(interfaces, implementations);
    return app;
}
)cpp";

fs::path NewCheckout(const fs::path& root)
{
    WriteText(root / "project.cpp", kProject);
    WriteText(root / "src" / "Geo-Vec.cppm",
              "export module Geo:Vec;\nexport namespace geo {\nstruct Vec { int x; int y; };\n"
              "inline int Dot(Vec a, Vec b) { return a.x * b.x + a.y * b.y; }\n}\n");
    WriteText(root / "src" / "Geo.cppm", "export module Geo;\nexport import :Vec;\nexport namespace geo { int Norm2(Vec v); }\n");
    WriteText(root / "src" / "Geo.cpp", "module Geo;\nnamespace geo { int Norm2(Vec v) { return Dot(v, v); } }\n");
    WriteText(root / "src" / "main.cpp", "import std;\nimport Geo;\nint main() { std::println(\"{}\", geo::Norm2({3, 4})); }\n");
    return root;
}

Environment Through(const std::string& url, Environment more = {})
{
    Environment environment = SuiteCache();
    environment["WENDREL_BUILD_CACHE"] = url;
    for (auto& [name, value] : more) environment[name] = value;
    return environment;
}

std::size_t CachedCount(const Outcome& outcome)
{
    return static_cast<std::size_t>(std::ranges::count_if(Lines(outcome.out), [](const std::string& line) {
        return line.contains("] Cached ");
    }));
}

std::vector<std::string> Warnings(const Outcome& outcome)
{
    std::vector<std::string> found;
    for (const std::string& line : Lines(outcome.err))
        if (line.starts_with("warning: build cache")) found.push_back(line);
    return found;
}

// The remote execution API's messages that a cache entry uses, for protoc to read one back.
constexpr std::string_view kRemoteExecution = R"(syntax = "proto3";
package build.bazel.remote.execution.v2;
message Digest { string hash = 1; int64 size_bytes = 2; }
message OutputFile { string path = 1; Digest digest = 2; bool is_executable = 4; bytes contents = 5; }
message ActionResult {
  repeated OutputFile output_files = 2;
  int32 exit_code = 4;
  bytes stdout_raw = 5;
  Digest stdout_digest = 6;
  bytes stderr_raw = 7;
  Digest stderr_digest = 8;
}
)";

} // namespace

TEST_CASE("a second checkout builds from nginx; its entries are ActionResult messages; a server stopped mid-build")
{
    ScratchDir scratch("build-cache-server");
    NginxCache nginx(scratch / "nginx");
    Outcome first = RunFrontEnd(NewCheckout(scratch / "one"), {"-r"}, Through(nginx.Url()));
    REQUIRE_MESSAGE(first.status == 0, first.err << first.out);
    CHECK(first.out.contains("25\n"));
    CHECK(CachedCount(first) == 0);
    CHECK_MESSAGE(first.err.empty(), first.err);

    Outcome second = RunFrontEnd(NewCheckout(scratch / "two"), {"-r"}, Through(nginx.Url()));
    REQUIRE_MESSAGE(second.status == 0, second.err << second.out);
    CHECK(second.out.contains("25\n"));
    CHECK_MESSAGE(CachedCount(second) == 5, second.out);
    CHECK(second.out.contains(", 5 from the cache"));

    // Every action entry reads as an ActionResult whose outputs are on the server.
    WriteText(scratch / "proto" / "remote.proto", std::string(kRemoteExecution));
    std::size_t entries = 0;
    for (const fs::directory_entry& entry : fs::directory_iterator(nginx.Root() / "ac")) {
        Outcome decoded = RunProgram({"/bin/sh", "-c",
                                      "protoc --decode=build.bazel.remote.execution.v2.ActionResult -I " +
                                          (scratch / "proto").string() + " remote.proto < " + entry.path().string()});
        REQUIRE_MESSAGE(decoded.status == 0, decoded.err);
        CHECK(decoded.out.contains("output_files {"));
        for (const std::string& line : Lines(decoded.out))
            if (std::size_t at = line.find("hash: \""); at != std::string::npos)
                CHECK(fs::exists(nginx.Root() / "cas" / line.substr(at + 7, 64)));
        ++entries;
    }
    CHECK(entries >= 10);

    // The server goes away while a third checkout builds: once its project library is made,
    // nothing more is to be had from the cache, and the build goes on without it. Its main.cpp
    // is its own, so that the build still has a compile to keep after the server stopped,
    // however fast the rest came.
    fs::path three = NewCheckout(scratch / "three");
    WriteText(three / "src" / "main.cpp",
              "import std;\nimport Geo;\nint main() { std::println(\"{}\", geo::Norm2({4, 3})); }\n");
    BackgroundProgram build({FrontEnd().string(), "-r"}, Through(nginx.Url()), three);
    for (int i = 0; i < 3000 && !fs::exists(three / "build" / "project.so"); ++i) ::usleep(10000);
    nginx.Stop();
    std::optional<Outcome> third = build.Wait(std::chrono::minutes(5));
    REQUIRE(third);
    REQUIRE_MESSAGE(third->status == 0, third->err << third->out);
    CHECK(third->out.contains("25\n"));
    CHECK_MESSAGE(Warnings(*third).size() == 1, third->err);
}

TEST_CASE("a server that answers 500 or never answers: one warning line, and a correct build")
{
    for (BrokenServer::Kind kind : {BrokenServer::Kind::Answers500, BrokenServer::Kind::Hangs}) {
        CAPTURE(kind == BrokenServer::Kind::Hangs ? "hangs" : "answers 500");
        ScratchDir scratch("build-cache-broken");
        BrokenServer server(kind);
        Outcome built = RunFrontEnd(NewCheckout(scratch / "one"), {"-r"},
                                    Through(server.Url(), {{"WENDREL_BUILD_CACHE_TIMEOUT", "1"}}));
        REQUIRE_MESSAGE(built.status == 0, built.err << built.out);
        CHECK(built.out.contains("25\n"));
        CHECK(CachedCount(built) == 0);
        CHECK(server.Connections() >= 1);
        std::vector<std::string> warnings = Warnings(built);
        REQUIRE_MESSAGE(warnings.size() == 1, built.err);
        CHECK(warnings.front().contains(server.Url()));
        CHECK(warnings.front().ends_with("building without it for this run"));
        if (kind == BrokenServer::Kind::Answers500) CHECK(warnings.front().contains("GET answered 500"));
    }
}

TEST_CASE("libcurl and libcrypto are loaded by the first cache that needs them, and a missing one is named")
{
    auto mapped = [](std::string_view library) {
        std::ifstream maps("/proc/self/maps");
        for (std::string line; std::getline(maps, line);)
            if (line.contains(library)) return true;
        return false;
    };
    // A build without a cache never loads them.
    CHECK_FALSE(mapped("libcurl.so"));
    CHECK_FALSE(mapped("libcrypto.so"));
    std::unique_ptr<Wendrel::BlobStore> store = Wendrel::MakeHttpStore("http://127.0.0.1:9/cache", "", 1);
    CHECK(mapped("libcurl.so"));
    CHECK(mapped("libcrypto.so"));
    CHECK(store->GetBlob(std::string(64, '0')) == std::nullopt);

    std::string message;
    try {
        Wendrel::OpenLibrary("libwendrel-missing.so.7", "an HTTP build cache");
    } catch (const std::exception& error) {
        message = error.what();
    }
    CHECK(message.starts_with("an HTTP build cache needs libwendrel-missing.so.7, which could not be loaded: "));
}
