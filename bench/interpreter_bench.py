#!/usr/bin/env python3
"""wendrel-build against CMake + Ninja + ctest on a script-tested interpreter.

The fixture has the shape of a small interpreter tested by scripts: a module library `Calc`
(a primary interface and six partitions, one of them internal, and an implementation unit),
a program `calc` that runs a script file, and 20 scripts with their expected output. With
wendrel-build each script is a command test (`AddCommandTest(...).ExpectOutputFile(...)`) and
one `wendrel-build test` builds the library, the program and runs the tests; with CMake the
same sources are a CMakeLists.txt with FILE_SET CXX_MODULES and `add_test` per script (a
`sh -c 'calc script | diff expected -'`), built with `cmake --build` and run with `ctest`.

Scenarios, in order, in --repeat interleaved pairs (wendrel-build, CMake, wendrel-build...),
each pair from a cold build:
  cold       no build folder (CMake: configure + build + ctest)
  interface  a new exported declaration in a partition every unit imports, then build + test
  body       a function body in the implementation unit, then build + test
Both tools use clang 22, libc++, -O3 (CMake Release), -std=c++26, lld, `import std`, the
same job count (--jobs, default every core). Prints the median wall seconds per scenario
and the median of the pairs' ratios (wendrel-build ÷ CMake). The load of the machine
(1-minute load average before and after) is printed too: other work stretches both tools.
"""
import argparse
import os
import shutil
import statistics
import subprocess
import sys
import tempfile
import time

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, HERE)
import cmake_compare  # noqa: E402  (CMake 4.3, ninja and the std module manifest)

ROOT = os.path.dirname(HERE)
WENDREL = os.environ.get("WENDREL_BUILD", os.path.join(ROOT, "out", "bin", "wendrel-build"))
PARTITIONS = ["Tokens", "Scanner", "Values", "Parser", "Printer", "Errors"]
SCRIPTS = 20


def write(path, text):
    os.makedirs(os.path.dirname(path), exist_ok=True)
    with open(path, "w") as f:
        f.write(text)


def partition_source(name, index):
    # Each partition does some real work with the standard library, as an interpreter's do.
    return f"""export module Calc:{name};
import std;
{"import :Errors;" if name != "Errors" else ""}
export namespace Calc {{
struct {name}Stats {{ std::map<std::string, int> counts; std::vector<std::string> seen; }};
inline std::string {name}Describe(const {name}Stats& stats)
{{
    std::string text;
    for (const auto& [key, count] : stats.counts) text += std::format("{{}}={{}};", key, count);
    return text + std::to_string(stats.seen.size() + {index});
}}
int {name}Weight(std::string_view word);
}}
"""


def write_fixture(folder):
    write(os.path.join(folder, "src", "Calc.cppm"),
          "export module Calc;\n" + "".join(f"export import :{p};\n" for p in PARTITIONS if p != "Errors") +
          "export import :Errors;\nimport std;\n"
          "export namespace Calc { std::int64_t Evaluate(std::string_view line); }\n")
    for i, p in enumerate(PARTITIONS):
        write(os.path.join(folder, "src", f"Calc-{p}.cppm"), partition_source(p, i))
    write(os.path.join(folder, "src", "Calc-Detail.cppm"),
          "module Calc:Detail;\nimport std;\nnamespace Calc {\n"
          "inline std::vector<std::string> Split(std::string_view line)\n{\n"
          "    std::vector<std::string> words;\n"
          "    for (auto word : std::views::split(line, ' ')) if (!word.empty()) words.emplace_back(std::string_view(word));\n"
          "    return words;\n}\n}\n")
    weights = "".join(f"int {p}Weight(std::string_view word) {{ return static_cast<int>(word.size()) + {i}; }}\n"
                      for i, p in enumerate(PARTITIONS))
    write(os.path.join(folder, "src", "Calc.cpp"),
          "module Calc;\nimport std;\nimport :Detail;\nnamespace Calc {\n" + weights +
          "std::int64_t Evaluate(std::string_view line)\n{\n"
          "    std::vector<std::string> words = Split(line);\n"
          "    if (words.empty()) return 0;\n"
          "    std::int64_t value = std::stoll(words[0]);\n"
          "    for (std::size_t i = 1; i + 1 < words.size(); i += 2) {\n"
          "        std::int64_t rhs = std::stoll(words[i + 1]);\n"
          "        if (words[i] == \"+\") value += rhs; else if (words[i] == \"-\") value -= rhs;\n"
          "        else if (words[i] == \"*\") value *= rhs; else if (rhs != 0) value /= rhs;\n"
          "    }\n    return value;\n}\n}\n")
    write(os.path.join(folder, "src", "main.cpp"),
          "import std;\nimport Calc;\n"
          "int main(int argc, char** argv)\n{\n"
          "    if (argc < 2) { std::println(std::cerr, \"usage: calc <script>\"); return 64; }\n"
          "    std::ifstream in(argv[1]);\n"
          "    if (!in) { std::println(std::cerr, \"cannot open {}\", argv[1]); return 66; }\n"
          "    for (std::string line; std::getline(in, line);) std::println(\"{}\", Calc::Evaluate(line));\n}\n")
    for n in range(SCRIPTS):
        lines = [f"{n} + {k} * 2" for k in range(1, 6)]
        values = [(n + k) * 2 for k in range(1, 6)]
        write(os.path.join(folder, "test", "scripts", f"s{n:02}.calc"), "\n".join(lines) + "\n")
        write(os.path.join(folder, "test", "scripts", f"s{n:02}.expected"), "".join(f"{v}\n" for v in values))
    units = [f"src/Calc-{p}" for p in PARTITIONS]
    write(os.path.join(folder, "project.cpp"), f"""import std;
import Wendrel.Build;
namespace fs = std::filesystem;

extern "C" Wendrel::Configuration WendrelBuildProject(std::span<const std::string_view> args)
{{
    fs::path here = fs::path(__FILE__).parent_path();
    Wendrel::Configuration calc;
    calc.path = here;
    calc.name = calc.outputName = "calc";
    Wendrel::ApplyStandardArgs(calc, args);
    std::vector<fs::path> interfaces = {{"src/Calc", {", ".join(f'"{u}"' for u in units)}, "src/Calc-Detail"}};
    std::vector<fs::path> implementations = {{"src/main", "src/Calc"}};
    calc.GetInterfacesAndImplementations(interfaces, implementations);
    for (const auto& entry : fs::directory_iterator(here / "test/scripts"))
        if (entry.path().extension() == ".calc")
            calc.AddCommandTest("scripts/" + entry.path().stem().string(), {{entry.path().string()}})
                .ExpectOutputFile(fs::path(entry.path()).replace_extension(".expected"));
    return calc;
}}
""")
    modules = " ".join(["src/Calc.cppm"] + [f"{u}.cppm" for u in units] + ["src/Calc-Detail.cppm"])
    write(os.path.join(folder, "CMakeLists.txt"), f"""cmake_minimum_required(VERSION 4.3)
set(CMAKE_EXPERIMENTAL_CXX_IMPORT_STD "451f2fe2-a8a2-47c3-bc32-94786d8fc91b")
project(calc CXX)
set(CMAKE_CXX_STANDARD 26)
set(CMAKE_CXX_STANDARD_REQUIRED ON)
set(CMAKE_CXX_MODULE_STD ON)
enable_testing()
add_library(calclib STATIC)
target_sources(calclib PUBLIC FILE_SET CXX_MODULES FILES {modules} PRIVATE src/Calc.cpp)
add_executable(calc src/main.cpp)
target_link_libraries(calc PRIVATE calclib)
file(GLOB scripts ${{CMAKE_SOURCE_DIR}}/test/scripts/*.calc)
foreach(script IN LISTS scripts)
  get_filename_component(name ${{script}} NAME_WE)
  string(REPLACE ".calc" ".expected" expected ${{script}})
  add_test(NAME scripts/${{name}} COMMAND sh -c "$<TARGET_FILE:calc> \\"$1\\" | diff \\"$2\\" -" calc ${{script}} ${{expected}})
endforeach()
""")


def run(command, cwd, env=None):
    start = time.monotonic()
    done = subprocess.run(command, cwd=cwd, env=env, capture_output=True, text=True)
    wall = time.monotonic() - start
    if done.returncode != 0:
        sys.exit(f"interpreter_bench: {' '.join(command)} failed:\n{done.stdout}\n{done.stderr}")
    return wall, done.stdout


class Wendrel:
    name = "wendrel-build"

    def __init__(self, jobs, cache):
        self.env = dict(os.environ, WENDREL_BUILD_JOBS=str(jobs), XDG_CACHE_HOME=cache)

    def clean(self, folder):
        for sub in ("build", "bin"):
            shutil.rmtree(os.path.join(folder, sub), ignore_errors=True)

    def build_and_test(self, folder):
        wall, out = run([WENDREL, "test", "-q"], folder, self.env)
        return wall, out


class CMake:
    name = "CMake + ctest"

    def __init__(self, jobs, cmake, ninja, manifest):
        self.jobs, self.cmake, self.ninja, self.manifest = jobs, cmake, ninja, manifest
        self.ctest = os.path.join(os.path.dirname(cmake), "ctest")

    def clean(self, folder):
        shutil.rmtree(os.path.join(folder, "cmake-build"), ignore_errors=True)

    def build_and_test(self, folder):
        build = os.path.join(folder, "cmake-build")
        wall = 0.0
        if not os.path.exists(os.path.join(build, "build.ninja")):
            wall, _ = run([self.cmake, "-S", folder, "-B", build, "-G", "Ninja", f"-DCMAKE_MAKE_PROGRAM={self.ninja}",
                           f"-DCMAKE_CXX_COMPILER={cmake_compare.CXX}", "-DCMAKE_BUILD_TYPE=Release",
                           "-DCMAKE_CXX_FLAGS_RELEASE=-O3", "-DCMAKE_CXX_FLAGS=-stdlib=libc++ -march=native -mtune=native",
                           "-DCMAKE_EXE_LINKER_FLAGS=-fuse-ld=lld -static-libstdc++",
                           f"-DCMAKE_CXX_STDLIB_MODULES_JSON={self.manifest}", "-Wno-dev"], folder)
        w, _ = run([self.ninja, "-C", build, f"-j{self.jobs}"], folder)
        t, out = run([self.ctest, "--test-dir", build, "-j", str(self.jobs), "--output-on-failure"], folder)
        if "100% tests passed" not in out:
            sys.exit(f"interpreter_bench: ctest did not pass:\n{out}")
        return wall + w + t, out


def edit(folder, scenario, pair):
    if scenario == "interface":
        path = os.path.join(folder, "src", "Calc-Errors.cppm")
        with open(path, "a") as f:
            f.write(f"export namespace Calc {{ int Added{pair}x{time.monotonic_ns()}(); }}\n")
    elif scenario == "body":
        path = os.path.join(folder, "src", "Calc.cpp")
        with open(path) as f:
            text = f.read()
        with open(path, "w") as f:
            f.write(text.replace("std::int64_t value = std::stoll(words[0]);",
                                 f"std::int64_t value = std::stoll(words[0]) + {pair} - {pair};", 1)
                    if "std::stoll(words[0]);" in text else text + f"// edit {time.monotonic_ns()}\n")


def loadavg():
    with open("/proc/loadavg") as f:
        return float(f.read().split()[0])


def main():
    parser = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    parser.add_argument("--repeat", type=int, default=3)
    parser.add_argument("--jobs", type=int, default=os.cpu_count())
    parser.add_argument("--keep", action="store_true", help="keep the scratch folder")
    args = parser.parse_args()
    cmake, ninja, manifest = cmake_compare.install_tools()
    scratch = tempfile.mkdtemp(prefix="interpreter-bench-")
    cache = os.path.join(scratch, "cache")
    tools = [Wendrel(args.jobs, cache), CMake(args.jobs, cmake, ninja, manifest)]
    scenarios = ["cold", "interface", "body"]
    walls = {(t.name, s): [] for t in tools for s in scenarios}
    print(f"interpreter_bench: {len(PARTITIONS) + 2} module units, {SCRIPTS} script tests, -j{args.jobs}, "
          f"load {loadavg():.1f} on {os.cpu_count()} cores")
    # The std module of wendrel-build's per-user cache is made once, as on any used machine.
    warm = os.path.join(scratch, "warm")
    write_fixture(warm)
    tools[0].build_and_test(warm)
    for pair in range(args.repeat):
        for tool in tools:
            folder = os.path.join(scratch, f"{pair}-{tool.name.split()[0]}")
            write_fixture(folder)
            tool.clean(folder)
            for scenario in scenarios:
                if scenario != "cold":
                    edit(folder, scenario, pair)
                wall, _ = tool.build_and_test(folder)
                walls[(tool.name, scenario)].append(wall)
                print(f"  pair {pair + 1} {tool.name:14} {scenario:9} {wall:6.2f} s", flush=True)
    print(f"\n| scenario | wendrel-build test (s) | CMake build + ctest (s) | ratio (median of pairs) | pairs |")
    print("|---|---|---|---|---|")
    for scenario in scenarios:
        ours, theirs = walls[(tools[0].name, scenario)], walls[(tools[1].name, scenario)]
        ratios = [o / t for o, t in zip(ours, theirs)]
        pairs = " ".join(f"{r:.2f}" for r in ratios)
        print(f"| {scenario} | {statistics.median(ours):.2f} | {statistics.median(theirs):.2f} | "
              f"{statistics.median(ratios):.2f} | {pairs} |")
    print(f"\nload {loadavg():.1f} at the end")
    if not args.keep:
        shutil.rmtree(scratch, ignore_errors=True)


if __name__ == "__main__":
    main()
