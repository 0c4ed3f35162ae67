#!/bin/sh
# Builds a GDeflate fuzz target with libFuzzer, AddressSanitizer and UBSan, and runs it.
# Usage: fuzz/run.sh gdeflate_decode|gdeflate_roundtrip [seconds (default 60)] [libFuzzer options...]
# New corpus entries go to fuzz/corpus-work/<target> (not committed); the committed seeds in
# fuzz/corpus/<target> are read but never written. Crash reproducers land in out/fuzz.
set -eu
if [ $# -lt 1 ]; then
    echo "usage: $0 <target> [seconds] [libFuzzer options...]" >&2
    exit 2
fi
target=$1
seconds=${2:-60}
[ $# -ge 2 ] && shift 2 || shift 1
root=$(cd "$(dirname "$0")/.." && pwd)
if [ ! -f "$root/fuzz/$target.cpp" ]; then
    echo "$0: no fuzz target $target (fuzz/$target.cpp)" >&2
    exit 2
fi
out="$root/out/fuzz"
mkdir -p "$out" "$root/fuzz/corpus-work/$target" "$root/fuzz/corpus/$target"
cxx="clang++-22 -std=c++26 -stdlib=libc++ -O2 -g -fno-omit-frame-pointer"
sanitize="-fsanitize=address,undefined -fno-sanitize-recover=undefined"
# The codec uses `import std;`; its module must be built with the same sanitizers. The
# libFuzzer runtime is built against libstdc++, which is linked next to libc++ (by file name:
# with -stdlib=libc++ clang turns -lstdc++ into -lc++).
if [ ! -f "$out/std.pcm" ]; then
    $cxx $sanitize -fsanitize=fuzzer-no-link -Wno-reserved-identifier -Wno-reserved-module-identifier \
        --precompile /usr/lib/llvm-22/share/libc++/v1/std.cppm -o "$out/std.pcm"
fi
$cxx $sanitize -fsanitize=fuzzer -fprebuilt-module-path="$out" "$root"/lib/GDeflate/*.cpp \
    "$root/fuzz/$target.cpp" -o "$out/$target" \
    -Wl,--push-state,--no-as-needed -l:libstdc++.so.6 -Wl,--pop-state
case $target in
    gdeflate_roundtrip) maxLen=140000 ;;
    *) maxLen=70000 ;;
esac
cd "$out"
exec "./$target" -max_total_time="$seconds" -max_len="$maxLen" -timeout=20 -rss_limit_mb=4096 \
    -artifact_prefix="$out/$target-" "$@" "$root/fuzz/corpus-work/$target" "$root/fuzz/corpus/$target"
