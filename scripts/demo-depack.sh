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
