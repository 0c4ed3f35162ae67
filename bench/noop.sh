#!/usr/bin/env bash
# Measures a run with nothing to do on a generated project of a few hundred module units:
# generates the project (MODULES modules, each a primary interface, PARTITIONS partitions
# and IMPLEMENTATIONS implementation units), builds it once, then times further runs of
# `wendrel-build -q` (with hyperfine when it is installed) and lists the sources that a
# run with nothing to do opens (with strace when it is installed; there should be none).
# Usage: bench/noop.sh [wendrel-build] (default: out/bin/wendrel-build, after scripts/bootstrap.sh)
set -euo pipefail
cd "$(dirname "$0")/.."
root=$PWD
tool=$(readlink -f "${1:-out/bin/wendrel-build}")
MODULES=${MODULES:-40}
PARTITIONS=${PARTITIONS:-6}
IMPLEMENTATIONS=${IMPLEMENTATIONS:-3}
P=${NOOP_PROJECT:-$root/out/bench-noop}
export XDG_CACHE_HOME=${XDG_CACHE_HOME:-$root/out/bench-cache}

# A license block and some ordinary code, so that each source has a realistic size.
header() {
    printf '// Copyright (c) the authors of this generated project.\n'
    for i in $(seq 1 20); do printf '// Line %d of the usual licence text that every file of a project carries.\n' "$i"; done
}
body() {
    local tag=$1
    for i in $(seq 1 8); do
        cat <<EOF
/* Returns a value that depends on the argument, so the compiler has something to do. */
inline int Work_${tag}_$i(int n)
{
    const char* text = "import Fake; // not an import";
    int sum = 0;
    for (int k = 0; k < n; ++k) sum += k * $i + text[k % 8];
    return sum;
}
EOF
    done
}

generate() {
    rm -rf "$P/src"
    mkdir -p "$P/src"
    : > "$P/units.txt"
    for m in $(seq 1 "$MODULES"); do
        local name=Mod$m
        {
            header
            printf 'export module %s;\nimport std;\n' "$name"
            for p in $(seq 1 "$PARTITIONS"); do printf 'export import :Part%d;\n' "$p"; done
            body "$name"
        } > "$P/src/$name.cppm"
        echo "I src/$name" >> "$P/units.txt"
        for p in $(seq 1 "$PARTITIONS"); do
            {
                header
                printf 'export module %s:Part%d;\nimport std;\n' "$name" "$p"
                [ "$p" -gt 1 ] && printf 'import :Part%d;\n' $((p - 1))
                [ "$p" = 1 ] && [ "$m" -gt 1 ] && printf 'import Mod%d;\n' $((m - 1))
                printf 'export namespace %s {\n' "$name"
                body "${name}_$p"
                printf '}\n'
            } > "$P/src/$name-Part$p.cppm"
            echo "I src/$name-Part$p" >> "$P/units.txt"
        done
        for u in $(seq 1 "$IMPLEMENTATIONS"); do
            {
                header
                printf 'module %s;\nimport std;\n' "$name"
                body "${name}_impl$u"
                printf 'int Entry_%s_%d() { return Work_%s_impl%d_1(3); }\n' "$name" "$u" "$name" "$u"
            } > "$P/src/$name-impl$u.cpp"
            echo "C src/$name-impl$u" >> "$P/units.txt"
        done
    done
    {
        header
        printf 'import std;\nimport Mod%d;\nint main() { return Mod%d::Work_Mod%d_1_1(1) == -1; }\n' "$MODULES" "$MODULES" "$MODULES"
    } > "$P/src/main.cpp"
    echo "C src/main" >> "$P/units.txt"
    cat > "$P/project.cpp" <<'EOF'
// A generated project: its units are listed in units.txt ("I path" interfaces, "C path"
// implementation units, paths without extension).
import std;
import Wendrel.Build;

extern "C" Wendrel::Configuration WendrelBuildProject(std::span<const std::string_view> args)
{
    Wendrel::Configuration app;
    app.path = std::filesystem::path(__FILE__).parent_path();
    app.name = "noop-bench";
    app.outputName = "noop-bench";
    Wendrel::ApplyStandardArgs(app, args);
    std::vector<std::filesystem::path> interfaces, implementations;
    std::ifstream list(app.path / "units.txt");
    for (std::string line; std::getline(list, line);)
        (line.starts_with("I ") ? interfaces : implementations).emplace_back(line.substr(2));
    app.GetInterfacesAndImplementations(interfaces, implementations);
    return app;
}
EOF
}

[ -f "$P/units.txt" ] || generate
units=$(wc -l < "$P/units.txt")
echo "== $units units in $P, built with $tool"
(cd "$P" && "$tool" -q)
(cd "$P" && "$tool" -q)

if command -v strace > /dev/null; then
    (cd "$P" && strace -f -qq -e trace=openat,open -o "$P/strace.log" "$tool" -q)
    opened=$(grep -E '\.(cppm|cpp|c)"' "$P/strace.log" | grep -v ENOENT || true)
    echo "== sources opened by a run with nothing to do: $(grep -c . <<< "$opened" || true)"
    [ -n "$opened" ] && head -n 20 <<< "$opened"
fi

if command -v hyperfine > /dev/null; then
    (cd "$P" && hyperfine -N --warmup 2 --runs "${RUNS:-20}" "$tool -q")
else
    total=0
    for i in $(seq 1 "${RUNS:-20}"); do
        start=$(date +%s%N)
        (cd "$P" && "$tool" -q)
        total=$((total + $(date +%s%N) - start))
    done
    echo "== mean of ${RUNS:-20} runs with nothing to do: $((total / ${RUNS:-20} / 1000000)) ms"
fi
