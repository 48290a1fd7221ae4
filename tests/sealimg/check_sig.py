#!/usr/bin/env python3
"""Checks a signed image's signature with Python's own integers and hashlib.

check_sig.py IMAGE MODULUS_FILE PRIVKEY_FILE [PUBLIC_EXPONENT]

Key files hold 128 bytes, least significant byte first. The signature at
bytes 103 to 230 (big-endian) must equal sha256(bytes 0..102)^d mod n, and
with a public exponent, signature^e mod n must give the digest back.
Prints "ok" and exits 0, or prints what differs and exits 1.
"""
import hashlib
import sys


def key(path):
    with open(path, "rb") as f:
        return int.from_bytes(f.read(128), "little")


def main():
    image, n, d = sys.argv[1], key(sys.argv[2]), key(sys.argv[3])
    with open(image, "rb") as f:
        header = f.read(231)
    digest = int.from_bytes(hashlib.sha256(header[:103]).digest(), "big")
    sig = header[103:231]
    want = pow(digest, d, n).to_bytes(128, "big")
    if sig != want:
        print("signature %s, expected %s" % (sig.hex(), want.hex()))
        return 1
    if len(sys.argv) > 4 and pow(int.from_bytes(sig, "big"), int(sys.argv[4]), n) != digest % n:
        print("signature^e mod n is not the digest")
        return 1
    print("ok")
    return 0


if __name__ == "__main__":
    sys.exit(main())
