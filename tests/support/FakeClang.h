// The fake compiler of the differential tests: a python3 script standing in for clang++,
// clang and llvm-ar. It resolves imports as clang does, needs the module files of indirect
// imports, follows #include "...", writes -MD -MF depfiles, and writes outputs whose content
// is a digest of everything the real output depends on, paths left out. So a stale output
// anywhere shows as a different program, and a unit compiled before what it imports fails.
// As clang does, a one-pass interface compile writes its module file in place and closes it
// before it makes the object; a share of those compiles pause in between
// (WENDREL_FAKE_PAUSE_PERCENT, _MS, _SEED, with markers in WENDREL_FAKE_EARLY_DIR), and an
// unknown instruction fails the compile after it. A program is a script that prints its
// digest, so tests built with it run.
// WENDREL_FAKE_SALT set makes it another compiler, whose outputs all differ.
// Quoted module code spells "module" as m\157dule, so that scanning this file for its own
// declarations does not take the quoted text for one.
#pragma once
#include <cstdlib>
#include <filesystem>
#include <ranges>
#include <string_view>
#include <unistd.h>

namespace TestSupport {

// Each run takes one path by its arguments: a query, "rcs" for an archive, a compile, or otherwise
// a link. A compile calls scan for the declaration, imports and headers, then load_imports, which
// starts from the direct imports and queues the names on the "imports" line of each module file,
// failing if one is missing. Only the direct imports' text enters the digest; their own digests
// carry what lies below. digest puts a length before each part, so "ab","c" becomes 2:ab1:c and
// "a","bc" becomes 1:a2:bc, and moved boundaries change the result.
inline constexpr std::string_view kFakeClang = R"PY(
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
if "--version" in args:
    print("fake clang version 22.1.0")
    sys.exit(0)
# A driver dry run (what -march=native stands for) prints nothing of interest.
if "-###" in args:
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
# Another build of the compiler: WENDREL_FAKE_SALT changes every output it makes.
if posix.environ.get(b"WENDREL_FAKE_SALT"):
    flags.append("salt=" + posix.environ[b"WENDREL_FAKE_SALT"].decode())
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

// Tries the fixed system path first and then the folders of PATH in order, so that the first match
// wins as in a shell. The result is written into the first line of the script, which the kernel
// reads without searching PATH, so a bare program name would not do.
inline std::filesystem::path FindPython()
{
    // Taking this path first also keeps the choice the same on machines where PATH puts another
    // python3 in front. The script imports private modules such as _sha256, so which interpreter
    // runs it matters.
    if (std::filesystem::exists("/usr/bin/python3")) return "/usr/bin/python3";
    // getenv returns null when PATH is unset, and building a string_view from null is undefined,
    // hence the empty text as a fallback. With it the loop has no parts and the function returns
    // an empty path.
    const char* path = std::getenv("PATH");
    // The parts are views into the environment's own text, with no copy made, so PATH must not be
    // changed while the loop runs. A value of "/opt/bin:/usr/bin" gives the candidates
    // /opt/bin/python3 and /usr/bin/python3, in that order.
    for (auto part : std::views::split(std::string_view(path ? path : ""), ':')) {
        std::filesystem::path candidate = std::filesystem::path(std::string_view(part)) / "python3";
        // Checks the right to execute and not mere existence, so an entry that this user cannot
        // run is passed over and the search goes on with the next folder.
        if (::access(candidate.c_str(), X_OK) == 0) return candidate;
    }
    // An empty path is the signal for "no python3"; WriteFakeClang passes it on to its own caller
    // instead of throwing.
    return {};
}

// Writes the fake compiler into dir, with a libc++ tree whose std module it compiles
// (dir/libcxx, for LIBCXX_DIR); returns the program to run, or nothing without python3.
// Needs WriteText (BuildFixtures.h).
inline std::filesystem::path WriteFakeClang(const std::filesystem::path& dir)
{
    std::filesystem::path python = FindPython();
    // Returns before anything is written, so without python3 the folder stays as it was, and a
    // test can check the result with empty() and skip itself.
    if (python.empty()) return {};
    // The script only imports the module, whose compiled form python keeps in __pycache__.
    std::filesystem::path script = dir / "fake-clang";
    // The file name has an underscore because an import statement cannot name a module with a
    // hyphen. Python puts the folder of the started script first on its search path, so both files
    // have to stay in the same folder. The text is a raw literal: the \157 in it reaches the file
    // unchanged, and it is Python that reads it as the letter o when it compares a source line
    // with a module declaration.
    WriteText(dir / "fake_clang.py", std::string(kFakeClang));
    // The option -S skips Python's site setup, which shortens the start of a program that runs for
    // every command of a build. It does not affect the script's own folder on the search path, so
    // the import still finds fake_clang.py. The kernel hands everything after the interpreter's
    // path over as a single argument, so a second option could not simply be added here.
    WriteText(script, "#!" + python.string() + " -S\nimport fake_clang\n");
    // The kernel starts a script through its first line only if the file is executable, and a
    // newly written file is not. The owner gets all rights and the others may read, which is mode
    // 0744; fake_clang.py needs no such step, as it is just imported.
    std::filesystem::permissions(script, std::filesystem::perms::owner_all | std::filesystem::perms::group_read |
                                             std::filesystem::perms::others_read);
    // Sources that say "import std;" make the fake compiler look for a module file of that name
    // and fail with "module 'std' not found" otherwise, so there must be a source to build it
    // from. This one line is enough: scan takes a declaration from a line that ends in a
    // semicolon, and the word "export" keeps the module from being listed as an import of itself.
    // Here the literal is an ordinary one, so the C++ compiler already turns \157 into the letter
    // o.
    WriteText(dir / "libcxx" / "share" / "libc++" / "v1" / "std.cppm", "export m\157dule std;\n");
    // Unlike UseFakeToolchain, this sets no environment variables: the caller has to point the
    // library at the script and at dir/libcxx. The script reads its own settings from the
    // environment on every run, so a test can change them between builds without writing it again.
    // With WENDREL_FAKE_PAUSE_PERCENT at 25, a compile pauses if the first eight hex digits of a
    // digest of seed, output path and source, taken modulo 100, give 0 to 24; the same seed
    // therefore picks the same compiles again.
    return script;
}

} // namespace TestSupport
