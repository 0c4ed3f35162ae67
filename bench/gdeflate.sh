#!/bin/sh
# Builds and runs the GDeflate benchmark beside libdeflate (Debian's libdeflate-dev, installed
# here when missing): first the one-thread table pinned to one core, then the decoding of a
# 64 MiB container on one thread and on eight, pinned to eight cores.
#
# Usage: bench/gdeflate.sh [--single | --parallel N] [--vectors DIR] [--dump DIR]
# Environment: BENCH_CORE   the core of the one-thread table (default: the last one)
#              BENCH_CORES  the cores of the parallel figure (default: the last eight)
# Output goes to out/bench (the asset library and the std module are built there once).
set -eu
root=$(cd "$(dirname "$0")/.." && pwd)
out="$root/out/bench"
mkdir -p "$out"

if [ ! -f /usr/include/libdeflate.h ]; then
    sudo=""
    [ "$(id -u)" -eq 0 ] || sudo=sudo
    $sudo apt-get install -y libdeflate-dev >/dev/null 2>&1 ||
        { $sudo apt-get update >/dev/null && $sudo apt-get install -y libdeflate-dev >/dev/null; }
fi

OUT="$out/assetlib" OPT_FLAGS=-O3 "$root/asset-library/build.sh"
cxx="clang++-22 -std=c++26 -stdlib=libc++ -O3"
$cxx -fprebuilt-module-path="$out/assetlib" "$root/bench/GDeflateBench.cpp" -c -o "$out/gdeflate-bench.o"
$cxx -fuse-ld=lld -static-libstdc++ "$out/gdeflate-bench.o" "$out/assetlib/libwendrel-asset.a" -ldeflate -lpthread \
    -o "$out/gdeflate-bench"

last=$(($(nproc) - 1))
core=${BENCH_CORE:-$last}
first=$((last >= 7 ? last - 7 : 0))
cores=${BENCH_CORES:-$first-$last}
cd "$root"
case "${1:-}" in
--single) exec taskset -c "$core" "$out/gdeflate-bench" "$@" ;;
--parallel) exec taskset -c "$cores" "$out/gdeflate-bench" "$@" ;;
esac
taskset -c "$core" "$out/gdeflate-bench" --single "$@"
echo
taskset -c "$cores" "$out/gdeflate-bench" --parallel 8 "$@"
