#!/bin/sh
# Usage: mount_bench.sh DEPACKFS TESTIMG [WORK_DIR [SIZE]]
#
# Times depackfs (and the kernel's squashfs mount, where it works here) on
# images made by the test writer: SIZE (default 1G) of large files, mixed
# text, random and zeros, and 100,000 small files of 2,000 bytes in 100
# directories, each as a 4.0 image compressed with gzip, zstd and xz.
# For each image and mount it prints the seconds of
#   read:   tar -cf - -C MNT . | cat > /dev/null   (every file read whole)
#   walk:   find MNT -printf '%s %m %u\n' > /dev/null
#   random: 20,000 reads of 4 KiB at random places of the large files
# and the daemon's peak resident memory, once with every processor and
# once under taskset -c 0,1. Each figure comes from a fresh mount, so no
# page the kernel cached for an earlier one is reused. Checks nothing.
set -u
DEPACKFS=$1
TESTIMG=$2
WORK=${3:-/tmp}/mount-bench.$$
SIZE=${4:-1G}
mkdir -p "$WORK/mnt"
cleanup() {
    fusermount3 -u "$WORK/mnt" 2>/dev/null
    umount "$WORK/mnt" 2>/dev/null
    rm -rf "$WORK"
}
trap cleanup EXIT

size_bytes=$(numfmt --from=iec "$SIZE")
files=32
file_size=$((size_bytes / files))

seconds() {  # the seconds COMMAND... takes
    start=$(date +%s.%N)
    "$@" >/dev/null 2>&1
    end=$(date +%s.%N)
    echo "$end - $start" | bc
}

cat > "$WORK/random.py" <<'PY'
import os, random, sys
root = sys.argv[1]
files = []
for d, _, names in os.walk(root):
    for n in names:
        p = os.path.join(d, n)
        if os.path.getsize(p) >= 1 << 20:
            files.append((p, os.path.getsize(p)))
if files:
    fds = [(os.open(p, os.O_RDONLY), s) for p, s in files]
    r = random.Random(1)
    for _ in range(20000):
        fd, s = fds[r.randrange(len(fds))]
        os.pread(fd, 4096, r.randrange(0, s - 4096))
PY
read_cmd="tar -cf - -C $WORK/mnt . | cat > /dev/null"
walk_cmd="find $WORK/mnt -printf '%s %m %u\\n' > /dev/null"
random_cmd="python3 $WORK/random.py $WORK/mnt"

# mount_fs KIND IMAGE PREFIX...: mounts with depackfs (started under PREFIX) or the kernel.
mount_fs() {
    kind=$1 img=$2
    shift 2
    if [ "$kind" = kernel ]; then
        mount -t squashfs -o loop,ro "$img" "$WORK/mnt" 2>/dev/null
        return
    fi
    "$@" "$DEPACKFS" "$img" "$WORK/mnt" -f 2>"$WORK/log" &
    daemon=$!
    i=0
    while ! mountpoint -q "$WORK/mnt"; do
        i=$((i + 1))
        [ $i -gt 600 ] && return 1
        sleep 0.05
    done
}
unmount_fs() {
    if [ "$1" = kernel ]; then umount "$WORK/mnt"; return; fi
    peak=$(awk '/VmHWM/ {print $2}' "/proc/$daemon/status")
    fusermount3 -u "$WORK/mnt"
    wait "$daemon"
}

# measure KIND IMAGE LABEL PREFIX...
measure() {
    kind=$1 img=$2 label=$3
    shift 3
    line="$label"
    for what in read walk random; do
        if ! mount_fs "$kind" "$img" "$@"; then
            echo "$label: cannot mount"
            return
        fi
        eval "cmd=\$${what}_cmd"
        line="$line $what $(seconds "$@" sh -c "$cmd")s"
        unmount_fs "$kind"
    done
    [ "$kind" = depackfs ] && line="$line peak ${peak}KiB"
    echo "$line"
}

for comp in gzip zstd xz; do
    "$TESTIMG" gen "$WORK/large-$comp.img" version=4.0 compression=$comp files=$files file_size=$file_size \
        fill=mixed dirs=4 || exit 1
    "$TESTIMG" gen "$WORK/small-$comp.img" version=4.0 compression=$comp small_files=100000 small_size=2000 \
        dirs=100 fill=text || exit 1
done
kernel_ok=no
if mount -t squashfs -o loop,ro "$WORK/large-gzip.img" "$WORK/mnt" 2>"$WORK/kernel.err"; then
    umount "$WORK/mnt"
    kernel_ok=yes
else
    echo "kernel mount: not available here ($(head -n1 "$WORK/kernel.err"))"
fi
echo "processors: $(nproc); large images: $files files of $file_size bytes"
for comp in gzip zstd xz; do
    for set in large small; do
        img="$WORK/$set-$comp.img"
        echo "== $set $comp, image $(($(stat -c %s "$img") / 1048576)) MiB"
        measure depackfs "$img" "depackfs all-cpus:"
        measure depackfs "$img" "depackfs cpus-0,1:" taskset -c 0,1
        if [ $kernel_ok = yes ]; then
            measure kernel "$img" "kernel   all-cpus:"
            measure kernel "$img" "kernel   cpus-0,1:" taskset -c 0,1
        fi
    done
done
