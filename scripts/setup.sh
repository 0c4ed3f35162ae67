#!/usr/bin/env bash
# Installs what wendrel-build needs from Debian's packages. Safe to run again.
set -euo pipefail

packages=(clang-22 lld-22 llvm-22 libc++-22-dev libc++abi-22-dev libclang-rt-22-dev
          doctest-dev libstb-dev git cmake ninja-build pkg-config zlib1g-dev ca-certificates)
# Tools that some tests need (cross-running through qemu, HTTP serving): without them those
# tests fail.
optional=(qemu-user python3)

missing=()
for p in "${packages[@]}" "${optional[@]}"; do
    dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "ok installed" || missing+=("$p")
done
if [ ${#missing[@]} -eq 0 ]; then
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
echo "setup: done"
