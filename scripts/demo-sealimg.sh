#!/usr/bin/env bash
# sealimg on a sample: a file system image, its verity hash image and table
# made by sealimg -hash (with a fixed salt, so the demo prints the same root
# hash every time), a key pair made by sealimg, then the signed image, its
# header fields, the check of its signature and hash tree, and the
# signature of its root hash that the kernel checks.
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
salt=5eed5eed5eed5eed5eed5eed5eed5eed5eed5eed5eed5eed5eed5eed5eed5eed
echo "\$ sealimg -hash rootfs.img rootfs.hash table.txt -salt $salt"
rm -f "$out/rootfs.hash" "$out/table.txt"
"$sealimg" -hash "$out/rootfs.img" "$out/rootfs.hash" "$out/table.txt" -salt "$salt" | tee "$out/hash.txt"
root=$(awk '/^Root hash:/ {print $3}' "$out/hash.txt")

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

# The kernel's own check of the root hash (veritysetup open
# --root-hash-signature): a detached signature by a certificate of our own.
openssl req -x509 -newkey rsa:2048 -nodes -keyout "$out/keys/root.key" -out "$out/keys/root.crt" \
  -subj /CN=demo -days 365 2>/dev/null
echo "\$ sealimg -sign-root rootfs.vrty keys/root.crt keys/root.key rootfs.p7s"
rm -f "$out/rootfs.p7s"
"$sealimg" -sign-root "$out/rootfs.vrty" "$out/keys/root.crt" "$out/keys/root.key" "$out/rootfs.p7s"
echo "\$ sealimg -verify rootfs.vrty keys/modulus.bin -root-signature rootfs.p7s keys/root.crt"
"$sealimg" -verify "$out/rootfs.vrty" "$out/keys/modulus.bin" -root-signature "$out/rootfs.p7s" "$out/keys/root.crt"
