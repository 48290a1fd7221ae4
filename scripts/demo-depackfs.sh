#!/usr/bin/env bash
# Mounts a sample 4.0 image with depackfs, lists the mounted tree, reads a
# file through the mount and unmounts it. Where FUSE cannot be used (no
# /dev/fuse to open), says so and skips.
set -euo pipefail
build=$1 out=$2
testimg=$build/tests/depack/writer/testimg
depackfs=$build/depackfs/depackfs

cat > "$out/sample.txt" <<'DESC'
version 4.0
compression zstd
mkfs_time 1262304000
dir /etc mode=0755 mtime=1262304000
file /etc/motd data="welcome to the device\n" mtime=1262304000
hardlink /etc/motd.old target=/etc/motd
file /bin/tool fill=mixed size=200000 seed=1 mode=0755 mtime=1262304000
symlink /sbin target=bin mtime=1262304000
fifo /run/pipe mtime=1262304000
DESC
"$testimg" "$out/sample.txt" "$out/sample.sqsh"

if ! { exec 3<>/dev/fuse; } 2>/dev/null; then
  echo "skipped: /dev/fuse cannot be opened here, so nothing can be mounted"
  exit 0
fi
exec 3>&-
mnt=$out/mnt
mkdir -p "$mnt"
echo "\$ depackfs sample.sqsh mnt"
"$depackfs" "$out/sample.sqsh" "$mnt"
trap 'fusermount3 -u "$mnt" 2>/dev/null || umount "$mnt" 2>/dev/null || true' EXIT
echo "\$ ls -lR mnt"
(cd "$mnt" && TZ=UTC ls -lR --time-style=+%Y-%m-%d .)
echo "\$ cat mnt/etc/motd"
cat "$mnt/etc/motd"
echo "\$ fusermount3 -u mnt"
fusermount3 -u "$mnt"
trap - EXIT
