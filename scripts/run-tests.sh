#!/usr/bin/env bash
# Sets up the machine, builds wendrel-build (bootstrap, then again from its own project.cpp)
# and runs the project's tests with `wendrel-build test`. Ends with a "N passed, N failed"
# line and exits 1 when any test failed. Arguments are passed on to `wendrel-build test`
# (name globs, --jobs=, --timeout=).
set -euo pipefail
cd "$(dirname "$0")/.."
root=$PWD

bash scripts/setup.sh
bash scripts/bootstrap.sh
tool=$root/out/bin/wendrel-build

echo "== building wendrel-build with itself"
"$tool" -q

echo "== installing the self-built wendrel-build and building an example with the installation"
rm -rf "$root/out/install" "$root/out/install-example"
"$tool" -q install --prefix="$root/out/install"
[ -f "$root/out/install/share/bash-completion/completions/wendrel-build" ] ||
    { echo "install put no bash completion into out/install/share" >&2; exit 1; }
cp -r examples/hello "$root/out/install-example"
rm -rf "$root/out/install-example/build" "$root/out/install-example/bin"
hello=$(cd "$root/out/install-example" && env -u WENDREL_BUILD_HOME "$root/out/install/bin/wendrel-build" -q -r)
[ "$hello" = "$(printf 'Hello, world!\n(optimised build)')" ] ||
    { echo "the installed wendrel-build built an example that printed: $hello" >&2; exit 1; }

echo "== a failing test must fail the run"
if (cd tests/fixtures/failing-suite && "$tool" test -q > "$root/out/failing-suite.log" 2>&1); then
    cat "$root/out/failing-suite.log"
    echo "wendrel-build test reported success for a project whose test fails" >&2
    exit 1
fi
grep -q "1 failed" "$root/out/failing-suite.log" || { cat "$root/out/failing-suite.log"; exit 1; }

echo "== tests"
log=$root/out/test-run.log
set +e
WENDREL_REPO=$root WENDREL_BUILD_HOME=$root/out/share/wendrel-build "$tool" test "$@" 2>&1 | tee "$log"
status=${PIPESTATUS[0]}
set -e
summary=$(grep -E '^[0-9]+ (passed|failed|crashed|timed out|skipped)' "$log" | tail -n 1 || true)
count() { grep -oE "[0-9]+ $1" <<< "$summary" | grep -oE '^[0-9]+' || echo 0; }
passed=$(count passed)
failed=$(( $(count failed) + $(count crashed) + $(count "timed out") ))
echo
echo "$passed passed, $failed failed"
if [ "$status" -ne 0 ] || [ "$failed" -ne 0 ] || [ "$passed" -eq 0 ]; then exit 1; fi
