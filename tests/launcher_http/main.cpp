// Serving a browser bundle for real: with python3 on the machine, -r starts the server
// script on a picked port, and a request on loopback gets the page with the four
// cross-origin isolation and caching headers. Skips (77) without python3.
#define DOCTEST_CONFIG_IMPLEMENT
#include <doctest/doctest.h>
#include <arpa/inet.h>
#include <csignal>
#include <netinet/in.h>
#include <sys/socket.h>
#include "../support/loading_fixture.h"
import std;
import Wendrel.Build;

namespace fs = std::filesystem;
using namespace loading_fixture;

namespace {

std::string g_python;

std::string RealPython()
{
    Wendrel::CommandResult result =
        Wendrel::RunCommandChecked("python3 -c 'import sys; print(sys.executable)' 2>/dev/null");
    std::string path = result.output;
    while (!path.empty() && std::isspace(static_cast<unsigned char>(path.back()))) path.pop_back();
    return result.exitCode == 0 ? path : std::string();
}

// One request on loopback; gives up after a few seconds, so a listener that never answers
// (another program on the port) cannot hang the test.
std::string Get(int port, std::string_view request, const std::atomic<bool>& serverEnded)
{
    for (int attempt = 0; attempt < 100 && !serverEnded; ++attempt) {
        int descriptor = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        timeval limit{3, 0};
        ::setsockopt(descriptor, SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_port = htons(static_cast<std::uint16_t>(port));
        ::inet_pton(AF_INET, "127.0.0.1", &address.sin_addr);
        if (::connect(descriptor, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0) {
            ::send(descriptor, request.data(), request.size(), 0);
            std::string response;
            char buffer[4096];
            for (ssize_t n; (n = ::recv(descriptor, buffer, sizeof buffer, 0)) > 0;) response.append(buffer, static_cast<std::size_t>(n));
            ::close(descriptor);
            return response;
        }
        ::close(descriptor);
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    return {};
}

struct Served {
    std::string response;
    int status = -1;
};

// Launches the bundle, requests "/", stops the server. The picked port is only probed, so
// another program may take it first: then the attempt yields no page of ours.
Served ServeOnce(const TempDir& root, const Wendrel::Configuration& configuration)
{
    fs::remove(root / "args");
    fs::remove(root / "pid");
    std::atomic<bool> ended = false;
    Served served;
    std::thread launcher([&] {
        served.status = Wendrel::LaunchOutput(configuration);
        ended = true;
    });
    for (int i = 0; i < 400 && ReadFile(root / "pid").empty(); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(25));
    std::string args = ReadFile(root / "args");
    std::string pid = ReadFile(root / "pid");
    if (!args.empty() && !pid.empty()) {
        int port = std::stoi(args.substr(args.rfind(' ') + 1));
        served.response = Get(port, "GET / HTTP/1.0\r\nHost: localhost\r\n\r\n", ended);
        ::kill(std::stoi(pid), SIGTERM);
    }
    launcher.join();
    return served;
}

} // namespace

TEST_CASE("the python server answers with the page and the isolation headers")
{
    TempDir root("wendrel-http");
    Wendrel::HostTarget();
    // python3 on PATH is a wrapper that records its arguments and process id, then becomes
    // the real interpreter, so the test can find the port and stop the server.
    fs::path tools = root / "tools";
    WriteScript(tools / "python3", std::format("#!/bin/sh\necho \"$@\" > \"{0}/args\"\necho $$ > \"{0}/pid\"\nexec \"{1}\" \"$@\"\n",
                                               root.Path().string(), g_python));
    SetEnv("PATH", tools.string());

    Wendrel::Configuration configuration;
    configuration.path = root / "web";
    configuration.name = "app";
    configuration.outputName = "app";
    configuration.target = "wasm32-wasip1";
    fs::create_directories(configuration.BinDir());
    WriteFile(configuration.BinDir() / "index.html", "<html>served bundle</html>\n");

    Served served;
    for (int attempt = 0; attempt < 5; ++attempt) {
        served = ServeOnce(root, configuration);
        if (served.response.contains("<html>served bundle</html>")) break;
        std::this_thread::sleep_for(std::chrono::seconds(1));
    }
    CHECK(served.response.starts_with("HTTP/1.0 200"));
    for (std::string_view header : {"Cross-Origin-Opener-Policy: same-origin", "Cross-Origin-Embedder-Policy: require-corp",
                                    "Cross-Origin-Resource-Policy: same-origin", "Cache-Control: no-store"})
        CHECK(served.response.contains(header));
    CHECK(served.response.contains("<html>served bundle</html>"));
    CHECK(served.status == 1); // the server was stopped by a signal
}

int main(int argc, char** argv)
{
    g_python = RealPython();
    if (g_python.empty()) {
        std::println("python3 is not available");
        return 77;
    }
    doctest::Context context(argc, argv);
    return context.run();
}
