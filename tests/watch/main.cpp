// watch through the real front end and clang: saves of a header, a source and the project
// file while `watch -r` runs each end the program that runs and show the rebuilt result;
// a save during a build ends that build, its compilers too, before the next; Ctrl-C ends
// watch with 130 and leaves nothing running.
module;
#define DOCTEST_CONFIG_IMPLEMENT_WITH_MAIN
#include <doctest/doctest.h>
#include "../support/Subprocess.h"
#include <csignal>
#include <fcntl.h>
#include <sys/wait.h>
#include <unistd.h>
module Wendrel.Build;
import std;

using namespace TestSupport;
namespace fs = std::filesystem;

namespace {

// A program that prints "result <VALUE + BONUS>" and then runs on, as a server would; BONUS
// is a define the project file sets.
std::string ProjectFile(int bonus)
{
    return std::format(R"cpp(import std;
import Wendrel.Build;

extern "C" Wendrel::Configuration WendrelBuildProject(std::span<const std::string_view> args)
{{
    Wendrel::Configuration app;
    app.path = std::filesystem::path(__FILE__).parent_path();
    app.name = app.outputName = "server";
    Wendrel::ApplyStandardArgs(app, args);
    app.defines.push_back({{"BONUS", "{}"}});
    std::vector<std::filesystem::path> implementations{{"src/main"}};
    app.GetInterfacesAndImplementations({{}}, implementations);
    return app;
}}
)cpp",
                       bonus);
}

std::string MainSource(int offset)
{
    return std::format("#include \"value.h\"\nimport std;\nint main()\n{{\n"
                       "    std::cout << \"result \" << VALUE + BONUS + {} << std::endl;\n"
                       "    std::this_thread::sleep_for(std::chrono::seconds(300));\n}}\n",
                       offset);
}

// watch started as a terminal starts a command: leading a process group of its own, which
// Ctrl-C signals as a whole; its output goes to files read while it runs.
class Watching {
public:
    Watching(const fs::path& folder, std::vector<std::string> args) : out(folder / "watch.out"), err(folder / "watch.err")
    {
        int outFd = ::open(out.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
        int errFd = ::open(err.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
        args.insert(args.begin(), FrontEnd().string());
        int spawned = SpawnProgram(args, SuiteCache(), folder, outFd, errFd, true, pid);
        ::close(outFd);
        ::close(errFd);
        REQUIRE(spawned == 0);
    }
    ~Watching()
    {
        if (status < 0) {
            ::kill(-pid, SIGKILL);
            Wait(std::chrono::seconds(5));
        }
    }
    std::string Out() const { return ReadText(out); }
    std::string Err() const { return ReadText(err); }
    // Waits until standard output has the line; false after the time given.
    bool WaitForLine(const std::string& line, std::chrono::seconds limit) const
    {
        auto deadline = std::chrono::steady_clock::now() + limit;
        while (std::chrono::steady_clock::now() < deadline) {
            if (std::ranges::contains(Lines(Out()), line)) return true;
            std::this_thread::sleep_for(std::chrono::milliseconds(50));
        }
        return false;
    }
    void Interrupt() const { ::kill(-pid, SIGINT); }
    std::optional<int> Wait(std::chrono::seconds limit)
    {
        auto deadline = std::chrono::steady_clock::now() + limit;
        while (status < 0 && std::chrono::steady_clock::now() < deadline) {
            int raw = 0;
            if (::waitpid(pid, &raw, WNOHANG) == pid) status = WIFEXITED(raw) ? WEXITSTATUS(raw) : 128 + WTERMSIG(raw);
            else std::this_thread::sleep_for(std::chrono::milliseconds(20));
        }
        return status < 0 ? std::nullopt : std::optional<int>(status);
    }

private:
    fs::path out;
    fs::path err;
    pid_t pid = -1;
    int status = -1;
};

// The processes working in a folder or below it.
std::vector<int> ProcessesIn(const fs::path& folder)
{
    std::vector<int> found;
    std::error_code error;
    for (fs::directory_iterator it("/proc", error), end; !error && it != end; it.increment(error)) {
        std::string name = it->path().filename().string();
        if (name.empty() || name.find_first_not_of("0123456789") != std::string::npos) continue;
        std::error_code unreadable;
        fs::path cwd = fs::read_symlink(it->path() / "cwd", unreadable);
        if (!unreadable && (cwd == folder || cwd.string().starts_with(folder.string() + "/"))) found.push_back(std::stoi(name));
    }
    return found;
}

// A program whose part in src/slow.cpp takes the compiler minutes (a constant it spins for)
// until it is saved as a quick one.
const std::string kSlowProject = R"cpp(import std;
import Wendrel.Build;

extern "C" Wendrel::Configuration WendrelBuildProject(std::span<const std::string_view> args)
{
    Wendrel::Configuration app;
    app.path = std::filesystem::path(__FILE__).parent_path();
    app.name = app.outputName = "spinner";
    Wendrel::ApplyStandardArgs(app, args);
    app.compileFlags.push_back("-fconstexpr-steps=2147483647");
    std::vector<std::filesystem::path> implementations{"src/main", "src/slow"};
    app.GetInterfacesAndImplementations({}, implementations);
    return app;
}
)cpp";

const std::string kSpinningSource = "constexpr long Spin()\n{\n    long sum = 0;\n"
                                    "    for (long i = 0; i < 4000000000L; ++i) sum += i & 7;\n    return sum;\n}\n"
                                    "long Spun() { constexpr long spun = Spin(); return spun; }\n";

} // namespace

TEST_CASE("watch -r: three saves give three rebuilt results, each ending the program before; Ctrl-C ends it all")
{
    ScratchDir folder("watch");
    WriteText(folder / "project.cpp", ProjectFile(0));
    WriteText(folder / "src" / "value.h", "#define VALUE 1\n");
    WriteText(folder / "src" / "main.cpp", MainSource(0));
    Watching watch(folder.Path(), {"watch", "-r"});
    auto seen = [&](const std::string& line) {
        bool found = watch.WaitForLine(line, std::chrono::seconds(120));
        CHECK_MESSAGE(found, line, "\n", watch.Out(), watch.Err());
        return found;
    };
    REQUIRE(seen("result 1"));
    // A header, a source and the project file, each saved while the program of the last
    // build runs.
    WriteText(folder / "src" / "value.h", "#define VALUE 2\n");
    REQUIRE(seen("result 2"));
    WriteText(folder / "src" / "main.cpp", MainSource(1));
    REQUIRE(seen("result 3"));
    WriteText(folder / "project.cpp", ProjectFile(1));
    REQUIRE(seen("result 4"));
    std::vector<std::string> results;
    for (const std::string& line : Lines(watch.Out()))
        if (line.starts_with("result ")) results.push_back(line);
    CHECK(results == std::vector<std::string>{"result 1", "result 2", "result 3", "result 4"});
    CHECK(watch.Err().contains("watch: src/value.h changed; ending this run"));

    watch.Interrupt();
    std::optional<int> status = watch.Wait(std::chrono::seconds(5));
    REQUIRE(status);
    CHECK(*status == 130);
    // The last program, its shell and every run of the tool are gone.
    CHECK(ProcessesMentioning(folder.Path().string()).empty());
    CHECK(ProcessesIn(folder.Path()).empty());
}

TEST_CASE("watch: a save during a build ends that build with its compilers, and the next build runs")
{
    ScratchDir folder("watch-build");
    WriteText(folder / "project.cpp", kSlowProject);
    WriteText(folder / "src" / "slow.cpp", kSpinningSource);
    WriteText(folder / "src" / "main.cpp",
              "import std;\nlong Spun();\nint main() { std::cout << \"result \" << Spun() << std::endl; }\n");
    std::string slowFile = (folder / "src" / "slow.cpp").string();
    Watching watch(folder.Path(), {"watch", "-r"});
    auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(120);
    while (ProcessesMentioning(slowFile).empty() && std::chrono::steady_clock::now() < deadline)
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    REQUIRE_MESSAGE(!ProcessesMentioning(slowFile).empty(), watch.Out(), watch.Err());

    WriteText(folder / "src" / "slow.cpp", "long Spun() { return 7; }\n");
    REQUIRE_MESSAGE(watch.WaitForLine("result 7", std::chrono::seconds(120)), watch.Out(), watch.Err());
    CHECK(watch.Err().contains("watch: src/slow.cpp changed; ending this run"));
    // The spinning compile ended with its build; the one line of output is the new build's.
    CHECK(ProcessesMentioning(slowFile).empty());
    CHECK(std::ranges::count(Lines(watch.Out()), std::string("result 7")) == 1);

    watch.Interrupt();
    std::optional<int> status = watch.Wait(std::chrono::seconds(5));
    REQUIRE(status);
    CHECK(*status == 130);
    CHECK(ProcessesIn(folder.Path()).empty());
}

TEST_CASE("watch runs again only a build, -r, run or test")
{
    ScratchDir folder("watch-refused");
    Outcome outcome = RunFrontEnd(folder.Path(), {"watch", "clean"});
    CHECK(outcome.status == 1);
    CHECK(outcome.err == "watch: what it runs again is a build, -r, run or test\n");
}
