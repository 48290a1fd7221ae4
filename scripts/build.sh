#!/usr/bin/env bash
# Configures and builds one flavour of the project.
#   scripts/build.sh [normal|asan|tsan]   -> build/, build-asan/, build-tsan/ (depack only)
set -euo pipefail
cd "$(dirname "$0")/.."
flavour=${1:-normal}
case "$flavour" in
  normal) dir=build;      flags=() ;;
  asan)   dir=build-asan; flags=(-DKIT_USE_ASAN=ON -DKIT_BUILD_BENCH=OFF) ;;
  tsan)   dir=build-tsan; flags=(-DKIT_USE_TSAN=ON -DKIT_BUILD_BENCH=OFF "-DKIT_PROGRAMS=depack") ;;
  *) echo "unknown flavour $flavour" >&2; exit 2 ;;
esac
jobs=$(nproc 2>/dev/null || echo 2)
cmake -S . -B "$dir" "${flags[@]}" ${KIT_CMAKE_ARGS:-} >/dev/null
cmake --build "$dir" -j "$jobs"
