#!/usr/bin/env bash
# Installs what wendrel-build needs from Debian's packages. Safe to run again.
set -euo pipefail

packages=(clang-22 lld-22 llvm-22 libc++-22-dev libc++abi-22-dev libclang-rt-22-dev
          doctest-dev libstb-dev git cmake ninja-build pkg-config zlib1g-dev ca-certificates
          libc++-22-dev-wasm32 libclang-rt-22-dev-wasm32 wasi-libc
          libcurl4-openssl-dev libssl-dev libprotobuf-c-dev)
# Tools that some tests need (cross-running through qemu, HTTP serving, WebAssembly under
# Node, the browser test in Chromium, validating SPIR-V, the editor check with clangd, the
# build cache served by nginx and its messages read back by protoc): without them those
# tests fail.
optional=(qemu-user python3 chromium spirv-tools clangd-22 nginx-light protobuf-compiler)
# Node.js may come from elsewhere than Debian (a newer release); Debian's is taken only
# when there is none.
command -v node >/dev/null 2>&1 || optional+=(nodejs)
command -v npm >/dev/null 2>&1 || optional+=(npm)

# playwright-core, which drives Chromium in the browser test, goes into the test's own
# folder (node_modules is not committed); it downloads no browser.
install_browser_driver() {
    local dir=tests/web-browser
    [ -d "$dir/node_modules/playwright-core" ] && return 0
    command -v npm >/dev/null 2>&1 || { echo "setup: npm is missing, cannot install playwright-core" >&2; return 1; }
    echo "setup: installing playwright-core into $dir"
    (cd "$dir" && npm ci --no-audit --no-fund --loglevel=error >/dev/null) ||
        { echo "setup: npm could not install playwright-core" >&2; return 1; }
}
cd "$(dirname "$0")/.."

# An arm64 sysroot for the aarch64-linux-gnu cross target: Debian's arm64 C library, libc++
# and libgcc unpacked into a folder (libc++-22-dev cannot be installed for two architectures
# at once). Builds for the target use it with --sysroot=<folder>; qemu-aarch64 runs them.
arm64_sysroot=build/third-party/sysroot-aarch64-linux-gnu
arm64_packages() {
    local gcc
    gcc=$(dpkg-query -W -f='${Package} ${Status}\n' 'libgcc-*-dev' 2>/dev/null | awk '/ok installed/ { print $1 }' | sort -V | tail -n 1)
    echo libc++-22-dev libc++abi-22-dev libunwind-22-dev libc6-dev libc6 linux-libc-dev libcrypt-dev libcrypt1 \
        libgcc-s1 libatomic1 "${gcc:-libgcc-12-dev}"
}
make_arm64_sysroot() {
    [ -e "$arm64_sysroot/.unpacked" ] && return 0
    local debs p
    debs=$(mktemp -d)
    echo "setup: unpacking an arm64 sysroot into $arm64_sysroot"
    for p in $(arm64_packages); do
        (cd "$debs" && apt-get download -qq "$p:arm64" >/dev/null 2>&1) ||
            { echo "setup: apt-get could not download $p:arm64" >&2; rm -rf "$debs"; return 1; }
    done
    rm -rf "$arm64_sysroot"
    mkdir -p "$arm64_sysroot"
    for p in "$debs"/*.deb; do dpkg-deb -x "$p" "$arm64_sysroot"; done
    (cd "$debs" && ls *.deb) > "$arm64_sysroot/.unpacked"
    rm -rf "$debs"
}
need_arm64=0
[ -e "$arm64_sysroot/.unpacked" ] || need_arm64=1
dpkg --print-foreign-architectures | grep -qx arm64 || need_arm64=2

missing=()
for p in "${packages[@]}" "${optional[@]}"; do
    dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "ok installed" || missing+=("$p")
done

# glslang is built from Debian's source package (scripts/glslang.sh), which apt-get fetches
# through deb-src entries for the archives and suites the machine already installs from.
src_list=/etc/apt/sources.list.d/wendrel-build-deb-src.sources
need_src=0
apt-cache showsrc glslang 2>/dev/null | grep -q '^Package: glslang' || need_src=1

if [ ${#missing[@]} -eq 0 ] && [ $need_src = 0 ] && [ $need_arm64 = 0 ]; then
    install_browser_driver
    echo "setup: everything is installed"
    exit 0
fi

if [ "$(id -u)" -eq 0 ]; then
    SUDO=""
elif command -v sudo >/dev/null 2>&1; then
    SUDO="sudo"
else
    echo "setup: cannot install ${missing[*]:-} (or add deb-src entries): not root and sudo is not available; run it as root" >&2
    exit 1
fi

# The deb-src twin of every Debian entry: deb822 stanzas of *.sources files whose URIs name
# a Debian archive, and "deb" lines of the one-line lists.
deb_src_entries() {
    local f
    for f in /etc/apt/sources.list.d/*.sources; do
        [ -e "$f" ] && [ "$f" != "$src_list" ] || continue
        awk 'BEGIN { RS = ""; ORS = "\n\n" }
             /URIs:[^\n]*debian/ && /Types:[^\n]*deb/ {
                 sub(/Types:[^\n]*/, "Types: deb-src"); print
             }' "$f"
    done
    for f in /etc/apt/sources.list /etc/apt/sources.list.d/*.list; do
        [ -e "$f" ] || continue
        awk '$1 == "deb" && /debian/ {
                 print "Types: deb-src"
                 i = 2
                 if ($2 ~ /^\[/) { while ($i !~ /\]$/) i++; i++ }
                 print "URIs: " $i; print "Suites: " $(i + 1)
                 c = ""; for (j = i + 2; j <= NF; j++) c = c " " $j
                 print "Components:" c; print ""
             }' "$f"
    done
}

export DEBIAN_FRONTEND=noninteractive
if [ $need_src = 1 ]; then
    entries=$(deb_src_entries)
    if [ -z "$entries" ]; then
        echo "setup: no Debian entry in /etc/apt/sources.list or /etc/apt/sources.list.d to add deb-src entries for" >&2
        exit 1
    fi
    echo "setup: adding deb-src entries in $src_list"
    printf '%s\n' "$entries" | $SUDO tee "$src_list" > /dev/null
fi
if [ $need_arm64 = 2 ]; then
    echo "setup: adding the arm64 architecture for the cross target's packages"
    $SUDO dpkg --add-architecture arm64
fi
echo "setup: installing ${missing[*]:-nothing new}"
if ! $SUDO apt-get update -qq; then
    echo "setup: apt-get update failed" >&2
    exit 1
fi
if [ ${#missing[@]} -gt 0 ] && ! $SUDO apt-get install -y -qq "${missing[@]}" >/dev/null; then
    echo "setup: apt-get could not install ${missing[*]}" >&2
    exit 1
fi
# The tests start nginx on a port of their own; the service the package may have started
# on port 80 is not needed.
if printf '%s\n' "${missing[@]}" | grep -qx nginx-light; then
    $SUDO systemctl disable --now nginx >/dev/null 2>&1 || $SUDO service nginx stop >/dev/null 2>&1 || true
fi
make_arm64_sysroot
install_browser_driver
echo "setup: done"
