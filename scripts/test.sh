#!/usr/bin/env bash
# The whole test suite: install, build normally and with the sanitizers, run ctest on each.
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/setup.sh
jobs=$(nproc 2>/dev/null || echo 2)
for flavour in normal asan; do
  bash scripts/build.sh "$flavour"
  dir=build; [ "$flavour" = normal ] || dir=build-$flavour
  echo "== ctest ($flavour)"
  ctest --test-dir "$dir" --output-on-failure -j "$jobs"
done
# Each fuzz target runs for a short smoke time so that regressions show.
echo "== fuzz smoke"
bash fuzz/run.sh "${KIT_FUZZ_SECONDS:-30}"
# The threaded programs' tests also run under ThreadSanitizer.
if [ -f tests/depack/CMakeLists.txt ]; then
  bash scripts/build.sh tsan
  echo "== ctest (tsan)"
  ctest --test-dir build-tsan --output-on-failure -j "$jobs" -L threads
fi
