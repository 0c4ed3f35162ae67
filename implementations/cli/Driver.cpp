// The command line: options, the test subcommand, building, running and exit statuses.
module;
#include <cstdio>
module Wendrel.Build;
import std;
import :Record;
import :Graph;
import :Session;
import :Model;
import :Planning;
import :CommandLine;
import :ExternalCode;
import :Toolkit;
import :Testing;

namespace Wendrel {

namespace fs = std::filesystem;

namespace {

constexpr std::string_view kVersion = "0.1.0";

constexpr std::string_view kUsage = R"usage(
Usage:
  {0} [options] [-- project-args...]    Build the project in the current directory:
                                        its outputs and its tests' programs
  {0} test [test-options] [globs...]    Build everything and run the tests, in one run
  {0} help | -h | --help                Show this help
  {0} run [NAME] [options] [-- program-args...]
                                        Build, then run it with program-args
  {0} clean [variant...] [project-args] Remove variant folders under build/ and bin/
  {0} new <name>                        Start a project in the folder <name>
  {0} update [name...]                  Fetch git sources, move wendrel.lock
  {0} list [tests]                      List outputs and tests (or test names)
  {0} install [--prefix=<dir>] [project-args]
                                        Build, then install into <dir>
  {0} watch [-r | run | test [globs...]] [options]
                                        Build (and run, or test) again each
                                        time a source, header or project.cpp
                                        is saved; Ctrl-C ends
  {0} --version                         Print the version

Loads ./project.cpp, or the nearest project.cpp in a folder above (override with
--project=<path>), compiles it to a shared object, and invokes its
WendrelBuildProject() to obtain a Configuration that drives the build. Outputs
land at bin/<variant>/, intermediates at build/<variant>/, beside the project
file, where <variant> is <name>-<target>-<march>-<mtune>-<hash> and the hash
covers the type, debug, sysroot, defines and compile flags. `clean` alone
removes every variant folder of the project, its dependencies and tests; with
project args (e.g. --debug) only the folders of that variant. wendrel.lock
beside the project file records the commit of every git source; builds keep
to it, `update` moves it.

Build options:
  -r [NAME]                 Run the produced executable after a successful build
                            (-r -- args passes args; libraries cannot be run).
                            A project with several executables names the one.
                            Other targets run in their runner (qemu, a wasm
                            runtime or Node's WASI), or the one --runner= or
                            WENDREL_BUILD_RUNNER_<TARGET> names.
  -v, --verbose             Verbose progress output.
  -q, --quiet               Suppress progress output.
  --project=<path>          Path to the project file (default: ./project.cpp).
  -j<N>, --jobs=<N>         Run at most N compiler processes at once (default:
                            WENDREL_BUILD_JOBS, else hardware_concurrency).
  --no-tests                Leave the tests' programs out of the build.

Warnings fail the compile of the project's own code (warningsAreErrors = false
in a configuration shows them instead); code from elsewhere (git and CMake
externals, sub-projects, sources outside the project's folder) compiles with
its warnings shown, never fatal.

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
  A test declared with AddTest("<name>") is built from tests/<name>/main.cpp
  with the code it tests; AddCommandTest runs a program the project builds.
  Tests run in the project's folder.

Standard project args (applied by ApplyStandardArgs in the project file):
  --debug                   Debug build (-g) instead of -O3.
  --lib                     Build an executable configuration as a static library.
  --shared                  Build a library as a shared one (with --lib, an
                            executable becomes a shared library).
  --target=<triple>         Target triple (e.g. aarch64-linux-gnu, wasm32-wasip1).
  --sysroot=<dir>           The target's C library and libc++ (cross targets).
  --march=<cpu>             Override -march (default: native; for a target of
                            another architecture, its generic processor).
  --mtune=<cpu>             Override -mtune (default: as -march).

Project args:
  Any flag not consumed above is forwarded verbatim to WendrelBuildProject as
  part of its `args` span. Project-specific flags (e.g. --target=, custom
  feature toggles) live there. An argument that neither the tool nor the
  project reads (ArgQuery::Has, ArgQuery::Get, ArgQuery::Use) is an error,
  "argument '...' was not used", with status 2 before anything is built.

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
  DESTDIR                              install: a staging folder before the prefix.
  NO_COLOR, CLICOLOR_FORCE             Compiler colours off / on (default: on when
                                       standard output is a terminal).

Exit status:
  0  success / all non-skipped tests passed
  1  build failure or one or more tests failed
  2  an argument nothing read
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

enum class Subcommand { Build, Test, Run, Clean, New, Update, List, Install };

struct CommandLine {
    std::filesystem::path projectFile = "./project.cpp";
    bool projectGiven = false; // --project= named the file: no search upward
    std::vector<std::string_view> projectArgs;
    std::vector<std::string_view> programArgs;
    Progress::Verbosity verbosity = Progress::Verbosity::Normal;
    Subcommand subcommand = Subcommand::Build;
    bool subcommandGiven = false;
    int watchAt = 0; // the position of `watch`, 0 without one
    bool run = false;
    // The first word after -r or run, which may name the executable to run.
    std::string_view runWord;
    bool noTests = false;
    bool testMode = false;
    bool help = false;
    bool version = false;
    int jobs = 0;
    std::vector<std::string> words; // after clean, new, update or list
    std::filesystem::path prefix = "/usr/local"; // of install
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

bool TakesWords(Subcommand subcommand)
{
    return subcommand == Subcommand::Clean || subcommand == Subcommand::New || subcommand == Subcommand::Update ||
           subcommand == Subcommand::List;
}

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
    } else if (word == "update") {
        line.subcommand = Subcommand::Update;
    } else if (word == "list") {
        line.subcommand = Subcommand::List;
    } else if (word == "install") {
        line.subcommand = Subcommand::Install;
    } else if (line.run) {
        // `-r tool` names the executable to run; `-r exit 5`: words meant for the program,
        // reported with where they belong.
        if (line.runWord.empty()) line.runWord = word;
        line.projectArgs.push_back(word);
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
        // `run -- args`, `-r -- args`: everything after the separator is the program's.
        if (line.run && !line.testMode && separated) {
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
        else if (arg.starts_with("--project=")) {
            line.projectFile = arg.substr(10);
            line.projectGiven = true;
        }
        else if (arg.starts_with("--jobs=")) line.jobs = PositiveNumber("--jobs", arg.substr(7));
        else if (arg == "-j") line.jobs = PositiveNumber("-j", i + 1 < argc ? argv[++i] : "");
        else if (arg.starts_with("-j") && arg.size() > 2) line.jobs = PositiveNumber("-j", arg.substr(2));
        else if (arg == "--no-tests" && !line.testMode) line.noTests = true;
        else if (arg == "--" && line.run && !line.testMode) separated = true;
        else if (arg == "--" && !line.testMode) {
            separated = true;
            line.projectArgs.push_back(arg);
        } else if (arg == "watch" && line.watchAt == 0 && !line.subcommandGiven && !separated) {
            line.watchAt = i; // what follows is the command line of each watched run
        } else if (!arg.starts_with("-") && !line.subcommandGiven && !separated) {
            TakeSubcommand(line, arg);
            if (i > 1) line.before = argv[i - 1];
        }
        else if (!arg.starts_with("-") && TakesWords(line.subcommand)) line.words.emplace_back(arg);
        else if (arg.starts_with("--prefix=") && line.subcommand == Subcommand::Install) line.prefix = arg.substr(9);
        else if (arg.starts_with("--runner=")) line.testOptions.runner = std::string(arg.substr(9));
        else if (!line.testMode) {
            if (line.run && line.runWord.empty() && !arg.starts_with("-") && !separated) line.runWord = arg;
            line.projectArgs.push_back(arg);
        }
        else if (arg.starts_with("--timeout=")) line.testOptions.timeout = std::chrono::seconds(WholeNumber("--timeout", arg.substr(10), 0));
        else if (arg == "--list") line.testOptions.list = true;
        else if (arg.starts_with("-")) line.projectArgs.push_back(arg);
        else line.testOptions.filters.emplace_back(arg);
    }
    line.testOptions.jobs = line.jobs;
    return line;
}

// A run stopped by a signal N ends with 128+N, as a shell reports it, once everything it
// started has been ended.
int InterruptedStatus()
{
    return FinishInterrupt();
}

// Editors read compile_commands.json; failing to write it costs them, not the build.
void WriteDatabase(const Configuration& configuration, const std::filesystem::path& projectFile)
{
    std::filesystem::path file =
        std::filesystem::absolute(projectFile).lexically_normal().parent_path() / "compile_commands.json";
    auto warn = [&](std::string_view reason) {
        Progress::Clear();
        std::println(stderr, "warning: cannot write {}: {}", file.string(), reason);
    };
    try {
        WriteCompileDatabase(configuration, file);
    } catch (const std::filesystem::filesystem_error& exception) {
        warn(exception.code().message());
    } catch (const std::exception& exception) {
        warn(exception.what());
    }
}

// The compiled project file, build/<stem>.so beside it.
void RemoveProjectLibrary(const std::filesystem::path& projectFile)
{
    std::error_code error;
    std::filesystem::path project = std::filesystem::canonical(projectFile, error);
    if (error) return;
    std::filesystem::remove(project.parent_path() / "build" / (project.stem().string() + ".so"), error);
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

// The last lines of a run whose steps failed: how many of the steps it ran failed, and the
// file of each, so a long compiler output does not hide what went wrong where.
void PrintFailedSteps(const Session& session)
{
    const std::vector<std::string>& files = session.FailedFiles();
    if (files.empty()) return;
    std::size_t ran = session.StepsRun();
    std::string text = std::format("build failed: {} of {} step{} failed", files.size(), ran, ran == 1 ? "" : "s");
    for (const std::string& file : files) text += "\n  " + ShownPath(file);
    PrintError(text);
}

// What a build of the command line makes: the executable -r runs, what install installs, or
// the project's outputs with, unless --no-tests, its tests' programs.
std::vector<Configuration*> WhatToBuild(Configuration& configuration, const CommandLine& line, Configuration* program)
{
    if (line.run) return {program};
    if (line.subcommand == Subcommand::Install) return {&configuration};
    std::vector<Configuration*> built = ProjectOutputs(configuration);
    if (!line.noTests)
        for (Configuration* test : TestPrograms(configuration))
            if (!std::ranges::contains(built, test)) built.push_back(test);
    return built;
}

int BuildAndMaybeRun(Configuration& configuration, const CommandLine& line, Configuration* program, const Session& session)
{
    if (std::string problem = UnusableTargetMessage(configuration); !problem.empty()) {
        PrintError(problem);
        return 1;
    }
    if (line.run && program == nullptr) {
        PrintError("-r: cannot run a library");
        return 1;
    }
    std::vector<Configuration*> built = WhatToBuild(configuration, line, program);
    BuildResult result = BuildTogether(built);
    if (InterruptSignal() != 0) return InterruptedStatus();
    if (!result.error.empty()) {
        std::string_view error = result.error;
        while (error.ends_with('\n')) error.remove_suffix(1);
        PrintError(std::string(error) + UnknownModuleHint(configuration, error));
        PrintFailedSteps(session);
        return 1;
    }
    WriteDatabase(configuration, line.projectFile);
    Progress::Finalize(ShownPath(OutputPath(*built.front())));
    if (line.subcommand == Subcommand::Install) {
        const char* destdir = std::getenv("DESTDIR");
        std::string report = InstallOutputs(configuration, line.prefix, destdir == nullptr ? "" : destdir);
        if (line.verbosity != Progress::Verbosity::Quiet) std::println("{}", report);
        return 0;
    }
    if (!line.run) return 0;
    // Known to watch before the program starts: a save while it runs ends it.
    NoteWatchedInputs(line.projectFile);
    int status = LaunchOutput(*program, line.programArgs, line.testOptions.runner);
    return InterruptSignal() != 0 ? InterruptedStatus() : status;
}

// Project arguments that neither the tool nor the project read are most often misspelled
// switches, or words meant for the program: each is named with what was probably meant, and
// the run ends with status 2 before anything is built. Returns whether any was found.
bool ReportUnusedArguments(const CommandLine& line, std::string_view programName)
{
    bool found = false;
    for (std::string_view arg : line.projectArgs) {
        if (arg == "--" || ArgumentUsed(arg) || (!programName.empty() && arg == programName)) continue;
        if (line.testMode && arg.starts_with("--target=")) continue; // the test filter reads it
        std::string hint = line.run && !arg.starts_with("-") ? std::string(" (program arguments go after `--`)")
                                                              : SpellingHint(arg, AskedArgumentNames());
        PrintError(std::format("argument '{}' was not used{}", arg, hint));
        found = true;
    }
    return found;
}

// The executable -r and run start: the one the first word after them names, else the only
// one the project builds. Nothing with an error printed (several executables and no name, a
// name that is none of them) and set; nothing without an error for a project that builds
// no executable.
Configuration* ChooseProgram(Configuration& configuration, const CommandLine& line, bool& failed)
{
    std::vector<Configuration*> executables = ProjectExecutables(configuration);
    auto names = [&] {
        std::string list;
        for (const Configuration* each : executables) list += (list.empty() ? "" : ", ") + each->name;
        return list;
    };
    if (!line.runWord.empty())
        for (Configuration* each : executables)
            if (each->name == line.runWord) return each;
    if (executables.size() == 1) return executables.front();
    if (executables.empty()) return nullptr;
    failed = true;
    if (line.runWord.empty())
        PrintError(std::format("-r: the project builds several executables: {}; name the one to run (-r <name>)", names()));
    else
        PrintError(std::format("-r: no executable '{}' (the executables are: {}; program arguments go after `--`)",
                               line.runWord, names()));
    return nullptr;
}

// The project file when none was named: ./project.cpp, else the nearest project.cpp in a
// folder above, as git and cargo find their roots. The run then goes on in that folder, so
// that the project behaves as when started there. Empty when there is none.
std::filesystem::path FindProjectUpward(bool quiet)
{
    std::error_code error;
    fs::path here = fs::current_path(error);
    if (error) return {};
    for (fs::path folder = here;; folder = folder.parent_path()) {
        fs::path candidate = folder / "project.cpp";
        if (fs::is_regular_file(candidate, error)) {
            if (folder == here) return "./project.cpp";
            fs::current_path(folder);
            if (!quiet) std::println(stderr, "Using project {}", candidate.string());
            return "./project.cpp";
        }
        if (folder == folder.parent_path() || folder.empty()) return {};
    }
}

// The command-line tool; a run that ends the process after it leaves the memory of its
// session to the process's end.
int RunTool(int argc, char** argv, bool exiting)
{
    std::string program = argc < 1 ? "wendrel-build" : argv[0];
    HandleInterrupts();
    RememberStartFolder();
    TakeWatchNoteFile();
    std::optional<SessionScope> session;
    // A run that watch started tells it what it read, however it ends.
    struct WatchNote {
        fs::path projectFile;
        ~WatchNote()
        {
            if (projectFile.empty()) return;
            try {
                NoteWatchedInputs(projectFile);
            } catch (const std::exception&) {
            }
        }
    } note;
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
            PrintError(std::format("unknown subcommand '{}'; the subcommands are: test, run, clean, new, update, "
                                   "list, install, watch, help (see {} --help)",
                                   line.unknownSubcommand, program));
            return 1;
        }
        if (line.watchAt > 0 && line.subcommand != Subcommand::Build && line.subcommand != Subcommand::Test &&
            line.subcommand != Subcommand::Run) {
            PrintError("watch: what it runs again is a build, -r, run or test");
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
        // One build graph for the whole run: loading the project, its sub-projects and git
        // sources, building, the tests and the compile database all add their steps to it.
        session.emplace();
        if (exiting) session->LeaveMemoryToExit();
        for (std::string_view arg : line.projectArgs)
            if (arg.starts_with("--target=")) line.testOptions.target = arg.substr(9);
        std::error_code error;
        bool found = line.projectGiven ? fs::exists(line.projectFile, error)
                                       : !FindProjectUpward(line.verbosity == Progress::Verbosity::Quiet).empty();
        if (!found) {
            PrintError(std::format("No project file at {}", line.projectFile.string()));
            return 1;
        }
        if (line.watchAt > 0) {
            std::vector<std::string> arguments(argv + 1, argv + argc);
            arguments.erase(arguments.begin() + (line.watchAt - 1));
            return WatchRuns(line.projectFile, std::move(arguments), line.verbosity == Progress::Verbosity::Quiet);
        }
        note.projectFile = line.projectFile;
        // A run that watch started tells it what its steps read before they run, so a save
        // during a first build, which has no record yet, is seen too.
        (*session)->BeforeEachRun([projectFile = line.projectFile] { NoteWatchedInputs(projectFile); });
        ForgetUsedArguments();
        // Warnings fail the build in the code of this folder's project, not in code from elsewhere.
        SetProjectFolder(fs::absolute(line.projectFile).lexically_normal().parent_path());
        // The root project's lock decides the commits of every git source, its sub-projects' too.
        UseLockFile(fs::absolute(line.projectFile).lexically_normal().parent_path() / "wendrel.lock");
        if (line.subcommand == Subcommand::Update) UpdateLockedSources(line.words);
        Configuration configuration = LoadConfiguration(line.projectFile, line.projectArgs);
        SetParentProject(&configuration);
        bool unchosen = false;
        Configuration* program = line.run ? ChooseProgram(configuration, line, unchosen) : nullptr;
        if (unchosen) return 1;
        if (ReportUnusedArguments(line, program != nullptr && program->name == line.runWord ? line.runWord : ""))
            return 2;
        if (line.subcommand == Subcommand::Update) {
            std::string report = UpdateGitSources(configuration, line.words);
            Progress::Clear();
            if (line.verbosity != Progress::Verbosity::Quiet) std::println("{}", report);
            return 0;
        }
        if (line.subcommand == Subcommand::List) {
            std::print("{}", ListConfigurations(configuration, line.words));
            return 0;
        }
        if (line.subcommand == Subcommand::Clean) {
            std::string report = CleanVariants(configuration, line.words, !line.projectArgs.empty());
            // A clean of everything takes the project library too: the next run compiles the
            // project file afresh.
            if (line.words.empty() && line.projectArgs.empty()) RemoveProjectLibrary(line.projectFile);
            if (line.verbosity != Progress::Verbosity::Quiet) std::println("{}", report);
            return 0;
        }
        if (line.testMode) {
            if (std::string problem = UnusableTargetMessage(configuration, !line.testOptions.list); !problem.empty()) {
                PrintError(problem);
                return 1;
            }
            TestSummary summary = RunTests(configuration, line.testOptions, line.projectArgs);
            if (InterruptSignal() != 0) return InterruptedStatus();
            WriteDatabase(configuration, line.projectFile);
            return summary.AllPassed() ? 0 : 1;
        }
        return BuildAndMaybeRun(configuration, line, program, **session);
    } catch (const std::exception& exception) {
        if (InterruptSignal() != 0) return InterruptedStatus();
        PrintError(exception.what());
        if (session) PrintFailedSteps(**session);
        return 1;
    }
}

} // namespace

int Run(int argc, char** argv)
{
    return RunTool(argc, argv, false);
}

void RunAndExit(int argc, char** argv)
{
    int status = RunTool(argc, argv, true);
    // Everything the run wrote is written by now (records append as each step ends, locks are
    // released); only buffered output is left. The global objects need no freeing either.
    std::fflush(nullptr);
    std::_Exit(status);
}

} // namespace Wendrel
