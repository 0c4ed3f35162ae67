#!/usr/bin/env bash
# Edits saved while builds run, on a file system that keeps whole-second times: makes an ext4
# image with 128-byte inodes (no room for sub-second times), mounts it on a loop device, and
# runs tests/edits-during-builds there with many rounds. Each round saves an edit while a
# build runs (every third one to the project file or the header it includes, while the
# project file compiles); the first build after the save must print what a clean build prints.
# Needs root (mount, losetup) and the bootstrap (scripts/bootstrap.sh).
# The suite runs the same test with a few rounds in an ordinary folder, since CI may not be
# allowed to make loop devices.
# Usage: scripts/edits-during-builds.sh [rounds] (default 80); WENDREL_EDIT_SEED sets the seed.
set -uo pipefail
cd "$(dirname "$0")/.."
rounds=${1:-80}
[ "$(id -u)" = 0 ] || { echo "edits-during-builds.sh: needs root to mount a loop device" >&2; exit 1; }
command -v mkfs.ext4 > /dev/null || { echo "edits-during-builds.sh: mkfs.ext4 is missing (e2fsprogs)" >&2; exit 1; }

work=$(mktemp -d /tmp/wendrel-ext4-XXXXXX)
image=$work/image
mountpoint=$work/mnt
mkdir -p "$mountpoint"
cleanup() {
    umount "$mountpoint" 2> /dev/null
    rm -rf "$work"
}
trap cleanup EXIT
truncate -s 2G "$image"
mkfs.ext4 -q -F -I 128 "$image" || exit 1
mount -o loop "$image" "$mountpoint" || { echo "edits-during-builds.sh: cannot mount a loop device here" >&2; exit 1; }
touch "$mountpoint/probe"
echo "ext4 image on $(findmnt -n -o SOURCE "$mountpoint"), a file's time: $(stat -c %y "$mountpoint/probe")"
rm -f "$mountpoint/probe"

WENDREL_EDIT_ROUNDS=$rounds WENDREL_EDIT_ROOT=$mountpoint WENDREL_TEST_TIMEOUT=0 bash scripts/test.sh edits-during-builds
status=$?
grep -h '^edits-during-builds: ' out/tests/edits-during-builds.log | tail -n 1
exit $status
