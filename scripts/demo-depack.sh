#!/usr/bin/env bash
# Builds a sample image with our test image writer, lists it with depack
# -lls, extracts it and shows the extracted tree.
set -euo pipefail
build=$1 out=$2
testimg=$build/tests/depack/writer/testimg
depack=$build/depack/depack

cat > "$out/sample.txt" <<'DESC'
# A small tree: text files, a 200 Kbyte file of mixed data with sparse
# blocks, a hard link, a symbolic link, a fifo and an empty directory.
block_size 4096
mkfs_time 1262304000
dir /etc mode=0755 mtime=1262304000
file /etc/motd data="welcome to the device\n" mtime=1262304000
file /etc/hosts data="127.0.0.1 localhost\n" mtime=1262304000
hardlink /etc/motd.old target=/etc/motd
file /bin/tool fill=mixed size=200000 seed=1 mode=0755 mtime=1262304000
symlink /sbin target=bin
fifo /run/pipe mtime=1262304000
dir /tmp mode=01777 mtime=1262304000
DESC

"$testimg" "$out/sample.txt" "$out/sample.sqsh"
echo "image: $out/sample.sqsh, $(stat -c %s "$out/sample.sqsh") bytes"
echo "---- depack -stat"
"$depack" -stat "$out/sample.sqsh"
echo "---- depack -lls"
TZ=UTC "$depack" -lls -d "$out/root" "$out/sample.sqsh"
echo "---- depack (extract)"
rm -rf "$out/root"
"$depack" -no-progress -d "$out/root" "$out/sample.sqsh"
echo "---- extracted tree"
(cd "$out/root" && find . | sort | while read -r path; do
  printf '%s %s\n' "$(stat -c '%A links=%h %s bytes' "$path")" "$path"
done)
echo "motd: $(cat "$out/root/etc/motd")"

echo "---- a 4.0 image, xz compressed, with extended attributes"
{ echo "version 4.0"; echo "compression xz"; sed 's/^block_size 4096$/block_size 65536/' "$out/sample.txt";
  echo 'file /etc/issue data="device firmware\n" mtime=1262304000 xattr.user.origin="demo"'; } > "$out/sample4.txt"
"$testimg" "$out/sample4.txt" "$out/sample4.sqsh"
echo "image: $out/sample4.sqsh, $(stat -c %s "$out/sample4.sqsh") bytes"
"$depack" -stat "$out/sample4.sqsh"
rm -rf "$out/root4"
"$depack" -no-progress -d "$out/root4" "$out/sample4.sqsh"
echo "issue: $(cat "$out/root4/etc/issue")"
if command -v getfattr > /dev/null; then getfattr -d "$out/root4/etc/issue"; fi

# Both images inside a firmware update file: a vendor header, a
# kernel-like stretch of random bytes with a false magic word in it, the
# images at odd offsets, then more random bytes. The random bytes come from
# a fixed key, so every run makes the same file.
random_bytes() {  # SEED COUNT
  head -c "$2" /dev/zero | openssl enc -aes-128-ctr -nosalt -K 000102030405060708090a0b0c0d0e0f \
    -iv "$(printf '%032x' "$1")"
}
fw=$out/firmware.bin
{
  printf 'UPDT\001\000\002\000board-7 vendor firmware 4.2.1 build 2010-01-01'
  head -c 200 /dev/zero
  random_bytes 1 700001
  printf 'hsqs'
  random_bytes 2 5003
  cat "$out/sample.sqsh"
  random_bytes 3 777
  cat "$out/sample4.sqsh"
  random_bytes 4 4096
} > "$fw"
echo "---- firmware file: $fw, $(stat -c %s "$fw") bytes"
echo "---- depack -scan"
"$depack" -scan "$fw"
echo "---- depack -o auto (extract)"
rm -rf "$out/root-fw"
"$depack" -no-progress -o auto -d "$out/root-fw" "$fw"
tree_of() { (cd "$1" && find . -printf '%M %n %s %p\n' | sort); }
if diff <(tree_of "$out/root") <(tree_of "$out/root-fw") > /dev/null &&
   cmp -s "$out/root/bin/tool" "$out/root-fw/bin/tool"; then
  echo "the tree from the firmware file is the tree from the bare image"
else
  echo "the trees differ" >&2
  exit 1
fi
at=$("$depack" -scan "$fw" | awk '/squashfs 4\.0/ { print $2; exit }')
echo "---- depack -o $at (the 4.0 image, extract)"
rm -rf "$out/root4-fw"
"$depack" -no-progress -o "$at" -d "$out/root4-fw" "$fw" > /dev/null
if diff <(tree_of "$out/root4") <(tree_of "$out/root4-fw") > /dev/null; then
  echo "the 4.0 tree from the firmware file is the tree from its bare image"
else
  echo "the 4.0 trees differ" >&2
  exit 1
fi
