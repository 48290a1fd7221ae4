#!/usr/bin/env python3
"""Writes the seed corpus of each fuzz target into OUT/<target>/.

Seeds are made here from small descriptions, never committed as binaries.
Usage: make_seeds.py OUT [BUILD_DIR]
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
    ]
    for i, words in enumerate(vectors):
        with open(os.path.join(out, f"seed{i}"), "wb") as f:
            f.write(b"\0".join(w.encode() for w in words))


SEEDERS = {
    "fuzz_imgweld_args": imgweld_args,
}


def main():
    out = sys.argv[1]
    for name, seeder in SEEDERS.items():
        folder = os.path.join(out, name)
        os.makedirs(folder, exist_ok=True)
        seeder(folder)


if __name__ == "__main__":
    main()
