#!/usr/bin/env bash
# Packs a generated kernel and ramdisk with imgweld and shows the result.
set -euo pipefail
build=$1 out=$2
python3 - "$out" <<'PY'
import os, random, sys
out = sys.argv[1]
rng = random.Random(7)
open(os.path.join(out, "zImage"), "wb").write(bytes(rng.getrandbits(8) for _ in range(150001)))
open(os.path.join(out, "ramdisk.img"), "wb").write(b"RAMDISK" * 4000)
PY
"$build/imgweld/imgweld" -k "$out/zImage" -r "$out/ramdisk.img" -a 4096 -o "$out/boot.bin"
echo "kernel $(stat -c %s "$out/zImage") bytes, ramdisk $(stat -c %s "$out/ramdisk.img") bytes, output $(stat -c %s "$out/boot.bin") bytes"
echo "bytes around the kernel's end and the ramdisk's start:"
od -A x -t x1 -j 149996 -N 16 "$out/boot.bin"
od -A x -t x1c -j 151552 -N 16 "$out/boot.bin"
