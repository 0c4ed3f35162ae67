// The command line: options, the test subcommand, building, running and exit statuses.
module;
#include <cstdio>
// The header is included ahead of this line because stdout and stderr are macros, which import std
// does not provide.
module Wendrel.Build:Driver_impl;
import std;
import :Platform;
import :Clang;
import :Test;
import :Progress;

namespace Wendrel {

namespace {

// PrintUsage fills in each {0} by plain text search, not std::format, so other braces could stand
// here unescaped.
constexpr std::string_view kUsage = R"usage(
Usage:
  {0} [options] [-- project-args...]    Build the project in the current directory
  {0} test [test-options] [globs...]    Build and run the project's tests
  {0} help | -h | --help                Show this help

Loads ./project.cpp (override with --project=<path>), compiles it to a shared
object, and invokes its WendrelBuildProject() to obtain a Configuration that
drives the build. Outputs land at bin/<name>-<target>-<march>/, intermediates
at build/<name>-<target>-<march>/.

Build options:
  -r                        Run the produced executable after a successful build
                            (host targets only; libraries cannot be run).
  -v, --verbose             Verbose progress output.
  -q, --quiet               Suppress progress output.
  --project=<path>          Path to the project file (default: ./project.cpp).

Test options (after the `test` subcommand):
  --list                    Enumerate matching tests without running them.
  --jobs=<N>                Parallel job count (default: hardware_concurrency).
  --timeout=<seconds>       Per-test timeout override.
  --runner=<spec>           Override the test runner for this run. Specs:
                              local
                              cmd:<command>             (e.g. cmd:wine)
  --target=<triple>         Filter to tests whose cfg.target matches. Default:
                            sweep across every distinct target declared by the
                            project's tests plus the host triple.
  <glob>                    One or more name globs to filter tests (e.g. 'Unit*').

Project args:
  Any flag not consumed above is forwarded verbatim to WendrelBuildProject as
  part of its `args` span. Project-specific flags (e.g. --target=, custom
  feature toggles) live there.

Environment:
  WENDREL_BUILD_MARCH                  Override -march (default: native).
  WENDREL_BUILD_MTUNE                  Override -mtune (default: native).
  WENDREL_BUILD_RUNNER_<TARGET>        Default test runner for a target triple.
                                       Replace '-' and '.' with '_' in the
                                       triple. CLI --runner= overrides this.
  WENDREL_MINGW_DIR                    Override mingw-w64 sysroot auto-detect.
  LIBCXX_DIR                           Windows libc++ install (MSVC ABI builds).

Exit status:
  0  success / all non-skipped tests passed
  1  build failure or one or more tests failed
)usage";

void PrintUsage(std::string_view program)
{
    // Drops the line feed that follows the opening delimiter of the raw string.
    std::string text(kUsage.substr(1));
    // Search on after each replacement: the program's own path may contain "{0}".
    for (std::size_t at = text.find("{0}"); at != std::string::npos; at = text.find("{0}", at + program.size()))
        text.replace(at, 3, program);
    std::fwrite(text.data(), 1, text.size(), stdout);
    std::fputc('\n', stdout);
}

// Prints a failure on a line of its own. Compiler output already ends with a line feed;
// it is not doubled.
void PrintError(std::string_view message)
{
    // The progress display is cleared and stdout flushed first, so the message neither lands on a
    // progress line nor overtakes output printed earlier.
    Progress::Clear();
    std::fflush(stdout);
    while (message.ends_with('\n')) message.remove_suffix(1);
    std::println(stderr, "{}", message);
}

// The project arguments are views into argv, so they stay valid as long as argv does.
struct CommandLine {
    std::filesystem::path projectFile = "./project.cpp";
    std::vector<std::string_view> projectArgs;
    Progress::Verbosity verbosity = Progress::Verbosity::Normal;
    bool run = false;
    bool testMode = false;
    bool help = false;
    RunTestsOptions testOptions;
};

// Reads left to right, and "test" changes the meaning of what follows: before it, unknown
// arguments go to the project; after it, test options are recognized, other words starting with a
// dash still go to the project, and the rest become name filters. So "test --jobs=4 Unit* --fast"
// sets four jobs, one filter and one project argument. A number that std::stoi rejects throws, and
// Run reports it.
CommandLine Parse(int argc, char** argv)
{
    CommandLine line;
    // A negative argc would turn into a huge size in the cast, hence the lower bound of zero.
    line.projectArgs.reserve(static_cast<std::size_t>(std::max(argc, 0)));
    for (int i = 1; i < argc; ++i) {
        std::string_view arg = argv[i];
        // After "test" the bare word help is a name filter, while -h and --help still ask for the
        // usage text. Parsing stops here, so later arguments are not looked at.
        if (arg == "-h" || arg == "--help" || (arg == "help" && !line.testMode)) {
            line.help = true;
            return line;
        }
        if (arg == "test") line.testMode = true;
        else if (arg == "-r") line.run = true;
        else if (arg == "-v" || arg == "--verbose") line.verbosity = Progress::Verbosity::Verbose;
        else if (arg == "-q" || arg == "--quiet") line.verbosity = Progress::Verbosity::Quiet;
        else if (arg.starts_with("--project=")) line.projectFile = arg.substr(10);
        else if (!line.testMode) line.projectArgs.push_back(arg);
        else if (arg.starts_with("--jobs=")) line.testOptions.jobs = std::stoi(std::string(arg.substr(7)));
        else if (arg.starts_with("--timeout=")) line.testOptions.timeout = std::chrono::seconds(std::stoi(std::string(arg.substr(10))));
        else if (arg == "--list") line.testOptions.list = true;
        else if (arg.starts_with("--runner=")) line.testOptions.runner = std::string(arg.substr(9));
        else if (arg.starts_with("-")) line.projectArgs.push_back(arg);
        else line.testOptions.filters.emplace_back(arg);
    }
    return line;
}

// A run stopped by a signal N ends with 128+N, as a shell reports it.
int InterruptedStatus()
{
    Progress::Clear();
    std::fflush(stdout);
    std::println(stderr, "interrupted");
    // An interrupt from the keyboard is SIGINT, number 2, and gives 130.
    return 128 + InterruptSignal();
}

// Editors read compile_commands.json; failing to write it costs them, not the build.
void WriteDatabase(const Configuration& configuration, const std::filesystem::path& projectFile)
{
    // Made absolute first, because the parent path of a bare "project.cpp" is empty.
    std::filesystem::path file = std::filesystem::absolute(projectFile).parent_path() / "compile_commands.json";
    try {
        WriteCompileDatabase(configuration, file);
    } catch (const std::exception& exception) {
        Progress::Clear();
        std::println(stderr, "warning: cannot write {}: {}", file.string(), exception.what());
    }
}

// Loads the project. The project function may throw anything; what is not a standard
// exception becomes a sentence here, so it ends the run like every other failure. Only
// loading is covered: a fault of the system itself is not hidden this way.
Configuration LoadConfiguration(const std::filesystem::path& projectFile, std::span<const std::string_view> args)
{
    try {
        return LoadProject(projectFile, args);
    } catch (const std::exception&) {
        // Rethrown unchanged so that Run can print its message; without this handler the catch-all
        // below would replace the message with its general sentence.
        throw;
    } catch (...) {
        throw std::runtime_error("project function threw an unknown exception");
    }
}

// Returns the exit status of the whole run. The compile database is written only after a build
// that was neither interrupted nor failed.
int BuildAndMaybeRun(Configuration& configuration, bool run, const std::filesystem::path& projectFile)
{
    BuildFutures futures;
    std::mutex futuresMutex;
    BuildResult result = Build(configuration, futures, futuresMutex);
    // Checked before the error, so a build that a signal cut short is reported as interrupted even
    // if it also left an error message.
    if (InterruptSignal() != 0) return InterruptedStatus();
    if (!result.error.empty()) {
        PrintError(result.error);
        return 1;
    }
    WriteDatabase(configuration, projectFile);
    Progress::Finalize();
    if (!run) return 0;
    // Refused only after building, so the library and the compile database are in place although
    // the status is 1.
    if (configuration.type != ConfigurationType::Executable) {
        PrintError("-r: cannot run a library");
        return 1;
    }
    // The result of the launch becomes the exit status of this program.
    return LaunchOutput(configuration);
}

} // namespace

// Standard exceptions from parsing, loading, building or testing end here as a message and status
// 1, or as the interrupted status if a signal arrived.
int Run(int argc, char** argv)
{
    // With argc of zero, argv[0] is a null pointer, from which no string may be built.
    std::string program = argc < 1 ? "wendrel-build" : argv[0];
    HandleInterrupts();
    try {
        CommandLine line = Parse(argc, argv);
        if (line.help) {
            PrintUsage(program);
            return 0;
        }
        Progress::SetVerbosity(line.verbosity);
        BuildJobsSetting(); // a bad value is reported before anything runs
        // The target stays among the project arguments, so the project sees it too; the test
        // options receive a copy to filter by. The last one given wins.
        for (std::string_view arg : line.projectArgs)
            if (arg.starts_with("--target=")) line.testOptions.target = arg.substr(9);
        // With the error code overload, a path that cannot be examined counts as missing and does
        // not throw.
        std::error_code error;
        if (!std::filesystem::exists(line.projectFile, error)) {
            PrintError(std::format("No project file at {}", line.projectFile.string()));
            return 1;
        }
        Configuration configuration = LoadConfiguration(line.projectFile, line.projectArgs);
        // Passes the address of the local, which is not moved afterwards and outlives the build
        // and the tests below.
        SetParentProject(&configuration);
        if (line.testMode) {
            TestSummary summary = RunTests(configuration, line.testOptions, line.projectArgs);
            // Written before the interrupt check and whatever the outcome, so failed or
            // interrupted tests still leave a database, unlike in BuildAndMaybeRun.
            WriteDatabase(configuration, line.projectFile);
            if (InterruptSignal() != 0) return InterruptedStatus();
            return summary.AllPassed() ? 0 : 1;
        }
        return BuildAndMaybeRun(configuration, line.run, line.projectFile);
    } catch (const std::exception& exception) {
        // An exception after a signal is taken as a consequence of it: the status is 128+N and the
        // exception's message is not printed.
        if (InterruptSignal() != 0) return InterruptedStatus();
        PrintError(exception.what());
        return 1;
    }
}

} // namespace Wendrel
