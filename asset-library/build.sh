#!/bin/sh
# Builds the asset library with plain clang commands, for local development until the
# project's own build covers it.
#
#   asset-library/build.sh [test]
#
# Environment:
#   OUT            output folder (default: out/assetlib)
#   OPT_FLAGS      code generation flags used for every unit, std.pcm included
#                  (default: -O3), e.g. "-O1 -g -fsanitize=fuzzer-no-link,address"
#   GDEFLATE_ROOT  folder holding GDeflate/GDeflate.h and the codec's sources
#                  (default: lib)
# With "test", also builds tests/asset-library/main.cpp and runs it.
# Any compiler output counts as a failure, as in the project's build.
set -eu
ROOT=$(cd "$(dirname "$0")/.." && pwd)
OUT=${OUT:-$ROOT/out/assetlib}
OPT_FLAGS=${OPT_FLAGS:--O3}
GDEFLATE_ROOT=${GDEFLATE_ROOT:-$ROOT/lib}
CXX=${CXX:-clang++-22}
CC=${CC:-clang-22}
AR=${AR:-llvm-ar-22}
LIB=$ROOT/asset-library
mkdir -p "$OUT"

CXXFLAGS="-std=c++26 -stdlib=libc++ $OPT_FLAGS -fPIC -fprebuilt-module-path=$OUT"

# Runs a command; fails when it fails or prints anything.
run() {
    if ! output=$("$@" 2>&1) || [ -n "$output" ]; then
        echo "FAILED: $*" >&2
        [ -n "$output" ] && echo "$output" >&2
        exit 1
    fi
}

# Interface unit: .cppm -> .pcm -> .o; the .pcm is named after the module
# (':' of a partition becomes '-'), which is the file's own name here.
interface() {
    name=$(basename "$1" .cppm)
    run $CXX $CXXFLAGS --precompile "$1" -o "$OUT/$name.pcm"
    run $CXX $CXXFLAGS -Wno-unused-command-line-argument "$OUT/$name.pcm" -c -o "$OUT/$name.o"
    OBJECTS="$OBJECTS $OUT/$name.o"
}

implementation() {
    name=$(basename "$1" .cpp)
    run $CXX $CXXFLAGS -I"$GDEFLATE_ROOT" "$1" -c -o "$OUT/${name}_impl.o"
    OBJECTS="$OBJECTS $OUT/${name}_impl.o"
}

OBJECTS=""
if [ ! -f "$OUT/std.pcm" ]; then
    run $CXX -std=c++26 -stdlib=libc++ $OPT_FLAGS -Wno-reserved-identifier -Wno-reserved-module-identifier \
        --precompile /usr/lib/llvm-22/share/libc++/v1/std.cppm -o "$OUT/std.pcm"
fi
interface "$LIB/Wendrel.Math.cppm"
interface "$LIB/Wendrel.Asset-Compression.cppm"
interface "$LIB/Wendrel.Asset-Texture.cppm"
interface "$LIB/Wendrel.Asset-Mesh.cppm"
interface "$LIB/Wendrel.Asset.cppm"
for unit in Compression Texture Containers Import; do
    implementation "$LIB/$unit.cpp"
done
run $CC "$ROOT/lib/stb/stb.c" $OPT_FLAGS -c -fPIC -o "$OUT/stb.o"
OBJECTS="$OBJECTS $OUT/stb.o"
for source in "$GDEFLATE_ROOT"/GDeflate/*.cpp; do
    [ -f "$source" ] || continue
    name=GDeflate-$(basename "$source" .cpp)
    run $CXX $CXXFLAGS -I"$GDEFLATE_ROOT/GDeflate" "$source" -c -o "$OUT/$name.o"
    OBJECTS="$OBJECTS $OUT/$name.o"
done
rm -f "$OUT/libwendrel-asset.a"
run $AR rcs "$OUT/libwendrel-asset.a" $OBJECTS

# libc++ is linked statically: this machine's shared libc++ is an older release than
# the 22 headers and lacks symbols they use (std::hash of strings, float from_chars).
if [ "${1:-}" = test ]; then
    run $CXX $CXXFLAGS "$ROOT/tests/asset-library/main.cpp" -c -o "$OUT/test-main.o"
    run $CXX -stdlib=libc++ $OPT_FLAGS -fuse-ld=lld -static-libstdc++ "$OUT/test-main.o" "$OUT/libwendrel-asset.a" -o "$OUT/asset-library-tests"
    (cd "$ROOT/tests/asset-library" && "$OUT/asset-library-tests")
fi
