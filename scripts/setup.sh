#!/usr/bin/env bash
# Installs from Debian's packages whatever the build, the tests and the
# samples need and is missing, for the host (amd64) and for the 32-bit
# Intel build (i386). Needs root only when something is missing: then it
# runs as root or through sudo. A package manager run that holds the lock
# is waited for.
#   scripts/setup.sh        everything the test suite needs
#   scripts/setup.sh demo   only what building the programs and the demo need
set -euo pipefail
mode=${1:-all}

packages=(
  cmake g++ make pkg-config python3
  gcc-multilib g++-multilib        # the -m32 build
  libgtest-dev libgmock-dev
  zlib1g-dev                       # depack
  liblzma-dev liblzo2-dev liblz4-dev libzstd-dev libdeflate-dev   # depack's compressors
  attr                             # getfattr/setfattr, to look at extracted xattrs
  libglib2.0-dev                   # modpare
  binutils-arm-linux-gnueabi       # modpare's toolchain; test modules are assembled
  cryptsetup-bin                   # veritysetup, for sealimg's tests and samples
  openssl                          # independent signature checks in tests
  libssl-dev                       # sealimg's key generation, PEM import and root hash signature
  clang                            # the sanitizer build and fuzzing
  mandoc lintian dpkg-dev          # man page lint, the Debian package and its check
  libfuse3-dev fuse3               # depackfs, and fusermount3 for its mounts
  libarchive-dev                   # depack -tar
  nlohmann-json3-dev               # depack -json
  libarchive-tools                 # bsdtar, an independent reader of -tar archives in tests
)
# What the demo needs: the programs' build and libraries, the sample
# writer's (GoogleTest is on every machine this runs on), and the tools
# the samples are made and checked with.
demo_packages=(
  cmake g++ make pkg-config python3 libgtest-dev libgmock-dev
  zlib1g-dev liblzma-dev liblzo2-dev liblz4-dev libzstd-dev libdeflate-dev
  libglib2.0-dev libssl-dev binutils-arm-linux-gnueabi cryptsetup-bin openssl
  libfuse3-dev fuse3 libarchive-dev nlohmann-json3-dev
)
# The same libraries for the i386 build.
i386_packages=(
  libgtest-dev libgmock-dev zlib1g-dev libglib2.0-dev
  liblzma-dev liblzo2-dev liblz4-dev libzstd-dev libdeflate-dev libssl-dev
  libfuse3-dev libarchive-dev
)

installed() {
  dpkg-query -W -f='${Status}' "$1" 2>/dev/null | grep -q 'install ok installed'
}

# clang's sanitizer and fuzzer runtimes come in a package named after its
# major version.
clang_runtime() {
  local version
  version=$(clang --version 2>/dev/null | sed -n 's/.*clang version \([0-9]*\).*/\1/p' | head -1)
  [ -n "$version" ] && echo "libclang-rt-$version-dev"
}

missing=()
add_missing() {
  for p in "$@"; do
    installed "$p" || missing+=("$p")
  done
}
add_i386=0
if [ "$mode" = demo ]; then
  add_missing "${demo_packages[@]}"
  rt=none  # no sanitizer runtime
else
  add_missing "${packages[@]}"
  dpkg --print-foreign-architectures | grep -qx i386 || add_i386=1
  for p in "${i386_packages[@]}"; do
    if [ $add_i386 = 1 ] || ! installed "$p:i386"; then missing+=("$p:i386"); fi
  done
  if rt=$(clang_runtime); then add_missing "$rt"; fi
fi

if [ ${#missing[@]} -eq 0 ] && [ $add_i386 = 0 ] && [ -n "${rt:-}" ]; then
  exit 0
fi

sudo=()
if [ "$(id -u)" -ne 0 ]; then
  if ! command -v sudo >/dev/null; then
    echo "setup: not root and no sudo; install as root: ${missing[*]}" >&2
    exit 1
  fi
  sudo=(sudo)
fi
apt=("${sudo[@]}" env DEBIAN_FRONTEND=noninteractive apt-get -o DPkg::Lock::Timeout=600 -y -qq)
if [ $add_i386 = 1 ]; then
  echo "setup: adding the i386 architecture"
  "${sudo[@]}" dpkg --add-architecture i386
fi
echo "setup: installing ${missing[*]}"
# The lock timeout covers dpkg's lock; the package lists' lock of another
# running update is waited for here.
for attempt in $(seq 60); do
  "${apt[@]}" update && break
  [ "$attempt" -lt 60 ] || exit 1
  echo "setup: package lists busy, retrying" >&2
  sleep 10
done
"${apt[@]}" install --no-install-recommends "${missing[@]}"
# clang may have come only now; its runtime follows it.
if [ "$mode" != demo ] && [ -z "${rt:-}" ] && rt=$(clang_runtime) && ! installed "$rt"; then
  "${apt[@]}" install --no-install-recommends "$rt"
fi
