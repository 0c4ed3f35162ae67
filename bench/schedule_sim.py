#!/usr/bin/env python3
"""Schedules a build's steps on a number of cores, longest path first, and prints how long
it takes: the ideal schedule that a measured build is compared with, and the simulation of
two ways of ordering one project's compiles.

A task has a duration and a release: the time from its start after which the tasks that
read its module file may start (the whole duration for anything else). A list schedule
starts, whenever a core is free, the ready task with the longest chain of work behind it
(its bottom level, counted with releases). It is not a proof of optimality but is within
a small factor of it; the plain lower bound max(longest chain, work / cores) is printed
beside it.

Durations are by default each command's CPU time (what it takes on a core of its own: on a
busy machine the measured wall times are stretched by waiting for a core); --durations=wall
takes the wall times as measured.

As a program it reads a CMake + Ninja cold build recorded by bench/cmake_compare.py
(--keep-steps writes one JSON file per build) and simulates, with CMake's own per-unit
compile durations, on the project's import graph:
  ninja     CMake's schedule below in the order Ninja 1.11 takes ready edges (the order of
            build.ninja) instead of longest path first
  cmake     each unit's compile waits for the whole compile of every unit it imports, for
            the scan of every source and the collation after them, and for the std module
            (CMake's own schedule; the configure step before it is left out)
  cmake-c   the same without the scans, the collation and the std module: compiles only
  release   each unit's compile may start once the module files of its imports are written
            (the moment measured in that build: clang closes the module file of a one-pass
            compile after its front end), compiles only
Usage: python3 bench/schedule_sim.py STEPS.json... [--cores=15,7,2]
"""
import argparse
import heapq
import json
import os
import sys
from dataclasses import dataclass, field

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, HERE)
import cmake_project  # noqa: E402


@dataclass
class Task:
    name: str
    duration: float
    release: float = None          # offset of the module file's completion; None: the end
    after: list = field(default_factory=list)  # [(task name, waits for the whole task)]

    def lag(self, whole):
        return self.duration if whole or self.release is None else min(self.release, self.duration)


def bottom_levels(tasks):
    """Longest chain from each task's start to the end of the build."""
    successors = {name: [] for name in tasks}
    for task in tasks.values():
        for before, whole in task.after:
            successors[before].append((task.name, whole))
    level = {}
    for name in reversed(topological(tasks)):
        task = tasks[name]
        level[name] = max([task.duration] + [task.lag(whole) + level[s] for s, whole in successors[name]])
    return level


def topological(tasks):
    order, state = [], {}
    for root in tasks:
        if root in state:
            continue
        stack = [(root, iter(tasks[root].after))]
        state[root] = 1
        while stack:
            name, pending = stack[-1]
            advanced = False
            for before, _ in pending:
                if before not in tasks:
                    raise KeyError(f"{name} waits for {before}, which is not a task")
                if state.get(before) == 1:
                    raise ValueError(f"cycle through {before}")
                if before not in state:
                    state[before] = 1
                    stack.append((before, iter(tasks[before].after)))
                    advanced = True
                    break
            if not advanced:
                stack.pop()
                state[name] = 2
                order.append(name)
    return order


def list_schedule(tasks, cores, priority=None):
    """Makespan of the longest-path-first list schedule on `cores` cores; `priority` (a
    bottom level per task, by default the true one) picks among ready tasks."""
    if not tasks:
        return 0.0
    priority = priority or bottom_levels(tasks)
    waiting = {name: len(task.after) for name, task in tasks.items()}
    successors = {name: [] for name in tasks}
    for task in tasks.values():
        for before, whole in task.after:
            successors[before].append((task.name, whole))
    ready = [(-priority[n], n) for n, count in waiting.items() if count == 0]
    heapq.heapify(ready)
    events = []  # (time, order, kind, name): kind 0 a core frees, 1 a successor may start
    order = 0
    now, free, makespan = 0.0, cores, 0.0
    while ready or events:
        while ready and free > 0:
            _, name = heapq.heappop(ready)
            task = tasks[name]
            free -= 1
            makespan = max(makespan, now + task.duration)
            heapq.heappush(events, (now + task.duration, order, 0, name))
            order += 1
            for successor, whole in successors[name]:
                heapq.heappush(events, (now + task.lag(whole), order, 1, successor))
                order += 1
        if not events:
            break
        now = events[0][0]
        while events and events[0][0] <= now + 1e-12:
            _, _, kind, name = heapq.heappop(events)
            if kind == 0:
                free += 1
            else:
                waiting[name] -= 1
                if waiting[name] == 0:
                    heapq.heappush(ready, (-priority[name], name))
    if any(waiting.values()):
        raise ValueError("tasks left waiting: the graph has a cycle")
    return makespan


def lower_bound(tasks, cores):
    levels = bottom_levels(tasks)
    chain = max(levels.values(), default=0.0)
    work = sum(t.duration for t in tasks.values())
    return max(chain, work / cores), chain, work


def release_model(graph, durations, releases):
    """One compile per unit; importers start when the imported unit's module file is written
    (`releases[unit]`, seconds from its start), the link after every compile."""
    tasks = {u: Task(u, durations[u], releases.get(u), [(v, False) for v in graph[u]]) for u in graph}
    tasks["link"] = Task("link", durations.get("link", 0.0), None, [(u, True) for u in graph])
    return tasks


def whole_compile_model(graph, durations, scans=None, collate=0.0, std=None, std_scan=0.0):
    """CMake's order: a compile waits for the whole compile of what it imports; with `scans`
    ({unit: seconds}), every compile also waits for the collation, which waits for every
    scan; with `std` (seconds), for the std module's scan, collation and compile."""
    tasks = {}
    ahead = []
    if scans is not None:
        for u in graph:
            tasks[f"scan {u}"] = Task(f"scan {u}", scans.get(u, 0.0))
        collate_after = [(f"scan {u}", True) for u in graph]
        if std is not None:
            tasks["scan std"] = Task("scan std", std_scan)
            tasks["collate std"] = Task("collate std", collate, None, [("scan std", True)])
            collate_after.append(("collate std", True))
        tasks["collate"] = Task("collate", collate, None, collate_after)
        ahead.append(("collate", True))
    if std is not None:
        tasks["std"] = Task("std", std, None, [("collate std", True)] if scans is not None else [])
        ahead.append(("std", True))
    for u in graph:
        tasks[u] = Task(u, durations[u], None, ahead + [(v, True) for v in graph[u]])
    tasks["link"] = Task("link", durations.get("link", 0.0), None, [(u, True) for u in graph])
    return tasks


HEAD_KINDS = ("std", "system", "project")
UNIT_STEP_KINDS = ("precompile", "codegen", "onepass", "compile", "impl")


def measured_model(steps, graph):
    """The steps one wendrel-build run ran (dicts of step_log.Step's fields), as tasks: a precompile before its object's codegen, a
    one-pass compile releasing its importers at its module file, every unit after the module
    files of what it imports, the std module, the system modules and the project library (in
    the order they ran) ahead of every unit, the link after every compile."""
    tasks, producer, head, units, links = {}, {}, [], [], []
    for index, s in enumerate(steps):
        name = f"{s['kind']} {s['unit']} #{index}"
        tasks[name] = Task(name, s["end"] - s["start"], s.get("release"), [])
        if s["kind"] in ("precompile", "onepass"):
            producer[s["unit"]] = name
        if s["kind"] in HEAD_KINDS:
            if head:
                tasks[name].after.append((head[-1], True))
            head.append(name)
        elif s["kind"] in UNIT_STEP_KINDS:
            units.append((name, s))
        elif s["kind"] == "link":
            links.append(name)
    ahead = [(head[-1], True)] if head else []
    for name, s in units:
        task = tasks[name]
        if s["kind"] == "codegen" and s["unit"] in producer:
            task.after.append((producer[s["unit"]], True))
            continue
        task.after += ahead + [(producer[v], False) for v in graph.get(s["unit"], []) if v in producer]
    for name in links:
        tasks[name].after = [(n, True) for n, _ in units] + ahead
    return tasks


def cmake_measured_model(steps, edges, graph, configure=0.0):
    """The steps one CMake + Ninja run ran, as tasks: the configure step (when given) before
    everything, the std module's scans, collation and compiles, the project's scans and its
    collation (after the std module's), every unit compile after that collation, the std
    module and the whole compile of every unit it imports, the archive and link after every
    compile. Compiles come from the launcher's steps, the rest from Ninja's log."""
    tasks = {}
    ahead = []
    if configure:
        tasks["configure"] = Task("configure", configure)
        ahead = [("configure", True)]
    scans, std_scans, collates = [], [], {}
    others = []
    for index, e in enumerate(edges):
        kind = e["kind"]
        name = f"{kind} {e['unit']} #{index}"
        if kind in ("scan", "scan-std"):
            tasks[name] = Task(name, e["end"] - e["start"], None, list(ahead))
            (std_scans if kind == "scan-std" else scans).append(name)
        elif kind == "collate":
            collates["std" if "__cmake_cxx_std" in e["unit"] else "app"] = (name, e)
        elif kind == "other" and not e["unit"].endswith(("app", ".so")):
            others.append((name, e))  # the std module's archive
    if "std" in collates:
        name, e = collates["std"]
        tasks[name] = Task(name, e["end"] - e["start"], None, ahead + [(n, True) for n in std_scans])
    if "app" in collates:
        name, e = collates["app"]
        after = ahead + [(n, True) for n in scans]
        if "std" in collates:
            after.append((collates["std"][0], True))
        tasks[name] = Task(name, e["end"] - e["start"], None, after)
    std_tasks, units, links = [], [], []
    by_unit = {}
    for index, s in enumerate(steps):
        name = f"{s['kind']} {s['unit']} #{index}"
        task = Task(name, s["end"] - s["start"], s.get("release"), list(ahead))
        if s["kind"] == "std":
            if "std" in collates:
                task.after.append((collates["std"][0], True))
            task.after += [(n, True) for n in std_tasks]  # std.compat imports std
            std_tasks.append(name)
        elif s["kind"] in UNIT_STEP_KINDS:
            units.append((name, s))
            by_unit[s["unit"]] = name
        elif s["kind"] == "link":
            links.append(name)
        else:
            continue
        tasks[name] = task
    for name, s in units:
        task = tasks[name]
        if "app" in collates:
            task.after.append((collates["app"][0], True))
        task.after += [(n, True) for n in std_tasks[:1]]
        task.after += [(by_unit[v], True) for v in graph.get(s["unit"], []) if v in by_unit]
    for name, e in others:
        tasks[name] = Task(name, e["end"] - e["start"], None, [(n, True) for n in std_tasks])
    for name in links:
        tasks[name].after = [(n, True) for n, _ in units] + [(n, True) for n, _ in others] + ahead
    return tasks


def cmake_inputs(record, by_cpu=True):
    """CMake's per-unit figures from a recorded build: compile durations and module file
    releases (launcher), scan and collation durations (Ninja), the std module's. With
    `by_cpu`, a command's duration is its CPU time, the release the same share of it, and
    Ninja's steps (no CPU known) are scaled by the run's CPU ÷ wall of its compiles: what
    the commands would take on cores of their own, when other work on the machine has
    stretched their wall times."""
    durations, releases, scans = {}, {}, {}
    std = std_scan = collate = 0.0
    compiles = [s for s in record["steps"] if s["kind"] in UNIT_STEP_KINDS]
    wall = sum(s["end"] - s["start"] for s in compiles)
    scale = sum(s["cpu"] for s in compiles) / wall if by_cpu and wall else 1.0

    def length(step):
        return step["cpu"] if by_cpu else step["end"] - step["start"]

    for s in record["steps"]:
        if s["kind"] in UNIT_STEP_KINDS:
            durations[s["unit"]] = length(s)
            if s["release"] is not None and s["end"] > s["start"]:
                releases[s["unit"]] = s["release"] / (s["end"] - s["start"]) * length(s)
        elif s["kind"] == "std":
            std += length(s)
        elif s["kind"] == "link":
            durations["link"] = length(s)
    for e in record.get("ninja", []):
        if e["kind"] == "scan":
            scans[e["unit"]] = (e["end"] - e["start"]) * scale
        elif e["kind"] == "scan-std":
            std_scan = max(std_scan, (e["end"] - e["start"]) * scale)
        elif e["kind"] == "collate":
            collate = max(collate, (e["end"] - e["start"]) * scale)
    return durations, releases, scans, std, std_scan, collate, scale


def source_sizes(record):
    """Bytes of each unit's source, as the generator writes it (edits left out)."""
    modules, shape = record["modules"], record["shape"]
    _, deps, leaves, target = cmake_project.plan(modules, shape)
    sizes = {}
    for k in range(modules):
        for file, text in cmake_project.module_sources(k, deps[k], record.get("weight", 1), (0, 0), shape, target).items():
            sizes[file if file.endswith(".cpp") else file[:-len(".cppm")]] = len(text)
    sizes["main.cpp"] = len(cmake_project.main_source(leaves))
    return sizes


def fitted_estimate(graph, durations, sizes):
    """Least-squares fit of duration = a + b * source bytes + c * imports (direct, std left
    out), the estimate a build without recorded durations could make; returns the estimates
    and the fit's mean relative error."""
    rows = [(1.0, sizes[u], len(graph[u]), durations[u]) for u in graph]
    # Normal equations of a three-parameter fit, solved by Gaussian elimination.
    matrix = [[sum(r[i] * r[j] for r in rows) for j in range(3)] + [sum(r[i] * r[3] for r in rows)] for i in range(3)]
    for i in range(3):
        pivot = max(range(i, 3), key=lambda k: abs(matrix[k][i]))
        matrix[i], matrix[pivot] = matrix[pivot], matrix[i]
        if abs(matrix[i][i]) < 1e-12:
            return {u: 1.0 for u in graph}, float("nan")
        for k in range(3):
            if k != i:
                factor = matrix[k][i] / matrix[i][i]
                matrix[k] = [a - factor * b for a, b in zip(matrix[k], matrix[i])]
    a, b, c = (matrix[i][3] / matrix[i][i] for i in range(3))
    estimates = {u: max(0.01, a + b * sizes[u] + c * len(graph[u])) for u in graph}
    error = sum(abs(estimates[u] - durations[u]) / durations[u] for u in graph) / len(graph)
    return estimates, error


def priorities_from(tasks, estimates):
    """Bottom levels counted with estimated durations (releases scaled alike)."""
    guessed = {}
    for name, task in tasks.items():
        if name in estimates and task.duration > 0:
            scale = estimates[name] / task.duration
            guessed[name] = Task(name, estimates[name], None if task.release is None else task.release * scale, task.after)
        else:
            guessed[name] = task
    return bottom_levels(guessed)


def manifest_priorities(tasks, graph):
    """Ninja 1.11 starts ready edges in the order of build.ninja, which CMake writes in the
    order of the target's sources: the implementation units as listed, then the module
    units; scans likewise. Steps of the std module and the collation come first."""
    units = [u for u in graph if u.endswith(".cpp")] + [u for u in graph if not u.endswith(".cpp")]
    index = {u: i for i, u in enumerate(units)}
    priority = {}
    for name in tasks:
        unit = name[len("scan "):] if name.startswith("scan ") else name
        priority[name] = -index[unit] if unit in index else 1.0
    return priority


def simulate(record, cores_list, by_cpu=True):
    graph = cmake_project.unit_graph(record["modules"], record["shape"])
    durations, releases, scans, std, std_scan, collate, scale = cmake_inputs(record, by_cpu)
    missing = [u for u in graph if u not in durations]
    if missing:
        sys.exit(f"schedule_sim: the record lacks compile durations of {len(missing)} units, e.g. {missing[:3]}")
    models = {
        "cmake": whole_compile_model(graph, durations, scans, collate, std, std_scan),
        "cmake-c": whole_compile_model(graph, durations),
        "release": release_model(graph, durations, releases),
    }
    fractions = [releases[u] / durations[u] for u in releases if durations[u] > 0]
    estimates, error = fitted_estimate(graph, durations, source_sizes(record))
    release = models["release"]
    by_estimate = priorities_from(release, estimates)
    by_count = priorities_from(release, {u: 1.0 for u in graph})
    rows = []
    for cores in cores_list:
        row = {"cores": cores}
        for name, tasks in models.items():
            row[name] = list_schedule(tasks, cores)
            row[name + " bound"] = lower_bound(tasks, cores)[0]
        row["cmake manifest"] = list_schedule(models["cmake"], cores, manifest_priorities(models["cmake"], graph))
        row["release by estimate"] = list_schedule(release, cores, by_estimate)
        row["release by count"] = list_schedule(release, cores, by_count)
        rows.append(row)
    return rows, fractions, sum(durations[u] for u in graph), len(graph), error, scale


def main():
    parser = argparse.ArgumentParser(description=__doc__.split("\n")[0])
    parser.add_argument("records", nargs="+", help="JSON files of CMake cold builds (cmake_compare --keep-steps)")
    parser.add_argument("--cores", default="15,7,2")
    parser.add_argument("--durations", default="cpu", choices=("cpu", "wall"),
                        help="a command's CPU time (default: as on cores of its own) or its measured wall time")
    args = parser.parse_args()
    cores_list = [int(c) for c in args.cores.split(",")]
    for path in args.records:
        with open(path) as f:
            record = json.load(f)
        rows, fractions, work, units, error, scale = simulate(record, cores_list, args.durations == "cpu")
        fractions.sort()
        median = fractions[len(fractions) // 2] if fractions else float("nan")
        print(f"{os.path.basename(path)}: {record['modules']} modules, {record['shape']} shape, {units} units, "
              f"{work:.1f} s of compiles (CMake's {'CPU times' if args.durations == 'cpu' else 'wall times'}, "
              f"measured at {record['setting']} cores, CPU ÷ wall of its compiles {scale if args.durations == 'cpu' else 1:.2f}); module file "
              f"written at a median {median:.0%} of an interface unit's compile "
              f"(range {fractions[0]:.0%}-{fractions[-1]:.0%})" if fractions else "")
        print()
        print("| cores | CMake in Ninja 1.11's order s | CMake: scans, collation, std, whole compiles s | CMake compiles only s | "
              "released at the module file s | release ÷ CMake in Ninja's order | release ÷ CMake | release ÷ CMake compiles only | "
              "bound (chain, work ÷ cores) s | release, priority by estimate s | release, priority by unit count s |")
        print("|---|---|---|---|---|---|---|---|---|---|---|")
        for r in rows:
            print(f"| {r['cores']} | {r['cmake manifest']:.1f} | {r['cmake']:.1f} | {r['cmake-c']:.1f} | {r['release']:.1f} | "
                  f"{r['release'] / r['cmake manifest']:.2f} | {r['release'] / r['cmake']:.2f} | {r['release'] / r['cmake-c']:.2f} | "
                  f"{r['release bound']:.1f} | {r['release by estimate']:.1f} | {r['release by count']:.1f} |")
        print(f"\nestimate: duration = a + b × source bytes + c × imports, fitted to these durations; "
              f"mean relative error {error:.0%}")
        print()


if __name__ == "__main__":
    main()
