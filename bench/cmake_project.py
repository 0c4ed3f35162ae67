#!/usr/bin/env python3
"""Writes a generated module project twice described, as a project.cpp for wendrel-build and
as a CMakeLists.txt for CMake's C++ modules support, over the same sources.

Two shapes of import graph, over modules `Hub` and M001..M{N-1}:
  hub     every module imports the hub, and the modules are in layers: a module imports one
          to three modules of the layer below it and sometimes one further down; the imports
          are in the partition `:C`, so every unit of a module waits for them.
  random  a module imports one to three modules chosen at random among the earlier ones, in
          its primary interface; its partitions import only their own module's units, so
          they can start at once. The module with the most direct importers is the "hub" of
          the edits below.
Both use a fixed seed, so a size and shape always give the same project. Every module has
four units: the partition `:C`, the partition `:A` (imports `:C`), the primary interface
(exports both) and an implementation unit. Each unit holds a few functions that sort, count
and format standard containers, so an -O3 compile takes a fraction of a second. main.cpp
imports every module that no other module imports and prints one checksum per module, so
the program's output depends on every unit.

Edits used by the benchmark (each but the touch rewrites one file and changes its content):
  leaf       a function body in the `:A` partition of a module nothing imports
  hub-touch  the hub's primary interface gets a new time, its content unchanged
  hub-body   the body of a non-inline function defined in the hub's primary interface
  hub-impl   a function body in the hub's implementation unit
  hub-decl   a new exported declaration in the hub's primary interface

Usage as a module: write_project(folder, modules, weight, shape), edit(folder, kind, modules,
weight, shape) and unit_graph(modules, shape), the units and what each imports.
"""
import os
import random

MODULE_NAME = "M{:03d}"


def write(path, text):
    os.makedirs(os.path.dirname(path), exist_ok=True)
    try:
        with open(path) as existing:
            if existing.read() == text:
                return  # unchanged files keep their times
    except FileNotFoundError:
        pass
    with open(path, "w") as out:
        out.write(text)


def layers_for(modules):
    """Number of layers above the hub: deeper graphs for bigger projects."""
    return max(2, min(8, round(modules ** 0.5 / 2)))


SHAPES = ("hub", "random")


def plan(modules, shape="hub", seed=15):
    """Layer of each module (hub shape; 0 for all in the random shape), the modules each one
    imports (besides the hub in the hub shape), the modules nothing imports, and the module
    the hub edits change."""
    if shape == "random":
        return random_plan(modules, seed)
    if shape != "hub":
        raise ValueError(f"unknown shape {shape}; known: {', '.join(SHAPES)}")
    rng = random.Random(seed)
    count = layers_for(modules)
    layer = {0: 0}
    others = list(range(1, modules))
    for index, k in enumerate(others):
        layer[k] = 1 + index * count // len(others)
    by_layer = {}
    for k, l in layer.items():
        by_layer.setdefault(l, []).append(k)
    deps = {0: []}
    for k in others:
        l = layer[k]
        chosen = set()
        if l > 1:
            below = by_layer[l - 1]
            chosen |= set(rng.sample(below, min(len(below), rng.randint(1, 3))))
            if l > 2 and rng.random() < 0.5:
                chosen.add(rng.choice(by_layer[rng.randint(1, l - 2)]))
        deps[k] = sorted(chosen)
    imported = {d for k in deps for d in deps[k]} | {0}
    leaves = [k for k in others if k not in imported]
    return layer, deps, leaves, 0


def random_plan(modules, seed):
    rng = random.Random(seed)
    deps = {0: []}
    for k in range(1, modules):
        deps[k] = sorted(rng.sample(range(k), min(k, rng.randint(1, 3))))
    importers = {k: 0 for k in range(modules)}
    for k in deps:
        for d in deps[k]:
            importers[d] += 1
    leaves = [k for k in range(1, modules) if importers[k] == 0]
    target = max(range(modules), key=lambda k: (importers[k], -k))
    return {k: 0 for k in range(modules)}, deps, leaves, target


def module_name(k):
    return "Hub" if k == 0 else MODULE_NAME.format(k)


def namespace(k):
    return "hub" if k == 0 else f"m{k:03d}"


def unit_graph(modules, shape="hub"):
    """{unit: [units it imports]} over the units of the project (`std` left out): interface
    units by their file stem (`M001-C`, `M001`), implementation units by their file name
    (`M001.cpp`, `main.cpp`). An implementation unit imports its primary interface."""
    _, deps, leaves, _ = plan(modules, shape)
    graph = {}
    for k in range(modules):
        name = module_name(k)
        imported = [module_name(d) for d in deps[k]]
        if shape == "hub":
            graph[f"{name}-C"] = (["Hub"] if k else []) + imported
            graph[name] = [f"{name}-C", f"{name}-A"]
        else:
            graph[f"{name}-C"] = []
            graph[name] = [f"{name}-C", f"{name}-A"] + imported
        graph[f"{name}-A"] = [f"{name}-C"]
        graph[f"{name}.cpp"] = [name]
    graph["main.cpp"] = ["Hub"] + [module_name(k) for k in leaves]
    return graph


def work_function(name, salt, weight):
    """A function with a distinct lambda per sort, so each one instantiates code of its own."""
    return f"""int {name}(int n)
{{
    std::vector<std::pair<std::string, int>> rows;
    for (int j = 0; j < n; ++j)
        rows.emplace_back("{name}-" + std::to_string(j * {salt % 97 + 3}) + "-" + std::to_string(j % 7), (j * {salt % 89 + 5}) ^ {salt % 31});
    std::ranges::sort(rows, [](const auto& a, const auto& b) {{
        return a.second != b.second ? a.second < b.second : a.first > b.first;
    }});
    std::map<std::string, int> counts;
    for (const auto& [text, value] : rows)
        counts[text.substr(0, text.size() % {weight + 5} + 1)] += value;
    std::unordered_map<int, std::string> names;
    for (const auto& [text, value] : counts)
        names.emplace(value % {salt % 13 + 2}, text);
    unsigned acc = {salt % 1000};
    for (const auto& [key, text] : names)
        acc = acc * 31u + static_cast<unsigned>(key) + static_cast<unsigned>(text.size());
    return static_cast<int>(acc % 1000003u);
}}
"""


def functions(prefix, salt, count, weight):
    names = [f"{prefix}{i}" for i in range(count)]
    code = "".join(work_function(n, salt * 7 + i, weight) for i, n in enumerate(names))
    return names, code


def module_sources(k, deps, weight, hub_edits, shape="hub", target=0):
    """The four sources of module k, as {file name: text}; hub_edits are those of the module
    `target` (the hub)."""
    name = module_name(k)
    ns = namespace(k)
    per_unit = weight
    sources = {}

    # The hub shape imports the hub and the dependencies in the partition :C, the random shape
    # imports the dependencies in the primary interface.
    imported = (["Hub"] if k and shape == "hub" else []) + [module_name(d) for d in deps]
    imports = "".join(f"import {d};\n" for d in imported)
    c_names, c_code = functions("CoreWork", k * 4 + 0, per_unit, weight)
    dep_sum = " + ".join([f"{namespace(d)}::Checksum()" for d in deps] + ["0"])
    if shape == "hub":
        hub_use = f"hub::Mix({k}) + hub::Tally<Item>{{}}.Add(Item{{\"{ns}\", {k}}}).Total()" if k else "0"
    else:
        hub_use = f"{namespace(target)}::Mix({k})" if target in deps else "0"
    dependency_code = f"""inline int DependencySum() {{ return {dep_sum}; }}
inline int HubPart() {{ return {hub_use}; }}
"""
    sources[f"{name}-C.cppm"] = f"""export module {name}:C;
import std;
{imports if shape == "hub" else ""}
export namespace {ns} {{
struct Item
{{
    std::string label;
    int value = 0;
    int Weight() const {{ return value * 3 + static_cast<int>(label.size()); }}
}};
{"template <class T> struct Tally { int total = 0; Tally& Add(const T& t) { total += t.Weight(); return *this; } int Total() const { return total; } };" if k == 0 else ""}
{"".join(f"int {n}(int n);" + chr(10) for n in c_names)}
int Checksum();
{dependency_code if shape == "hub" else ""}}}

namespace {ns} {{
{c_code}
}}
"""
    a_names, a_code = functions("AlgoWork", k * 4 + 1, per_unit, weight)
    sources[f"{name}-A.cppm"] = f"""export module {name}:A;
import std;
import :C;

export namespace {ns} {{
{"".join(f"int {n}(int n);" + chr(10) for n in a_names)}
template <class F> int Fold(F f, int n) {{ int acc = 0; for (int i = 0; i < n; ++i) acc = acc * 17 + f(i); return acc; }}
}}

namespace {ns} {{
// leaf edit marker: 0
{a_code}
}}
"""
    p_names, p_code = functions("MainWork", k * 4 + 2, per_unit, weight)
    hub_extra = ""
    if k == target:
        mix_bias, declarations = hub_edits
        hub_extra = f"""export namespace {ns} {{
int Mix(int x)
{{
    return x * 31 + {7 + mix_bias};
}}
{"".join(f"int Extra{i}(int);" + chr(10) for i in range(declarations))}
}}
"""
    sources[f"{name}.cppm"] = f"""export module {name};
import std;
export import :C;
export import :A;
{imports if shape == "random" else ""}
{hub_extra}
export namespace {ns} {{
{"".join(f"int {n}(int n);" + chr(10) for n in p_names)}
int Combined();
{dependency_code if shape == "random" else ""}}}

namespace {ns} {{
{p_code}
}}
"""
    i_names, i_code = functions("ImplWork", k * 4 + 3, per_unit, weight)
    all_work = c_names + a_names + p_names + i_names
    body = " ^ ".join(f"{n}(12)" for n in all_work)
    sources[f"{name}.cpp"] = f"""module {name};
import std;

namespace {ns} {{
// body edit marker: 0
{i_code}
int Combined()
{{
    return Fold([](int i) {{ return i + 1; }}, 4) + ({body});
}}

int Checksum()
{{
    static const int value = static_cast<int>((static_cast<unsigned>(Combined()) + static_cast<unsigned>(DependencySum()) + static_cast<unsigned>(HubPart())) % 1000003u);
    return value;
}}
}}
"""
    return sources


def main_source(leaves):
    imports = "".join(f"import {module_name(k)};\n" for k in leaves)
    lines = "".join(f"    std::println(\"{module_name(k)} {{}}\", {namespace(k)}::Checksum());\n"
                    for k in leaves)
    return f"""import std;
import Hub;
{imports}
int main()
{{
    std::println("hub {{}}", hub::Checksum());
{lines}}}
"""


def wendrel_project(interfaces, implementations):
    listed = lambda names: ",\n        ".join(f'"src/{n}"' for n in names)
    return f"""import std;
import Wendrel.Build;

extern "C" Wendrel::Configuration WendrelBuildProject(std::span<const std::string_view> args)
{{
    Wendrel::Configuration app;
    app.path = std::filesystem::path(__FILE__).parent_path();
    app.name = "a";
    app.outputName = "app";
    Wendrel::ApplyStandardArgs(app, args);
    std::vector<std::filesystem::path> interfaces = {{
        {listed(interfaces)}}};
    std::vector<std::filesystem::path> implementations = {{
        {listed(implementations)}}};
    app.GetInterfacesAndImplementations(interfaces, implementations);
    return app;
}}
"""


def cmake_lists(interface_files, implementation_files):
    listed = lambda names: "\n    ".join(f"src/{n}" for n in names)
    return f"""cmake_minimum_required(VERSION 4.3)
# `import std` is still behind CMake's experimental gate; this value belongs to CMake 4.3.
set(CMAKE_EXPERIMENTAL_CXX_IMPORT_STD "451f2fe2-a8a2-47c3-bc32-94786d8fc91b")
project(bench CXX)
set(CMAKE_CXX_STANDARD 26)
set(CMAKE_CXX_STANDARD_REQUIRED ON)
set(CMAKE_CXX_EXTENSIONS OFF)
set(CMAKE_CXX_MODULE_STD ON)
add_executable(app
    {listed(implementation_files)})
target_sources(app PRIVATE FILE_SET CXX_MODULES FILES
    {listed(interface_files)})
"""


def hub_state(folder):
    path = os.path.join(folder, ".hub-edits")
    try:
        with open(path) as f:
            bias, declarations = (int(x) for x in f.read().split())
            return bias, declarations
    except FileNotFoundError:
        return 0, 0


def write_project(folder, modules, weight, shape="hub"):
    """Writes sources, project.cpp and CMakeLists.txt; returns (units, leaves, deps)."""
    layer, deps, leaves, target = plan(modules, shape)
    src = os.path.join(folder, "src")
    edits = hub_state(folder)
    interfaces, implementations, files_i, files_c = [], [], [], []
    for k in range(modules):
        for file, text in module_sources(k, deps[k], weight, edits, shape, target).items():
            write(os.path.join(src, file), text)
        name = module_name(k)
        interfaces += [f"{name}-C", f"{name}-A", name]
        implementations.append(name)
        files_i += [f"{name}-C.cppm", f"{name}-A.cppm", f"{name}.cppm"]
        files_c.append(f"{name}.cpp")
    write(os.path.join(src, "main.cpp"), main_source(leaves))
    implementations.append("main")
    files_c.append("main.cpp")
    write(os.path.join(folder, "project.cpp"), wendrel_project(interfaces, implementations))
    write(os.path.join(folder, "CMakeLists.txt"), cmake_lists(files_i, files_c))
    return 4 * modules + 1, leaves, deps


def hub_file(modules, shape, kind):
    """The file a hub edit changes, relative to the project's src folder."""
    name = module_name(plan(modules, shape)[3])
    return f"{name}.cpp" if kind == "hub-impl" else f"{name}.cppm"


def bump_marker(path, marker):
    """Counts the edit marker up and gives the first function after it a new starting value:
    a real change of code, in a function body."""
    with open(path) as f:
        text = f.read()
    start = text.index(marker) + len(marker)
    end = text.index("\n", start)
    count = int(text[start:end]) + 1
    text = text[:start] + str(count) + text[end:]
    first = text.index("unsigned acc = ", end) + len("unsigned acc = ")
    stop = text.index(";", first)
    text = text[:first] + str(1000 + count) + text[stop:]
    with open(path, "w") as f:
        f.write(text)


def edit(folder, kind, modules, weight, shape="hub"):
    """Applies one edit of the given kind; returns the file it rewrote (or touched)."""
    _, deps, leaves, target = plan(modules, shape)
    src = os.path.join(folder, "src")
    if kind == "leaf":
        path = os.path.join(src, f"{module_name(leaves[-1])}-A.cppm")
        bump_marker(path, "// leaf edit marker: ")
        return path
    path = os.path.join(src, hub_file(modules, shape, kind))
    if kind == "hub-touch":
        os.utime(path)
        return path
    if kind == "hub-impl":
        bump_marker(path, "// body edit marker: ")
        return path
    bias, declarations = hub_state(folder)
    if kind == "hub-body":
        bias += 1
    elif kind == "hub-decl":
        declarations += 1
    else:
        raise ValueError(f"unknown edit {kind}")
    with open(os.path.join(folder, ".hub-edits"), "w") as f:
        f.write(f"{bias} {declarations}\n")
    sources = module_sources(target, deps[target], weight, (bias, declarations), shape, target)
    write(path, sources[os.path.basename(path)])
    return path
