#!/usr/bin/env bash
# Builds wendrel-build from its sources without wendrel-build: precompiles std and the
# module interface units in dependency order, compiles the rest in parallel, links the
# library and the front end, and lays out the installation tree under out/.
# Only what is out of date is rebuilt, judged by file times.
set -euo pipefail
cd "$(dirname "$0")/.."
. scripts/toolchain.sh

OUT=${OUT:-out}
B=$OUT/bootstrap
JOBS=${WENDREL_BUILD_JOBS:-$(nproc)}
CXX=$(resolve_cxx)
CC=$(resolve_cc "$CXX")
mkdir -p "$B" "$OUT/bin" "$OUT/lib" "$OUT/share/wendrel-build"

# glslang, built once from Debian's source package with this toolchain, is linked into the
# library to compile shaders.
bash scripts/glslang.sh
GLSLANG=build/third-party/glslang/install
GLSLANG_LIBS=()
for l in SPIRV glslang-default-resource-limits glslang MachineIndependent OSDependent GenericCodeGen OGLCompiler; do
    GLSLANG_LIBS+=("$GLSLANG/lib/lib$l.a")
done

COMMON="-stdlib=libc++ -std=c++26 -fPIC -O2"
CXXFLAGS="$COMMON -fprebuilt-module-path=$B -Ilib -isystem $GLSLANG/include -D WENDREL_BUILD_CONFIGURATION_TYPE_SHARED_LIBRARY"

newer() { [ ! -e "$2" ] || [ "$1" -nt "$2" ]; }   # true when $2 is missing or older than $1

# Runs a compile; any output is a failure, as in wendrel-build itself.
run() {
    local out
    out=$("$@" 2>&1) || { printf '%s\n%s\n' "$*" "$out" >&2; return 1; }
    if [ -n "$out" ]; then printf '%s\n%s\n' "$*" "$out" >&2; return 1; fi
}

# std module.
manifest=$(readlink -f "$($CXX -stdlib=libc++ -print-library-module-manifest-path)")
relative=$(sed -n 's/.*"source-path": *"\([^"]*std\.cppm\)".*/\1/p' "$manifest" | head -n1)
stdsrc=$(dirname "$manifest")/$relative
# Debian installs the manifest away from the LLVM tree it describes; the source path is
# then relative to the LLVM library folder beside the compiler.
[ -e "$stdsrc" ] || stdsrc=$(dirname "$(readlink -f "$(command -v "$CXX")")")/../lib/$relative
if newer "$stdsrc" "$B/std.pcm"; then
    echo "bootstrap: std.pcm"
    run $CXX $COMMON -Wno-reserved-identifier -Wno-reserved-module-identifier --precompile "$stdsrc" -o "$B/std.pcm"
fi

# Module interface units, ordered by their imports.
# The installed interfaces, the asset library's, and the internal partitions of each subsystem.
units=$(ls interfaces/*.cppm asset-library/*.cppm 2>/dev/null; find implementations -name '*.cppm' | sort)
order=$(awk '
    FNR == 1 { file = FILENAME; files[++n] = file }
    match($0, /^[ \t]*(export[ \t]+)?module[ \t]+[A-Za-z0-9_.:-]+[ \t]*;/) {
        s = substr($0, RSTART, RLENGTH); sub(/^[ \t]*(export[ \t]+)?module[ \t]+/, "", s); sub(/[ \t]*;.*/, "", s)
        name[file] = s; own = s; sub(/:.*/, "", own); owner[file] = own; unit[s] = file
    }
    match($0, /^[ \t]*(export[ \t]+)?import[ \t]+:?[A-Za-z0-9_.-]+[ \t]*;/) {
        s = substr($0, RSTART, RLENGTH); sub(/^[ \t]*(export[ \t]+)?import[ \t]+/, "", s); sub(/[ \t]*;.*/, "", s)
        imports[file] = imports[file] " " s
    }
    function visit(f,   parts, k, dep) {
        if (state[f] == 2) return
        state[f] = 1
        split(imports[f], parts, " ")
        for (k in parts) {
            dep = parts[k]; if (dep ~ /^:/) dep = owner[f] dep
            if ((dep in unit) && state[unit[dep]] != 1) visit(unit[dep])
        }
        state[f] = 2; print f
    }
    END { for (i = 1; i <= n; i++) visit(files[i]) }
' $units)

pcm_of() { local b; b=$(basename "$1" .cppm); echo "$B/$b.pcm"; }
newest_pcm="$B/std.pcm"
for src in $order; do
    pcm=$(pcm_of "$src")
    if newer "$src" "$pcm" || newer "$newest_pcm" "$pcm"; then
        echo "bootstrap: precompile $src"
        run $CXX $CXXFLAGS --precompile "$src" -o "$pcm"
    fi
    [ "$pcm" -nt "$newest_pcm" ] && newest_pcm=$pcm
done

# Objects, in parallel.
jobs_file=$B/jobs.txt; : > "$jobs_file"
objects=()
for src in $order; do
    pcm=$(pcm_of "$src"); obj=${pcm%.pcm}.o; objects+=("$obj")
    newer "$pcm" "$obj" && echo "$CXX $CXXFLAGS -Wno-unused-command-line-argument -c $pcm -o $obj" >> "$jobs_file"
done
for src in $(find implementations -name '*.cpp' | sort; ls asset-library/*.cpp 2>/dev/null; find lib -name '*.cpp' 2>/dev/null); do
    obj=$B/$(echo "${src%.cpp}" | tr / _)_impl.o; objects+=("$obj")
    if newer "$src" "$obj" || newer "$newest_pcm" "$obj"; then
        echo "$CXX $CXXFLAGS -c $src -o $obj" >> "$jobs_file"
    fi
done
for src in $(find lib -name '*.c' 2>/dev/null); do
    obj=$B/$(echo "${src%.c}" | tr / _)_source.o; objects+=("$obj")
    newer "$src" "$obj" && echo "$CC -O2 -fPIC -c $src -o $obj" >> "$jobs_file"
done
if [ -s "$jobs_file" ]; then
    echo "bootstrap: compiling $(wc -l < "$jobs_file") units on $JOBS jobs"
    export -f run
    tr '\n' '\0' < "$jobs_file" | xargs -0 -P "$JOBS" -I{} bash -c 'run {}'
fi

# The library, the front end and the home.
lib=$OUT/lib/libwendrel-build.so
relink=0
for o in "${objects[@]}" "${GLSLANG_LIBS[@]}"; do newer "$o" "$lib" && relink=1; done
if [ $relink = 1 ]; then
    echo "bootstrap: linking $lib"
    run $CXX -stdlib=libc++ -fuse-ld=lld -static-libstdc++ -shared "${objects[@]}" -Wl,--start-group "${GLSLANG_LIBS[@]}" -Wl,--end-group -o "$lib" -Wl,-Bsymbolic-functions -lprotobuf-c -lpthread -ldl
fi
fe_obj=$B/front-end_main.o
if newer front-end/main.cpp "$fe_obj" || newer "$newest_pcm" "$fe_obj"; then
    run $CXX $CXXFLAGS -c front-end/main.cpp -o "$fe_obj"
fi
if newer "$fe_obj" "$OUT/bin/wendrel-build" || newer "$lib" "$OUT/bin/wendrel-build"; then
    echo "bootstrap: linking $OUT/bin/wendrel-build"
    run $CXX -stdlib=libc++ -fuse-ld=lld -static-libstdc++ "$fe_obj" -o "$OUT/bin/wendrel-build" -L"$OUT/lib" -lwendrel-build '-Wl,-rpath,$ORIGIN/../lib'
fi
home=$OUT/share/wendrel-build
for f in interfaces/*.cppm; do
    cmp -s "$f" "$home/$(basename "$f")" || cp -p "$f" "$home/"
done
if [ -d wasi-runtime ]; then
    mkdir -p "$home/wasi-runtime"
    for f in wasi-runtime/*; do cmp -s "$f" "$home/$f" || cp -p "$f" "$home/wasi-runtime/"; done
fi
# The asset reader library's sources, which Wendrel::AssetLibrary builds for a program.
mkdir -p "$home/asset-library/lib/GDeflate" "$home/asset-library/lib/stb"
for f in asset-library/*.cppm asset-library/*.cpp; do cmp -s "$f" "$home/$f" || cp -p "$f" "$home/asset-library/"; done
for f in lib/GDeflate/* lib/stb/stb.c; do cmp -s "$f" "$home/asset-library/$f" || cp -p "$f" "$home/asset-library/$f"; done
completion=$OUT/share/bash-completion/completions/wendrel-build
mkdir -p "$(dirname "$completion")"
cmp -s front-end/wendrel-build.bash "$completion" || cp -p front-end/wendrel-build.bash "$completion"
echo "bootstrap: $OUT/bin/wendrel-build is ready"
