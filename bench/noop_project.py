#!/usr/bin/env python3
"""Writes a module project of about N units for the no-op benchmark, twice described: as a
project.cpp for wendrel-build and as a build.ninja with explicit precompile, object and
link edges for ninja, over the same sources.

Modules Mod0..Mod{M-1} (M = N / 5) form a binary tree: each module has three partitions,
:P0 imports the parent module, :P1 imports :P0, :P2 imports :P1, the primary interface
exports all three, and an implementation unit defines the functions they declare.
main.cpp imports four leaves. Units do not import std, so compiles are quick.

Usage: noop_project.py <folder> <units> <c++ compiler>
"""
import os
import sys


def write(path, text):
    os.makedirs(os.path.dirname(path), exist_ok=True)
    try:
        with open(path) as existing:
            if existing.read() == text:
                return  # unchanged files keep their times, so a rerun stays a no-op
    except FileNotFoundError:
        pass
    with open(path, "w") as out:
        out.write(text)


def parent(k):
    return (k - 1) // 2 if k > 0 else None


def main():
    folder, units, cxx = sys.argv[1], int(sys.argv[2]), sys.argv[3]
    modules = max(1, units // 5)
    src = os.path.join(folder, "src")
    # A few leaves only: one command line through /bin/sh -c may not pass 128 KiB.
    leaves = [k for k in range(modules) if 2 * k + 1 >= modules][-4:]

    # Sources, and the direct imports of every unit (by module name).
    imports = {}
    for k in range(modules):
        p = parent(k)
        base = f"kMod{p} + 1" if p is not None else "1"
        write(f"{src}/Mod{k}-P0.cppm",
              f"export module Mod{k}:P0;\n" + (f"import Mod{p};\n" if p is not None else "") +
              f"export constexpr int kMod{k} = {base};\nexport int f{k}_0();\n")
        write(f"{src}/Mod{k}-P1.cppm",
              f"export module Mod{k}:P1;\nimport :P0;\nexport int f{k}_1();\n"
              f"export inline int g{k}_1() {{ return kMod{k} * 2; }}\n")
        write(f"{src}/Mod{k}-P2.cppm",
              f"export module Mod{k}:P2;\nimport :P1;\nexport int f{k}_2();\n"
              f"export inline int g{k}_2() {{ return g{k}_1() + 1; }}\n")
        write(f"{src}/Mod{k}.cppm",
              f"export module Mod{k};\nexport import :P0;\nexport import :P1;\nexport import :P2;\n")
        write(f"{src}/Mod{k}.cpp",
              f"module Mod{k};\nint f{k}_0() {{ return kMod{k}; }}\nint f{k}_1() {{ return g{k}_1(); }}\n"
              f"int f{k}_2() {{ return g{k}_2(); }}\n")
        imports[f"Mod{k}:P0"] = [f"Mod{p}"] if p is not None else []
        imports[f"Mod{k}:P1"] = [f"Mod{k}:P0"]
        imports[f"Mod{k}:P2"] = [f"Mod{k}:P1"]
        imports[f"Mod{k}"] = [f"Mod{k}:P0", f"Mod{k}:P1", f"Mod{k}:P2"]
    body = " + ".join(f"f{k}_0()" for k in leaves)
    write(f"{src}/main.cpp", "".join(f"import Mod{k};\n" for k in leaves) +
          f"int main() {{ return ({body}) > 0 ? 0 : 1; }}\n")

    interfaces = []
    for k in range(modules):
        interfaces += [f"src/Mod{k}", f"src/Mod{k}-P0", f"src/Mod{k}-P1", f"src/Mod{k}-P2"]
    implementations = [f"src/Mod{k}" for k in range(modules)] + ["src/main"]
    listed = lambda names: ",\n        ".join(f'"{n}"' for n in names)
    write(os.path.join(folder, "project.cpp"), f"""import std;
import Wendrel.Build;

extern "C" Wendrel::Configuration WendrelBuildProject(std::span<const std::string_view> args)
{{
    Wendrel::Configuration app;
    app.path = std::filesystem::path(__FILE__).parent_path();
    app.name = "app";
    app.outputName = "app";
    Wendrel::ApplyStandardArgs(app, args);
    std::vector<std::filesystem::path> interfaces = {{
        {listed(interfaces)}}};
    std::vector<std::filesystem::path> implementations = {{
        {listed(implementations)}}};
    app.GetInterfacesAndImplementations(interfaces, implementations);
    return app;
}}
""")

    # Every module file a unit needs: its imports and, as clang needs, theirs.
    closure = {}

    def needs(name):
        if name not in closure:
            found = set()
            for imported in imports[name]:
                found.add(imported)
                found |= needs(imported)
            closure[name] = found
        return closure[name]

    out = "ninja-out"
    pcm = lambda name: f"{out}/{name.replace(':', '-')}.pcm"

    def edge(rule, output, source, names):
        flags = " ".join(f"-fmodule-file={n}={pcm(n)}" for n in sorted(names))
        implicit = " ".join(pcm(n) for n in sorted(names))
        return (f"build {output}: {rule} {source}" + (f" | {implicit}" if implicit else "") +
                f"\n  modules = {flags}\n")

    lines = [f"""cxx = {cxx}
flags = -stdlib=libc++ -std=c++26 -O3
rule pcm
  command = $cxx $flags $modules -MD -MF $out.d $in --precompile -o $out
  depfile = $out.d
  deps = gcc
rule pcmobj
  command = $cxx $flags $modules -Wno-unused-command-line-argument $in -c -o $out
rule cxx
  command = $cxx $flags $modules -MD -MF $out.d $in -c -o $out
  depfile = $out.d
  deps = gcc
rule link
  command = $cxx $flags $in -o $out -fuse-ld=lld
"""]
    objects = []
    for k in range(modules):
        for name, file in [(f"Mod{k}", f"Mod{k}")] + [(f"Mod{k}:P{j}", f"Mod{k}-P{j}") for j in range(3)]:
            lines.append(edge("pcm", pcm(name), f"src/{file}.cppm", needs(name)))
            lines.append(edge("pcmobj", f"{out}/{file}.o", pcm(name), needs(name)))
            objects.append(f"{out}/{file}.o")
        implementation = needs(f"Mod{k}") | {f"Mod{k}"}
        lines.append(edge("cxx", f"{out}/Mod{k}_impl.o", f"src/Mod{k}.cpp", implementation))
        objects.append(f"{out}/Mod{k}_impl.o")
    main_needs = set()
    for k in leaves:
        main_needs |= needs(f"Mod{k}") | {f"Mod{k}"}
    lines.append(edge("cxx", f"{out}/main_impl.o", "src/main.cpp", main_needs))
    objects.append(f"{out}/main_impl.o")
    lines.append(f"build {out}/app: link {' '.join(objects)}\ndefault {out}/app\n")
    write(os.path.join(folder, "build.ninja"), "".join(lines))
    print(5 * modules + 1)


if __name__ == "__main__":
    main()
