// Launching built outputs with -r, with fake tools on a PATH of their own: the launch path
// chosen by target and bundle, the tool order, the commands, the written server files, the
// port picker, the messages byte for byte, and the exit statuses.
module;
#define DOCTEST_CONFIG_IMPLEMENT_WITH_MAIN
#include <doctest/doctest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include "../support/loading_fixture.h"
module Wendrel.Build;
import std;
import :CommandLine;

namespace fs = std::filesystem;
using namespace loading_fixture;

namespace {

// A format string, with the port first and the served folder second; the doubled braces come out
// as the single ones that Caddy expects.
constexpr std::string_view kCaddyfile = ":{} {{\n"
                                        "    bind 127.0.0.1\n"
                                        "    root * {}\n"
                                        "    header Cross-Origin-Opener-Policy   \"same-origin\"\n"
                                        "    header Cross-Origin-Embedder-Policy \"require-corp\"\n"
                                        "    header Cross-Origin-Resource-Policy \"same-origin\"\n"
                                        "    header Cache-Control                \"no-store\"\n"
                                        "    file_server\n"
                                        "}}\n";

// Compared as it stands, not formatted: the port comes as an argument, and the script serves the
// folder it lies in, so neither is written into the text.
constexpr std::string_view kPythonServer =
    "import http.server, socketserver, sys, os\n"
    "class H(http.server.SimpleHTTPRequestHandler):\n"
    "    def end_headers(self):\n"
    "        self.send_header('Cross-Origin-Opener-Policy', 'same-origin')\n"
    "        self.send_header('Cross-Origin-Embedder-Policy', 'require-corp')\n"
    "        self.send_header('Cross-Origin-Resource-Policy', 'same-origin')\n"
    "        self.send_header('Cache-Control', 'no-store')\n"
    "        super().end_headers()\n"
    "socketserver.TCPServer.allow_reuse_address = True\n"
    "port = int(sys.argv[1]) if len(sys.argv) > 1 else 8080\n"
    "os.chdir(os.path.dirname(os.path.abspath(__file__)))\n"
    "with socketserver.TCPServer(('127.0.0.1', port), H) as s:\n"
    "    s.serve_forever()\n";

constexpr std::string_view kPhpRouter = "<?php\n"
                                        "header('Cross-Origin-Opener-Policy: same-origin');\n"
                                        "header('Cross-Origin-Embedder-Policy: require-corp');\n"
                                        "header('Cross-Origin-Resource-Policy: same-origin');\n"
                                        "header('Cache-Control: no-store');\n"
                                        "return false;\n";

constexpr std::string_view kNoRuntime =
    "-r wasm: no wasm runtime found in PATH. Install wasmtime, wasmer or Node.js (node), or call "
    "EnableWasiBrowserRuntime(cfg) in project.cpp for a browser build.\n";
constexpr std::string_view kNoServer =
    "-r wasm: no HTTP server found in PATH. Install one of: caddy, python3, python, php, ruby, busybox, npx (Node.js).\n";

// The name is the one shown to the user, which may be more than the tool on PATH: "busybox httpd"
// for busybox and "npx http-server" for npx.
std::string Warning(std::string_view server)
{
    return std::format("warning: {} does not emit COOP/COEP — performance.now() will be coarse (~0.1ms). Install caddy, "
                       "python3, or php for cross-origin isolation.\n",
                       server);
}

// What one launch left behind: its status, what reached the two console streams, and the log line
// of the fake tool or program, without its final newline.
struct Launch {
    int status = 0;
    std::string out;
    std::string err;
    std::string log;
};

// root has to stay the first member, because tools and log are built from it and members are
// initialised in the order of their declaration.
struct World {
    TempDir root{"wendrel-launcher"};
    fs::path tools = root / "tools";
    fs::path log = root / "tool.log";

    World()
    {
        Wendrel::HostTarget(); // resolved once, before PATH holds only the fake tools
        SetEnv("LAUNCH_LOG", log.string());
    }

    // Only these fake tools are on PATH. Each logs its name and arguments, prints a line
    // that must not reach the console, and exits with TOOL_EXIT (default 0).
    void Provide(const std::vector<std::string>& names)
    {
        // Starting from an empty folder keeps a tool of the previous case from being found in this
        // one.
        fs::remove_all(tools);
        fs::create_directories(tools);
        for (const std::string& name : names)
            WriteScript(tools / name, "#!/bin/sh\necho \"${0##*/} $*\" > \"$LAUNCH_LOG\"\necho tool noise\nexit ${TOOL_EXIT:-0}\n");
        // With nothing else on PATH, the fake scripts can use only shell built-ins such as echo
        // and pwd, and name /bin/sh by its full path.
        SetEnv("PATH", tools.string());
    }

    Launch Run(const Wendrel::Configuration& configuration)
    {
        // Emptied before each launch, so an empty log afterwards means that nothing was started
        // and not that an old line was read.
        WriteFile(log, "");
        Launch launch;
        // Streams 1 and 2 are captured as descriptors, so the output of started programs is caught
        // along with the launcher's own messages.
        CapturedStream out(1, root / "stdout.txt");
        CapturedStream err(2, root / "stderr.txt");
        launch.status = Wendrel::LaunchOutput(configuration);
        launch.out = out.Finish();
        launch.err = err.Finish();
        launch.log = ReadFile(log);
        if (launch.log.ends_with('\n')) launch.log.pop_back();
        return launch;
    }
};

World& TheWorld()
{
    // Made on first use and shared by all the cases, so PATH, the log and the variables carry over
    // from one to the next. Each case therefore provides its own tools and unsets what it has set.
    static World world;
    return world;
}

Wendrel::Configuration MakeConfiguration(const fs::path& path, std::string target)
{
    Wendrel::Configuration configuration;
    configuration.path = path;
    configuration.name = "app";
    configuration.outputName = "app";
    configuration.target = std::move(target);
    // The bin folder has to exist beforehand, because the cases write their programs and
    // index.html straight into it.
    fs::create_directories(configuration.BinDir());
    return configuration;
}

// Holds a listening socket on a port, when it can.
class PortHolder {
public:
    explicit PortHolder(int port)
    {
        // Binding to all interfaces takes the port on loopback too, where the servers would
        // listen. If the port is already in use, the holder stays empty with -1, which is good
        // enough: the port is taken either way.
        descriptor = ::socket(AF_INET, SOCK_STREAM, 0);
        int yes = 1;
        ::setsockopt(descriptor, SOL_SOCKET, SO_REUSEADDR, &yes, sizeof yes);
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_addr.s_addr = htonl(INADDR_ANY);
        address.sin_port = htons(static_cast<std::uint16_t>(port));
        // Listening matters as well as binding: on Linux, SO_REUSEADDR lets several sockets bind
        // one port as long as none of them listens.
        if (::bind(descriptor, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 || ::listen(descriptor, 1) != 0) {
            ::close(descriptor);
            descriptor = -1;
        }
    }
    ~PortHolder()
    {
        if (descriptor >= 0) ::close(descriptor);
    }
    // The destructor closes the descriptor, so a copy would close it a second time.
    PortHolder(const PortHolder&) = delete;
    PortHolder& operator=(const PortHolder&) = delete;

private:
    int descriptor = -1;
};

// Whether the port is free on the loopback interface, where the servers listen.
bool Bindable(int port)
{
    int descriptor = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    address.sin_port = htons(static_cast<std::uint16_t>(port));
    bool bound = ::bind(descriptor, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0;
    ::close(descriptor);
    return bound;
}

int FirstBindable()
{
    // Tries the 16 ports 8080 to 8095, the range named in the launcher's own message. With none
    // free the answer is 8080 again, so a caller has to ask Bindable(8080) to tell the two apart.
    for (int port = 8080; port < 8096; ++port)
        if (Bindable(port)) return port;
    return 8080;
}

int PortIn(const std::string& out)
{
    constexpr std::string_view prefix = "listening on port :";
    REQUIRE(out.starts_with(prefix));
    // stoi stops at the first character that is not a digit, so "listening on port :8082\n" gives
    // 8082. The check above makes sure that there is a prefix to cut off.
    return std::stoi(out.substr(prefix.size()));
}

} // namespace

TEST_CASE("a native program runs in its bin directory and the run ends with its own exit status")
{
    World& world = TheWorld();
    // One of the two targets differs from the host on any machine, so both the direct start and
    // the start through an emulator are tried.
    for (std::string target : {"x86_64-pc-linux-gnu", "aarch64-linux-gnu"}) {
        CAPTURE(target);
        world.Provide({});
        // A program of another architecture runs in the target's emulator, here one that
        // starts the program.
        if (target != Wendrel::HostTarget()) WriteScript(world.tools / "qemu-aarch64", "#!/bin/sh\nexec \"$@\"\n");
        Wendrel::Configuration configuration = MakeConfiguration(world.root / "native project", target);
        fs::path program = configuration.BinDir() / "app";
        CHECK(Wendrel::OutputPath(configuration) == program);
        // The program logs its working directory where the fake tools log their command, so ok.log
        // shows the folder it was started in.
        WriteScript(program, "#!/bin/sh\npwd > \"$LAUNCH_LOG\"\necho \"hello from app\"\nexit ${APP_EXIT:-0}\n");
        SetEnv("APP_EXIT", "0");
        Launch ok = world.Run(configuration);
        CHECK(ok.status == 0);
        CHECK(ok.log == configuration.BinDir().string());
        CHECK(ok.out == "hello from app\n");
        SetEnv("APP_EXIT", "3");
        CHECK(world.Run(configuration).status == 3);
        ::unsetenv("APP_EXIT");
    }
    CHECK(fs::current_path() != TheWorld().root / "native project");
}

TEST_CASE("a WebAssembly module without index.html runs in wasmtime, else wasmer")
{
    World& world = TheWorld();
    // Nothing puts an index.html into this bin folder, and that is what makes the launcher look
    // for a runtime and not a server.
    Wendrel::Configuration configuration = MakeConfiguration(world.root / "wasm", "wasm32-wasip1");
    std::string module = (configuration.BinDir() / "app.wasm").string();
    struct Case {
        std::vector<std::string> tools;
        std::string log;
        int status;
        std::string err;
    };
    // The first row has both runtimes, so it shows that wasmtime wins. The last has only servers,
    // which must not be used for a plain module.
    std::vector<Case> cases = {
        {{"wasmtime", "wasmer", "python3", "caddy"}, "wasmtime " + module, 0, ""},
        {{"wasmer", "python3"}, "wasmer run " + module, 0, ""},
        {{"python3", "caddy"}, "", 1, std::string(kNoRuntime)},
    };
    for (const Case& c : cases) {
        CAPTURE(c.log);
        world.Provide(c.tools);
        Launch launch = world.Run(configuration);
        CHECK(launch.status == c.status);
        CHECK(launch.log == c.log);
        CHECK(launch.err == c.err);
        // A runtime's output is the program's own and is passed through, unlike a server's, which
        // is kept off the console.
        CHECK(launch.out == (c.status == 0 ? "tool noise\n" : ""));
    }
    world.Provide({"wasmtime"});
    SetEnv("TOOL_EXIT", "5");
    CHECK(world.Run(configuration).status == 5);
    ::unsetenv("TOOL_EXIT");
}

TEST_CASE("a browser bundle is served by the first HTTP server found, with its files and messages")
{
    World& world = TheWorld();
    Wendrel::Configuration configuration = MakeConfiguration(world.root / "web", "wasm32-wasip1");
    fs::path bin = configuration.BinDir();
    WriteFile(bin / "index.html", "<html></html>\n");
    struct Case {
        std::vector<std::string> tools;
        std::string command; // {0}: bin directory, {1}: port
        std::string file;
        std::string_view fileText;
        std::string warning;
    };
    // Each row leaves out the tool that won the row before, so the winners in turn spell out the
    // order of preference from caddy to npx.
    std::vector<Case> cases = {
        {{"caddy", "python3", "php", "npx"}, "caddy run --config {0}/Caddyfile.coi --adapter caddyfile", "Caddyfile.coi", kCaddyfile, ""},
        {{"python3", "python", "php"}, "python3 {0}/.serve-coi.py {1}", ".serve-coi.py", kPythonServer, ""},
        {{"python", "php"}, "python {0}/.serve-coi.py {1}", ".serve-coi.py", kPythonServer, ""},
        {{"php", "ruby"}, "php -S 127.0.0.1:{1} -t {0} {0}/.serve-coi.php", ".serve-coi.php", kPhpRouter, ""},
        {{"ruby", "busybox"}, "ruby -run -e httpd {0} -p{1} --bind-address=127.0.0.1", "", "", Warning("ruby")},
        {{"busybox", "npx"}, "busybox httpd -f -p 127.0.0.1:{1} -h {0}", "", "", Warning("busybox httpd")},
        {{"npx"}, "npx --yes http-server {0} -p {1} -a 127.0.0.1 --silent", "", "", Warning("npx http-server")},
    };
    for (const Case& c : cases) {
        CAPTURE(c.command);
        // Removed before each launch, since the python3 and python rows expect the same file and
        // the second could otherwise pass on the first one's copy.
        for (const char* file : {"Caddyfile.coi", ".serve-coi.py", ".serve-coi.php"}) fs::remove(bin / file);
        world.Provide(c.tools);
        Launch launch = world.Run(configuration);
        CHECK(launch.status == 0);
        int port = PortIn(launch.out);
        // An exact comparison: the fake server's "tool noise" would show up here if its output
        // reached the console.
        CHECK(launch.out == std::format("listening on port :{}\n", port));
        // The log is compared with the command after the folder and the port the launcher chose
        // have been filled in. make_format_args takes only lvalues, which is why port is a named
        // variable.
        CHECK(launch.log == std::vformat(c.command, std::make_format_args(bin.native(), port)));
        CHECK(launch.err == c.warning);
        if (!c.file.empty()) {
            // Only the Caddy text has places to fill, and there the port comes before the folder,
            // the reverse of the commands above.
            std::string expected = c.file == "Caddyfile.coi" ? std::vformat(c.fileText, std::make_format_args(port, bin.native()))
                                                            : std::string(c.fileText);
            CHECK(ReadFile(bin / c.file) == expected);
        }
    }

    // A server that stops on its own is named, since its output is not shown.
    world.Provide({"ruby"});
    SetEnv("TOOL_EXIT", "1");
    Launch stopped = world.Run(configuration);
    CHECK(stopped.status == 1);
    CHECK(stopped.err == Warning("ruby") + std::format("-r wasm: ruby stopped with status 1 (serving port {})\n", PortIn(stopped.out)));
    ::unsetenv("TOOL_EXIT");

    // A wasm runtime is on PATH but must not be used: with an index.html present, only a server
    // will do.
    world.Provide({"wasmtime"});
    Launch none = world.Run(configuration);
    CHECK(none.status == 1);
    CHECK(none.out == "");
    CHECK(none.err == kNoServer);
    CHECK(none.log == "");
}

TEST_CASE("the port picker skips taken ports; with all of them taken, no server starts and the reason is given")
{
    World& world = TheWorld();
    Wendrel::Configuration configuration = MakeConfiguration(world.root / "ports", "wasm32-wasip1");
    WriteFile(configuration.BinDir() / "index.html", "<html></html>\n");
    world.Provide({"busybox"});
    {
        PortHolder first(8080);
        PortHolder second(8081);
        // Worked out and not fixed at 8082, because something else on the machine may hold that
        // port as well.
        int expected = FirstBindable();
        int port = PortIn(world.Run(configuration).out);
        CHECK(port == expected);
        // Rules out the fallback answer 8080, which FirstBindable gives when it finds no free
        // port.
        CHECK(port >= 8082);
    }
    {
        // The holders can be neither copied nor moved, so the vector keeps pointers to them. All
        // 16 stay open until the block ends.
        std::vector<std::unique_ptr<PortHolder>> holders;
        for (int port = 8080; port < 8096; ++port) holders.push_back(std::make_unique<PortHolder>(port));
        // Both checks are needed: 8080 is the answer for "the first is free" as well as for "none
        // is free", and the second check leaves only the latter.
        REQUIRE(FirstBindable() == 8080);
        REQUIRE_FALSE(Bindable(8080));
        Launch taken = world.Run(configuration);
        CHECK(taken.status == 1);
        CHECK(taken.out == "");
        CHECK(taken.log == ""); // no server was started
        CHECK(taken.err == "-r wasm: no free port for the HTTP server: ports 8080 to 8095 are all in use on 127.0.0.1\n");
    }
}
