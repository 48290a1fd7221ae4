#!/usr/bin/env bash
# sealimg on a sample: a file system image and its verity hash image made
# here with veritysetup, its table and a key pair made by sealimg, then the
# signed image, its header fields, and the check of its signature and hash
# tree.
#   scripts/demo-sealimg.sh BUILD_DIR OUT_DIR
set -euo pipefail
build=$1
out=$2
sealimg=$build/sealimg/sealimg
veritysetup=$(command -v veritysetup || echo /usr/sbin/veritysetup)
mkdir -p "$out"

# A 3 MiB sample file system image with made-up contents.
python3 - "$out/rootfs.img" <<'PY'
import sys
with open(sys.argv[1], "wb") as f:
    for block in range(768):
        f.write(bytes((block * 7 + i * 13) & 0xff for i in range(4096)))
PY
"$veritysetup" format "$out/rootfs.img" "$out/rootfs.hash" > "$out/veritysetup.txt"
root=$(awk '/^Root hash:/ {print $3}' "$out/veritysetup.txt")
echo "\$ sealimg -table rootfs.img rootfs.hash $root table.txt"
"$sealimg" -table "$out/rootfs.img" "$out/rootfs.hash" "$root" "$out/table.txt"

echo "\$ sealimg -keygen keys/modulus.bin keys/privkey.bin"
mkdir -p "$out/keys"
rm -f "$out/keys/modulus.bin" "$out/keys/privkey.bin"
"$sealimg" -keygen "$out/keys/modulus.bin" "$out/keys/privkey.bin"

echo "\$ sealimg rootfs.img rootfs.hash rootfs.vrty table.txt keys/modulus.bin keys/privkey.bin"
"$sealimg" "$out/rootfs.img" "$out/rootfs.hash" "$out/rootfs.vrty" "$out/table.txt" \
  "$out/keys/modulus.bin" "$out/keys/privkey.bin"

echo "\$ sealimg -show rootfs.vrty"
"$sealimg" -show "$out/rootfs.vrty"

# sealimg checks the signature with the public half of the key and the file
# system region against the hash tree by itself.
echo "\$ sealimg -verify rootfs.vrty keys/modulus.bin -tree"
"$sealimg" -verify "$out/rootfs.vrty" "$out/keys/modulus.bin" -tree

# The regions cut back out of the signed image also verify with veritysetup.
fs_bytes=$(( $(stat -c %s "$out/rootfs.img") ))
dd if="$out/rootfs.vrty" of="$out/region.fs" bs=4096 skip=1 count=$((fs_bytes / 4096)) status=none
dd if="$out/rootfs.vrty" of="$out/region.hash" bs=4096 skip=$((1 + fs_bytes / 4096)) status=none
"$veritysetup" verify "$out/region.fs" "$out/region.hash" "$root" && echo "veritysetup verify on the regions: OK"
