#!/usr/bin/env bash
# The gating test suite: install what is missing, then build and run ctest
# four ways with warnings as errors: normally, with the address and
# undefined-behaviour sanitizers (clang), with ThreadSanitizer (depack's and
# depackfs's threaded tests) and as a 32-bit Intel build. Every run replays the saved
# fuzz inputs (fuzz/regressions/). Nothing here is random or time-boxed:
# fuzzing itself is `bash fuzz/run.sh SECONDS`.
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/setup.sh
export KIT_WERROR=ON
jobs=${KIT_JOBS:-$(nproc 2>/dev/null || echo 2)}
for flavour in normal asan tsan i386; do
  start=$SECONDS
  bash scripts/build.sh "$flavour"
  dir=build; [ "$flavour" = normal ] || dir=build-$flavour
  label=(); [ "$flavour" = tsan ] && label=(-L threads)
  echo "== ctest ($flavour)"
  ctest --test-dir "$dir" --output-on-failure -j "$jobs" "${label[@]}"
  echo "== $flavour: $((SECONDS - start)) s"
done
