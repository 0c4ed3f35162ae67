// Starting what a build produced (-r): a native program in its bin directory, a
// WebAssembly module in a WebAssembly runtime, or a browser bundle behind a local HTTP
// server that sends the cross-origin isolation headers.
module;
#include <cerrno>
#include <csignal>
#include <cstdio>
#include <netinet/in.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>
module Wendrel.Build;
import std;
import :CommandLine;
import :Testing;
import :Toolkit;

extern "C" char** environ;

namespace Wendrel {

namespace fs = std::filesystem;

namespace {

// Every server listens on the loopback interface only: the bin folder is shown to this
// machine, not to the network.
constexpr std::string_view kCaddyfileFormat = R"caddy(:{} {{
    bind 127.0.0.1
    root * {}
    header Cross-Origin-Opener-Policy   "same-origin"
    header Cross-Origin-Embedder-Policy "require-corp"
    header Cross-Origin-Resource-Policy "same-origin"
    header Cache-Control                "no-store"
    file_server
}}
)caddy";

constexpr std::string_view kPythonServer = R"python(import http.server, socketserver, sys, os
class H(http.server.SimpleHTTPRequestHandler):
    def end_headers(self):
        self.send_header('Cross-Origin-Opener-Policy', 'same-origin')
        self.send_header('Cross-Origin-Embedder-Policy', 'require-corp')
        self.send_header('Cross-Origin-Resource-Policy', 'same-origin')
        self.send_header('Cache-Control', 'no-store')
        super().end_headers()
socketserver.TCPServer.allow_reuse_address = True
port = int(sys.argv[1]) if len(sys.argv) > 1 else 8080
os.chdir(os.path.dirname(os.path.abspath(__file__)))
with socketserver.TCPServer(('127.0.0.1', port), H) as s:
    s.serve_forever()
)python";

constexpr std::string_view kPhpRouter = "<?php\n"
                                        "header('Cross-Origin-Opener-Policy: same-origin');\n"
                                        "header('Cross-Origin-Embedder-Policy: require-corp');\n"
                                        "header('Cross-Origin-Resource-Policy: same-origin');\n"
                                        "header('Cache-Control: no-store');\n"
                                        "return false;\n";

constexpr std::string_view kNoRuntime =
    "-r wasm: no wasm runtime found in PATH. Install wasmtime, wasmer or Node.js (node), or call "
    "EnableWasiBrowserRuntime(cfg) in project.cpp for a browser build.";
constexpr std::string_view kNoServer =
    "-r wasm: no HTTP server found in PATH. Install one of: caddy, python3, python, php, ruby, busybox, npx (Node.js).";
constexpr int kFirstPort = 8080;
constexpr int kPortCount = 16;

// Runs a command line through /bin/sh with the terminal as its standard streams, the way
// std::system does, optionally in another working directory. It stays in the tool's process
// group, so it can use the terminal, and it is registered like every command: a signal to
// the tool ends it, and with it everything it started. Returns the shell's exit status,
// 128+N for a signal N, or -1 when the shell could not be started.
int RunAttached(const std::string& command, const fs::path* workingDirectory = nullptr)
{
    std::fflush(stdout);
    std::fflush(stderr);
    // Ctrl-\ goes to the program, as with std::system; the tool waits for it.
    struct sigaction ignore{};
    ignore.sa_handler = SIG_IGN;
    sigemptyset(&ignore.sa_mask);
    struct sigaction oldQuit{};
    ::sigaction(SIGQUIT, &ignore, &oldQuit);

    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    if (workingDirectory != nullptr) posix_spawn_file_actions_addchdir_np(&actions, workingDirectory->c_str());
    posix_spawnattr_t attributes;
    posix_spawnattr_init(&attributes);
    sigset_t defaults;
    sigemptyset(&defaults);
    for (int signal : {SIGINT, SIGQUIT, SIGPIPE, SIGTERM}) sigaddset(&defaults, signal);
    posix_spawnattr_setsigdefault(&attributes, &defaults);
    sigset_t none;
    sigemptyset(&none);
    posix_spawnattr_setsigmask(&attributes, &none);
    posix_spawnattr_setflags(&attributes, POSIX_SPAWN_SETSIGDEF | POSIX_SPAWN_SETSIGMASK);

    std::string text = command;
    char shell[] = "/bin/sh";
    char dashC[] = "-c";
    char* argv[] = {shell, dashC, text.data(), nullptr};
    pid_t pid = -1;
    int spawned = 0;
    try {
        std::unique_lock registry = LockCommandGroups();
        spawned = ::posix_spawn(&pid, "/bin/sh", &actions, &attributes, argv, environ);
        if (spawned == 0) AddOwnChild(pid);
    } catch (const std::exception&) {
        spawned = -1; // interrupted before it started
    }
    posix_spawn_file_actions_destroy(&actions);
    posix_spawnattr_destroy(&attributes);

    int status = -1;
    if (spawned == 0) {
        int raw = 0;
        while (::waitpid(pid, &raw, 0) < 0 && errno == EINTR) {
        }
        std::unique_lock registry = LockCommandGroups(false);
        RemoveOwnChild(pid);
        status = WIFEXITED(raw) ? WEXITSTATUS(raw) : WIFSIGNALED(raw) ? 128 + WTERMSIG(raw) : -1;
    } else if (spawned > 0) {
        std::println(stderr, "-r: cannot start /bin/sh: {}", std::strerror(spawned));
    }
    ::sigaction(SIGQUIT, &oldQuit, nullptr);
    return status;
}

int StatusFor(int shellStatus) { return shellStatus == 0 ? 0 : 1; }

bool ToolAvailable(std::string_view tool)
{
    return RunCommandChecked(std::format("command -v {} > /dev/null 2>&1", ShellWord(tool))).exitCode == 0;
}

// Failures are not reported: the server is started anyway.
void WriteText(const fs::path& path, std::string_view text)
{
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out.write(text.data(), static_cast<std::streamsize>(text.size()));
}

bool CanBind(int port)
{
    int descriptor = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (descriptor < 0) return false;
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    address.sin_port = htons(static_cast<std::uint16_t>(port));
    bool bound = ::bind(descriptor, reinterpret_cast<const sockaddr*>(&address), sizeof address) == 0;
    ::close(descriptor);
    return bound;
}

// The first port in [firstPort, firstPort + count) that can be bound on the loopback
// interface now; firstPort when no socket can be made to probe with, nothing when every
// port is taken. The port is only probed, not held.
std::optional<int> PickPort(int firstPort, int count)
{
    int probe = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (probe < 0) return firstPort;
    ::close(probe);
    for (int port = firstPort; port < firstPort + count; ++port)
        if (CanBind(port)) return port;
    return std::nullopt;
}

struct HttpServer {
    std::string displayName;
    std::string command;
    bool isolationHeaders = false;
};

std::optional<HttpServer> ChooseHttpServer(const fs::path& binDir, int port)
{
    std::string dir = ShellQuote(binDir.string());
    if (ToolAvailable("caddy")) {
        fs::path caddyfile = binDir / "Caddyfile.coi";
        WriteText(caddyfile, std::format(kCaddyfileFormat, port, binDir.string()));
        return HttpServer{"caddy", std::format("caddy run --config {} --adapter caddyfile", ShellQuote(caddyfile.string())), true};
    }
    for (std::string_view python : {"python3", "python"}) {
        if (!ToolAvailable(python)) continue;
        fs::path script = binDir / ".serve-coi.py";
        WriteText(script, kPythonServer);
        return HttpServer{std::string(python), std::format("{} {} {}", python, ShellQuote(script.string()), port), true};
    }
    if (ToolAvailable("php")) {
        fs::path router = binDir / ".serve-coi.php";
        WriteText(router, kPhpRouter);
        return HttpServer{"php", std::format("php -S 127.0.0.1:{} -t {} {}", port, dir, ShellQuote(router.string())), true};
    }
    if (ToolAvailable("ruby"))
        return HttpServer{"ruby", std::format("ruby -run -e httpd {} -p{} --bind-address=127.0.0.1", dir, port), false};
    if (ToolAvailable("busybox"))
        return HttpServer{"busybox httpd", std::format("busybox httpd -f -p 127.0.0.1:{} -h {}", port, dir), false};
    if (ToolAvailable("npx"))
        return HttpServer{"npx http-server",
                          std::format("npx --yes http-server {} -p {} -a 127.0.0.1 --silent", dir, port), false};
    return std::nullopt;
}

int LaunchInBrowser(const fs::path& binDir)
{
    std::optional<int> free = PickPort(kFirstPort, kPortCount);
    if (!free) {
        std::println(stderr, "-r wasm: no free port for the HTTP server: ports {} to {} are all in use on 127.0.0.1",
                     kFirstPort, kFirstPort + kPortCount - 1);
        return 1;
    }
    int port = *free;
    std::optional<HttpServer> server = ChooseHttpServer(binDir, port);
    if (!server) {
        std::println(stderr, "{}", kNoServer);
        return 1;
    }
    std::println("listening on port :{}", port);
    if (!server->isolationHeaders)
        std::println(stderr,
                     "warning: {} does not emit COOP/COEP — performance.now() will be coarse (~0.1ms). Install "
                     "caddy, python3, or php for cross-origin isolation.",
                     server->displayName);
    int status = RunAttached(server->command + " > /dev/null 2>&1");
    // Its output is not shown, so a server that stops on its own (the port taken meanwhile)
    // is named here; one ended by an interrupt is not.
    if (status > 0 && InterruptSignal() == 0)
        std::println(stderr, "-r wasm: {} stopped with status {} (serving port {})", server->displayName, status, port);
    return StatusFor(status);
}

// The program's own status; a shell that could not start counts as a failure.
int ProgramStatus(int shellStatus) { return shellStatus < 0 ? 1 : shellStatus; }

// The runner the user chose for the target: --runner=, else WENDREL_BUILD_RUNNER_<target>.
std::optional<TestRunner> ChosenRunner(const Configuration& configuration, const std::optional<std::string>& spec)
{
    if (spec)
        if (std::optional<TestRunner> runner = ParseRunnerSpec(*spec)) return runner;
    TestRunner none{"", "", ""};
    TestRunner fromEnvironment = TestRunner::FromEnv(configuration.target, none);
    if (fromEnvironment.name.empty()) return std::nullopt;
    return fromEnvironment;
}

int LaunchThrough(const TestRunner& runner, std::string_view target, const fs::path& output,
                  std::span<const std::string_view> programArgs, const fs::path* workingDirectory)
{
    if (!runner.probe.empty() && RunCommandChecked(runner.probe + " > /dev/null 2>&1").exitCode != 0) {
        std::println(stderr, "-r: the runner {} for {} programs is not installed (choose another with --runner= or "
                             "WENDREL_BUILD_RUNNER_<target>)",
                     runner.name, target);
        return 1;
    }
    std::vector<std::string> args(programArgs.begin(), programArgs.end());
    return ProgramStatus(RunAttached(LaunchCommand(runner, args, output), workingDirectory));
}

int LaunchInWasmRuntime(std::string_view target, const fs::path& output, std::span<const std::string_view> programArgs)
{
    std::string path = ShellQuote(output.string());
    for (std::string_view arg : programArgs) path += " " + ShellWord(arg);
    if (ToolAvailable("wasmtime")) return ProgramStatus(RunAttached(std::format("wasmtime {}", path)));
    if (ToolAvailable("wasmer")) return ProgramStatus(RunAttached(std::format("wasmer run {}", path)));
    if (std::optional<TestRunner> node = NodeWasiRunner(); node && ToolAvailable("node"))
        return LaunchThrough(*node, target, output, programArgs, nullptr);
    std::println(stderr, "{}", kNoRuntime);
    return 1;
}

} // namespace

int LaunchOutput(const Configuration& configuration, std::span<const std::string_view> programArgs,
                 const std::optional<std::string>& runnerSpec)
{
    fs::path output = fs::absolute(OutputPath(configuration));
    fs::path binDir = fs::absolute(configuration.BinDir());
    bool wasm = IsWasmTarget(configuration.target);
    std::error_code error;
    if (wasm && fs::exists(binDir / "index.html", error)) return LaunchInBrowser(binDir);
    // A native program runs in its bin folder; a runtime or emulator from the current folder.
    if (std::optional<TestRunner> runner = ChosenRunner(configuration, runnerSpec))
        return LaunchThrough(*runner, configuration.target, output, programArgs, runner->IsLocal() ? &binDir : nullptr);
    if (wasm) return LaunchInWasmRuntime(configuration.target, output, programArgs);
    if (configuration.target != HostTarget()) {
        TestRunner runner = TestRunner::ForTarget(configuration);
        if (!runner.IsLocal()) return LaunchThrough(runner, configuration.target, output, programArgs, &binDir);
    }
    std::string command = ShellQuote(output.string());
    for (std::string_view arg : programArgs) command += " " + ShellWord(arg);
    return ProgramStatus(RunAttached(command, &binDir));
}

} // namespace Wendrel
