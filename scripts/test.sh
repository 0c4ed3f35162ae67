#!/usr/bin/env bash
# Builds every tests/<name>/main.cpp against the bootstrapped library and runs them in
# parallel. Prints one line per test and a closing "N passed, N failed" line; exits 1
# when any test failed. Usage: scripts/test.sh [name-glob...]
# WENDREL_TEST_TIMEOUT: seconds each test may run (600; 0 for no limit).
# WENDREL_TEST_ARGS: arguments for every test program (a doctest filter such as -tc='*name*').
set -uo pipefail
cd "$(dirname "$0")/.."
. scripts/toolchain.sh
OUT=${OUT:-out}
B=$OUT/bootstrap
T=$OUT/tests
CXX=$(resolve_cxx) || exit 1
JOBS=${WENDREL_BUILD_JOBS:-$(nproc)}
mkdir -p "$T"
FLAGS="-stdlib=libc++ -std=c++26 -O1 -fprebuilt-module-path=$B -Ilib -Wno-unused-command-line-argument"

names=()
for dir in tests/*/; do
    name=$(basename "$dir")
    [ -f "$dir/main.cpp" ] || continue
    if [ $# -gt 0 ]; then
        keep=0; for g in "$@"; do case "$name" in $g) keep=1 ;; esac; done
        [ $keep = 1 ] || continue
    fi
    names+=("$name")
done

one() {
    name=$1; exe=$T/$name; log=$T/$name.log
    if [ ! -e "$exe" ] || [ "tests/$name/main.cpp" -nt "$exe" ] || [ "$OUT/lib/libwendrel-build.so" -nt "$exe" ]; then
        if ! $CXX $FLAGS "tests/$name/main.cpp" -o "$exe" -fuse-ld=lld -static-libstdc++ -L"$OUT/lib" -lwendrel-build "-Wl,-rpath,$PWD/$OUT/lib" > "$log" 2>&1; then
            echo "FAIL $name (build)"; sed 's/^/    /' "$log"; return
        fi
    fi
    start=$(date +%s%N)
    WENDREL_REPO="$PWD" WENDREL_BUILD_HOME="$PWD/$OUT/share/wendrel-build" timeout "${WENDREL_TEST_TIMEOUT:-600}" "$exe" ${WENDREL_TEST_ARGS:-} > "$log" 2>&1
    status=$?
    ms=$(( ($(date +%s%N) - start) / 1000000 ))
    case $status in
        0) echo "PASS $name (${ms}ms)" ;;
        77) echo "SKIP $name: $(tail -n 1 "$log")" ;;
        *) echo "FAIL $name (exit $status, ${ms}ms)"; sed 's/^/    /' "$log" | tail -n 60 ;;
    esac
}
export -f one
export CXX FLAGS OUT T

results=$(printf '%s\n' "${names[@]}" | xargs -P "$JOBS" -I{} bash -c 'one {}')
echo "$results"
passed=$(grep -c '^PASS' <<< "$results")
failed=$(grep -c '^FAIL' <<< "$results")
skipped=$(grep -c '^SKIP' <<< "$results")
echo
echo "$passed passed, $failed failed, $skipped skipped"
[ "$failed" -eq 0 ]
