# A stand-in for clang++, clang and llvm-ar in the build tests, so that scheduling and
# rebuild decisions are tested in milliseconds. Run through the launcher `fake-compiler`
# beside it (which lets python keep this module compiled). Only built-in modules, so that
# it starts fast: it runs for every command of every build.
#
# What it does, as clang and llvm-ar do where a build relies on it:
# - Probes: -print-target-triple (FAKE_TRIPLE, else x86_64-pc-linux-gnu),
#   -print-library-module-manifest-path (FAKE_MANIFEST), --version ("fake clang version",
#   with "InstalledDir: FAKE_INSTALLED_DIR" when set), -dumpversion (FAKE_VERSION, else
#   22.1.0); other -print-* answer nothing.
# - Modules: every import, and every import of the module files it loads, is found through
#   -fmodule-file=Name=path, -fmodule-file=path or <dir>/<Name, ':' as '-'>.pcm in a
#   -fprebuilt-module-path folder; otherwise "fatal error: module 'X' not found". An
#   implementation unit imports its own module. --precompile and -fmodule-output need a
#   module declaration. The module file given by -fmodule-output (the one importers read)
#   leaves out the lines that end in "// body", as a reduced module file leaves out
#   function bodies; an object is never made from such a file.
# - #include "x" is looked up beside the including file, then in -iquote, -I and -isystem
#   folders (<x> in the folders only; a system header not found is ignored); #error fails.
#   -MD -MF writes a make-style dependency file: the sources and headers read, and for
#   --precompile the module files read.
# - The archiver (first argument rcs) and the linker read every input; a missing one, or the
#   same object given twice, fails with the tools' messages.
# - Outputs are written to a temporary file and renamed over the old one; a folder without
#   its write bit refuses them, as it would for an ordinary user (the tests run as root).
#
# Outputs are text: a first line naming the kind (pcm, object, archive, program, shared) and
# digests of everything the output depends on, paths left out, so the same inputs give the
# same bytes wherever the tree is. A module file carries two digests: "code", what importers
# see (the unit's code without comments, and the code of what it imports), and its own digest
# of every byte it was made from. Importers fold in the code only: a comment edited in a unit
# changes its module file, not the module files of what imports it.
#
# Controls, from the environment:
#   FAKE_LOG=<file>        appends the arguments of every command but probes, one line each
#   FAKE_TIMELINE=<file>   appends "begin <arguments>" and "end <arguments>" around each command
#   FAKE_PROVENANCE=1      every output also lists "src <FNV-1a hash> <path>" for each source
#                          and header that went into it, directly or through what it read
#   Lists of command keys "<step>:<file name>", where the step is precompile, object (a
#   source to an object), pcm-object, link, archive or syntax, and the file name is the
#   input's (the output's for link and archive); "*" matches every command:
#   FAKE_SLOW=<key>[=<seconds>],...  waits (half a second unless given) before the command
#   FAKE_SILENT_FAIL=<keys>          exits with status 1 without printing or writing anything
#   FAKE_FAIL_ON=<keys>              writes half an output, prints FAKE_FAIL_TEXT (else
#                                    "boom") and exits with status 3
#   FAKE_KILL=<keys>                 kills the nearest ancestor whose command line holds
#                                    FAKE_KILL_ANCESTOR (else --build-helper), then fails
# In a source: "FAKE_FAIL <text> */" fails with <text>; "FAKE_WARN <text> */" prints <text>
# and goes on (a warning); FAKE_SLOW waits half a second. When <source>.next exists while
# the source is compiled, it replaces the source right after the source was read, as an
# editor saving the file in the middle of the compile would.

import os
import sys
import time

try:
    from _sha256 import sha256
except ImportError:
    from hashlib import sha256


class Failure(Exception):
    def __init__(self, text, status=1):
        Exception.__init__(self, text)
        self.text = text
        self.status = status


def env(name, default=None):
    value = os.environ.get(name)
    return default if value is None or value == "" else value


def isfile(path):
    try:
        return (os.stat(path).st_mode & 0o170000) == 0o100000
    except OSError:
        return False


def join(folder, name):
    return name if not folder or name.startswith("/") else folder.rstrip("/") + "/" + name


def absolute(path):
    return os.path.normpath(path if path.startswith("/") else join(os.getcwd(), path))


def basename(path):
    return path.rstrip("/").rsplit("/", 1)[-1]


def read_bytes(path):
    with open(path, "rb") as f:
        return f.read()


def read(path):
    return read_bytes(path).decode("utf-8", "replace")


def digest(parts):
    h = sha256()
    for part in parts:
        data = part.encode()
        h.update(b"%d:" % len(data))
        h.update(data)
    return h.hexdigest()


def fnv(data):
    h = 0xcbf29ce484222325
    for byte in data:
        h = ((h ^ byte) * 0x100000001b3) & 0xFFFFFFFFFFFFFFFF
    return "%016x" % h


def append(path, text):
    fd = os.open(path, os.O_WRONLY | os.O_APPEND | os.O_CREAT, 0o644)
    try:
        os.write(fd, text.encode())
    finally:
        os.close(fd)


def write_output(path, text):
    folder = os.path.dirname(path) or "."
    try:
        writable = os.stat(folder).st_mode & 0o200
    except OSError:
        writable = True  # the open below names the problem
    if not writable:
        raise Failure("error: unable to open output file '%s': 'Permission denied'" % path)
    temporary = "%s.tmp%d" % (path, os.getpid())
    try:
        with open(temporary, "w") as f:
            f.write(text)
        os.rename(temporary, path)
    except OSError as error:
        raise Failure("error: unable to open output file '%s': '%s'" % (path, error.strerror))


# ---- The command line ---------------------------------------------------------------

TAKES_VALUE = {"-o", "-MF", "-MT", "-MQ", "-D", "-U", "-I", "-isystem", "-iquote", "-idirafter", "-include", "-x",
               "-Xclang", "-mllvm", "-Xlinker", "-L", "-target", "-arch"}


class Command:
    def __init__(self, args):
        self.args = args
        self.out = None
        self.depfile = None
        self.depfile_wanted = False
        self.module_output = None
        self.inputs = []
        self.include_dirs = []
        self.quote_dirs = []
        self.prebuilt = []
        self.module_files = {}
        self.unnamed_module_files = []
        self.lib_dirs = []
        self.libraries = []
        self.flags = []  # the ones that change what comes out, paths left out
        self.precompile = self.compile_only = self.syntax_only = False
        self.archive = bool(args) and args[0] == "rcs"
        if not self.archive:
            self.parse(args)

    def parse(self, args):
        i = 0
        while i < len(args):
            a = args[i]
            if a in TAKES_VALUE:
                if i + 1 >= len(args):
                    raise Failure("clang: error: argument to '%s' is missing (expected 1 value)" % a)
                self.take(a, args[i + 1])
                i += 2
                continue
            if a.startswith("-I"):
                self.include_dirs.append(a[2:])
            elif a.startswith("-L"):
                self.lib_dirs.append(a[2:])
            elif a.startswith("-l"):
                self.libraries.append(a[2:])
            elif a.startswith("-D"):
                self.flags.append(a)
            elif a.startswith("-fprebuilt-module-path="):
                self.prebuilt.append(a.split("=", 1)[1])
            elif a.startswith("-fmodule-output="):
                self.module_output = a.split("=", 1)[1]
            elif a == "-fmodule-output":
                self.module_output = ""
            elif a.startswith("-fmodule-file="):
                spec = a[len("-fmodule-file="):]
                if "=" in spec:
                    name, path = spec.split("=", 1)
                    self.module_files[name] = path
                else:
                    self.unnamed_module_files.append(spec)
            elif a in ("-MD", "-MMD"):
                self.depfile_wanted = True
            elif a == "--precompile":
                self.precompile = True
            elif a == "-c":
                self.compile_only = True
            elif a == "-fsyntax-only":
                self.syntax_only = True
            elif a == "-" or not a.startswith("-"):
                self.inputs.append(a)
            elif "/" not in a:
                self.flags.append(a)
            i += 1
        if self.module_output == "" and self.out:
            self.module_output = self.out.rsplit(".", 1)[0] + ".pcm"

    def take(self, flag, value):
        if flag == "-o":
            self.out = value
        elif flag == "-MF":
            self.depfile = value
        elif flag in ("-D", "-U"):
            self.flags.append(flag + value)
        elif flag in ("-I", "-isystem", "-idirafter"):
            self.include_dirs.append(value)
        elif flag == "-iquote":
            self.quote_dirs.append(value)
        elif flag == "-L":
            self.lib_dirs.append(value)
        elif flag == "-x":
            self.flags.append("-x" + value)

    def key(self):
        if self.archive:
            return "archive:" + (basename(self.args[1]) if len(self.args) > 1 else "")
        first = basename(self.inputs[0]) if self.inputs else ""
        if self.syntax_only:
            return "syntax:" + first
        if self.precompile:
            return "precompile:" + first
        if self.compile_only:
            return ("pcm-object:" if first.endswith(".pcm") else "object:") + first
        return "link:" + basename(self.out or "")


def listed(variable, key):
    """The seconds given for key in a list variable (0 when listed without), or None."""
    value = env(variable)
    if value is None:
        return None
    for item in value.split(","):
        pattern, _, seconds = item.partition("=")
        if pattern == key or pattern == "*":
            return float(seconds) if seconds else 0.0
    return None


# ---- Reading sources -----------------------------------------------------------------

def without_comments(text):
    """The text with comments replaced by a space (line breaks kept), literals kept."""
    out = []
    i, n = 0, len(text)
    while i < n:
        c = text[i]
        if c == "/" and i + 1 < n and text[i + 1] == "/":
            end = text.find("\n", i)
            i = n if end < 0 else end
            out.append(" ")
        elif c == "/" and i + 1 < n and text[i + 1] == "*":
            end = text.find("*/", i + 2)
            block = text[i:n if end < 0 else end + 2]
            out.append(" " + "\n" * block.count("\n"))
            i += len(block)
        elif c in "\"'":
            j = i + 1
            while j < n and text[j] != c and text[j] != "\n":
                j += 2 if text[j] == "\\" else 1
            out.append(text[i:j + 1])
            i = j + 1
        else:
            j = i
            while j < n and text[j] not in "/\"'":
                j += 1
            out.append(text[i:max(j, i + 1)])
            i = max(j, i + 1)
    return "".join(out)


def without_bodies(text):
    return "\n".join(line for line in text.split("\n") if not line.rstrip().endswith("// body"))


def marker(text, name):
    """The text after `name ` up to ` */` on the first line that has it, or None."""
    at = text.find(name + " ")
    if at < 0:
        return None
    end = text.find(" */", at)
    line_end = text.find("\n", at)
    if end < 0 or (0 <= line_end < end):
        return None
    return text[at + len(name) + 1:end]


class Unit:
    """A source as the compiler sees it: its module declaration, imports and headers."""

    def __init__(self, command, path, text):
        self.command = command
        self.path = path
        self.text = text
        self.module = None  # Name or Name:Partition
        self.exported = False
        self.imports = []
        self.headers = []  # (path, text) of every header read, in order, each once
        self.seen = set()
        self.scan(path, text, top=True)

    def find_header(self, name, by, quoted):
        folders = ([os.path.dirname(by)] + self.command.quote_dirs if quoted else []) + self.command.include_dirs
        for folder in folders:
            candidate = join(folder, name)
            if isfile(candidate):
                return absolute(candidate)
        return None

    def scan(self, file, text, top):
        code = without_comments(text)
        statements = []
        for number, line in enumerate(code.split("\n"), 1):
            stripped = line.strip()
            if stripped.startswith("#"):
                self.directive(file, number, stripped[1:].strip())
            elif top:
                statements.append(line)
        if top:
            for statement in "\n".join(statements).split(";"):
                self.declaration(file, statement)

    def directive(self, file, number, directive):
        if directive.startswith("error"):
            raise Failure("%s:%d:2: error: %s" % (file, number, directive[5:].strip()))
        if not directive.startswith("include"):
            return
        rest = directive[7:].strip()
        if not rest or rest[0] not in "\"<":
            return
        close = rest.find('"' if rest[0] == '"' else ">", 1)
        if close < 0:
            return
        name = rest[1:close]
        found = self.find_header(name, file, rest[0] == '"')
        if found is None:
            if rest[0] == '"':
                raise Failure("%s:%d:10: fatal error: '%s' file not found" % (file, number, name))
            return
        if found in self.seen:
            return
        self.seen.add(found)
        header = read(found)
        self.headers.append((found, header))
        self.scan(found, header, top=False)

    def declaration(self, file, statement):
        # What follows the last brace: declarations of modules and imports stand at the top
        # level, outside any block.
        cut = max(statement.rfind("{"), statement.rfind("}"))
        words = statement[cut + 1:].split()
        if not words:
            return
        exported = words[0] == "export"
        if exported:
            words = words[1:]
        if len(words) < 2:
            return
        name = "".join(words[1:])
        if words[0] == "module":
            if name.startswith(":"):  # module :private;
                return
            self.module = name
            self.exported = exported
            if not exported and ":" not in name:
                self.imports.append(name)
        elif words[0] == "import":
            if name.startswith("<") or name.startswith('"'):
                return  # a header unit
            if name.startswith(":"):
                if self.module is None:
                    raise Failure("%s: error: a partition import outside a module" % file)
                name = self.module.split(":")[0] + name
            if name not in self.imports:
                self.imports.append(name)

    def own_file_names(self):
        return [absolute(self.path)] + [path for path, _ in self.headers]


# ---- Module files ----------------------------------------------------------------------

def parse_module_file(text):
    fields = {}
    for line in text.split("\n"):
        word, _, rest = line.partition(" ")
        if word and word not in fields:
            fields[word] = rest
    return fields


class Modules:
    """The module files a command loads: its imports and, as clang needs, theirs."""

    def __init__(self, command, by):
        self.command = command
        self.by = by
        self.loaded = {}  # name -> (path, fields)
        self.files = []
        self.provenance = set()

    def locate(self, name):
        if name in self.command.module_files:
            path = self.command.module_files[name]
            if not isfile(path):
                raise Failure("%s: fatal error: module file '%s' not found: module file not found" % (self.by, path))
            return path
        for path in self.command.unnamed_module_files:
            if isfile(path) and read(path).startswith("pcm %s\n" % name):
                return path
        for folder in self.command.prebuilt:
            path = join(folder, name.replace(":", "-") + ".pcm")
            if isfile(path):
                return path
        raise Failure("%s: fatal error: module '%s' not found" % (self.by, name))

    def load(self, names):
        queue = list(names)
        while queue:
            name = queue.pop(0)
            if name in self.loaded:
                continue
            path = self.locate(name)
            text = read(path)
            fields = parse_module_file(text)
            if fields.get("pcm") != name or "code" not in fields:
                raise Failure("%s: fatal error: module file '%s' is not module '%s'" % (self.by, path, name))
            self.loaded[name] = (path, fields)
            self.files.append(absolute(path))
            self.provenance.update(provenance_of(text))
            queue.extend(fields.get("imports", "").split())

    def codes(self, names):
        return [self.loaded[name][1]["code"] for name in names]


def provenance_of(text):
    return [line for line in text.split("\n") if line.startswith("src ")]


def with_provenance(text, lines):
    if env("FAKE_PROVENANCE") is None:
        return text
    return text + "".join(line + "\n" for line in sorted(set(lines)))


def source_provenance(files_and_texts):
    return ["src %s %s" % (fnv(text.encode("utf-8", "surrogateescape")), path) for path, text in files_and_texts]


def write_depfile(command, deps):
    if not command.depfile_wanted and command.depfile is None:
        return
    target = command.depfile or command.out.rsplit(".", 1)[0] + ".d"

    def escaped(path):
        return path.replace("$", "$$").replace("#", "\\#").replace(" ", "\\ ")

    write_output(target, escaped(command.out) + ": " + " ".join(escaped(d) for d in deps) + "\n")


# ---- What the tools make -----------------------------------------------------------------

def save_edit_during_compile(source):
    following = source + ".next"
    if not isfile(following):
        return
    with open(source, "wb") as f:
        f.write(read_bytes(following))
    os.remove(following)
    time.sleep(0.05)


def compile_source(command):
    source = command.inputs[0]
    if not isfile(source):
        raise Failure("clang: error: no such file or directory: '%s'" % source)
    text = read(source)
    save_edit_during_compile(source)
    if "FAKE_SLOW" in text:
        time.sleep(0.5)
    failure = marker(text, "FAKE_FAIL")
    if failure is not None:
        raise Failure(failure)
    warning = marker(text, "FAKE_WARN")
    unit = Unit(command, source, text)
    modules = Modules(command, source)
    modules.load(unit.imports)
    codes = modules.codes(unit.imports)
    if command.syntax_only:
        emit_warning(warning)
        return
    needs_module = command.precompile or command.module_output is not None
    if needs_module and unit.module is None:
        raise Failure("%s: error: missing 'export module' declaration in module interface unit" % source)
    headers = [header for _, header in unit.headers]
    provenance = source_provenance([(absolute(source), text)] + unit.headers) + list(modules.provenance)

    def module_file(reduced):
        own = without_bodies(text) if reduced else text
        code = digest(["code", without_comments(own)] + [without_comments(h) for h in headers] + codes + command.flags)
        whole = digest(["reduced" if reduced else "full", own] + headers + codes + command.flags)
        lines = "pcm %s\nsource %s\nimports %s\ncode %s\n%s %s\n" % (
            unit.module, basename(source), " ".join(unit.imports), code, "reduced" if reduced else "full", whole)
        return with_provenance(lines, provenance)

    if command.out is None:
        raise Failure("fake compiler: no -o in " + " ".join(command.args))
    if command.module_output is not None:
        write_output(command.module_output, module_file(reduced=True))
    if command.precompile:
        write_output(command.out, module_file(reduced=False))
        write_depfile(command, unit.own_file_names() + modules.files)
    else:
        made = digest(["object", text] + headers + codes + command.flags)
        write_output(command.out, with_provenance("object %s\n" % made, provenance))
        write_depfile(command, unit.own_file_names())
    emit_warning(warning)


def emit_warning(warning):
    if warning is not None:
        sys.stdout.write(warning + "\n")


def compile_module_file(command):
    pcm = command.inputs[0]
    if not isfile(pcm):
        raise Failure("clang: error: no such file or directory: '%s'" % pcm)
    text = read(pcm)
    fields = parse_module_file(text)
    if "pcm" not in fields or "code" not in fields:
        raise Failure("%s: error: not a module file" % pcm)
    if "reduced" in fields:
        raise Failure("%s: error: an object cannot be made from a reduced module file" % pcm)
    modules = Modules(command, pcm)
    modules.load(fields.get("imports", "").split())
    if command.out is None:
        raise Failure("fake compiler: no -o in " + " ".join(command.args))
    own = "\n".join(line for line in text.split("\n") if not line.startswith("src "))
    made = digest(["object", own] + command.flags)
    write_output(command.out, with_provenance("object %s\n" % made, provenance_of(text) + list(modules.provenance)))
    write_depfile(command, [absolute(pcm)])


def archive(args):
    if len(args) < 2:
        raise Failure("llvm-ar: error: an archive name is needed")
    members, provenance = [], []
    for member in args[2:]:
        if not isfile(member):
            raise Failure("llvm-ar: error: %s: No such file or directory" % member)
        text = read(member)
        members.append("\n".join(line for line in text.split("\n") if not line.startswith("src ")))
        provenance += provenance_of(text)
    write_output(args[1], with_provenance("archive %s\n" % digest(members), provenance))


def library_text(command, name):
    for folder in command.lib_dirs:
        for file in ("lib%s.a" % name, "lib%s.so" % name):
            path = join(folder, file)
            if isfile(path):
                with open(path, "rb") as f:
                    head = f.read(4096)
                # A library made by this tool stands in by its content; a real one by its name.
                if head.split(b" ", 1)[0] in (b"archive", b"shared"):
                    return read(path)
                return "library " + name
    return None


def link(command):
    shared = "-shared" in command.flags
    kind = "shared" if shared else "program"
    parts, provenance, seen, sources = [kind], [], set(), []
    for file in command.inputs:
        if not isfile(file):
            raise Failure("ld.lld: error: cannot open %s: No such file or directory" % file)
        real = os.path.realpath(file)
        if real in seen:
            raise Failure("ld.lld: error: duplicate symbol: everything in %s\n>>> defined at %s\n>>> defined at %s"
                          % (file, file, file))
        seen.add(real)
        text = read(file)
        if file.endswith((".cpp", ".cc", ".cxx", ".c", ".cppm")):
            unit = Unit(command, file, text)
            sources.extend(unit.own_file_names())
            provenance += source_provenance([(absolute(file), text)] + unit.headers)
            text = text + "".join(header for _, header in unit.headers)
        parts.append("\n".join(line for line in text.split("\n") if not line.startswith("src ")))
        provenance += provenance_of(text)
    # Link flags may come from a set whose order is unspecified, so their order is left out.
    for flag in sorted(command.flags) + ["-l" + name for name in sorted(command.libraries)]:
        library = library_text(command, flag[2:]) if flag.startswith("-l") else None
        parts.append(flag if library is None else library)
        if library is not None:
            provenance += provenance_of(library)
    if command.out is None:
        raise Failure("fake compiler: no -o in " + " ".join(command.args))
    write_output(command.out, with_provenance("%s %s\n" % (kind, digest(parts)), provenance))
    if sources:
        write_depfile(command, sources)


# ---- The whole tool ----------------------------------------------------------------------

def answer_probe(args):
    version = env("FAKE_VERSION", "22.1.0")
    if "-print-target-triple" in args:
        print(env("FAKE_TRIPLE", "x86_64-pc-linux-gnu"))
    elif "-print-library-module-manifest-path" in args:
        print(env("FAKE_MANIFEST", ""))
    elif "--version" in args:
        print("fake clang version " + version)
        if env("FAKE_INSTALLED_DIR"):
            print("InstalledDir: " + env("FAKE_INSTALLED_DIR"))
    elif "-dumpversion" in args:
        print(version)
    elif not any(a.startswith("-print-") for a in args):
        return False
    return True


def kill_build_process():
    mark = env("FAKE_KILL_ANCESTOR", "--build-helper").encode()
    pid = os.getppid()
    while pid > 1:
        try:
            if mark in read_bytes("/proc/%d/cmdline" % pid):
                os.kill(pid, 9)
                return
            stat = read("/proc/%d/stat" % pid)
        except OSError:
            return
        pid = int(stat[stat.rfind(")") + 2:].split()[1])


def partial_output(command):
    target = command.args[1] if command.archive and len(command.args) > 1 else command.out
    if target:
        with open(target, "w") as f:
            f.write("partial")


def run(command):
    key = command.key()
    if listed("FAKE_KILL", key) is not None:
        kill_build_process()
        raise Failure("", 1)
    if listed("FAKE_SILENT_FAIL", key) is not None:
        raise Failure("", 1)
    slow = listed("FAKE_SLOW", key)
    if slow is not None:
        time.sleep(slow or 0.5)
    if listed("FAKE_FAIL_ON", key) is not None:
        partial_output(command)
        raise Failure(env("FAKE_FAIL_TEXT", "boom"), 3)
    if command.archive:
        archive(command.args)
    elif command.precompile or command.compile_only or command.syntax_only:
        if not command.inputs:
            raise Failure("clang: error: no input files")
        if command.syntax_only and command.inputs[0] in ("-", "/dev/null"):
            return
        if command.inputs[0].endswith(".pcm"):
            compile_module_file(command)
        else:
            compile_source(command)
    elif command.inputs or command.out:
        link(command)


def main():
    args = sys.argv[1:]
    if answer_probe(args):
        return 0
    line = " ".join(args)
    if env("FAKE_LOG"):
        append(env("FAKE_LOG"), line + "\n")
    timeline = env("FAKE_TIMELINE")
    if timeline:
        append(timeline, "begin %s\n" % line)
    status = 0
    try:
        run(Command(args))
    except Failure as failure:
        if failure.text:
            sys.stdout.flush()
            sys.stderr.write(failure.text + "\n")
        status = failure.status
    if timeline:
        append(timeline, "end %s\n" % line)
    return status


sys.exit(main())
