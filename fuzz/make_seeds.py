#!/usr/bin/env python3
"""Writes the seed corpus of each fuzz target into OUT/<target>/.

Seeds are made here from small descriptions, never committed as binaries.
Usage: make_seeds.py OUT [BUILD_DIR [TARGET...]]   (BUILD_DIR may be "";
naming targets writes only theirs)
"""
import os
import sys


def imgweld_args(out):
    vectors = [
        ["-k", "kernel", "-o", "out"],
        ["-K", "k", "-R", "r", "-A", "4096", "-O", "o"],
        ["-kernel", "k", "-a", "6", "stray", "-o", "-k"],
        ["-a"],
        ["-", "x"],
        ["-k", "k", "-a", "-2147483648", "-o", "o", "-a"],
        ["-k", "-", "-a", "0x800", "-r", "-", "-o", "o", "--help"],
    ]
    for i, words in enumerate(vectors):
        with open(os.path.join(out, f"seed{i}"), "wb") as f:
            f.write(b"\0".join(w.encode() for w in words))


def modpare_listings(out):
    """Assembles the modpare test fixtures and pairs each module with its listings."""
    import glob
    import shutil
    import struct
    import subprocess
    import tempfile
    prefix = "arm-linux-gnueabi-"
    if not shutil.which(prefix + "as"):
        return
    here = os.path.dirname(os.path.abspath(__file__))
    fixtures = sorted(glob.glob(os.path.join(here, "..", "tests", "modpare", "fixtures", "*.s")))
    with tempfile.TemporaryDirectory() as tmp:
        for i, source in enumerate(fixtures):
            obj = os.path.join(tmp, f"m{i}.o")
            if subprocess.run([prefix + "as", "-o", obj, source], capture_output=True).returncode:
                continue
            module = open(obj, "rb").read()
            objdump = subprocess.run([prefix + "objdump", "-wt", obj], capture_output=True).stdout
            readelf = subprocess.run([prefix + "readelf", "-WrhS", obj], capture_output=True).stdout
            with open(os.path.join(out, f"seed{i}"), "wb") as f:
                f.write(struct.pack("<I", len(module)) + module + objdump + b"\0" + readelf)


def sealimg_inputs(out):
    tables = [
        "0 2048 verity 1 /dev/sda1 /dev/sda2 4096 2 sha256 32 " + "ab" * 32 + "\n",
        "1 2 3 4 5 6 7 300 sha1 -5 " + "0" * 70 + "\n",
        "a b c d e f g 1 alg 12abc hash",
        " " * 10,
        "0 1 2 3 4 5 6 7 8 9 10 11 12 13\n",
    ]
    for i, t in enumerate(tables):
        with open(os.path.join(out, f"table{i}"), "wb") as f:
            f.write(t.encode())
    with open(os.path.join(out, "key128"), "wb") as f:
        f.write(bytes(range(128)))
    with open(os.path.join(out, "key127"), "wb") as f:
        f.write(bytes(range(127)))


DEPACK_TREE = """\
dir /etc mode=0755 uid=0 gid=0 mtime=1000
file /etc/motd data="hello\\n" mode=0644 mtime=2000
file /etc/big fill=mixed size=6000 seed=3
file /etc/sparse fill=zeros size=20000
symlink /link target=etc/motd
hardlink /motd2 target=/etc/motd
blockdev /dev/sda major=8 minor=0
chardev /dev/null major=1 minor=3
fifo /pipe
socket /sock
"""


DEPACK_4 = """\
dir /x mode=0755 xattr.user.a="1" xattr.trusted.b="shared value"
file /x/f data="abc" xattr.security.c="shared value" extended=1
fifo /x/p extended=1 xattr.user.d="4"
""" + "".join(f"file /x/many{n:03d} data=\"{n}\"\n" for n in range(300))


def depack_image(out, build_dir):
    """Images of every version and byte order, made by our test writer."""
    import subprocess
    testimg = os.path.join(build_dir or "", "tests", "depack", "writer", "testimg")
    if not os.access(testimg, os.X_OK):
        return
    variants = []
    for version in ("1.0", "2.0", "2.1", "3.0", "3.1"):
        for order in ("little", "big"):
            variants.append(f"version {version}\norder {order}\nblock_size 4096\n")
    variants.append("version 3.1\noption check_data extended\nmetadata_block_size 300\nrun_entries 2\n")
    variants.append("version 3.1\noption uncompressed_inodes uncompressed_data uncompressed_fragments\n")
    variants.append("version 2.1\norder big\noption always_use_fragments\n")
    variants.append("version 3.1\ncompression lzma\nblock_size 4096\n")
    variants.append("version 3.0\norder big\ncompression mixed\nmetadata_block_size 200\n")
    # 4.0: every compressor, both byte orders, with xattrs, extended inodes
    # and a directory whose listing carries an index.
    for compression in ("gzip", "lzma", "lzo", "xz", "lz4", "zstd"):
        for order in ("little", "big"):
            variants.append(f"version 4.0\ncompression {compression}\norder {order}\nblock_size 4096\n"
                            + DEPACK_4)
    variants.append("version 4.0\ncompression xz\noption bcj compressor_options exportable extended "
                    "uncompressed_xattrs\nmetadata_block_size 300\nrun_entries 2\n" + DEPACK_4)
    # The firmware variants: LZMA blocks behind a 5-byte header or with no
    # header, length words in the other byte order, altered magic numbers,
    # and the empty file system of each version.
    for version, order in (("3.76", "little"), ("3.76", "big"), ("2.76", "big")):
        variants.append(f"version {version}\norder {order}\ncompression lzma-raw\nblock_size 4096\n")
    variants.append("version 3.1\ncompression lzma-5byte\noption no_end_marker\nblock_size 4096\n")
    variants.append("version 2.0\norder big\ndata_compression lzma-5byte\noption no_end_marker no_fragments\n")
    variants.append("version 4.0\ncompression lzma-5byte\nlzma_properties 0x6d\nblock_size 4096\n" + DEPACK_4)
    variants.append("version 4.0\norder big\ncompression xz\nlength_words little\nblock_size 4096\n" + DEPACK_4)
    variants.append("version 3.0\norder big\nlength_words little\noption check_data\n")
    for magic, order in (("shsq", "little"), ("qshs", "big"), ("zlqs", "little"), ("tqsh", "big")):
        variants.append(f"version 3.1\norder {order}\nmagic {magic}\n")
    empty = []
    for version in ("1.0", "2.0", "3.1", "3.76", "4.0"):
        for order in ("little", "big"):
            empty.append(f"version {version}\norder {order}\n")
    images = [settings + DEPACK_TREE for settings in variants] + empty
    for i, description in enumerate(images):
        path = os.path.join(out, f"image{i}")
        # A compressor this build lacks makes no seed.
        subprocess.run([testimg, "-", path], input=description.encode(), capture_output=True)


def depack_scan(out, build_dir):
    """The same images inside other bytes: after a vendor header, and before
    a false magic word and a cut-off copy of their own beginning."""
    depack_image(out, build_dir)
    for name in sorted(os.listdir(out)):
        path = os.path.join(out, name)
        with open(path, "rb") as f:
            data = f.read()
        with open(path, "wb") as f:
            f.write(b"FWHDR" + bytes(range(7)) + data + b"hsqs" + data[:200])


def depack_roundtrip(out):
    """Inputs of the round-trip target (its layout: fuzz_depack_roundtrip_input.h):
    every version and byte order, each with every kind of entry."""
    import struct

    def attrs(kind_byte, mode, uid, gid, mtime):
        return struct.pack("<HBBI", mode, uid, gid, mtime)

    def xattrs(v4, pairs):
        if not v4:
            return b""
        b = bytes([len(pairs)])
        for space, name, value in pairs:
            b += bytes([space, len(name) - 1]) + bytes(ord(c) - ord("a") for c in name)
            b += bytes([len(value)]) + value
        return b

    def entry(kind, parent, name, body=b"", hardlink=None):
        head = bytes([kind, parent, len(name) - 1]) + name
        return head + (bytes([hardlink]) if hardlink is not None else body)

    for version in range(8):
        v4 = version == 7
        for order in (0, 1):
            for extra in range(2):
                options = 0 if extra == 0 else 0x01A9  # no_fragments, uncompressed_inodes, extended, ...
                header = struct.pack("<BBBBHBBBBIBB", version, order | (extra << 3), extra, 1 + extra, options,
                                     3 * extra, 2 * extra, 2, 0x5d, 1600000000, extra, 0)
                body = bytes([0]) + attrs(0, 0o755, 0, 0, 1500000000) + xattrs(v4, [(0, "root", b"top")])
                body += entry(0, 0, b"etc", attrs(0, 0o750, 4, 3, 1500000100) + xattrs(v4, [(1, "lvl", b"s")]))
                body += entry(2, 1, b"passwd", attrs(2, 0o644, 0, 0, 1500000200) + bytes([0, 12]) +
                              b"root:x:0:0:\n" + xattrs(v4, [(0, "mime", b"text"), (2, "label", b"etc_t")]))
                body += entry(6, 1, b"passwd2", hardlink=0)
                body += entry(3, 0, b"big", attrs(3, 0o4755, 5, 5, 1500000300) + bytes([2, 3]) +
                              struct.pack("<I", 70000)[:3] + bytes([7]) + xattrs(v4, []))
                body += entry(4, 0, b"holes", attrs(4, 0o640, 1, 2, 1500000400) + bytes([3]) +
                              struct.pack("<I", 50000)[:3] + bytes([3]) + b"abc" + struct.pack("<I", 9000)[:3] +
                              xattrs(v4, []))
                body += entry(2, 0, b"zeros", attrs(2, 0o600, 0, 0, 1500000450) + bytes([2, 0]) +
                              struct.pack("<I", 9000)[:3] + bytes([0]) + xattrs(v4, []))
                body += entry(5, 1, b"sh", attrs(5, 0o777, 2, 2, 1500000500) + bytes([5]) + b"../bin" +
                              xattrs(v4, [(1, "t", b"link")]))
                body += entry(7 | 0x20, 0, b"sda", attrs(7, 0o660, 0, 6, 1500000600) + struct.pack("<H", 8) +
                              struct.pack("<I", 1)[:3] + xattrs(v4, []))
                body += entry(7 | 0x10, 0, b"tty", attrs(7, 0o620, 0, 5, 1500000700) + struct.pack("<H", 4) +
                              struct.pack("<I", 64)[:3] + xattrs(v4, []))
                body += entry(8 | 0x10, 1, b"initctl", attrs(8, 0o600, 0, 0, 1500000800) + xattrs(v4, [(1, "f", b"")]))
                body += entry(9, 0, b"log", attrs(9, 0o666, 0, 0, 1500000900) + xattrs(v4, []))
                body += entry(6, 0, b"fifo2", hardlink=5)
                with open(os.path.join(out, f"v{version}_{order}_{extra}"), "wb") as f:
                    f.write(header + body)


SEEDERS = {
    "fuzz_depack_roundtrip": depack_roundtrip,
    "fuzz_depack_image": depack_image,
    "fuzz_depack_scan": depack_scan,
    "fuzz_sealimg_inputs": sealimg_inputs,
    "fuzz_modpare_listings": modpare_listings,
    "fuzz_imgweld_args": imgweld_args,
}


def main():
    out = sys.argv[1]
    build_dir = sys.argv[2] if len(sys.argv) > 2 else ""
    only = sys.argv[3:]
    for name, seeder in SEEDERS.items():
        if only and name not in only:
            continue
        folder = os.path.join(out, name)
        os.makedirs(folder, exist_ok=True)
        if seeder in (depack_image, depack_scan):
            seeder(folder, build_dir)
        else:
            seeder(folder)


if __name__ == "__main__":
    main()
