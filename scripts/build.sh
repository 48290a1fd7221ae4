#!/usr/bin/env bash
# Configures and builds one flavour of the project, or only some targets of it.
#   scripts/build.sh [normal|asan|tsan|i386] [TARGET...]
#     normal  build/       the default compiler
#     asan    build-asan/  clang, AddressSanitizer and UndefinedBehaviorSanitizer
#     tsan    build-tsan/  ThreadSanitizer, depack and depackfs only
#     i386    build-i386/  -m32 with Debian's i386 libraries (cmake/i386.cmake)
# KIT_WERROR=ON turns warnings into errors, KIT_CMAKE_ARGS adds configure
# options, KIT_JOBS sets the parallel jobs (default: every processor).
set -euo pipefail
cd "$(dirname "$0")/.."
flavour=${1:-normal}
case "$flavour" in
  normal) dir=build;      flags=() ;;
  asan)   dir=build-asan; flags=(-DKIT_USE_ASAN=ON -DKIT_BUILD_BENCH=OFF
                                 -DCMAKE_C_COMPILER=clang -DCMAKE_CXX_COMPILER=clang++) ;;
  tsan)   dir=build-tsan; flags=(-DKIT_USE_TSAN=ON -DKIT_BUILD_BENCH=OFF "-DKIT_PROGRAMS=depack;depackfs") ;;
  i386)   dir=build-i386; flags=("-DCMAKE_TOOLCHAIN_FILE=$PWD/cmake/i386.cmake") ;;
  *) echo "unknown flavour $flavour" >&2; exit 2 ;;
esac
jobs=${KIT_JOBS:-$(nproc 2>/dev/null || echo 2)}
mkdir -p "$dir"
# The configure log is kept; what is worth reading (the notice about a
# throwaway signing key, warnings) is shown, the routine checks are not.
if ! cmake -S . -B "$dir" "${flags[@]}" "-DKIT_WERROR=${KIT_WERROR:-OFF}" ${KIT_CMAKE_ARGS:-} >"$dir/configure.log" 2>&1; then
  cat "$dir/configure.log" >&2
  exit 1
fi
grep -vE '^-- +(Detecting|Check|Looking|Performing|Found|The (C|CXX) compiler|Configuring done|Generating done|Build files)' \
  "$dir/configure.log" | sed "s/^/[$flavour] /" || true
shift || true
targets=()
[ $# -eq 0 ] || targets=(--target "$@")
cmake --build "$dir" -j "$jobs" "${targets[@]}"
