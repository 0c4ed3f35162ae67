#!/usr/bin/env python3
"""The CPU cost of a build with nothing to do.

Runs each given binary N times on its built project, interleaved (one run of each in turn, so
load on the machine falls on all of them alike), and prints the median and range of wall time,
user CPU, system CPU and their sum, in milliseconds, taken from the kernel's accounting of the
child (microsecond resolution). With --cmake, Ninja's no-op on that CMake build folder is
measured in the same rounds.

    bench/noop_cost.py [-n RUNS] [--cmake FOLDER] LABEL=BINARY:PROJECT[:CACHE_HOME] ...

A cache home is set as XDG_CACHE_HOME for that binary (where its module cache lives). Every run
must be a no-op: a run that prints anything is reported, since its figures would not be one.
"""
import argparse
import os
import resource
import statistics
import subprocess
import sys
import time


def timed_run(command, folder, env):
    before = resource.getrusage(resource.RUSAGE_CHILDREN)
    start = time.perf_counter()
    done = subprocess.run(command, cwd=folder, env=env, capture_output=True, text=True)
    wall = time.perf_counter() - start
    after = resource.getrusage(resource.RUSAGE_CHILDREN)
    if done.returncode != 0:
        sys.exit(f"{' '.join(command)} in {folder} failed:\n{done.stdout}{done.stderr}")
    return wall, after.ru_utime - before.ru_utime, after.ru_stime - before.ru_stime, done.stdout + done.stderr


def main():
    parser = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    parser.add_argument("-n", "--runs", type=int, default=15)
    parser.add_argument("--cmake", help="a CMake build folder whose ninja no-op is measured too")
    parser.add_argument("subjects", nargs="*", metavar="LABEL=BINARY:PROJECT[:CACHE_HOME]")
    args = parser.parse_args()

    subjects = []
    for spec in args.subjects:
        label, _, rest = spec.partition("=")
        binary, folder, *cache = rest.split(":")
        env = dict(os.environ)
        if cache and cache[0]:
            env["XDG_CACHE_HOME"] = cache[0]
        subjects.append((label, [binary], folder, env))
    if args.cmake:
        subjects.append(("ninja", ["ninja", "-C", args.cmake], args.cmake, dict(os.environ)))
    if not subjects:
        parser.error("nothing to measure")

    figures = {label: [] for label, *_ in subjects}
    for _ in range(args.runs):
        for label, command, folder, env in subjects:
            wall, user, system, printed = timed_run(command, folder, env)
            if label != "ninja" and printed.strip():
                print(f"{label}: not a no-op, it printed: {printed.strip()[:300]}", file=sys.stderr)
            if label == "ninja" and "no work to do" not in printed:
                print(f"ninja: not a no-op: {printed.strip()[:300]}", file=sys.stderr)
            figures[label].append((wall, user, system, user + system))

    load = " ".join(open("/proc/loadavg").read().split()[:3])
    print(f"no-op builds, {args.runs} interleaved runs each, load average {load} on {os.cpu_count()} cores")
    print(f"{'':<10}" + "".join(f"{name:>22}" for name in ("wall ms", "user ms", "sys ms", "user+sys ms")))
    for label, rows in figures.items():
        cells = []
        for column in zip(*rows):
            ms = [value * 1000 for value in column]
            cells.append(f"{statistics.median(ms):.1f} ({min(ms):.0f}-{max(ms):.0f})")
        print(f"{label:<10}" + "".join(f"{cell:>22}" for cell in cells))


if __name__ == "__main__":
    main()
