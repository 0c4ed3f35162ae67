#!/usr/bin/env python3
"""The shared build cache on the generated module project (cmake_project.py, hub shape).

Two clones of the same project in different folders. Each round, interleaved:
  uncached   clone A, no build folder, a fresh user cache, no build cache
  cached     clone A the same with WENDREL_BUILD_CACHE set to an empty folder (what setting
             the cache costs a cold build; this fills the folder)
  folder     clone B, no build folder, a fresh user cache, from the folder the round filled
  nginx-fill clone A again, cold, through a fresh nginx cache (fills it)
  nginx      clone B, cold, fresh user cache, from that nginx
and the no-op build of clone A with and without the cache set. Every program's output is
compared with the uncached build's. Prints the medians, the ratios and the hit counts.

Usage: python3 bench/cache_bench.py [--modules=100] [--rounds=3] [--noop-runs=10]
       [--dir=/tmp/wendrel-cache-bench] [--wendrel=out/bin/wendrel-build]
"""
import argparse
import os
import re
import shutil
import signal
import socket
import statistics
import subprocess
import sys
import time

ROOT = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
sys.path.insert(0, os.path.join(ROOT, "bench"))
import cmake_project  # noqa: E402

SUMMARY = re.compile(r"Built (\d+) steps? in [^,:]*(?:, (\d+) from the cache)?")


def free_port():
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


class Nginx:
    """Debian's nginx with WebDAV PUT on a free port, in a folder of its own."""

    def __init__(self, folder):
        self.folder = folder
        shutil.rmtree(folder, ignore_errors=True)
        os.makedirs(os.path.join(folder, "root", "cache"))
        os.makedirs(os.path.join(folder, "tmp"))
        self.port = free_port()
        user = "user root;\n" if os.geteuid() == 0 else ""
        temp = "".join(f"  {kind}_temp_path {folder}/tmp;\n"
                       for kind in ("client_body", "proxy", "fastcgi", "uwsgi", "scgi"))
        conf = (f"daemon off;\n{user}worker_processes 4;\npid {folder}/nginx.pid;\nerror_log {folder}/error.log;\n"
                f"events {{}}\nhttp {{\n  access_log off;\n{temp}  client_max_body_size 1g;\n"
                f"  server {{\n    listen 127.0.0.1:{self.port};\n    location /cache/ {{\n"
                f"      root {folder}/root;\n      dav_methods PUT;\n      create_full_put_path on;\n    }}\n  }}\n}}\n")
        with open(os.path.join(folder, "nginx.conf"), "w") as out:
            out.write(conf)
        self.process = subprocess.Popen(["/usr/sbin/nginx", "-c", os.path.join(folder, "nginx.conf"), "-p", folder],
                                        start_new_session=True)
        for _ in range(300):
            try:
                socket.create_connection(("127.0.0.1", self.port), timeout=0.1).close()
                return
            except OSError:
                time.sleep(0.01)
        self.stop()
        sys.exit(f"nginx did not start: see {folder}/error.log")

    def url(self):
        return f"http://127.0.0.1:{self.port}/cache"

    def stop(self):
        if self.process.poll() is None:
            self.process.terminate()
            try:
                self.process.wait(10)
            except subprocess.TimeoutExpired:
                os.killpg(self.process.pid, signal.SIGKILL)
                self.process.wait()


def build(wendrel, project, user_cache, cache=None, clean=True):
    if clean:
        for folder in ("build", "bin"):
            shutil.rmtree(os.path.join(project, folder), ignore_errors=True)
    if user_cache is not None:
        shutil.rmtree(user_cache, ignore_errors=True)
    env = dict(os.environ, COLUMNS="200")
    if user_cache is not None:
        env["XDG_CACHE_HOME"] = user_cache
    env.pop("WENDREL_BUILD_CACHE", None)
    if cache:
        env["WENDREL_BUILD_CACHE"] = cache
    start = time.monotonic()
    done = subprocess.run([wendrel, "-r"], cwd=project, env=env, capture_output=True, text=True)
    wall = time.monotonic() - start
    if done.returncode != 0:
        sys.exit(f"build of {project} failed:\n{done.stdout}\n{done.stderr}")
    found = SUMMARY.search(done.stdout)
    steps = int(found.group(1)) if found else 0
    cached = int(found.group(2) or 0) if found else 0
    program = done.stdout[found.end():] if found else done.stdout
    return wall, steps, cached, program.split("\n", 1)[-1]


def load():
    with open("/proc/loadavg") as f:
        return f.read().split()[0]


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--modules", type=int, default=100)
    parser.add_argument("--rounds", type=int, default=3)
    parser.add_argument("--noop-runs", type=int, default=10)
    parser.add_argument("--weight", type=int, default=1)
    parser.add_argument("--dir", default="/tmp/wendrel-cache-bench")
    parser.add_argument("--wendrel", default=os.path.join(ROOT, "out", "bin", "wendrel-build"))
    args = parser.parse_args()
    base = args.dir
    one, two = os.path.join(base, "one"), os.path.join(base, "elsewhere", "two")
    for clone in (one, two):
        cmake_project.write_project(clone, args.modules, args.weight, "hub")
    user = os.path.join(base, "user-cache")
    times = {name: [] for name in ("uncached", "cached", "folder", "nginx-fill", "nginx", "noop", "noop-cached")}
    hits = {}
    loads = []
    expected = None
    for round_ in range(args.rounds):
        folder_cache = os.path.join(base, "cache")
        shutil.rmtree(folder_cache, ignore_errors=True)
        runs = [("uncached", one, None), ("cached", one, folder_cache), ("folder", two, folder_cache)]
        # Alternate which of the two cold builds of clone A goes first.
        if round_ % 2:
            runs[0], runs[1] = runs[1], runs[0]
        for name, clone, cache in runs:
            loads.append(load())
            wall, steps, cached, program = build(args.wendrel, clone, user, cache)
            expected = expected if expected is not None else program
            if program != expected:
                sys.exit(f"{name}: the program printed something else:\n{program}\nexpected:\n{expected}")
            times[name].append(wall)
            hits[name] = (steps, cached)
        nginx = Nginx(os.path.join(base, "nginx"))
        try:
            for name, clone in (("nginx-fill", one), ("nginx", two)):
                loads.append(load())
                wall, steps, cached, program = build(args.wendrel, clone, user, nginx.url())
                if program != expected:
                    sys.exit(f"{name}: the program printed something else:\n{program}")
                times[name].append(wall)
                hits[name] = (steps, cached)
        finally:
            nginx.stop()
    # No-op builds of clone A (built last through the folder cache), interleaved.
    folder_cache = os.path.join(base, "cache")
    build(args.wendrel, one, user, folder_cache)
    for _ in range(args.noop_runs):
        for name, cache in (("noop", None), ("noop-cached", folder_cache)):
            wall, _, _, _ = build(args.wendrel, one, None, cache, clean=False)
            times[name].append(wall)
    median = {name: statistics.median(values) for name, values in times.items() if values}
    print(f"build cache bench: {args.modules} modules ({4 * args.modules + 1} units), hub shape, "
          f"{os.cpu_count()} cores, {args.rounds} rounds, load average at the builds {min(loads)}..{max(loads)}")
    for name in ("uncached", "cached", "folder", "nginx-fill", "nginx"):
        steps, cached = hits[name]
        print(f"  {name:11} median {median[name]:7.2f} s  runs {' '.join(f'{t:.2f}' for t in times[name])}  "
              f"steps {steps}, {cached} from the cache")
    for name in ("noop", "noop-cached"):
        print(f"  {name:11} median {median[name] * 1000:7.1f} ms over {len(times[name])} runs")
    print(f"  second clone from the folder cache / uncached cold: {median['folder'] / median['uncached']:.3f}")
    print(f"  second clone through nginx / uncached cold:         {median['nginx'] / median['uncached']:.3f}")
    print(f"  cold with the cache set (empty) / without:          {median['cached'] / median['uncached']:.3f}")
    print(f"  no-op with the cache set / without:                 {median['noop-cached'] / median['noop']:.3f}")
    print("  every program printed the uncached build's result")


if __name__ == "__main__":
    main()
