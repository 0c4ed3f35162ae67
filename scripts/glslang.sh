#!/usr/bin/env bash
# Builds glslang, which wendrel-build links to compile shaders, from Debian's source package
# with the project's own clang and libc++ (Debian's glslang-dev is built against libstdc++,
# whose std:: cannot meet libc++'s). Static libraries and headers go to
# build/third-party/glslang/install. Does nothing when that build is there and was made from
# the same source version with the same compiler; concurrent runs wait for each other.
# Needs the deb-src entries that scripts/setup.sh adds.
set -euo pipefail
cd "$(dirname "$0")/.."
. scripts/toolchain.sh

DIR=$PWD/build/third-party/glslang
PREFIX=$DIR/install
JOBS=${WENDREL_BUILD_JOBS:-$(nproc)}
CXX=$(resolve_cxx)
CC=$(resolve_cc "$CXX")

mkdir -p "$DIR"
exec 9> "$DIR/.lock"
flock 9

# The source version apt-get would fetch; without deb-src entries, the one built last.
version=$(apt-cache showsrc glslang 2>/dev/null | sed -n 's/^Version: //p' | sort -V | tail -n 1 || true)
key="glslang ${version:-?} $CXX $("$CXX" -dumpversion) -stdlib=libc++ Release rtti"
if [ -f "$PREFIX/.built" ] && { [ -z "$version" ] || [ "$(cat "$PREFIX/.built")" = "$key" ]; }; then
    exit 0
fi
if [ -z "$version" ]; then
    echo "glslang: apt-get has no source package for glslang; run scripts/setup.sh, which adds deb-src entries" >&2
    exit 1
fi

echo "glslang: building $version from Debian's source package with $CXX and libc++"
rm -rf "$DIR/source" "$DIR/build" "$PREFIX"
mkdir -p "$DIR/source"
(cd "$DIR/source" && apt-get source -qq --download-only "glslang=$version" > fetch.log 2>&1) ||
    { cat "$DIR/source/fetch.log" >&2; echo "glslang: apt-get source glslang failed" >&2; exit 1; }
# The upstream tarball of the package: Debian's own patches change how its packages link
# (pkg-config files, Debian's SPIRV-Tools), nothing this build uses.
tar -xzf "$DIR"/source/glslang_*.orig.tar.gz -C "$DIR/source"
src=$(find "$DIR/source" -mindepth 1 -maxdepth 1 -type d | head -n 1)

cmake -S "$src" -B "$DIR/build" -DCMAKE_BUILD_TYPE=Release \
    -DCMAKE_C_COMPILER="$CC" -DCMAKE_CXX_COMPILER="$CXX" \
    -DCMAKE_CXX_FLAGS=-stdlib=libc++ -DCMAKE_EXE_LINKER_FLAGS=-stdlib=libc++ \
    -DCMAKE_POSITION_INDEPENDENT_CODE=ON -DBUILD_SHARED_LIBS=OFF -DENABLE_RTTI=ON \
    -DENABLE_OPT=OFF -DENABLE_HLSL=OFF -DENABLE_GLSLANG_BINARIES=OFF -DENABLE_SPVREMAPPER=OFF \
    -DENABLE_CTEST=OFF -DBUILD_TESTING=OFF -DBUILD_EXTERNAL=OFF \
    -DCMAKE_INSTALL_PREFIX="$PREFIX" > "$DIR/configure.log" 2>&1 ||
    { tail -n 40 "$DIR/configure.log" >&2; echo "glslang: cmake could not configure the build" >&2; exit 1; }
cmake --build "$DIR/build" -j "$JOBS" > "$DIR/build.log" 2>&1 ||
    { grep -E -B2 -A8 'error' "$DIR/build.log" | head -n 60 >&2; echo "glslang: the build failed (see $DIR/build.log)" >&2; exit 1; }
cmake --install "$DIR/build" > "$DIR/install.log" 2>&1 ||
    { tail -n 20 "$DIR/install.log" >&2; echo "glslang: installing the build failed" >&2; exit 1; }
# The default resource limits and the directory-stack includer belong to glslang's
# stand-alone tools, which this build leaves out: the one is compiled here, the other is a
# header.
ar=$(dirname "$(readlink -f "$(command -v "$CXX")")")/llvm-ar
"$CXX" -stdlib=libc++ -O3 -DNDEBUG -fPIC -I"$src" -c "$src/StandAlone/ResourceLimits.cpp" -o "$DIR/build/ResourceLimits.o"
"$ar" rcs "$PREFIX/lib/libglslang-default-resource-limits.a" "$DIR/build/ResourceLimits.o"
cp "$src/StandAlone/DirStackFileIncluder.h" "$PREFIX/include/glslang/"
rm -rf "$DIR/build" "$DIR/source"
printf '%s\n' "$key" > "$PREFIX/.built"
echo "glslang: installed in $PREFIX"
