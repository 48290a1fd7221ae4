#!/usr/bin/env bash
# Installs from Debian's packages whatever the build, the tests and the
# samples need and is missing. Runs as root (or through sudo when available).
set -euo pipefail

packages=(
  cmake g++ make pkg-config python3
  libgtest-dev libgmock-dev
  zlib1g-dev                       # depack
  liblzma-dev liblzo2-dev liblz4-dev libzstd-dev   # depack's 4.0 compressors (xz, lzma, lzo, lz4, zstd)
  libdeflate-dev libdeflate-dev:i386  # depack's zlib inflater
  zlib1g-dev:i386 liblzma-dev:i386 liblzo2-dev:i386 liblz4-dev:i386 libzstd-dev:i386  # the -m32 build
  attr                             # getfattr/setfattr, to look at extracted xattrs
  libglib2.0-dev                   # modpare
  binutils-arm-linux-gnueabi       # modpare's toolchain
  gcc-arm-linux-gnueabi            # modpare's test modules
  cryptsetup-bin                   # veritysetup, for sealimg's tests and samples
  openssl                          # independent signature check in tests
  clang libclang-rt-14-dev         # fuzzing
)

missing=()
for p in "${packages[@]}"; do
  if ! dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q 'install ok installed'; then
    missing+=("$p")
  fi
done

if [ ${#missing[@]} -eq 0 ]; then
  exit 0
fi

sudo=""
if [ "$(id -u)" -ne 0 ]; then
  sudo="sudo"
fi
echo "setup: installing ${missing[*]}"
if printf '%s\n' "${missing[@]}" | grep -q ':i386$' && ! dpkg --print-foreign-architectures | grep -qx i386; then
  $sudo dpkg --add-architecture i386
fi
$sudo apt-get update -qq
DEBIAN_FRONTEND=noninteractive $sudo apt-get install -y -qq --no-install-recommends "${missing[@]}"
