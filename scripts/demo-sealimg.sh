#!/usr/bin/env bash
# sealimg on a sample: a file system image and its verity hash image made
# here with veritysetup, a throwaway key pair, then the signed image and its
# header fields.
#   scripts/demo-sealimg.sh BUILD_DIR OUT_DIR
set -euo pipefail
build=$1
out=$2
here=$(cd "$(dirname "$0")/.." && pwd)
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
blocks=$(awk '/^Data blocks:/ {print $3}' "$out/veritysetup.txt")
hash_sectors=$(( $(stat -c %s "$out/rootfs.hash") / 512 ))
depth=0 n=$blocks
while :; do n=$(( (n + 127) / 128 )); depth=$((depth + 1)); [ "$n" -gt 1 ] || break; done
printf '0 %d verity 1 /dev/mmcblk0p2 /dev/mmcblk0p3 4096 %d sha256 %d %s\n' \
  $((blocks * 8)) "$depth" "$hash_sectors" "$root" > "$out/table.txt"
echo "table file: $(cat "$out/table.txt")"

python3 "$here/sealimg/keygen.py" "$out/keys"

echo "\$ sealimg rootfs.img rootfs.hash rootfs.vrty table.txt keys/modulus.bin keys/privkey.bin"
"$sealimg" "$out/rootfs.img" "$out/rootfs.hash" "$out/rootfs.vrty" "$out/table.txt" \
  "$out/keys/modulus.bin" "$out/keys/privkey.bin"

echo "header of rootfs.vrty:"
python3 - "$out/rootfs.vrty" "$out/keys" <<'PY'
import hashlib, struct, sys
img = open(sys.argv[1], "rb").read()
h = img[:231]
be = lambda off: struct.unpack(">I", h[off:off + 4])[0]
text = lambda off, n: h[off:off + n].split(b"\0")[0].decode()
print("  magic               %s" % h[0:4].decode())
print("  version             %d" % h[4])
print("  header_sectors      %d" % be(5))
print("  fs_sectors          %d" % be(9))
print("  hash_depth          %d" % h[13])
print("  hash_algorithm      %s" % text(14, 16))
print("  hash_image_sectors  %d" % be(30))
print("  hash_sectors        %d" % struct.unpack(">i", h[34:38])[0])
print("  verity_hash         %s" % text(38, 65))
print("  signature           %s..." % h[103:135].hex())
n = int.from_bytes(open(sys.argv[2] + "/modulus.bin", "rb").read(), "little")
e = int(open(sys.argv[2] + "/pubexp.txt").read())
ok = pow(int.from_bytes(h[103:231], "big"), e, n) == int.from_bytes(hashlib.sha256(h[:103]).digest(), "big")
print("  signature^e mod n equals sha256(bytes 0-102): %s" % ("yes" if ok else "NO"))
print("  file: %d bytes = 4096 header area + %d file system region + %d hash image"
      % (len(img), be(9) * 512, len(img) - 4096 - be(9) * 512))
sys.exit(0 if ok else 1)
PY

# The regions cut back out of the signed image still verify.
fs_bytes=$(( $(stat -c %s "$out/rootfs.img") ))
dd if="$out/rootfs.vrty" of="$out/region.fs" bs=4096 skip=1 count=$((fs_bytes / 4096)) status=none
dd if="$out/rootfs.vrty" of="$out/region.hash" bs=4096 skip=$((1 + fs_bytes / 4096)) status=none
"$veritysetup" verify "$out/region.fs" "$out/region.hash" "$root" && echo "veritysetup verify on the regions: OK"
