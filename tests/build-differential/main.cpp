// Incremental builds against clean builds, with a fake compiler, in process: a random
// project (tests/support/RandomProject.h, RandomEdits.h) takes random edits; after every edit the
// incremental tree is built again and a fresh copy of the same sources is built from
// nothing, and the two programs must be the same file, or both builds must fail. In the
// two-library shape the tests are built and run too, and each must give what it gives in
// the fresh copy.
//
// The fake compiler is a python3 script standing in for clang++, clang and llvm-ar. It
// resolves imports as clang does, needs the module files of indirect imports, follows
// #include "...", writes -MD -MF depfiles, and writes outputs whose content is a digest of
// everything the real output depends on, paths left out. So a stale output anywhere
// shows as a different program, and a unit compiled before what it imports fails. As
// clang does, a one-pass interface compile writes its module file in place and closes it
// before it makes the object; a share of those compiles pause in between, so importers run
// on the module file meanwhile, and an unknown instruction fails the compile after it.
//
// Environment (defaults in brackets): WENDREL_DIFF_SEED [20261101], WENDREL_DIFF_EDITS
// [200], WENDREL_DIFF_SHAPE [both: one-library with that count, two-libraries with 40],
// WENDREL_DIFF_PAUSE_PERCENT [20] and WENDREL_DIFF_PAUSE_MS [60] for the paused compiles.
// A failure names the seed and the edit; the same seed and count replay it.
// Quoted module code spells "module" as m\157dule, so that scanning this file for its own
// declarations does not take the quoted text for one.
module;
#define DOCTEST_CONFIG_IMPLEMENT_WITH_MAIN
#include <doctest/doctest.h>
#include "../support/BuildFixtures.h"
#include "../support/RandomEdits.h"
#include "../support/StdoutCapture.h"
module Wendrel.Build;
import std;

namespace fs = std::filesystem;
using namespace RandomProject;

namespace {

constexpr std::string_view kFakeClang = R"PY(
# A stand-in for clang++, clang and llvm-ar for build tests.
# Only built-in modules, so that it starts fast: it runs for every command of every build.
import posix, sys, time, _sha256

def isfile(path):
    try:
        return (posix.stat(path).st_mode & 0o170000) == 0o100000
    except OSError:
        return False

def join(folder, name):
    return name if not folder or name.startswith("/") else folder.rstrip("/") + "/" + name

def dirname(path):
    return path.rsplit("/", 1)[0] if "/" in path else ""

def absolute(path):
    return path if path.startswith("/") else join(posix.getcwd(), path)

def fail(text):
    sys.stderr.write(text + "\n")
    sys.exit(1)

def read(path):
    with open(path, "rb") as f:
        return f.read().decode("utf-8", "replace")

def write(path, text, mode=0o644):
    temporary = "%s.tmp%d" % (path, posix.getpid())
    with open(temporary, "w") as f:
        f.write(text)
    posix.chmod(temporary, mode)
    posix.rename(temporary, path)

# The module file of a one-pass compile is written in place, as clang writes it: opened
# with O_TRUNC, written in one go and closed before the object is made.
def write_in_place(path, text):
    with open(path, "w") as f:
        f.write(text)

def setting(name, fallback):
    value = posix.environ.get(name.encode())
    return value.decode() if value else fallback

def digest(parts):
    h = _sha256.sha256()
    for part in parts:
        data = part.encode()
        h.update(b"%d:" % len(data))
        h.update(data)
    return h.hexdigest()

args = sys.argv[1:]
if posix.environ.get(b"WENDREL_FAKE_LOG"):
    with open(posix.environ[b"WENDREL_FAKE_LOG"], "a") as log:
        log.write(" ".join(args) + "\n")
if "-print-target-triple" in args:
    print("x86_64-pc-linux-gnu")
    sys.exit(0)
if "-dumpversion" in args:
    print("22.1.0")
    sys.exit(0)

if args and args[0] == "rcs":
    members = []
    for member in args[2:]:
        if not isfile(member):
            fail("llvm-ar: error: %s: No such file or directory" % member)
        members.append(read(member))
    write(args[1], "archive " + digest(members) + "\n")
    sys.exit(0)

out = depfile = module_output = None
inputs, include_dirs, prebuilt, lib_dirs, flags = [], [], [], [], []
module_files = {}
precompile = compile_only = False
i = 0
while i < len(args):
    a = args[i]
    if a in ("-o", "-MF", "-D", "-I", "-isystem"):
        if i + 1 >= len(args):
            fail("clang: error: argument to '%s' is missing (expected 1 value)" % a)
        value = args[i + 1]
        if a == "-o":
            out = value
        elif a == "-MF":
            depfile = value
        elif a == "-D":
            flags.append("-D" + value)
        else:
            include_dirs.append(value)
        i += 2
        continue
    if a.startswith("-I"):
        include_dirs.append(a[2:])
    elif a.startswith("-fprebuilt-module-path="):
        prebuilt.append(a.split("=", 1)[1])
    elif a.startswith("-fmodule-output="):
        module_output = a.split("=", 1)[1]
    elif a.startswith("-fmodule-file="):
        spec = a[len("-fmodule-file="):]
        if "=" not in spec:
            fail("fake compiler: -fmodule-file without a module name: " + a)
        name, path = spec.split("=", 1)
        module_files[name] = path
    elif a.startswith("-L"):
        lib_dirs.append(a[2:])
    elif a == "-MD":
        pass
    elif a == "--precompile":
        precompile = True
    elif a == "-c":
        compile_only = True
    elif not a.startswith("-"):
        inputs.append(a)
    elif "/" in a:
        pass  # a flag that names a path: left out of the digests
    else:
        flags.append(a)
    i += 1

if out is None:
    fail("fake compiler: no -o in " + " ".join(args))
if not inputs:
    fail("clang: error: no input files")

# While a compile pauses between its module file and its object, a marker named after the
# module says so; an importer that reads the module file meanwhile logs it.
early_dir = setting("WENDREL_FAKE_EARLY_DIR", "")

def marker(name):
    return join(early_dir, name.replace(":", "-"))

def note_early_read(name, by):
    if early_dir and isfile(marker(name)):
        with open(join(early_dir, "early-reads.log"), "a") as log:
            log.write("%s read %s\n" % (by, name))

def locate(name, by):
    if name in module_files:
        path = module_files[name]
        if not isfile(path):
            fail("%s: fatal error: module file '%s' not found: module file not found" % (by, path))
        return path
    for folder in prebuilt:
        path = join(folder, name.replace(":", "-") + ".pcm")
        if isfile(path):
            return path
    fail("%s: fatal error: module '%s' not found" % (by, name))

# The contents of the directly imported module files, in order, once every module they
# need, directly or not, has been found too; and the module files read.
def load_imports(names, by):
    contents, files, queue, done = {}, [], list(names), set()
    while queue:
        name = queue.pop(0)
        if name in done:
            continue
        done.add(name)
        path = locate(name, by)
        text = read(path)
        lines = text.split("\n")
        if lines[0] != "pcm " + name or len(lines) < 2 or not lines[1].startswith("imports"):
            fail("%s: fatal error: module file '%s' is not module '%s'" % (by, path, name))
        note_early_read(name, by)
        contents[name] = text
        files.append(absolute(path))
        queue.extend(lines[1].split()[1:])
    unique = []
    for name in names:
        if name not in unique:
            unique.append(name)
    return [contents[name] for name in unique], files

# Reads a source: its module declaration, its imports (an implementation unit imports its
# own module), and the headers it includes, followed through nested includes.
def scan(path):
    module, imports, headers, seen = None, [], [], set()
    def include(name, by, number):
        for folder in [dirname(by)] + include_dirs:
            candidate = join(folder, name)
            if isfile(candidate):
                return absolute(candidate)
        fail("%s:%d:10: fatal error: '%s' file not found" % (by, number, name))
    def walk(file, text):
        nonlocal module
        for number, raw in enumerate(text.split("\n"), 1):
            line = raw.split("//", 1)[0].strip()
            if line.startswith("#"):
                directive = line[1:].strip()
                if directive.startswith("include"):
                    rest = directive[7:].strip()
                    if rest.startswith('"'):
                        found = include(rest[1:rest.index('"', 1)], file, number)
                        if found not in seen:
                            seen.add(found)
                            header = read(found)
                            headers.append(header)
                            walk(found, header)
                elif directive.startswith("error"):
                    fail("%s:%d:2: error: %s" % (file, number, directive[5:].strip()))
                continue
            if file != path or not line.endswith(";"):
                continue
            body = line[:-1].strip()
            exported = body.startswith("export ")
            if exported:
                body = body[7:].strip()
            if body.startswith("m\157dule "):
                module = body[7:].strip()
                if not exported and ":" not in module:
                    imports.append(module)
            elif body.startswith("import "):
                name = body[7:].strip()
                if name.startswith(":"):
                    if module is None:
                        fail("%s:%d: error: a partition import outside a m\157dule" % (file, number))
                    name = module.split(":")[0] + name
                imports.append(name)
    walk(path, read(path))
    return module, imports, headers, sorted(seen)

def write_depfile(deps):
    if depfile:
        escaped = [d.replace(" ", "\\ ") for d in deps]
        write(depfile, out.replace(" ", "\\ ") + ": " + " ".join(escaped) + "\n")

source = inputs[0]
if precompile or compile_only:
    if not isfile(source):
        fail("clang: error: no such file or directory: '%s'" % source)
    if source.endswith(".pcm"):
        text = read(source)
        if "\nreduced " in text:
            fail("%s: error: an object cannot be made from a reduced module file" % source)
        load_imports(text.split("\n")[1].split()[1:], source)
        write(out, "object " + digest(["object", text] + flags) + "\n")
        sys.exit(0)
    module, imports, headers, header_files = scan(source)
    contents, pcm_files = load_imports(imports, source)
    text = read(source)
    parts = ["precompile" if precompile else "compile", text] + headers + contents + flags
    if module_output:
        # The reduced module file that importers read leaves out function bodies: lines
        # ending in "// body" stand for them.
        if module is None:
            fail("%s: error: -fmodule-output for a file without a m\157dule declaration" % source)
        interface = "\n".join(line for line in text.split("\n") if not line.endswith("// body"))
        reduced = ["reduced", interface] + headers + contents + flags
        # A share of the compiles, chosen by their output and source, pause after the
        # module file, as code generation would, so importers run on it meanwhile.
        pause_percent = int(setting("WENDREL_FAKE_PAUSE_PERCENT", "0"))
        pausing = pause_percent > 0 and int(digest([setting("WENDREL_FAKE_PAUSE_SEED", ""), out, text])[:8], 16) % 100 < pause_percent
        if pausing and early_dir:
            open(marker(module), "w").close()
        write_in_place(module_output, "pcm %s\nimports %s\nreduced %s\n" % (module, " ".join(imports), digest(reduced)))
        if pausing:
            time.sleep(int(setting("WENDREL_FAKE_PAUSE_MS", "50")) / 1000.0)
            if early_dir:
                posix.unlink(marker(module))
    # An instruction the assembler does not know fails in code generation: after the
    # module file, before the object.
    if compile_only:
        for number, line in enumerate(text.split("\n"), 1):
            column = line.find('asm("wb_backend_error")')
            if column >= 0:
                fail("%s:%d:%d: error: invalid instruction mnemonic 'wb_backend_error'" % (source, number, column + 5))
    if precompile:
        if module is None:
            fail("%s: error: --precompile of a file without a m\157dule declaration" % source)
        write(out, "pcm %s\nimports %s\ndigest %s\n" % (module, " ".join(imports), digest(parts)))
        write_depfile([absolute(source)] + header_files + pcm_files)
    else:
        write(out, "object " + digest(parts) + "\n")
        write_depfile([absolute(source)] + header_files)
    sys.exit(0)

parts = ["shared" if "-shared" in flags else "program"]
for file in inputs:
    if not isfile(file):
        fail("ld.lld: error: cannot open %s: No such file or directory" % file)
    parts.append(read(file))
# Link flags come from a set whose order is unspecified, so their order is left out.
for flag in sorted(flags):
    library = None
    if flag.startswith("-l"):
        for folder in lib_dirs:
            for name in ("lib%s.a" % flag[2:], "lib%s.so" % flag[2:]):
                if isfile(join(folder, name)):
                    library = read(join(folder, name))
                    break
            if library is not None:
                break
    parts.append(flag if library is None else "library " + library)
# A program is a script that prints its digest, so that tests built with this compiler run.
if "-shared" in flags:
    write(out, "shared " + digest(parts) + "\n")
else:
    write(out, "#!/bin/sh\necho 'program %s'\n" % digest(parts), 0o755)
)PY";

fs::path FindPython()
{
    if (fs::exists("/usr/bin/python3")) return "/usr/bin/python3";
    const char* path = std::getenv("PATH");
    for (auto part : std::views::split(std::string_view(path ? path : ""), ':')) {
        fs::path candidate = fs::path(std::string_view(part)) / "python3";
        if (::access(candidate.c_str(), X_OK) == 0) return candidate;
    }
    return {};
}

TestSupport::TempFolder& Scratch()
{
    static TestSupport::TempFolder folder("build-differential");
    return folder;
}

fs::path EarlyReadsFolder() { return Scratch().path / "early"; }

// Points the library at the fake compiler; done before anything resolves the compiler. A
// share of its one-pass compiles pause after the module file (WENDREL_DIFF_PAUSE_PERCENT,
// default 20, for WENDREL_DIFF_PAUSE_MS, default 60), so that importers run on it while
// the compile goes on.
bool UseFakeClang()
{
    fs::path python = FindPython();
    if (python.empty()) return false;
    fs::path dir = Scratch().path;
    // The script only imports the module, whose compiled form python keeps in __pycache__.
    fs::path script = dir / "fake-clang";
    TestSupport::WriteText(dir / "fake_clang.py", std::string(kFakeClang));
    TestSupport::WriteText(script, "#!" + python.string() + " -S\nimport fake_clang\n");
    fs::permissions(script, fs::perms::owner_all | fs::perms::group_read | fs::perms::others_read);
    TestSupport::WriteText(dir / "libcxx" / "share" / "libc++" / "v1" / "std.cppm", "export m\157dule std;\n");
    fs::create_directories(EarlyReadsFolder());
    ::setenv("WENDREL_CXX", script.c_str(), 1);
    ::setenv("WENDREL_CC", script.c_str(), 1);
    ::setenv("WENDREL_AR", script.c_str(), 1);
    ::setenv("LIBCXX_DIR", (dir / "libcxx").c_str(), 1);
    ::setenv("XDG_CACHE_HOME", (dir / "cache").c_str(), 1);
    ::setenv("WENDREL_FAKE_PAUSE_PERCENT", std::to_string(EnvNumber("WENDREL_DIFF_PAUSE_PERCENT", 20)).c_str(), 1);
    ::setenv("WENDREL_FAKE_PAUSE_MS", std::to_string(EnvNumber("WENDREL_DIFF_PAUSE_MS", 60)).c_str(), 1);
    ::setenv("WENDREL_FAKE_PAUSE_SEED", std::to_string(EnvNumber("WENDREL_DIFF_SEED", 20261101)).c_str(), 1);
    ::setenv("WENDREL_FAKE_EARLY_DIR", EarlyReadsFolder().c_str(), 1);
    Wendrel::Progress::SetVerbosity(Wendrel::Progress::Verbosity::Quiet);
    return true;
}

const bool g_fakeReady = UseFakeClang();

// How many importers have read a module file while the compile that wrote it was paused.
std::size_t EarlyReads()
{
    return TestSupport::ReadLines(EarlyReadsFolder() / "early-reads.log").size();
}

void Describe(const ConfigDescription& description, const fs::path& root, Wendrel::Configuration& configuration)
{
    configuration.path = root / description.folder;
    configuration.name = configuration.outputName = description.name;
    std::vector<fs::path> interfaces(description.interfaces.begin(), description.interfaces.end());
    std::vector<fs::path> implementations(description.implementations.begin(), description.implementations.end());
    configuration.GetInterfacesAndImplementations(interfaces, implementations);
    for (const std::string& file : description.cFiles) configuration.cFiles.push_back(root / description.folder / file);
    for (const auto& [name, value] : description.defines) configuration.defines.push_back({name, value});
    configuration.linkFlags = description.linkFlags;
}

void DeclareTests(const ConfigDescription& description, Wendrel::Configuration& on,
                  const std::vector<Wendrel::Configuration*>& dependencies, Wendrel::Configuration& into)
{
    for (const std::string& name : description.tests)
        on.AddTest(name, {}, {fs::path("tests") / name / "main"}).Dependencies(dependencies);
    if (&on == &into) return;
    for (Wendrel::Test& test : on.tests) into.tests.push_back(std::move(test));
    on.tests.clear();
}

struct Outcome {
    std::string error; // empty when the build succeeded
    std::string program;
    // Each test's result: "passed: <what it printed>", "failed (exit N): ..." or "not built".
    std::map<std::string, std::string> tests;
};

std::string TestVerdict(const Wendrel::TestResult& result)
{
    if (result.status == Wendrel::TestStatus::Passed) return "passed: " + result.output;
    if (result.exitCode == -1) return "not built";
    return std::format("failed (status {}, exit {}): {}", static_cast<int>(result.status), result.exitCode, result.output);
}

// Builds and runs the tests as `wendrel-build test` does, its report kept out of the log.
std::map<std::string, std::string> RunTestsOf(Wendrel::Configuration& app)
{
    std::map<std::string, std::string> verdicts;
    if (app.tests.empty()) return verdicts;
    StdoutCapture capture;
    Wendrel::RunTestsOptions options;
    Wendrel::TestSummary summary = Wendrel::RunTests(app, options, {});
    capture.Text();
    for (const Wendrel::TestResult& result : summary.results) verdicts[result.name] = TestVerdict(result);
    return verdicts;
}

// Builds the tree as a project load followed by a build and a test run would: the
// configurations are made anew from the description, in the project file's order.
Outcome BuildTree(const fs::path& root, const Description& description)
{
    Wendrel::Configuration lib;
    Wendrel::Configuration lib2;
    Wendrel::Configuration app;
    Outcome outcome;
    try {
        Describe(description.lib, root, lib);
        lib.type = Wendrel::ConfigurationType::Library;
        std::vector<Wendrel::Configuration*> appDependencies{&lib};
        if (description.secondLibrary) {
            if (description.dependencyFirst) lib2.dependencies = {&lib};
            Describe(description.lib2, root, lib2);
            lib2.type = Wendrel::ConfigurationType::Library;
            lib2.dependencies = {&lib};
            appDependencies.push_back(&lib2);
        }
        if (description.dependencyFirst) app.dependencies = appDependencies;
        Describe(description.app, root, app);
        app.dependencies = appDependencies;
        DeclareTests(description.lib, lib, {&lib}, app);
        DeclareTests(description.lib2, lib2, {&lib2}, app);
        DeclareTests(description.app, app, appDependencies, app);

        outcome.error = Wendrel::Build(app).error;
        if (outcome.error.empty()) {
            outcome.program = TestSupport::ReadText(Wendrel::OutputPath(app));
            if (outcome.program.empty()) outcome.error = "the build succeeded but left no program";
        }
        outcome.tests = RunTestsOf(app);
    } catch (const std::exception& exception) {
        outcome.error = std::string("the build threw: ") + exception.what();
    }
    return outcome;
}

const char* const kSides[] = {"lib", "lib2", "app"};

// The fake compiler's outputs below the build and bin folders, by tree-relative path.
std::map<std::string, std::string> Outputs(const fs::path& root)
{
    std::map<std::string, std::string> found;
    for (const char* side : kSides)
        for (const char* folder : {"build", "bin"}) {
            std::error_code error;
            for (fs::recursive_directory_iterator it(root / side / folder, error), end; !error && it != end;
                 it.increment(error)) {
                if (!it->is_regular_file()) continue;
                std::string text = TestSupport::ReadText(it->path());
                for (const char* head : {"pcm ", "object ", "archive ", "#!/bin/sh\necho 'program "})
                    if (text.starts_with(head)) found[it->path().lexically_relative(root).string()] = text;
            }
        }
    return found;
}

// Names the outputs in which the two trees differ, the stale ones first.
std::string DifferingOutputs(const fs::path& incremental, const fs::path& clean)
{
    std::map<std::string, std::string> mine = Outputs(incremental);
    std::map<std::string, std::string> theirs = Outputs(clean);
    std::string stale;
    std::string extra;
    for (const auto& [path, text] : mine) {
        auto other = theirs.find(path);
        if (other == theirs.end()) extra += "  only in the incremental tree: " + path + "\n";
        else if (other->second != text) stale += "  differs: " + path + "\n";
    }
    for (const auto& [path, text] : theirs)
        if (!mine.contains(path)) extra += "  only in the clean tree: " + path + "\n";
    return stale + extra;
}

// The kind of edit before a fault, and the order of the project file when it is the one
// that leaves the library's modules to the compiler.
std::string FaultKind(const Model& model)
{
    return model.LastKind() + (model.Describe().dependencyFirst ? "" : " [dependency given after discovery]");
}

void RemoveOutputs(const fs::path& root)
{
    for (const char* side : kSides)
        for (const char* folder : {"build", "bin"}) fs::remove_all(root / side / folder);
}

// What the model says of the tests: the ones that cannot be built, and that every test
// is there.
std::string WrongTests(const Model& model, const Outcome& outcome)
{
    std::string wrong;
    std::vector<const Unit*> tests = model.Tests();
    for (const Unit* test : tests) {
        auto found = outcome.tests.find(test->name);
        if (found == outcome.tests.end()) {
            wrong += "  " + test->name + " was not run\n";
            continue;
        }
        bool notBuilt = found->second == "not built";
        if (notBuilt != model.TestMustFail(*test))
            wrong += "  " + test->name + (notBuilt ? " was not built, although it is sound\n"
                                                   : ": " + found->second + ", although it cannot be built\n");
    }
    if (outcome.tests.size() != tests.size()) wrong += std::format("  {} tests ran, {} are declared\n", outcome.tests.size(), tests.size());
    return wrong;
}

std::string TestDifferences(const Outcome& mine, const Outcome& theirs)
{
    std::string text;
    for (const auto& [name, verdict] : theirs.tests) {
        auto found = mine.tests.find(name);
        if (found == mine.tests.end()) text += "  " + name + " did not run in the incremental tree\n";
        else if (found->second != verdict)
            text += std::format("  {}: incremental {:?}, clean {:?}\n", name, found->second, verdict);
    }
    for (const auto& [name, verdict] : mine.tests)
        if (!theirs.tests.contains(name)) text += "  " + name + " ran only in the incremental tree\n";
    return text;
}

struct Tally {
    int mismatches = 0;
    int wrongCleanBuilds = 0;
    int failingStates = 0;
    FaultsByEdit faults;
};

// Edits the model's project again and again; after each edit the incremental tree and a
// clean copy are built and their programs and tests compared, with each other and with
// what the model says must fail.
void RunEdits(const std::string& shape, std::uint64_t seed, int edits)
{
    fs::path incremental = Scratch().path / shape / "incremental";
    fs::path clean = Scratch().path / shape / "clean";
    Model model(seed, ShapeOptions(shape, Options{}));
    std::map<std::string, std::string> written;
    std::vector<std::string> log{"edit 0: the first project"};
    Tally tally;
    std::size_t earlyBefore = EarlyReads();
    auto start = std::chrono::steady_clock::now();

    for (int edit = 0; edit <= edits; ++edit) {
        if (edit > 0) log.push_back(model.RandomEdit());
        std::map<std::string, std::string> files = model.Files();
        Description description = model.Describe();
        SyncTree(incremental, files, written);
        Outcome mine = BuildTree(incremental, description);

        fs::remove_all(clean);
        std::map<std::string, std::string> none;
        SyncTree(clean, files, none);
        Outcome theirs = BuildTree(clean, description);

        bool mustFail = model.MustFail();
        tally.failingStates += mustFail ? 1 : 0;
        std::string where = std::format("shape {}, seed {} edit {} ({} units{})\nlast edits:\n{}replay: "
                                        "WENDREL_DIFF_SHAPE={} WENDREL_DIFF_SEED={} WENDREL_DIFF_EDITS={}",
                                        shape, seed, edit, model.AliveUnits(),
                                        description.dependencyFirst ? "" : ", dependency given after discovery",
                                        LastEdits(log, 6), shape, seed, edit);
        std::string wrongTests = WrongTests(model, theirs);
        if (theirs.error.empty() == mustFail || !wrongTests.empty()) {
            // The clean build itself is wrong: units ran before what they import, or a
            // broken unit was not compiled. The incremental build can then only be held
            // to whether it fails.
            ++tally.wrongCleanBuilds;
            tally.faults.Add("wrong clean build");
            if (tally.wrongCleanBuilds <= 8)
                FAIL_CHECK(std::format("a clean build {}{}{}\n{}",
                                       theirs.error.empty() == mustFail
                                           ? (mustFail ? "succeeded although the project is broken"
                                                       : "failed although the project is sound: ")
                                           : "ran its tests wrongly:\n",
                                       theirs.error.empty() == mustFail && !mustFail ? theirs.error : std::string(),
                                       wrongTests, where));
            if (mine.error.empty() == mustFail || !WrongTests(model, mine).empty()) {
                ++tally.mismatches;
                tally.faults.Add(FaultKind(model));
            }
            continue;
        }
        std::string testDifferences = TestDifferences(mine, theirs);
        bool same = mine.error.empty() == theirs.error.empty() && mine.program == theirs.program && testDifferences.empty();
        if (!same) {
            ++tally.mismatches;
            tally.faults.Add(FaultKind(model));
            std::string kind = !mine.error.empty() && theirs.error.empty() ? "the incremental build failed: " + mine.error
                               : mine.error.empty() && !theirs.error.empty()
                                   ? "the incremental build succeeded, the clean build failed: " + theirs.error
                               : mine.program != theirs.program ? "the programs differ"
                                                                 : "the tests differ:\n" + testDifferences;
            if (tally.mismatches <= 8)
                FAIL_CHECK(std::format("incremental != clean: {}\n{}\n{}", kind, where, DifferingOutputs(incremental, clean)));
            // Start the next edit from a tree that a clean build made, so that every
            // mismatch counted is a fault of its own.
            RemoveOutputs(incremental);
            BuildTree(incremental, description);
        }
    }
    auto seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    std::size_t earlyReads = EarlyReads() - earlyBefore;
    std::string summary = std::format("build-differential: seed {}, shape {}, {} edits ({} in a failing state), {} mismatches, "
                                      "{} wrong clean builds, {} reads of a module file while its compile went on, {:.1f} s; "
                                      "{} units at the end; faults by last edit: {}",
                                      seed, shape, edits, tally.failingStates, tally.mismatches, tally.wrongCleanBuilds,
                                      earlyReads, seconds, model.AliveUnits(), tally.faults.Text());
    std::println("{}", summary);
    MESSAGE(summary);
    CHECK(tally.mismatches == 0);
    CHECK(tally.wrongCleanBuilds == 0);
    // Paused compiles must have had importers running on their module files, or the runs
    // above did not test what they are for.
    if (EnvNumber("WENDREL_DIFF_PAUSE_PERCENT", 20) > 0 && edits >= 20) CHECK(earlyReads > 0);
}

} // namespace

TEST_CASE("after every random edit, the incremental build equals a clean build of the same tree")
{
    REQUIRE_MESSAGE(g_fakeReady, "python3 is needed for the fake compiler (scripts/setup.sh installs it)");
    std::uint64_t seed = EnvNumber("WENDREL_DIFF_SEED", 20261101);
    for (const ShapeRun& run : ShapeRuns("WENDREL_DIFF_EDITS", 200, 40)) RunEdits(run.shape, seed, run.count);
}
