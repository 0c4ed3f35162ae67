// HTTP build cache servers for tests: Debian's nginx with WebDAV PUT on a free port of
// 127.0.0.1 with folders of its own, and a server that answers every request with 500 or
// never answers at all. Each stops when its guard ends. Include after Subprocess.h.
#pragma once
#include <arpa/inet.h>
#include <atomic>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <thread>

namespace TestSupport {

// A port of 127.0.0.1 that nothing listens on now.
inline int FreePort()
{
    // Binding to port 0 lets the kernel choose a free port, and getsockname reads back which one.
    // The socket is closed before returning, so another process may take the port before the
    // caller uses it; NginxCache tries again with a new port for that reason.
    int socket = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    address.sin_port = 0;
    ::bind(socket, reinterpret_cast<sockaddr*>(&address), sizeof address);
    socklen_t size = sizeof address;
    ::getsockname(socket, reinterpret_cast<sockaddr*>(&address), &size);
    ::close(socket);
    // The port is stored in network byte order. On a little-endian machine port 8080 (0x1F90)
    // would read as 0x901F, which is 36895, without the conversion.
    return ntohs(address.sin_port);
}

// Tests for a listener by connecting and hanging up at once. On loopback a port without a listener
// refuses immediately, so this can be polled in a loop.
inline bool Accepts(int port)
{
    int socket = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    address.sin_port = htons(static_cast<std::uint16_t>(port));
    bool connected = ::connect(socket, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0;
    ::close(socket);
    return connected;
}

inline fs::path NginxBinary()
{
    for (const char* candidate : {"/usr/sbin/nginx", "/usr/bin/nginx"})
        if (::access(candidate, X_OK) == 0) return candidate;
    // An empty path means that neither place has an executable nginx; the NginxCache constructor
    // turns that into an exception.
    return {};
}

// nginx serving <folder>/root/cache/ at http://127.0.0.1:<port>/cache, GET and PUT.
class NginxCache {
public:
    // Returns once nginx accepts connections, or throws. The folders come first because the
    // configuration names them, and the configuration is written again for each attempt because it
    // contains the port.
    explicit NginxCache(const fs::path& folder) : folder(folder)
    {
        fs::path nginx = NginxBinary();
        if (nginx.empty()) throw std::runtime_error("nginx is not installed (scripts/setup.sh installs nginx-light)");
        fs::create_directories(folder / "root" / "cache");
        fs::create_directories(folder / "tmp");
        for (int attempt = 0; attempt < 5 && !server; ++attempt) {
            port = FreePort();
            WriteText(folder / "nginx.conf", Configuration());
            auto started = std::make_unique<BackgroundProgram>(std::vector<std::string>{
                nginx.string(), "-c", (folder / "nginx.conf").string(), "-p", folder.string()});
            // Waits up to 200 times 10 ms, about two seconds, and stops early when nginx has
            // already exited, for example because the port was taken. The next attempt then starts
            // with another port.
            for (int wait = 0; wait < 200 && !Accepts(port); ++wait) {
                if (started->Wait(std::chrono::milliseconds(0))) break;
                ::usleep(10000);
            }
            if (Accepts(port)) server = std::move(started);
        }
        if (!server)
            throw std::runtime_error("nginx did not start: " + ReadText(folder / "error.log"));
    }
    ~NginxCache() { Stop(); }
    NginxCache(const NginxCache&) = delete;
    NginxCache& operator=(const NginxCache&) = delete;

    std::string Url() const { return "http://127.0.0.1:" + std::to_string(port) + "/cache"; }
    fs::path Root() const { return folder / "root" / "cache"; }
    // Can be called more than once: a test may stop the server early, and the destructor then
    // finds nothing to do. SIGTERM goes to the nginx master, which ends its workers; after ten
    // seconds SIGKILL goes to the negative pid, meaning the whole process group, to reach the
    // workers as well.
    void Stop()
    {
        if (!server) return;
        ::kill(server->Pid(), SIGTERM);
        if (!server->Wait(std::chrono::seconds(10))) ::kill(-server->Pid(), SIGKILL);
        server.reset();
    }

private:
    std::string Configuration() const
    {
        std::string dir = folder.string();
        // Started as root, its workers would run as nobody, who may not enter a private
        // scratch folder: they run as the test does.
        std::string user = ::geteuid() == 0 ? "user root;\n" : "";
        // With "daemon off" nginx stays in the foreground, so the pid that Stop signals is the
        // master's. nginx appends the request path to root, so /cache/x is stored as
        // <folder>/root/cache/x, and create_full_put_path makes the folders a PUT needs. The body
        // limit is raised because the default of 1 MB would reject larger uploads.
        return "daemon off;\n" + user + "worker_processes 2;\npid " + dir + "/nginx.pid;\nerror_log " + dir +
               "/error.log;\nevents {}\nhttp {\n  access_log off;\n  client_body_temp_path " + dir +
               "/tmp;\n  proxy_temp_path " + dir + "/tmp;\n  fastcgi_temp_path " + dir + "/tmp;\n  uwsgi_temp_path " +
               dir + "/tmp;\n  scgi_temp_path " + dir + "/tmp;\n  client_max_body_size 1g;\n  server {\n    listen 127.0.0.1:" +
               std::to_string(port) + ";\n    location /cache/ {\n      root " + dir +
               "/root;\n      dav_methods PUT;\n      create_full_put_path on;\n    }\n  }\n}\n";
    }

    fs::path folder;
    int port = 0;
    std::unique_ptr<BackgroundProgram> server;
};

// A server on 127.0.0.1 that answers every request with 500, or takes connections and never
// answers; it counts the connections it took.
class BrokenServer {
public:
    enum class Kind { Answers500, Hangs };

    explicit BrokenServer(Kind kind) : kind(kind)
    {
        listener = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        int yes = 1;
        ::setsockopt(listener, SOL_SOCKET, SO_REUSEADDR, &yes, sizeof yes);
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        ::bind(listener, reinterpret_cast<sockaddr*>(&address), sizeof address);
        socklen_t size = sizeof address;
        ::getsockname(listener, reinterpret_cast<sockaddr*>(&address), &size);
        port = ntohs(address.sin_port);
        ::listen(listener, 64);
        // The thread starts last, when the socket is listening and each member has its initial
        // value, including those declared after the thread.
        thread = std::thread([this] { Serve(); });
    }
    ~BrokenServer()
    {
        // The order matters: Serve sees the flag within about 50 ms, the time its poll may wait,
        // and the join must come before held is read and the listener closed, as the thread uses
        // both without a lock.
        stopping = true;
        thread.join();
        for (int connection : held) ::close(connection);
        ::close(listener);
    }
    BrokenServer(const BrokenServer&) = delete;
    BrokenServer& operator=(const BrokenServer&) = delete;

    std::string Url() const { return "http://127.0.0.1:" + std::to_string(port) + "/cache"; }
    int Connections() const { return connections.load(); }

private:
    void Serve()
    {
        while (!stopping) {
            pollfd ready{listener, POLLIN, 0};
            if (::poll(&ready, 1, 50) <= 0) continue;
            int connection = ::accept4(listener, nullptr, nullptr, SOCK_CLOEXEC);
            if (connection < 0) continue;
            // Counted before the answer is sent, so a client that has received its 500 is already
            // included in Connections().
            ++connections;
            if (kind == Kind::Hangs) {
                // Kept open so that the client waits for an answer; closing the connection would
                // give it an error straight away.
                held.push_back(connection);
                continue;
            }
            char request[65536];
            ::recv(connection, request, sizeof request, 0);
            // An empty body of declared length makes the answer complete for the client. The send
            // below leaves out the terminating zero of the array, and MSG_NOSIGNAL turns a client
            // that hung up into an error return instead of a SIGPIPE that would end the test
            // program.
            const char answer[] = "HTTP/1.1 500 Internal Server Error\r\nContent-Length: 0\r\nConnection: close\r\n\r\n";
            ::send(connection, answer, sizeof answer - 1, MSG_NOSIGNAL);
            ::close(connection);
        }
    }

    Kind kind;
    int listener = -1;
    int port = 0;
    std::thread thread;
    std::atomic<bool> stopping = false;
    std::atomic<int> connections = 0;
    // Belongs to the serving thread until the destructor has joined it.
    std::vector<int> held;
};

} // namespace TestSupport
