#!/usr/bin/env bash
# The main job end to end on sample data made here: install what the demo
# needs and is missing, build the five programs and the sample image
# writer (not the tests or benchmarks), then run every program on its
# samples (scripts/demo-<program>.sh).
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/setup.sh demo
bash scripts/build.sh normal imgweld sealimg modpare depack depackfs testimg
out=$PWD/demo-out
rm -rf "$out"
mkdir -p "$out"
for program in imgweld sealimg modpare depack depackfs; do
  script=scripts/demo-$program.sh
  [ -f "$script" ] || continue
  echo "==== $program"
  mkdir -p "$out/$program"
  bash "$script" "$PWD/build" "$out/$program"
done
echo "==== done: samples and results are in demo-out/"
