#!/bin/sh
# Usage: walk_bench.sh DEPACK TESTIMG [WORK_DIR] [TIMEOUT_SECONDS]
#
# Time and peak memory of depack's directory walk and selection on the
# images and names that once cost it time or memory out of all proportion:
# a directory shared by both entries of every level, deep nesting, large
# directories, many hard links, selection names of many components, many
# -ef names and one very long -ef line. DEPACK and TESTIMG are the programs
# to measure and the test image writer (BUILD_DIR/depack/depack and
# BUILD_DIR/tests/depack/writer/testimg). Each run is cut off after
# TIMEOUT_SECONDS (default 120) and limited to 4 GiB of address space.
# Prints one line per case: seconds, peak resident KiB, exit status (124 is
# the time limit, above 128 a signal). Checks nothing.
set -u
DEPACK=$1
TESTIMG=$2
WORK=${3:-/tmp}/walk-bench.$$
LIMIT=${4:-120}
mkdir -p "$WORK"
trap 'rm -rf "$WORK"' EXIT

# shared LEVELS: at each level both a and b name the same directory.
shared() {
    p=
    i=0
    while [ $i -lt "$1" ]; do
        echo "dir $p/a"
        echo "dirlink $p/b target=$p/a"
        p=$p/a
        i=$((i + 1))
    done
    echo "file $p/f data=\"x\""
}

image() {  # NAME, the description on standard input
    "$TESTIMG" - "$WORK/$1.img" || exit 1
}

shared 16 | image shared16
shared 20 | image shared20
for n in 1000 2000 5000 20000 50000; do echo "nest / count=$n" | image deep$n; done
printf 'block_size 4096\nrepeat 100000 file /big/f%%d\n' | image dir100000
printf 'file /f data="x"\nrepeat 1000000 hardlink /l/h%%d target=/f\n' | image links1000000
echo 'dir /a' | image tiny

seven_thousand=$(awk 'BEGIN { for (i = 0; i < 7000; i++) printf "a/"; print "z" }')
awk 'BEGIN { for (i = 0; i < 200000; i++) print "d/f" i }' > "$WORK/names200000"
head -c 100000000 /dev/zero | tr '\0' 'a' > "$WORK/line100M"

# run NAME [depack arguments...]: one measured run; its destination is
# removed afterwards (outside the measurement).
run() {
    name=$1
    shift
    rm -rf "$WORK/out"
    /usr/bin/time -f "%e %M" -o "$WORK/time" \
        sh -c 'ulimit -v 4194304; exec timeout "$0" "$@"' "$LIMIT" "$DEPACK" -d "$WORK/out" "$@" \
        > /dev/null 2> "$WORK/err"
    status=$?
    set -- $(tail -n 1 "$WORK/time")
    printf '%-34s %8s s %10s KiB  status %s\n' "$name" "$1" "$2" "$status"
    rm -rf "$WORK/out"
}

run "shared 16 levels, extract" -n "$WORK/shared16.img"
run "shared 20 levels, -ls" -ls "$WORK/shared20.img"
for n in 1000 2000 5000 20000 50000; do run "deep $n, extract" -n "$WORK/deep$n.img"; done
run "100,000 entries, -ls" -ls "$WORK/dir100000.img"
run "1,000,000 hard links, -ls" -ls "$WORK/links1000000.img"
run "7,000 components, argument" -n "$WORK/tiny.img" "$seven_thousand"
run "200,000 -ef names" -n -ef "$WORK/names200000" "$WORK/tiny.img"
run "100 MB -ef line, -r" -n -r -ef "$WORK/line100M" "$WORK/tiny.img"
