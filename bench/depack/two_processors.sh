#!/usr/bin/env bash
# Runs the depack benchmark as on a two-processor machine, twice: pinned to
# two processors (taskset), and in a cgroup allowed two processors' worth
# of time (systemd-run where it works, else a cgroup made by hand, v2 or
# v1; needs root for that). Prints the benchmark's figures for each.
#   bench/depack/two_processors.sh BUILD_DIR [WORK_DIR [large|small|...]]
set -euo pipefail
build=${1:?usage: two_processors.sh BUILD_DIR [WORK_DIR [large|small|...]]}
work=${2:-/tmp}
mkdir -p "$work"
shift $(( $# < 2 ? $# : 2 ))
bench=$build/bench/depack/bench_depack
depack=$build/depack/depack

# The first two processors this process may use.
cpus=$(python3 -c 'import os; print(",".join(map(str, sorted(os.sched_getaffinity(0))[:2])))')
echo "== taskset -c $cpus"
taskset -c "$cpus" "$bench" "$work" "$depack" "$@"

echo
echo "== a cgroup of two processors' worth of time"
if command -v systemd-run >/dev/null && systemd-run --scope -q -p CPUQuota=200% true 2>/dev/null; then
  systemd-run --scope -q -p CPUQuota=200% "$bench" "$work" "$depack" "$@"
  exit 0
fi
group=""
if [ -w /sys/fs/cgroup/cgroup.subtree_control ] && grep -qw cpu /sys/fs/cgroup/cgroup.controllers; then
  group=/sys/fs/cgroup/depack-bench-$$
  mkdir "$group"
  echo "200000 100000" > "$group/cpu.max"
elif [ -w /sys/fs/cgroup/cpu ]; then
  group=/sys/fs/cgroup/cpu/depack-bench-$$
  mkdir "$group"
  echo 100000 > "$group/cpu.cfs_period_us"
  echo 200000 > "$group/cpu.cfs_quota_us"
fi
if [ -z "$group" ]; then
  echo "no cgroup with a CPU limit can be made here (systemd-run refused, no writable cpu controller)"
  exit 0
fi
trap 'rmdir "$group" 2>/dev/null || true' EXIT
bash -c 'echo $$ > "$1/cgroup.procs" && shift && exec "$@"' _ "$group" "$bench" "$work" "$depack" "$@"
