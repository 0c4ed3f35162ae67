"""Reads what a build ran: the lines that bench/timed_launcher.c appends for every compiler
command, and Ninja's own log of its edges.

Every launcher line becomes a Step with its kind:
  precompile  an interface unit to a module file (--precompile)
  codegen     a module file to its object (-c of a .pcm)
  onepass     an interface unit straight to its object, the module file on the way
              (-c of a .cppm with -fmodule-output=)
  compile     an interface unit to its object without a module file output
  impl        an implementation unit (-c of a .cpp)
  std         the std or std.compat module (left out of the compile figures on both sides)
  scan        a dependency scan (clang-scan-deps)
  project     the project file's library (wendrel-build's counterpart of CMake's configure)
  system      wendrel-build's own module interfaces, precompiled into its per-user cache
  link        a link (objects in, a program or library out)
  other       probes and anything else
`unit` names the source the step works on, as cmake_project.unit_graph does: an interface
unit by its file stem, an implementation unit by its file name. `release` is, for a step
that writes a module file, the seconds from its start until that file was complete (the
whole step for a precompile; the moment the compiler closed the file for a one-pass
compile, seen by inotify), else None.
"""
import json
import os
from dataclasses import dataclass

UNIT_KINDS = ("precompile", "codegen", "onepass", "compile", "impl")
# Options whose next argument is not an input file.
TAKES_VALUE = {"-o", "-MF", "-MT", "-MQ", "-x", "-include", "-isystem", "-I", "-D", "-U",
               "-Xclang", "-mllvm", "-target", "--target", "-arch", "-idirafter", "-iquote",
               "-imacros", "-Xlinker", "-L", "-l", "-T", "-main-file-name"}
SOURCE_SUFFIXES = (".cppm", ".ixx", ".cpp", ".cc", ".cxx", ".c", ".pcm")


@dataclass
class Step:
    kind: str
    unit: str
    start: float      # seconds, CLOCK_MONOTONIC
    end: float
    cpu: float        # user + system seconds
    release: float | None
    status: int
    argv: list
    cwd: str = ""

    @property
    def duration(self):
        return self.end - self.start


def inputs(argv):
    """The source files a command line names (the compiler's own options skipped)."""
    found, skip = [], False
    for arg in argv[1:]:
        if skip:
            skip = False
            continue
        if arg in TAKES_VALUE:
            skip = True
            continue
        if arg.startswith("-") or arg.startswith("@"):
            continue
        if arg.endswith(SOURCE_SUFFIXES) or arg.endswith(".o") or arg.endswith(".a"):
            found.append(arg)
    return found


def classify(argv, module_output=False):
    """(kind, unit) of one command line; `module_output`: the launcher found a -fmodule-output=
    option in a response file it names."""
    program = os.path.basename(argv[0])
    if "scan-deps" in program:
        sources = [a for a in inputs(argv[argv.index("--") + 1:] if "--" in argv else argv)
                   if a.endswith(SOURCE_SUFFIXES)]
        return "scan", unit_name(sources[0]) if sources else ""
    files = inputs(argv)
    sources = [f for f in files if f.endswith(SOURCE_SUFFIXES)]
    if not sources:
        return ("link", "") if any(f.endswith((".o", ".a")) for f in files) else ("other", "")
    source = sources[0]
    base = os.path.basename(source)
    if base in ("std.cppm", "std.compat.cppm"):
        return "std", base
    if base == "project.cpp":
        return "project", base
    if "/share/wendrel-build/" in source:
        return "system", base
    if "--precompile" in argv:
        return "precompile", unit_name(source)
    if "-c" not in argv:
        return "other", unit_name(source)
    if source.endswith(".pcm"):
        return "codegen", unit_name(source)
    if source.endswith((".cppm", ".ixx")):
        module_output = module_output or any(a.startswith("-fmodule-output") for a in argv)
        return ("onepass" if module_output else "compile"), unit_name(source)
    return "impl", unit_name(source)


def unit_name(path):
    base = os.path.basename(path)
    stem, suffix = os.path.splitext(base)
    return stem if suffix in (".cppm", ".ixx", ".pcm") else base


def read_steps(path):
    """The steps of one launcher log, in the order they started."""
    steps = []
    if not os.path.exists(path):
        return steps
    with open(path) as f:
        for line in f:
            line = line.strip()
            if not line:
                continue
            entry = json.loads(line)
            argv = entry["argv"]
            kind, unit = classify(argv, "module_output" in entry)
            start, end = entry["start"] / 1e9, entry["end"] / 1e9
            release = None
            if kind == "precompile":
                release = end - start
            elif kind == "onepass":
                closed = entry.get("module_closed")
                release = (closed / 1e9 - start) if closed else end - start
            steps.append(Step(kind, unit, start, end, (entry["user"] + entry["sys"]) / 1e9, release,
                              entry["status"], argv, entry.get("cwd", "")))
    steps.sort(key=lambda s: s.start)
    return steps


@dataclass
class Edge:
    start: float   # seconds from the start of the ninja run
    end: float
    outputs: list


def ninja_log_lines(path):
    """How many lines .ninja_log has now: what a later run appends comes after them."""
    if not os.path.exists(path):
        return 0
    with open(path) as f:
        return sum(1 for _ in f)


def read_ninja_log(path, skip_lines=0, since_ns=0):
    """The edges one Ninja run logged: the lines after the first `skip_lines`. When Ninja
    compacted its log at the start of the run (the file is shorter than `skip_lines`), the
    run's lines are told by their outputs' times, at or after `since_ns` (a file time in
    nanoseconds). An edge with several outputs has one line per output, with the same times;
    it becomes one Edge."""
    if not os.path.exists(path):
        return []
    with open(path) as f:
        lines = f.read().splitlines()
    compacted = len(lines) < skip_lines
    rows = []
    for line in lines if compacted else lines[skip_lines:]:
        parts = line.split("\t")
        if line.startswith("#") or len(parts) < 5:
            continue
        if compacted and int(parts[2]) < since_ns:
            continue
        rows.append((int(parts[0]) / 1000, int(parts[1]) / 1000, parts[3]))
    edges = []
    for start, end, output in rows:  # the outputs of one edge are logged one after another
        if edges and (edges[-1].start, edges[-1].end) == (start, end):
            edges[-1].outputs.append(output)
        else:
            edges.append(Edge(start, end, [output]))
    return sorted(edges, key=lambda e: e.start)


def ninja_kind(edge):
    """(kind, unit) of a CMake + Ninja edge by its outputs."""
    names = edge.outputs
    if any(n.endswith(".ddi") for n in names):
        source = next(n for n in names if n.endswith(".ddi"))[:-len(".o.ddi")]
        base = os.path.basename(source)
        return ("scan-std" if base.startswith("std") and "__cmake" in source.lower() else "scan"), unit_name(source)
    if any(n.endswith(".dd") for n in names):
        return "collate", names[0]
    objects = [n for n in names if n.endswith(".o")]
    if objects:
        source = objects[0][:-len(".o")]
        base = os.path.basename(source)
        if base in ("std.cppm", "std.compat.cppm"):
            return "std", base
        return "unit", unit_name(source)
    return "other", names[0]
