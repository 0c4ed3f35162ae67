#!/usr/bin/env bash
# Builds the benchmark driver against the bootstrapped library and runs it: a synthetic
# project of a few hundred module units, built cold, with nothing changed, and after one
# touch. Every compiler command is timed through a wrapper to measure the ideal schedule.
# Usage: bench/run.sh (after scripts/bootstrap.sh)
set -euo pipefail
cd "$(dirname "$0")/.."
. scripts/toolchain.sh
OUT=${OUT:-out}
B=$OUT/bootstrap
D=$OUT/bench
CXX=$(resolve_cxx)
mkdir -p "$D"
$CXX -stdlib=libc++ -std=c++26 -O1 -fprebuilt-module-path=$B -Wno-unused-command-line-argument \
    bench/bench.cpp -o "$D/bench" -fuse-ld=lld -static-libstdc++ -L"$OUT/lib" -lwendrel-build "-Wl,-rpath,$PWD/$OUT/lib"

log=$PWD/$D/commands.log
real=$(command -v "$CXX")
cat > "$D/timed-cxx.sh" <<WRAP
#!/bin/sh
start=\$(date +%s%N)
"$real" "\$@"
status=\$?
echo "\$start \$(date +%s%N) \$*" >> "$log"
exit \$status
WRAP
chmod +x "$D/timed-cxx.sh"
export XDG_CACHE_HOME=$PWD/$OUT/bench-cache
export WENDREL_CXX=$PWD/$D/timed-cxx.sh
export WENDREL_CC=$(resolve_cc "$CXX")
# The wrapper hides the compiler's own folder, so libc++'s std module is named directly.
export LIBCXX_DIR=${LIBCXX_DIR:-$(dirname "$(dirname "$(readlink -f "$real")")")}
export WENDREL_BUILD_HOME=$PWD/$OUT/share/wendrel-build
"$D/bench" "$PWD/$D/project" "$log"
