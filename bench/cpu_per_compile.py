#!/usr/bin/env python3
"""Where a unit compile's CPU time goes: runs the compile commands of a project that both
tools have built (bench/cmake_compare.py leaves one, with the launcher's log of every
command) by hand, changing one thing at a time, and prints the user + system time of each
variant against the command as wendrel-build ran it and as CMake ran it.

For a sample of units (interface partitions, primary interfaces, implementation units,
spread over the import graph) the variants are:
  wendrel as run    the precompile (whole module file, and the reduced one beside it) and
                    the object compile from the whole module file: two runs of clang
  one pass          -c with -fmodule-output=: one run, the reduced module file on the way
  precompile only   the first of the two runs alone (what importers wait for)
  no -MD            one pass without the dependency file
  direct imports    one pass with -fmodule-file= for the units it imports directly only
                    (the rest found through -fprebuilt-module-path)
  prebuilt only     one pass with no -fmodule-file=: every module found through
                    -fprebuilt-module-path
  whole BMIs        one pass reading the imported units' whole module files instead of
                    the reduced ones (units whose imports import only std)
  CMake's std       one pass with CMake's std.pcm (-fmodule-file=std=) instead of ours
                    (units that import only std)
  cmake as run      CMake's own command (its flags, its module map, its module files)
Outputs go to a scratch folder; the project's own files are only read. Every variant of a
unit runs --runs times, interleaved with the others in a random order, on --jobs commands at
once pinned to --cpus; the figure is the median of a unit's runs, summed over the sample.
The driver's -march=native probe is measured apart: `clang++ -### -c` with -march=native
against the CPU name it resolves to (no compile, only the driver).

Usage: python3 bench/cpu_per_compile.py PROJECT [--runs=5] [--jobs=4] [--cpus=0-3]
           [--sample=6] [--shape=hub] [--modules=100]
PROJECT is a project folder that cmake_compare.py built (e.g. /tmp/wcb-bench/h100); its
launcher logs are in PROJECT/../logs.
"""
import argparse
import glob
import os
import random
import re
import shutil
import statistics
import subprocess
import sys
import tempfile
import threading
import time

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, HERE)
import cmake_project  # noqa: E402
import step_log  # noqa: E402


def fail(message):
    sys.exit(f"cpu_per_compile: {message}")


def newest_log(logs, pattern):
    found = sorted(glob.glob(os.path.join(logs, pattern)), key=os.path.getmtime)
    if not found:
        fail(f"no launcher log {pattern} in {logs}: run bench/cmake_compare.py first")
    return found[-1]


class Ours:
    """wendrel-build's commands of one unit, taken apart."""

    def __init__(self, precompile, codegen, single):
        self.precompile, self.codegen, self.single = precompile, codegen, single
        argv = (precompile or single).argv
        self.compiler = argv[0]
        self.flags, self.module_files, self.prebuilt, self.source = [], [], [], None
        skip = False
        for index, arg in enumerate(argv[1:], 1):
            if skip:
                skip = False
                continue
            if arg in ("-o", "-MF"):
                skip = True
            elif arg.startswith("-fmodule-file="):
                self.module_files.append(arg)
            elif arg.startswith("-fprebuilt-module-path="):
                self.prebuilt.append(arg)
            elif arg in ("-MD", "--precompile", "-c") or arg.startswith("-fmodule-output"):
                pass
            elif not arg.startswith("-") and argv[index - 1] != "-D":
                self.source = arg
            else:
                self.flags.append(arg)

    def one_pass(self, scratch, module_files=None, prebuilt=None, depfile=True, flags=None):
        argv = [self.compiler] + (flags or self.flags) + (prebuilt if prebuilt is not None else self.prebuilt)
        argv += self.module_files if module_files is None else module_files
        if depfile:
            argv += ["-MD", "-MF", os.path.join(scratch, "out.d")]
        argv += [self.source, "-c", "-o", os.path.join(scratch, "out.o")]
        if self.source.endswith(".cppm"):
            argv.append(f"-fmodule-output={os.path.join(scratch, 'out.pcm')}")
        return argv

    def as_run(self, scratch):
        """The two runs (or the one) as the build ran them, into the scratch folder."""
        if not self.precompile:
            return [self.one_pass(scratch)]
        first = redirect(self.precompile.argv, scratch)
        whole = first[first.index("-o") + 1]
        second = [a for a in self.codegen.argv]
        second[second.index("-o") + 1] = os.path.join(scratch, "out.o")
        second = [whole if a.endswith(".pcm") and not a.startswith("-") else a for a in second]
        return [first, second]


def redirect(argv, scratch):
    """argv with its outputs (-o, -MF, -fmodule-output=) in the scratch folder."""
    out = list(argv)
    for option, name in (("-o", "out.main"), ("-MF", "out.d")):
        if option in out:
            out[out.index(option) + 1] = os.path.join(scratch, name + (".pcm" if "--precompile" in out and option == "-o" else ""))
    return [f"-fmodule-output={os.path.join(scratch, 'out.pcm')}" if a.startswith("-fmodule-output=") else a for a in out]


def cmake_command(step, scratch):
    """CMake's command, run in its own folder, with its outputs and module map redirected."""
    argv = redirect(step.argv, scratch)
    for index, arg in enumerate(argv):
        if arg.startswith("@"):
            with open(os.path.join(step.cwd, arg[1:])) as f:
                text = f.read()
            text = re.sub(r'-fmodule-output="?[^"\n]*"?', f'-fmodule-output="{os.path.join(scratch, "out.pcm")}"', text)
            copy = os.path.join(scratch, "modmap")
            with open(copy, "w") as f:
                f.write(text)
            argv[index] = "@" + copy
    return argv


def direct_module_files(unit, graph, module_files):
    """The -fmodule-file= options of the units `unit` imports directly."""
    wanted = {v.replace("-", ":") for v in graph.get(unit, [])}
    return [m for m in module_files if m[len("-fmodule-file="):].split("=")[0] in wanted]


def whole_bmis(module_files):
    out = []
    for m in module_files:
        name, path = m[len("-fmodule-file="):].split("=", 1)
        folder, base = os.path.split(path)
        out.append(f"-fmodule-file={name}={os.path.join(folder, 'bmi', base)}")
    return out


def sample_units(graph, count):
    """`count` units of each kind, spread evenly over the graph's import depth."""
    depth = {}

    def level(u):
        if u not in depth:
            depth[u] = 1 + max((level(v) for v in graph[u]), default=0)
        return depth[u]

    kinds = {"partition": [], "primary": [], "implementation": []}
    for u in graph:
        kind = "implementation" if u.endswith(".cpp") else "partition" if "-" in u else "primary"
        kinds[kind].append(u)
    chosen = []
    for units in kinds.values():
        units.sort(key=lambda u: (level(u), u))
        step = max(1, len(units) // count)
        chosen += units[::step][:count]
    return chosen


def measure(argv_list, cwd):
    """User + system seconds of running the commands one after another."""
    total = 0.0
    for argv in argv_list:
        child = subprocess.Popen(argv, cwd=cwd, stdout=subprocess.PIPE, stderr=subprocess.STDOUT)
        output = child.stdout.read()
        _, status, usage = os.wait4(child.pid, 0)
        if os.waitstatus_to_exitcode(status) != 0 or (output and "-###" not in argv):
            raise RuntimeError(f"{' '.join(argv)[:400]}... failed:\n{output.decode(errors='replace')[:2000]}")
        total += usage.ru_utime + usage.ru_stime
    return total


def probe_cost(ours, runs):
    """Driver time of -march=native against the CPU it names, with -### (nothing compiled)."""
    text = subprocess.run([ours.compiler, "-march=native", "-###", "-c", "-x", "c++", "/dev/null"],
                          capture_output=True, text=True).stderr
    cpu = re.search(r'"-target-cpu" "([^"]+)"', text)
    if not cpu:
        return None
    explicit = [f"-march={cpu.group(1)}" if a == "-march=native" else f"-mtune={cpu.group(1)}" if a == "-mtune=native" else a
                for a in ours.flags]
    figures = {}
    for name, flags in (("native", ours.flags), (cpu.group(1), explicit)):
        times = []
        for _ in range(runs):
            times.append(measure([[ours.compiler] + flags + ["-###", "-c", ours.source]], None))
        figures[name] = statistics.median(times)
    return figures


def whole_build(ours_steps, cmake_steps):
    """Compile CPU of the whole cold builds, by kind, from the launcher logs."""
    def cpu(steps, kinds, interface):
        return sum(s.cpu for s in steps if s.kind in kinds and s.unit.endswith(".cpp") != interface)

    def count(steps, kinds, interface):
        return sum(1 for s in steps if s.kind in kinds and s.unit.endswith(".cpp") != interface)

    print("Whole cold builds (launcher logs), compile CPU s (commands):\n")
    print("| units | wendrel-build | of which precompiles | object compiles from module files | one pass | cmake+ninja | ratio |")
    print("|---|---|---|---|---|---|---|")
    for interface, label in ((True, "interface"), (False, "implementation")):
        ours = cpu(ours_steps, step_log.UNIT_KINDS, interface)
        theirs = cpu(cmake_steps, step_log.UNIT_KINDS, interface)
        parts = [f"{cpu(ours_steps, (k,), interface):.1f} ({count(ours_steps, (k,), interface)})"
                 for k in ("precompile", "codegen", "onepass")]
        print(f"| {label} | {ours:.1f} ({count(ours_steps, step_log.UNIT_KINDS, interface)}) | " + " | ".join(parts) +
              f" | {theirs:.1f} ({count(cmake_steps, step_log.UNIT_KINDS, interface)}) | {ours / theirs if theirs else float('nan'):.3f} |")
    print()


def main():
    parser = argparse.ArgumentParser(description=__doc__.split("\n")[0])
    parser.add_argument("project")
    parser.add_argument("--runs", type=int, default=5, help="0: only the whole builds' figures")
    parser.add_argument("--jobs", type=int, default=4)
    parser.add_argument("--cpus", default=None, help="taskset list for the compiles (default: none)")
    parser.add_argument("--sample", type=int, default=6, help="units of each kind")
    parser.add_argument("--modules", type=int, default=100)
    parser.add_argument("--shape", default="hub")
    parser.add_argument("--seed", type=int, default=1)
    args = parser.parse_args()
    project = os.path.abspath(args.project)
    logs = os.path.join(os.path.dirname(project), "logs")
    tag = f"{args.modules}-{args.shape}-*-cold"
    ours_steps = step_log.read_steps(newest_log(logs, f"{tag}-wendrel-build-*.log.steps"))
    cmake_steps = step_log.read_steps(newest_log(logs, f"{tag}-cmake+ninja-*.log.steps"))
    graph = cmake_project.unit_graph(args.modules, args.shape)
    if args.cpus:
        os.sched_setaffinity(0, {int(c) for part in args.cpus.split(",") for c in
                                 (range(int(part.split("-")[0]), int(part.split("-")[-1]) + 1))})

    by_kind = {}
    for s in ours_steps:
        by_kind.setdefault(s.unit, {})[s.kind] = s
    theirs = {s.unit: s for s in cmake_steps if s.kind in step_log.UNIT_KINDS}
    std_pcm = glob.glob(os.path.join(project, "cmake-build", "CMakeFiles", "__cmake_cxx_std_*", "std.pcm"))

    whole_build(ours_steps, cmake_steps)
    if args.runs == 0:
        print_probe_cost(ours_steps)
        return
    units = sample_units(graph, args.sample)
    low = [u for u in graph if not u.endswith(".cpp") and (not graph[u] or all(not graph[v] for v in graph[u]))]
    units += [u for u in low[:4] if u not in units]
    scratch_root = tempfile.mkdtemp(prefix="cpu-per-compile-")
    jobs = []
    for unit in units:
        steps = by_kind.get(unit, {})
        ours = Ours(steps.get("precompile"), steps.get("codegen"), steps.get("onepass") or steps.get("impl"))
        interface = ours.source.endswith(".cppm")
        variants = {}
        folder = lambda name: os.makedirs(os.path.join(scratch_root, unit, name), exist_ok=True) or os.path.join(scratch_root, unit, name)
        variants["wendrel as run"] = (ours.as_run(folder("as-run")), None)
        if interface and ours.precompile:
            variants["precompile only"] = (ours.as_run(folder("precompile"))[:1], None)
        variants["one pass"] = ([ours.one_pass(folder("one-pass"))], None)
        variants["no -MD"] = ([ours.one_pass(folder("no-md"), depfile=False)], None)
        variants["direct imports"] = ([ours.one_pass(folder("direct"), direct_module_files(unit, graph, ours.module_files))], None)
        variants["prebuilt only"] = ([ours.one_pass(folder("prebuilt"), [])], None)
        # A module file must be read with the same files its own imports were built against
        # (clang crashes otherwise), so these two variants are for units low in the graph:
        # whole module files for a unit whose imports import only std, CMake's std module for
        # a unit that imports only std.
        if interface and graph[unit] and all(not graph[v] for v in graph[unit]):
            variants["whole BMIs"] = ([ours.one_pass(folder("whole"), whole_bmis(ours.module_files))], None)
        if std_pcm and not graph[unit]:
            # The std module named explicitly, as CMake does, with CMake's file.
            variants["CMake's std"] = ([ours.one_pass(folder("cmake-std"), ours.module_files + [f"-fmodule-file=std={std_pcm[0]}"],
                                                      [p for p in ours.prebuilt if "wendrel.build" not in p])], None)
        if unit in theirs:
            variants["cmake as run"] = ([cmake_command(theirs[unit], folder("cmake"))], theirs[unit].cwd)
        for name, (commands, cwd) in variants.items():
            jobs += [(unit, name, commands, cwd) for _ in range(args.runs)]
    random.Random(args.seed).shuffle(jobs)

    results = {}
    lock = threading.Lock()
    failures = {}  # variant: the first failure's text; a variant that fails once is dropped
    pending = iter(jobs)

    def worker():
        while True:
            with lock:
                job = next(pending, None)
                while job is not None and job[1] in failures:
                    job = next(pending, None)
            if job is None:
                return
            unit, name, commands, cwd = job
            try:
                cpu = measure(commands, cwd)
            except RuntimeError as error:
                with lock:
                    failures.setdefault(name, f"{unit}: {error}")
                continue
            with lock:
                results.setdefault(name, {}).setdefault(unit, []).append(cpu)

    started = time.monotonic()
    threads = [threading.Thread(target=worker) for _ in range(args.jobs)]
    for t in threads:
        t.start()
    for t in threads:
        t.join()
    shutil.rmtree(scratch_root, ignore_errors=True)
    for name in failures:
        results.pop(name, None)
    report(results, units, graph, args, time.monotonic() - started)
    for name, text in failures.items():
        print(f"\nvariant {name!r} left out, its command failed: {text}")
    print_probe_cost(ours_steps)


def print_probe_cost(ours_steps):
    ours_any = Ours(None, None, next(s for s in ours_steps if s.kind == "impl"))
    probe = probe_cost(ours_any, 20)
    if probe:
        (native, a), (named, b) = probe.items()
        print(f"\ndriver only (-###), median of 20: -march=native {a * 1000:.1f} ms, -march={named} {b * 1000:.1f} ms "
              f"of CPU per command")


def report(results, units, graph, args, seconds):
    kinds = {"interface": [u for u in units if not u.endswith(".cpp")],
             "implementation": [u for u in units if u.endswith(".cpp")]}
    print(f"{len(units)} units ({len(kinds['interface'])} interface, {len(kinds['implementation'])} implementation) of the "
          f"{args.modules}-module {args.shape} project, {args.runs} runs each, {args.jobs} at once; {seconds:.0f} s\n")
    print("Each figure: the sum over the units the variant ran on (n) of the median of its runs; "
          "a ratio compares it with the same units' figure of the other variant.\n")
    print("| variant | interface n | CPU s | ÷ one pass | ÷ cmake | implementation n | CPU s | ÷ one pass | ÷ cmake |")
    print("|---|---|---|---|---|---|---|---|---|")
    def total(name, members):
        per_unit = results.get(name, {})
        return sum(statistics.median(per_unit[u]) for u in members if u in per_unit)

    for name in results:
        cells = []
        for kind, members in kinds.items():
            ran = [u for u in members if u in results[name]]
            if not ran:
                cells += ["0", "–", "–", "–"]
                continue
            figure = total(name, ran)
            ratios = []
            for other in ("one pass", "cmake as run"):
                shared = [u for u in ran if u in results.get(other, {})]
                base = total(other, shared)
                ratios.append(f"{total(name, shared) / base:.3f}" if base else "–")
            cells += [str(len(ran)), f"{figure:.2f}"] + ratios
        print(f"| {name} | " + " | ".join(cells) + " |")


if __name__ == "__main__":
    main()
