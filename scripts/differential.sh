#!/usr/bin/env bash
# The long differential runs: after many random edits of a random project, an
# incremental build must give what a clean build of the same tree gives (or fail as it
# does), with the fake compiler (tests/build-differential) and with real clang through
# wendrel-build (tests/build-differential-real: edits, builds killed at random moments,
# cold builds of a project of many modules). CI runs the same tests with small counts.
#
# Counts and seed, from the environment (this script's defaults in brackets):
#   WENDREL_DIFF_SEED         seed of the random projects and edits [20261101]
#   WENDREL_DIFF_EDITS        edits built with the fake compiler [2000]
#   WENDREL_DIFF_REAL_EDITS   edits built with real clang [200]
#   WENDREL_DIFF_KILLS        killed builds; every other one kills the whole process
#                             group, the others the tool alone [50]
#   WENDREL_DIFF_COLD_BUILDS  cold builds of the many-module project [20]
#   WENDREL_DIFF_MODULES      modules of that project [100]
#   WENDREL_DIFF_SHAPE        the projects' shapes, run one after the other with the counts
#                             above [one-library]: one-library (a library and an executable)
#                             and two-libraries (a second library using the first, an
#                             executable using both, tests on each, every kind of edit:
#                             renames, moves between the libraries, code-generation failures)
# A failure names the seed and the edit; running again with that seed and count replays it.
#
# Prints the number of edits, kills and builds and the number of mismatches; exits 1 on
# any mismatch or when a test did not run to its end.
set -uo pipefail
cd "$(dirname "$0")/.."

export WENDREL_DIFF_SEED=${WENDREL_DIFF_SEED:-20261101}
export WENDREL_DIFF_EDITS=${WENDREL_DIFF_EDITS:-2000}
export WENDREL_DIFF_REAL_EDITS=${WENDREL_DIFF_REAL_EDITS:-200}
export WENDREL_DIFF_KILLS=${WENDREL_DIFF_KILLS:-50}
export WENDREL_DIFF_COLD_BUILDS=${WENDREL_DIFF_COLD_BUILDS:-20}
export WENDREL_DIFF_MODULES=${WENDREL_DIFF_MODULES:-100}

bash scripts/bootstrap.sh > /dev/null || exit 1
shapes=${WENDREL_DIFF_SHAPE:-one-library}

number() { grep -oE "[0-9]+ $1" <<< "$2" | head -n 1 | grep -oE '^[0-9]+'; }

total=0
missing=0
report() {
    local label=$1 line=$2 count=$3
    if [ -z "$line" ]; then
        echo "$label: did not run to its end (see out/tests/build-differential*.log)"
        missing=1
        return
    fi
    local text="$label: $(number "$count" "$line") $count"
    for kind in mismatches "wrong clean builds" failed; do
        local n
        n=$(number "$kind" "$line")
        [ -n "$n" ] || continue
        total=$((total + n))
        text="$text, $n $kind"
    done
    echo "$text"
}

for shape in $shapes; do
    WENDREL_DIFF_SHAPE=$shape WENDREL_TEST_TIMEOUT=0 bash scripts/test.sh build-differential build-differential-real

    # Each test prints one summary line per run: "...: seed S, shape X, N edits ..., M mismatches, ...".
    summary() { grep -h "^$1: .*, shape $shape," "out/tests/$2.log" 2>/dev/null | tail -n 1; }
    fake=$(summary build-differential build-differential)
    real=$(summary build-differential-real build-differential-real)
    kills=$(summary "build-differential-real kills" build-differential-real)
    cold=$(summary "build-differential-real cold" build-differential-real)

    echo
    echo "== differential runs, seed $WENDREL_DIFF_SEED, shape $shape"
    report "fake compiler" "$fake" "edits"
    report "real clang" "$real" "edits"
    report "kills" "$kills" "killed builds"
    report "cold builds" "$cold" "cold builds"
done
echo
echo "mismatches in all (wrong clean builds and failed cold builds included): $total"
[ "$total" -eq 0 ] && [ "$missing" -eq 0 ]
