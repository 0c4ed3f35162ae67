// Serving a browser bundle for real: with python3 on the machine, -r starts the server
// script on a picked port, and a request on loopback gets the page with the four
// cross-origin isolation and caching headers, while the server listens on loopback only.
// python3 is part of the machine's set-up (scripts/setup.sh): without it the test fails.
module;
#define DOCTEST_CONFIG_IMPLEMENT
#include <doctest/doctest.h>
#include <arpa/inet.h>
#include <csignal>
#include <ifaddrs.h>
#include <net/if.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include "../support/loading_fixture.h"
module Wendrel.Build;
import std;
import :CommandLine;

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

// The addresses on which a TCP socket listens on the port, read from /proc/net/tcp and
// /proc/net/tcp6 (hexadecimal local address and port, state 0A for listening).
std::vector<std::string> ListeningAddresses(int port)
{
    std::vector<std::string> found;
    for (const char* table : {"/proc/net/tcp", "/proc/net/tcp6"}) {
        std::istringstream lines(ReadFile(table));
        std::string line;
        std::getline(lines, line); // the header
        while (std::getline(lines, line)) {
            std::istringstream fields(line);
            std::string slot, local, remote, state;
            fields >> slot >> local >> remote >> state;
            std::size_t colon = local.find(':');
            if (state != "0A" || colon == std::string::npos || std::stoi(local.substr(colon + 1), nullptr, 16) != port) continue;
            std::string hex = local.substr(0, colon);
            if (hex.size() == 8) {
                in_addr address{static_cast<in_addr_t>(std::stoul(hex, nullptr, 16))};
                char text[INET_ADDRSTRLEN] = {};
                ::inet_ntop(AF_INET, &address, text, sizeof text);
                found.emplace_back(text);
            } else {
                found.push_back("[" + hex + "]");
            }
        }
    }
    return found;
}

// The IPv4 addresses of this machine's interfaces other than loopback.
std::vector<std::string> OtherAddresses()
{
    std::vector<std::string> addresses;
    ifaddrs* list = nullptr;
    if (::getifaddrs(&list) != 0) return addresses;
    for (ifaddrs* entry = list; entry != nullptr; entry = entry->ifa_next) {
        if (entry->ifa_addr == nullptr || entry->ifa_addr->sa_family != AF_INET || (entry->ifa_flags & IFF_LOOPBACK)) continue;
        char text[INET_ADDRSTRLEN] = {};
        ::inet_ntop(AF_INET, &reinterpret_cast<sockaddr_in*>(entry->ifa_addr)->sin_addr, text, sizeof text);
        addresses.emplace_back(text);
    }
    ::freeifaddrs(list);
    return addresses;
}

bool Connects(const std::string& host, int port)
{
    int descriptor = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    timeval limit{2, 0};
    ::setsockopt(descriptor, SOL_SOCKET, SO_SNDTIMEO, &limit, sizeof limit);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(static_cast<std::uint16_t>(port));
    ::inet_pton(AF_INET, host.c_str(), &address.sin_addr);
    bool connected = ::connect(descriptor, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0;
    ::close(descriptor);
    return connected;
}

struct Served {
    std::string response;
    int status = -1;
    std::vector<std::string> listening;        // where the server listened
    std::vector<std::string> reachableElsewhere; // non-loopback addresses that accepted a connection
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
        served.listening = ListeningAddresses(port);
        for (const std::string& address : OtherAddresses())
            if (Connects(address, port)) served.reachableElsewhere.push_back(address);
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
    // The bin folder is shown to this machine only.
    CHECK(served.listening == std::vector<std::string>{"127.0.0.1"});
    CHECK(served.reachableElsewhere.empty());
    CHECK(served.status == 1); // the server was stopped by a signal
}

extern "C++" int main(int argc, char** argv)
{
    g_python = RealPython();
    if (g_python.empty()) {
        std::println("python3 is missing (scripts/setup.sh installs it): the server cannot be tested");
        return 1;
    }
    doctest::Context context(argc, argv);
    return context.run();
}
