// The command line: options, the test subcommand, building, running and exit statuses.
module;
#include <cstdio>
module Wendrel.Build;
import std;
import :Model;
import :Planning;
import :CommandLine;
import :Toolkit;

namespace Wendrel {

namespace {

constexpr std::string_view kVersion = "0.1.0";

constexpr std::string_view kUsage = R"usage(
Usage:
  {0} [options] [-- project-args...]    Build the project in the current directory
  {0} test [test-options] [globs...]    Build and run the project's tests
  {0} help | -h | --help                Show this help
  {0} run [options] [-- program-args...]
                                        Build, then run it with program-args
  {0} clean [variant...] [project-args] Remove variant folders under build/ and bin/
  {0} new <name>                        Start a project in the folder <name>
  {0} --version                         Print the version

Loads ./project.cpp (override with --project=<path>), compiles it to a shared
object, and invokes its WendrelBuildProject() to obtain a Configuration that
drives the build. Outputs land at bin/<variant>/, intermediates at
build/<variant>/, beside the project file, where <variant> is
<name>-<target>-<march>-<mtune>-<hash> and the hash covers the type, debug,
sysroot, defines and compile flags. `clean` alone removes every variant folder
of the project, its dependencies and tests; with project args (e.g. --debug)
only the folders of that variant.

Build options:
  -r                        Run the produced executable after a successful build
                            (host targets only; libraries cannot be run).
  -v, --verbose             Verbose progress output.
  -q, --quiet               Suppress progress output.
  --project=<path>          Path to the project file (default: ./project.cpp).
  -j<N>, --jobs=<N>         Run at most N compiler processes at once (default:
                            WENDREL_BUILD_JOBS, else hardware_concurrency).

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
  A test declared with AddTest("<name>") is built from tests/<name>/main.cpp.

Standard project args (applied by ApplyStandardArgs in the project file):
  --debug                   Debug build (-g) instead of -O3.
  --lib                     Build an executable configuration as a static library.
  --shared                  Build a library as a shared one (with --lib, an
                            executable becomes a shared library).
  --target=<triple>         Target triple (e.g. aarch64-linux-gnu, wasm32-wasip1).
  --march=<cpu>             Override -march (default: native).
  --mtune=<cpu>             Override -mtune (default: native).

Project args:
  Any flag not consumed above is forwarded verbatim to WendrelBuildProject as
  part of its `args` span. Project-specific flags (e.g. --target=, custom
  feature toggles) live there. An argument that neither the tool nor the
  project reads (ArgQuery::Has, ArgQuery::Get, ArgQuery::Use) is reported as
  "warning: argument '...' was not used".

Environment:
  WENDREL_BUILD_MARCH                  Override -march (default: native).
  WENDREL_BUILD_MTUNE                  Override -mtune (default: native).
  WENDREL_BUILD_RUNNER_<TARGET>        Default test runner for a target triple.
                                       Replace '-' and '.' with '_' in the
                                       triple. CLI --runner= overrides this.
  WENDREL_MINGW_DIR                    Override mingw-w64 sysroot auto-detect.
  LIBCXX_DIR                           Windows libc++ install (MSVC ABI builds).
  WENDREL_BUILD_JOBS                   Compiler processes at once (default: cores).
  WENDREL_CXX, WENDREL_CC, WENDREL_AR  The C++ compiler, C compiler and archiver.
  WENDREL_BUILD_HOME                   The installation's share/wendrel-build.
  XDG_CACHE_HOME                       Cache root (default: ~/.cache).
  NO_COLOR, CLICOLOR_FORCE             Compiler colours off / on (default: on when
                                       standard output is a terminal).

Exit status:
  0  success / all non-skipped tests passed
  1  build failure or one or more tests failed
  N  -r and run: the program's own exit status
)usage";

void PrintUsage(std::string_view program)
{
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
    Progress::Clear();
    std::fflush(stdout);
    while (message.ends_with('\n')) message.remove_suffix(1);
    std::println(stderr, "{}", message);
}

enum class Subcommand { Build, Test, Run, Clean, New };

struct CommandLine {
    std::filesystem::path projectFile = "./project.cpp";
    std::vector<std::string_view> projectArgs;
    std::vector<std::string_view> programArgs;
    Progress::Verbosity verbosity = Progress::Verbosity::Normal;
    Subcommand subcommand = Subcommand::Build;
    bool subcommandGiven = false;
    bool run = false;
    bool testMode = false;
    bool help = false;
    bool version = false;
    int jobs = 0;
    std::vector<std::string> words; // after clean or new
    std::string unknownSubcommand;
    std::string_view before; // the argument before an unknown subcommand
    RunTestsOptions testOptions;
};

int WholeNumber(std::string_view option, std::string_view text, int least)
{
    int value = 0;
    auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
    if (error != std::errc() || end != text.data() + text.size() || value < least)
        throw std::runtime_error(std::format("{} needs a {} whole number, not '{}'", option,
                                             least > 0 ? "positive" : "non-negative", text));
    return value;
}

int PositiveNumber(std::string_view option, std::string_view text) { return WholeNumber(option, text, 1); }

// The first word that is not an option names the subcommand; a word that names none is an
// error, not a project argument, so `wendrel-build clena` does not build.
void TakeSubcommand(CommandLine& line, std::string_view word)
{
    line.subcommandGiven = true;
    if (word == "test") {
        line.subcommand = Subcommand::Test;
        line.testMode = true;
    } else if (word == "run") {
        line.subcommand = Subcommand::Run;
        line.run = true;
    } else if (word == "clean") {
        line.subcommand = Subcommand::Clean;
    } else if (word == "new") {
        line.subcommand = Subcommand::New;
    } else {
        line.unknownSubcommand = word;
    }
}

CommandLine Parse(int argc, char** argv)
{
    CommandLine line;
    line.projectArgs.reserve(static_cast<std::size_t>(std::max(argc, 0)));
    bool separated = false; // a `--` was seen
    for (int i = 1; i < argc; ++i) {
        std::string_view arg = argv[i];
        // `run -- args`: everything after the separator is the program's.
        if (line.subcommand == Subcommand::Run && separated) {
            line.programArgs.push_back(arg);
            continue;
        }
        if (arg == "-h" || arg == "--help" || (arg == "help" && !line.testMode)) {
            line.help = true;
            return line;
        }
        if (arg == "--version") line.version = true;
        else if (arg == "test" && line.testMode) continue; // a repeated `test` changes nothing
        else if (arg == "-r") line.run = true;
        else if (arg == "-v" || arg == "--verbose") line.verbosity = Progress::Verbosity::Verbose;
        else if (arg == "-q" || arg == "--quiet") line.verbosity = Progress::Verbosity::Quiet;
        else if (arg.starts_with("--project=")) line.projectFile = arg.substr(10);
        else if (arg.starts_with("--jobs=")) line.jobs = PositiveNumber("--jobs", arg.substr(7));
        else if (arg == "-j") line.jobs = PositiveNumber("-j", i + 1 < argc ? argv[++i] : "");
        else if (arg.starts_with("-j") && arg.size() > 2) line.jobs = PositiveNumber("-j", arg.substr(2));
        else if (arg == "--" && line.subcommand == Subcommand::Run) separated = true;
        else if (arg == "--" && !line.testMode) {
            separated = true;
            line.projectArgs.push_back(arg);
        } else if (!arg.starts_with("-") && !line.subcommandGiven && !separated) {
            TakeSubcommand(line, arg);
            if (i > 1) line.before = argv[i - 1];
        }
        else if (!arg.starts_with("-") && (line.subcommand == Subcommand::Clean || line.subcommand == Subcommand::New))
            line.words.emplace_back(arg);
        else if (!line.testMode) line.projectArgs.push_back(arg);
        else if (arg.starts_with("--timeout=")) line.testOptions.timeout = std::chrono::seconds(WholeNumber("--timeout", arg.substr(10), 0));
        else if (arg == "--list") line.testOptions.list = true;
        else if (arg.starts_with("--runner=")) line.testOptions.runner = std::string(arg.substr(9));
        else if (arg.starts_with("-")) line.projectArgs.push_back(arg);
        else line.testOptions.filters.emplace_back(arg);
    }
    line.testOptions.jobs = line.jobs;
    return line;
}

// A run stopped by a signal N ends with 128+N, as a shell reports it.
int InterruptedStatus()
{
    Progress::Clear();
    std::fflush(stdout);
    std::println(stderr, "interrupted");
    return 128 + InterruptSignal();
}

// Editors read compile_commands.json; failing to write it costs them, not the build.
void WriteDatabase(const Configuration& configuration, const std::filesystem::path& projectFile)
{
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
        throw;
    } catch (...) {
        throw std::runtime_error("project function threw an unknown exception");
    }
}

// What the closing line says the build made: the output's path, from the current folder
// when it lies below it.
std::string ShownOutputPath(const Configuration& configuration)
{
    std::error_code error;
    std::filesystem::path output = std::filesystem::absolute(OutputPath(configuration), error).lexically_normal();
    std::filesystem::path here = std::filesystem::current_path(error);
    std::filesystem::path relative = output.lexically_relative(here);
    if (!error && !relative.empty() && *relative.begin() != "..") return relative.string();
    return output.string();
}

int BuildAndMaybeRun(Configuration& configuration, const CommandLine& line)
{
    if (std::string problem = UnusableTargetMessage(configuration); !problem.empty()) {
        PrintError(problem);
        return 1;
    }
    BuildFutures futures;
    std::mutex futuresMutex;
    BuildResult result = Build(configuration, futures, futuresMutex);
    if (InterruptSignal() != 0) return InterruptedStatus();
    if (!result.error.empty()) {
        std::string_view error = result.error;
        while (error.ends_with('\n')) error.remove_suffix(1);
        PrintError(std::string(error) + UnknownModuleHint(configuration, error));
        return 1;
    }
    WriteDatabase(configuration, line.projectFile);
    Progress::Finalize(ShownOutputPath(configuration));
    if (!line.run) return 0;
    if (configuration.type != ConfigurationType::Executable) {
        PrintError("-r: cannot run a library");
        return 1;
    }
    return LaunchOutput(configuration, line.programArgs);
}

// Project arguments that neither the tool nor the project read are most often misspelled
// switches; they are named, and the run goes on.
void WarnAboutUnusedArguments(const CommandLine& line)
{
    for (std::string_view arg : line.projectArgs) {
        if (arg == "--" || ArgumentUsed(arg)) continue;
        if (line.testMode && arg.starts_with("--target=")) continue; // the test filter reads it
        Progress::Clear();
        std::println(stderr, "warning: argument '{}' was not used{}", arg, SpellingHint(arg));
    }
}

} // namespace

int Run(int argc, char** argv)
{
    std::string program = argc < 1 ? "wendrel-build" : argv[0];
    HandleInterrupts();
    try {
        CommandLine line = Parse(argc, argv);
        if (line.help) {
            PrintUsage(program);
            return 0;
        }
        if (line.version) {
            std::println("wendrel-build {}", kVersion);
            return 0;
        }
        if (!line.unknownSubcommand.empty()) {
            for (std::string_view option : {"--target", "--march", "--mtune", "--project", "--timeout", "--runner"}) {
                if (line.before != option) continue;
                PrintError(std::format("{0} takes its value after '=': write {0}={1}", option, line.unknownSubcommand));
                return 1;
            }
            PrintError(std::format("unknown subcommand '{}'; the subcommands are: test, run, clean, new, help "
                                   "(see {} --help)",
                                   line.unknownSubcommand, program));
            return 1;
        }
        if (line.subcommand == Subcommand::New) {
            if (line.words.size() != 1) {
                PrintError(std::format("usage: {} new <name>", program));
                return 1;
            }
            std::println("{}", CreateNewProject(line.words.front()));
            return 0;
        }
        Progress::SetVerbosity(line.verbosity);
        BuildJobsSetting(); // a bad value is reported before anything runs
        if (line.jobs > 0) SetBuildProcessLimit(line.jobs);
        for (std::string_view arg : line.projectArgs)
            if (arg.starts_with("--target=")) line.testOptions.target = arg.substr(9);
        std::error_code error;
        if (!std::filesystem::exists(line.projectFile, error)) {
            PrintError(std::format("No project file at {}", line.projectFile.string()));
            return 1;
        }
        ForgetUsedArguments();
        Configuration configuration = LoadConfiguration(line.projectFile, line.projectArgs);
        SetParentProject(&configuration);
        WarnAboutUnusedArguments(line);
        if (line.subcommand == Subcommand::Clean) {
            std::string report = CleanVariants(configuration, line.words, !line.projectArgs.empty());
            if (line.verbosity != Progress::Verbosity::Quiet) std::println("{}", report);
            return 0;
        }
        if (line.testMode) {
            if (std::string problem = UnusableTargetMessage(configuration); !problem.empty()) {
                PrintError(problem);
                return 1;
            }
            TestSummary summary = RunTests(configuration, line.testOptions, line.projectArgs);
            WriteDatabase(configuration, line.projectFile);
            if (InterruptSignal() != 0) return InterruptedStatus();
            return summary.AllPassed() ? 0 : 1;
        }
        return BuildAndMaybeRun(configuration, line);
    } catch (const std::exception& exception) {
        if (InterruptSignal() != 0) return InterruptedStatus();
        PrintError(exception.what());
        return 1;
    }
}

} // namespace Wendrel
