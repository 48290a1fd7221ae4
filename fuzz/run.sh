#!/usr/bin/env bash
# Builds the fuzz targets with clang and libFuzzer and runs each for a while.
#   bash fuzz/run.sh [SECONDS] [TARGET...]   (default: 30 seconds, every target)
# Not part of the gating test command: a run is random and time-boxed.
# Findings are written to build-fuzz/findings/<target>/; write a finding into
# fuzz/regressions/<target>/ as text (see the README there) to keep it as a
# regression test. Seeds come from the normal build (build/, or
# KIT_SEED_BUILD), which is made first when it is missing.
set -euo pipefail
cd "$(dirname "$0")/.."
seconds=${1:-30}
shift || true
dir=build-fuzz
CC=clang CXX=clang++ cmake -S . -B "$dir" "-DKIT_PROGRAMS=imgweld;sealimg;modpare;depack" -DKIT_FUZZ=ON -DKIT_BUILD_TESTS=OFF -DKIT_BUILD_BENCH=OFF \
  -DCMAKE_BUILD_TYPE=RelWithDebInfo ${KIT_CMAKE_ARGS:-} >/dev/null
cmake --build "$dir" -j "${KIT_JOBS:-$(nproc 2>/dev/null || echo 2)}" >/dev/null
seed_build=${KIT_SEED_BUILD:-$PWD/build}
[ -n "${KIT_SEED_BUILD:-}" ] || [ -x build/tests/depack/writer/testimg ] || bash scripts/build.sh normal
python3 fuzz/make_seeds.py "$dir/seeds" "$seed_build"

targets=("$@")
if [ ${#targets[@]} -eq 0 ]; then
  for f in "$dir"/fuzz/fuzz_*; do
    [ -x "$f" ] && targets+=("$(basename "$f")")
  done
fi

status=0
for t in "${targets[@]}"; do
  corpus=$dir/corpus/$t findings=$dir/findings/$t
  mkdir -p "$corpus" "$findings" "$dir/seeds/$t"
  log=$dir/$t.log
  echo "== fuzzing $t for ${seconds}s"
  if ! "$dir/fuzz/$t" -max_total_time="$seconds" -timeout=10 -rss_limit_mb=2048 \
      -print_final_stats=1 -artifact_prefix="$findings/" "$corpus" "$dir/seeds/$t" >"$log" 2>&1; then
    echo "$t: FOUND A FAULT, see $log and $findings/"
    tail -40 "$log"
    status=1
  fi
  runs=$(sed -n 's/^stat::number_of_executed_units: *//p' "$log" | tail -1)
  speed=$(sed -n 's/^stat::average_exec_per_sec: *//p' "$log" | tail -1)
  cov=$(grep -o 'cov: [0-9]*' "$log" | tail -1 || true)
  echo "$t: ${runs:-?} executions, ${speed:-?} per second, ${cov:-cov: ?} edges"
done
exit $status
