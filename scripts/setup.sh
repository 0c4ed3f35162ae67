#!/usr/bin/env bash
# Installs what wendrel-build needs from Debian's packages. Safe to run again.
set -euo pipefail

packages=(clang-22 lld-22 llvm-22 libc++-22-dev libc++abi-22-dev libclang-rt-22-dev
          doctest-dev libstb-dev git cmake ca-certificates
          libc++-22-dev-wasm32 libclang-rt-22-dev-wasm32 wasi-libc)
# Tools that some tests need (cross-running through qemu, HTTP serving, WebAssembly under
# Node, the browser test in Chromium): without them those tests fail.
optional=(qemu-user python3 chromium)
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

missing=()
for p in "${packages[@]}" "${optional[@]}"; do
    dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "ok installed" || missing+=("$p")
done
if [ ${#missing[@]} -eq 0 ]; then
    install_browser_driver
    echo "setup: everything is installed"
    exit 0
fi

if [ "$(id -u)" -eq 0 ]; then
    SUDO=""
elif command -v sudo >/dev/null 2>&1; then
    SUDO="sudo"
else
    echo "setup: cannot install ${missing[*]}: not root and sudo is not available; install them as root" >&2
    exit 1
fi

export DEBIAN_FRONTEND=noninteractive
echo "setup: installing ${missing[*]}"
if ! $SUDO apt-get update -qq || ! $SUDO apt-get install -y -qq "${missing[@]}" >/dev/null; then
    echo "setup: apt-get could not install ${missing[*]}" >&2
    exit 1
fi
install_browser_driver
echo "setup: done"
