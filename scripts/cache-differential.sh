#!/usr/bin/env bash
# The long differential run of the shared build cache: two checkouts in different folders
# build in turns through one cache (a folder, then nginx), after random edits, now and then
# with another compiler; every result must be what a clean build without the cache gives
# (fake compiler) or what the project's model says it prints (real clang). CI runs the same
# test with small counts.
#
# Counts and seed, from the environment (this script's defaults in brackets):
#   WENDREL_DIFF_SEED              seed of the random projects and edits [20261221]
#   WENDREL_CACHE_DIFF_EDITS       fake-compiler edits per cache [300]
#   WENDREL_CACHE_DIFF_REAL_EDITS  real-clang edits per cache [30]
# A failure names the seed, the cache and the edit; the same seed and counts replay it.
# Prints the test's summary lines; exits 1 on any mismatch or when the test did not pass.
set -uo pipefail
cd "$(dirname "$0")/.."

export WENDREL_DIFF_SEED=${WENDREL_DIFF_SEED:-20261221}
export WENDREL_CACHE_DIFF_EDITS=${WENDREL_CACHE_DIFF_EDITS:-300}
export WENDREL_CACHE_DIFF_REAL_EDITS=${WENDREL_CACHE_DIFF_REAL_EDITS:-30}

bash scripts/bootstrap.sh > /dev/null || exit 1
WENDREL_TEST_TIMEOUT=0 bash scripts/test.sh build-cache-differential
status=$?
grep -h '^build-cache-differential (' out/tests/build-cache-differential.log 2>/dev/null
exit $status
