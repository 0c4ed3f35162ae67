#!/usr/bin/env bash
# The no-op build against Ninja: generates module projects of about 100, 400 and 1200 units
# (bench/noop_project.py), builds each once with wendrel-build and once with ninja from a
# build.ninja over the same sources, then measures a build with nothing to do: its median
# time over repeated runs (hyperfine when present, else a loop), the files it opens and the
# processes and threads it starts (strace -f). Prints one table, with each no-op time as a
# multiple of ninja's.
# Usage: bench/noop.sh [units...] (after scripts/bootstrap.sh); RUNS=<n> sets the repeats,
# NOOP_DIR=<folder> where the projects are written.
set -euo pipefail
cd "$(dirname "$0")/.."
. scripts/toolchain.sh
OUT=${OUT:-out}
# Where the projects are written (a short folder keeps the link commands short).
D=${NOOP_DIR:-/tmp/wendrel-noop}
RUNS=${RUNS:-30}
TOOL=$PWD/$OUT/bin/wendrel-build
SIZES=("$@")
[ ${#SIZES[@]} -gt 0 ] || SIZES=(100 400 1200)

[ -x "$TOOL" ] || { echo "bench/noop.sh: $TOOL is missing; run scripts/bootstrap.sh first" >&2; exit 1; }

# Installs a Debian package when its command is missing and this user may install.
install_package() {
    local package=$1
    local sudo=()
    if [ "$(id -u)" -ne 0 ]; then
        command -v sudo > /dev/null 2>&1 && sudo -n true 2> /dev/null || return 1
        sudo=(sudo -n)
    fi
    echo "bench/noop.sh: installing $package" >&2
    "${sudo[@]}" apt-get install -y -q "$package" > /dev/null 2>&1 ||
        { "${sudo[@]}" apt-get update -q > /dev/null 2>&1 && "${sudo[@]}" apt-get install -y -q "$package" > /dev/null 2>&1; }
}

need() { # command package required
    command -v "$1" > /dev/null 2>&1 && return 0
    install_package "$2" && command -v "$1" > /dev/null 2>&1 && return 0
    if [ "$3" = required ]; then
        echo "bench/noop.sh: $1 is needed and could not be installed; install the Debian package $2 (apt-get install $2)" >&2
        exit 1
    fi
    echo "bench/noop.sh: $1 not available (Debian package $2); timing with a shell loop instead" >&2
    return 1
}
need ninja ninja-build required
need strace strace required
HYPERFINE=0
need hyperfine hyperfine optional && HYPERFINE=1

CXX=$(resolve_cxx)
export XDG_CACHE_HOME=$PWD/$OUT/bench-cache
export WENDREL_BUILD_HOME=${WENDREL_BUILD_HOME:-$PWD/$OUT/share/wendrel-build}

# Median wall time in milliseconds of a command run in a folder.
median_ms() {
    local dir=$1; shift
    if [ $HYPERFINE = 1 ]; then
        (cd "$dir" && hyperfine -N --warmup 3 --runs "$RUNS" --export-json "$D/hyperfine.json" -- "$*" > /dev/null 2>&1)
        python3 -c 'import json,sys; print("%.1f" % (json.load(open(sys.argv[1]))["results"][0]["median"] * 1000))' "$D/hyperfine.json"
    else
        local times=()
        for _ in 1 2 3; do (cd "$dir" && "$@" > /dev/null 2>&1); done
        for _ in $(seq "$RUNS"); do
            local start end
            start=$(date +%s%N)
            (cd "$dir" && "$@" > /dev/null 2>&1)
            end=$(date +%s%N)
            times+=($(( (end - start) / 1000 )))
        done
        printf '%s\n' "${times[@]}" | sort -n | awk '{ t[NR] = $1 } END { printf "%.1f\n", t[int((NR + 1) / 2)] / 1000 }'
    fi
}

# Files opened, processes started and threads started by one run (strace -f).
counts() {
    local dir=$1; shift
    (cd "$dir" && strace -f -qq -o "$D/open.trace" -e trace=open,openat,openat2 "$@" > /dev/null 2>&1)
    (cd "$dir" && strace -f -qq -o "$D/spawn.trace" -e trace=execve,clone,clone3,vfork,fork "$@" > /dev/null 2>&1)
    local opened processes threads
    opened=$(grep -cE '(^|[ ])open(at2?)?\(' "$D/open.trace" || true)
    # The first execve is the measured program itself.
    processes=$(grep -E '(^|[ ])(clone3?|v?fork)\(' "$D/spawn.trace" | grep -vc CLONE_THREAD || true)
    threads=$(grep -E '(^|[ ])clone3?\(' "$D/spawn.trace" | grep -c CLONE_THREAD || true)
    execs=$(( $(grep -cE '(^|[ ])execve\(' "$D/spawn.trace" || true) - 1 ))
    echo "$opened $processes $execs $threads"
}

mkdir -p "$D"
rows=()
for size in "${SIZES[@]}"; do
    project=$D/p$size
    units=$(python3 bench/noop_project.py "$project" "$size" "$CXX")
    echo "== $units units: building with wendrel-build and with ninja" >&2
    (cd "$project" && "$TOOL" -q) || { echo "bench/noop.sh: wendrel-build failed on the $units-unit project" >&2; exit 1; }
    (cd "$project" && ninja -j "$(nproc)" > "$D/ninja-$size.log") || { cat "$D/ninja-$size.log" >&2; exit 1; }
    (cd "$project" && "$TOOL" -q && ninja > /dev/null) # both settled: the next runs have nothing to do
    if ! (cd "$project" && ninja -n | grep -q 'no work to do'); then
        echo "bench/noop.sh: ninja still finds work in the $units-unit project" >&2
        exit 1
    fi
    ours_ms=$(median_ms "$project" "$TOOL" -q)
    read -r ours_open ours_proc ours_exec ours_threads < <(counts "$project" "$TOOL" -q)
    ninja_ms=$(median_ms "$project" ninja)
    read -r ninja_open ninja_proc ninja_exec ninja_threads < <(counts "$project" ninja)
    ratio=$(python3 -c 'import sys; print("%.2f" % (float(sys.argv[1]) / float(sys.argv[2])))' "$ours_ms" "$ninja_ms")
    rows+=("$units wendrel-build $ours_ms ${ratio}x $ours_open $ours_proc $ours_exec $ours_threads")
    rows+=("$units ninja $ninja_ms 1.00x $ninja_open $ninja_proc $ninja_exec $ninja_threads")
done

echo
echo "No-op build (median of $RUNS runs$([ $HYPERFINE = 1 ] && echo ', hyperfine'); load average $(cut -d' ' -f1 /proc/loadavg) on $(nproc) cores)"
printf '%-6s %-14s %12s %9s %13s %10s %6s %8s\n' units tool "no-op ms" "x ninja" "files opened" processes execs threads
for row in "${rows[@]}"; do
    # shellcheck disable=SC2086
    printf '%-6s %-14s %12s %9s %13s %10s %6s %8s\n' $row
done
