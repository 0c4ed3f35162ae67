#!/bin/sh
# Builds one libFuzzer target, fuzz/<target>.cpp, against the asset library, stb and
# the GDeflate codec, all compiled with AddressSanitizer, UBSan and fuzzer coverage, and runs it.
#
#   fuzz/run.sh <target> [seconds]     (default: 60 seconds)
#
# New inputs go to fuzz/corpus-work/<target> (not committed); the committed seeds in
# fuzz/corpus/<target> are read as well. Crashes are written to out/fuzz/<target>/.
# Extra libFuzzer options can follow the seconds, e.g. fuzz/run.sh obj_mtl 300 -jobs=4
set -eu
[ $# -ge 1 ] || { echo "usage: fuzz/run.sh <target> [seconds] [libFuzzer options]" >&2; exit 2; }
ROOT=$(cd "$(dirname "$0")/.." && pwd)
TARGET=$1
SECONDS_TO_RUN=${2:-60}
[ $# -ge 2 ] && shift 2 || shift 1
[ -f "$ROOT/fuzz/$TARGET.cpp" ] || { echo "fuzz/run.sh: no fuzz/$TARGET.cpp" >&2; exit 2; }

export OUT="$ROOT/out/fuzz/build"
export OPT_FLAGS="-O1 -g -fno-omit-frame-pointer -fsanitize=fuzzer-no-link,address,undefined -fno-sanitize-recover=undefined"
export GDEFLATE_ROOT="${GDEFLATE_ROOT:-$ROOT/lib}"
"$ROOT/asset-library/build.sh"

CXX=${CXX:-clang++-22}
compile_output=$($CXX -std=c++26 -stdlib=libc++ $OPT_FLAGS -fprebuilt-module-path="$OUT" -I"$GDEFLATE_ROOT" \
    "$ROOT/fuzz/$TARGET.cpp" -c -o "$OUT/fuzz-$TARGET.o" 2>&1) && [ -z "$compile_output" ] ||
    { echo "$compile_output" >&2; exit 1; }
# libc++ is linked statically, as in asset-library/build.sh. Debian's libFuzzer runtime
# is built against libstdc++, so that library is linked too (by file name: clang turns
# -lstdc++ into -lc++ under -stdlib=libc++). The two live in different namespaces.
$CXX -stdlib=libc++ -fsanitize=fuzzer,address,undefined -fuse-ld=lld -static-libstdc++ \
    "$OUT/fuzz-$TARGET.o" "$OUT/libwendrel-asset.a" -l:libstdc++.so.6 -o "$OUT/$TARGET"

WORK="$ROOT/fuzz/corpus-work/$TARGET"
ARTIFACTS="$ROOT/out/fuzz/$TARGET"
mkdir -p "$WORK" "$ARTIFACTS" "$ROOT/fuzz/corpus/$TARGET"
cd "$ARTIFACTS"
exec "$OUT/$TARGET" -max_total_time="$SECONDS_TO_RUN" -timeout=10 -rss_limit_mb=2048 \
    -artifact_prefix="$ARTIFACTS/" "$@" "$WORK" "$ROOT/fuzz/corpus/$TARGET"
