#!/usr/bin/env python3
"""Generates a throwaway RSA key pair as sealimg key files.

Writes into OUT_DIR:
  modulus.bin   the modulus, 128 bytes, least significant byte first
  privkey.bin   the private exponent, same format
  pubexp.txt    the public exponent in decimal
The files are readable by their owner only. --bits makes a smaller modulus
(its top bytes are then zero), for tests.
"""
import argparse
import os
import secrets

KEY_LEN = 128
SMALL_PRIMES = [p for p in range(3, 2000, 2) if all(p % d for d in range(3, int(p ** 0.5) + 1, 2))]


def probably_prime(n, rounds=40):
    for p in SMALL_PRIMES:
        if n % p == 0:
            return n == p
    d, s = n - 1, 0
    while d % 2 == 0:
        d //= 2
        s += 1
    for _ in range(rounds):
        a = secrets.randbelow(n - 3) + 2
        x = pow(a, d, n)
        if x in (1, n - 1):
            continue
        for _ in range(s - 1):
            x = pow(x, 2, n)
            if x == n - 1:
                break
        else:
            return False
    return True


def random_prime(bits, e):
    while True:
        # Top two bits set, so the product of two such primes has all its bits.
        n = secrets.randbits(bits) | (3 << (bits - 2)) | 1
        if (n - 1) % e and probably_prime(n):
            return n


def write_key(path, value):
    fd = os.open(path, os.O_WRONLY | os.O_CREAT | os.O_TRUNC, 0o600)
    with os.fdopen(fd, "wb") as f:
        f.write(value.to_bytes(KEY_LEN, "little"))


def main():
    ap = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    ap.add_argument("out_dir")
    ap.add_argument("--bits", type=int, default=KEY_LEN * 8)
    args = ap.parse_args()
    if not 64 <= args.bits <= KEY_LEN * 8 or args.bits % 2:
        ap.error("--bits must be even, from 64 to %d" % (KEY_LEN * 8))
    e = 65537
    while True:
        p = random_prime(args.bits // 2, e)
        q = random_prime(args.bits // 2, e)
        if p != q:
            break
    n = p * q
    d = pow(e, -1, (p - 1) * (q - 1))
    os.makedirs(args.out_dir, exist_ok=True)
    write_key(os.path.join(args.out_dir, "modulus.bin"), n)
    write_key(os.path.join(args.out_dir, "privkey.bin"), d)
    with open(os.path.join(args.out_dir, "pubexp.txt"), "w") as f:
        f.write("%d\n" % e)


if __name__ == "__main__":
    main()
