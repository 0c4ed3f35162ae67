#!/bin/sh
# Builds and runs the GDeflate tests from the repository root (arguments go to doctest).
# Exit code 77 means the reference vectors were not found.
set -eu
root=$(cd "$(dirname "$0")/../.." && pwd)
out="$root/out/tests"
mkdir -p "$out"
cxx="clang++-22 -std=c++26 -stdlib=libc++"
if [ ! -f "$out/std.pcm" ]; then
    $cxx -O2 -Wno-reserved-identifier -Wno-reserved-module-identifier --precompile \
        /usr/lib/llvm-22/share/libc++/v1/std.cppm -o "$out/std.pcm"
fi
$cxx -O2 -Wall -Wextra -fprebuilt-module-path="$out" "$root"/lib/GDeflate/*.cpp \
    "$root/tests/gdeflate/main.cpp" -o "$out/gdeflate-test"
cd "$root"
exec "$out/gdeflate-test" "$@"
