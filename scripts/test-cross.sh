#!/usr/bin/env bash
# Cross-builds the project for another Debian architecture and runs the
# whole ctest suite under qemu-user: a big-endian host run with s390x.
#   bash scripts/test-cross.sh s390x
# Not part of the gating test command (it takes long and fetches packages).
#
# Debian's cross compilers conflict with gcc-multilib, and the target's -dev
# packages may lag the host's, so nothing is installed: the cross compiler
# (amd64 packages) and the target's libraries (packages of the target
# architecture, from a package index kept in build-ARCH-root/apt) are
# fetched with apt-get download and unpacked with dpkg-deb -x, the compiler
# into build-ARCH-root/tools, the libraries into build-ARCH-root/sysroot.
# GoogleTest is built from /usr/src/googletest. Needs qemu-user-static.
set -euo pipefail
cd "$(dirname "$0")/.."
arch=${1:?usage: test-cross.sh ARCH (e.g. s390x)}
case "$arch" in
  s390x) triplet=s390x-linux-gnu processor=s390x ;;
  *) echo "test-cross.sh: no settings for $arch" >&2; exit 2 ;;
esac
emulator=qemu-$arch-static
command -v "$emulator" >/dev/null || { echo "test-cross.sh: $emulator is missing (qemu-user-static)" >&2; exit 1; }
jobs=${KIT_JOBS:-$(nproc 2>/dev/null || echo 2)}
start=$SECONDS
top=$PWD/build-$arch-root
tools=$top/tools root=$top/sysroot apt_dir=$top/apt
mkdir -p "$tools" "$root" "$apt_dir/debs/host" "$apt_dir/debs/target"
suffix=${triplet//_/-}-cross

# The cross compiler and the target's C and C++ runtime, as Debian builds
# them for cross compiling.
host_packages=(
  "binutils-$triplet" "cpp-12-$triplet" "gcc-12-$triplet" "g++-12-$triplet"
  "libgcc-12-dev-$arch-cross" "libstdc++-12-dev-$arch-cross" "libc6-dev-$arch-cross"
  "libc6-$arch-cross" "linux-libc-dev-$arch-cross" "libgcc-s1-$arch-cross"
  "libstdc++6-$arch-cross" "libatomic1-$arch-cross"
)
# The libraries the programs and tests link, with what their pkg-config
# files name, in the target architecture.
target_packages=(
  zlib1g zlib1g-dev
  libglib2.0-0 libglib2.0-dev libglib2.0-dev-bin libpcre2-8-0 libpcre2-dev libffi8 libffi-dev
  libmount1 libmount-dev libblkid1 libblkid-dev libselinux1 libselinux1-dev libsepol-dev
  liblzma5 liblzma-dev liblzo2-2 liblzo2-dev liblz4-1 liblz4-dev libzstd1 libzstd-dev
  libdeflate0 libdeflate-dev
)

fetch() {  # fetch DIR APT-OPTIONS... -- PACKAGES...
  local dir=$1; shift
  local opts=()
  [ "$(id -u)" -ne 0 ] || opts+=(-o APT::Sandbox::User=root)
  while [ "$1" != -- ]; do opts+=("$1"); shift; done
  shift
  (cd "$dir" && for p in "$@"; do
     ls "${p%%:*}"_*.deb >/dev/null 2>&1 || apt-get "${opts[@]}" download "$p" >/dev/null ||
       { echo "test-cross.sh: cannot download $p" >&2; exit 1; }
   done)
}

if [ ! -x "$tools/usr/bin/$triplet-g++-12" ]; then
  echo "== fetching the $arch cross compiler"
  fetch "$apt_dir/debs/host" -- "${host_packages[@]}"
  for deb in "$apt_dir"/debs/host/*.deb; do dpkg-deb -x "$deb" "$tools"; done
fi

if [ ! -f "$root/usr/include/zlib.h" ]; then
  echo "== fetching the $arch libraries"
  mkdir -p "$apt_dir/lists/partial" "$apt_dir/cache/archives/partial" "$apt_dir/state"
  touch "$apt_dir/state/status"
  target_apt=(-o "APT::Architecture=$arch" -o "APT::Architectures=$arch"
              -o "Dir::State=$apt_dir/state" -o "Dir::State::Lists=$apt_dir/lists"
              -o "Dir::State::status=$apt_dir/state/status" -o "Dir::Cache=$apt_dir/cache"
              -o Debug::NoLocking=1)
  apt-get "${target_apt[@]}" -qq update
  fetch "$apt_dir/debs/target" "${target_apt[@]}" -- "${target_packages[@]}"
  for deb in "$apt_dir"/debs/target/*.deb; do dpkg-deb -x "$deb" "$root"; done
  # Absolute symbolic links inside the tree point into it.
  find "$root" -type l | while read -r link; do
    target=$(readlink "$link")
    case "$target" in /*) ln -sfn "$root$target" "$link" ;; esac
  done
fi

# The C library's linker scripts name its files by absolute paths.
for script in $(grep -l "GNU ld script" "$tools/usr/$triplet"/lib/*.so 2>/dev/null); do
  sed -i "s| /usr/$triplet/| $tools/usr/$triplet/|g" "$script"
done

export KIT_CROSS_TOOLS=$tools KIT_CROSS_ROOT=$root KIT_CROSS_TRIPLET=$triplet
export KIT_CROSS_PROCESSOR=$processor KIT_CROSS_PREFIX=$top/gtest
# The cross binutils' own libraries.
export LD_LIBRARY_PATH=$tools/usr/lib/x86_64-linux-gnu${LD_LIBRARY_PATH:+:$LD_LIBRARY_PATH}
export KIT_CROSS_EMULATOR=$emulator
# Programs the tests start are run under the emulator too.
export KIT_TEST_EMULATOR=$(command -v "$emulator")
toolchain=$PWD/cmake/cross.cmake

if [ ! -f "$top/gtest/lib/cmake/GTest/GTestConfig.cmake" ]; then
  echo "== building GoogleTest for $arch"
  cmake -S /usr/src/googletest -B "$top/gtest-build" -DCMAKE_TOOLCHAIN_FILE="$toolchain" \
    -DCMAKE_INSTALL_PREFIX="$top/gtest" -DCMAKE_BUILD_TYPE=RelWithDebInfo >"$top/gtest-configure.log"
  cmake --build "$top/gtest-build" -j "$jobs" >/dev/null
  cmake --install "$top/gtest-build" >/dev/null
fi

dir=build-$arch
echo "== building for $arch in $dir/"
cmake -S . -B "$dir" -DCMAKE_TOOLCHAIN_FILE="$toolchain" -DKIT_BUILD_BENCH=OFF \
  -DGTest_DIR="$top/gtest/lib/cmake/GTest" ${KIT_CMAKE_ARGS:-} >"$top/configure.log" ||
  { cat "$top/configure.log" >&2; exit 1; }
cmake --build "$dir" -j "$jobs"
echo "== ctest ($arch, under $emulator)"
status=0
ctest --test-dir "$dir" --output-on-failure -j "$jobs" || status=$?
echo "== $arch: $((SECONDS - start)) s"
exit $status
