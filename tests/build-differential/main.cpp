// Incremental builds against clean builds, with a fake compiler, in process: a random
// project (tests/support/RandomProject.h, RandomEdits.h) takes random edits; after every edit the
// incremental tree is built again and a fresh copy of the same sources is built from
// nothing, and the two programs must be the same file, or both builds must fail.
//
// The fake compiler is a python3 script standing in for clang++, clang and llvm-ar. It
// resolves imports as clang does, needs the module files of indirect imports, follows
// #include "...", writes -MD -MF depfiles, and writes outputs whose content is a digest of
// everything the real output depends on, paths left out. So a stale output anywhere
// shows as a different program, and a unit compiled before what it imports fails.
//
// Environment: WENDREL_DIFF_SEED (default 20261101), WENDREL_DIFF_EDITS (default 200).
// A failure names the seed and the edit; the same seed and count replay it.
// Quoted module code spells "module" as m\157dule, so that scanning this file for its own
// declarations does not take the quoted text for one.
module;
#define DOCTEST_CONFIG_IMPLEMENT_WITH_MAIN
#include <doctest/doctest.h>
#include "../support/BuildFixtures.h"
#include "../support/RandomEdits.h"
module Wendrel.Build;
import std;

namespace fs = std::filesystem;
using namespace RandomProject;

namespace {

constexpr std::string_view kFakeClang = R"PY(
# A stand-in for clang++, clang and llvm-ar for build tests.
# Only built-in modules, so that it starts fast: it runs for every command of every build.
import posix, sys, _sha256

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

def write(path, text):
    temporary = "%s.tmp%d" % (path, posix.getpid())
    with open(temporary, "w") as f:
        f.write(text)
    posix.rename(temporary, path)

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
    parts = ["precompile" if precompile else "compile", read(source)] + headers + contents + flags
    if module_output:
        # The reduced module file that importers read leaves out function bodies: lines
        # ending in "// body" stand for them.
        if module is None:
            fail("%s: error: -fmodule-output for a file without a m\157dule declaration" % source)
        interface = "\n".join(line for line in read(source).split("\n") if not line.endswith("// body"))
        reduced = ["reduced", interface] + headers + contents + flags
        write(module_output, "pcm %s\nimports %s\nreduced %s\n" % (module, " ".join(imports), digest(reduced)))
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
write(out, ("shared " if "-shared" in flags else "program ") + digest(parts) + "\n")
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

// Points the library at the fake compiler; done before anything resolves the compiler.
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
    ::setenv("WENDREL_CXX", script.c_str(), 1);
    ::setenv("WENDREL_CC", script.c_str(), 1);
    ::setenv("WENDREL_AR", script.c_str(), 1);
    ::setenv("LIBCXX_DIR", (dir / "libcxx").c_str(), 1);
    ::setenv("XDG_CACHE_HOME", (dir / "cache").c_str(), 1);
    Wendrel::Progress::SetVerbosity(Wendrel::Progress::Verbosity::Quiet);
    return true;
}

const bool g_fakeReady = UseFakeClang();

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

struct Outcome {
    std::string error; // empty when the build succeeded
    std::string program;
};

// Builds the tree as a project load followed by one run would: the configurations are
// made anew from the description.
Outcome BuildTree(const fs::path& root, const Description& description)
{
    Wendrel::Configuration lib;
    Wendrel::Configuration app;
    Outcome outcome;
    try {
        Describe(description.lib, root, lib);
        lib.type = Wendrel::ConfigurationType::Library;
        if (description.dependencyFirst) app.dependencies = {&lib};
        Describe(description.app, root, app);
        app.dependencies = {&lib};
        
        
        outcome.error = Wendrel::Build(app).error;
        if (outcome.error.empty()) {
            outcome.program = TestSupport::ReadText(Wendrel::OutputPath(app));
            if (outcome.program.empty()) outcome.error = "the build succeeded but left no program";
        }
    } catch (const std::exception& exception) {
        outcome.error = std::string("the build threw: ") + exception.what();
    }
    return outcome;
}

// The fake compiler's outputs below the build and bin folders, by tree-relative path.
std::map<std::string, std::string> Outputs(const fs::path& root)
{
    std::map<std::string, std::string> found;
    for (const char* side : {"lib", "app"})
        for (const char* folder : {"build", "bin"}) {
            std::error_code error;
            for (fs::recursive_directory_iterator it(root / side / folder, error), end; !error && it != end;
                 it.increment(error)) {
                if (!it->is_regular_file()) continue;
                std::string text = TestSupport::ReadText(it->path());
                for (const char* head : {"pcm ", "object ", "archive ", "program "})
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
    for (const char* side : {"lib", "app"})
        for (const char* folder : {"build", "bin"}) fs::remove_all(root / side / folder);
}

} // namespace

TEST_CASE("after every random edit, the incremental build equals a clean build of the same tree")
{
    REQUIRE_MESSAGE(g_fakeReady, "python3 is needed for the fake compiler (scripts/setup.sh installs it)");
    std::uint64_t seed = EnvNumber("WENDREL_DIFF_SEED", 20261101);
    int edits = static_cast<int>(EnvNumber("WENDREL_DIFF_EDITS", 200));
    fs::path incremental = Scratch().path / "incremental";
    fs::path clean = Scratch().path / "clean";
    Model model(seed, Options{});
    std::map<std::string, std::string> written;
    std::vector<std::string> log{"edit 0: the first project"};
    int mismatches = 0;
    int wrongCleanBuilds = 0;
    int failingStates = 0;
    FaultsByEdit faults;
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
        failingStates += mustFail ? 1 : 0;
        std::string where = std::format("seed {} edit {} ({} units{})\nlast edits:\n{}replay: WENDREL_DIFF_SEED={} "
                                        "WENDREL_DIFF_EDITS={}",
                                        seed, edit, model.AliveUnits(),
                                        description.dependencyFirst ? "" : ", dependency given after discovery",
                                        LastEdits(log, 6), seed, edit);
        if (theirs.error.empty() == mustFail) {
            // The clean build itself is wrong: units ran before what they import, or a
            // broken unit was not compiled. The incremental build can then only be held
            // to whether it fails.
            ++wrongCleanBuilds;
            faults.Add("wrong clean build");
            if (wrongCleanBuilds <= 8)
                FAIL_CHECK(std::format("a clean build {}{}\n{}",
                                       mustFail ? "succeeded although the project is broken"
                                                : "failed although the project is sound: ",
                                       mustFail ? std::string() : theirs.error, where));
            if (mine.error.empty() == mustFail) {
                ++mismatches;
                faults.Add(FaultKind(model));
            }
            continue;
        }
        bool same = mine.error.empty() == theirs.error.empty() && mine.program == theirs.program;
        if (!same) {
            ++mismatches;
            faults.Add(FaultKind(model));
            std::string kind = !mine.error.empty() && theirs.error.empty() ? "the incremental build failed: " + mine.error
                               : mine.error.empty() && !theirs.error.empty()
                                   ? "the incremental build succeeded, the clean build failed: " + theirs.error
                                   : "the programs differ";
            if (mismatches <= 8)
                FAIL_CHECK(std::format("incremental != clean: {}\n{}\n{}", kind, where,
                                       DifferingOutputs(incremental, clean)));
            // Start the next edit from a tree that a clean build made, so that every
            // mismatch counted is a fault of its own.
            RemoveOutputs(incremental);
            BuildTree(incremental, description);
        }
    }
    auto seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    std::string summary = std::format("build-differential: seed {}, {} edits ({} in a failing state), {} mismatches, "
                                      "{} wrong clean builds, {:.1f} s; {} units at the end; faults by last edit: {}",
                                      seed, edits, failingStates, mismatches, wrongCleanBuilds, seconds,
                                      model.AliveUnits(), faults.Text());
    std::println("{}", summary);
    MESSAGE(summary);
    CHECK(mismatches == 0);
    CHECK(wrongCleanBuilds == 0);
}
