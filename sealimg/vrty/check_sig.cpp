/*
 * Hashes the signed part of the header, raises the stored signature to e modulo the modulus and
 * compares the two numbers. A null from any step is carried along to one of two tests, so each
 * group of steps has a single message and -1.
 */
#include "sealimg/vrty/check_sig.h"

#include <cstdio>
#include <utility>

#include "sealimg/crypto/modexp.h"
#include "sealimg/crypto/sha256.h"

int vrty_header_check_signature(const vrty_header& header, const bignum& modulus, const bignum& e,
                                const char* path) {
    const std::uint8_t* h = header.data();
    std::uint8_t digest[32];
    sha256_state s;
    sha256_init(s);
    sha256_update(s, h, VRTY_SIGNED_LEN);
    sha256_finish(s, digest);
    bignum_ptr sig = bignum_new(VRTY_RSAKEY_LEN), message = bignum_new(sizeof digest);
    if (sig) sig = bignum_from_bytes(std::move(sig), h + VRTY_OFF_SIGNATURE, VRTY_RSAKEY_LEN);
    if (message) message = bignum_from_bytes(std::move(message), digest, sizeof digest);
    if (!sig || !message) {
        std::fprintf(stderr, "Failed to allocate the memory to check the signature of VRTY image %s.\n", path);
        return -1;
    }
    bignum_ptr back = bignum_modexp(*sig, e, modulus);
    // The result of modexp is below the modulus, so the digest is reduced as well; otherwise the
    // two might differ under a modulus smaller than the digest.
    if (back) message = bignum_mod(std::move(message), modulus);
    if (!back || !message) {
        std::fprintf(stderr, "RSA public-key operation on the signature of VRTY image %s failed: the modulus is zero "
                             "or memory ran out.\n",
                     path);
        return -1;
    }
    return bignum_compare(*back, *message) == 0 ? 0 : 1;
}
