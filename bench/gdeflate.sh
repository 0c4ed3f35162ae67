#!/bin/sh
# Builds and runs the GDeflate benchmark.
# Usage: bench/gdeflate.sh [vectors-dir] [--level N] [--dump DIR]
# Output goes to out/bench (the std module is precompiled there once).
set -eu
root=$(cd "$(dirname "$0")/.." && pwd)
out="$root/out/bench"
mkdir -p "$out"
cxx="clang++-22 -std=c++26 -stdlib=libc++ -O3"
if [ ! -f "$out/std.pcm" ]; then
    $cxx -Wno-reserved-identifier -Wno-reserved-module-identifier --precompile \
        /usr/lib/llvm-22/share/libc++/v1/std.cppm -o "$out/std.pcm"
fi
$cxx -fprebuilt-module-path="$out" "$root"/lib/GDeflate/*.cpp "$root/bench/GDeflateBench.cpp" \
    -o "$out/gdeflate-bench"
cd "$root"
exec "$out/gdeflate-bench" "$@"
