/*
 * Hashes the signed part of the header, raises the digest as a bare number to the given exponent
 * and stores the result at full width in the signature field. The header is read at the start and
 * written only by the last step, so a failure before that leaves it alone.
 */
#include "sealimg/vrty/sign.h"

#include <cstdio>

#include "sealimg/crypto/rsa.h"
#include "sealimg/crypto/sha256.h"

int vrty_header_sign(vrty_header& header, const bignum& exponent, const bignum& modulus) {
    sha256_ptr state = sha256_new();
    if (!state) {
        std::fprintf(stderr, "Failed to initialize SHA-256 state.\n");
        return -1;
    }
    std::unique_ptr<sha256_hash> digest = sha256_digest(*state, header.data(), VRTY_SIGNED_LEN);
    if (!digest) {
        std::fprintf(stderr, "SHA-256 digest failed.\n");
        return -1;
    }
    // The message is the digest read as a number, first byte most
    // significant, in 128 bytes; no padding scheme is added.
    bignum_ptr message = bignum_new(VRTY_RSAKEY_LEN);
    if (!message) {
        std::fprintf(stderr, "Failed to allocate digest message memory.\n");
        return -1;
    }
    // The number is given away and the returned one takes its place, so a null result leaves
    // nothing to release here.
    message = bignum_from_bytes(std::move(message), digest->data(), static_cast<std::uint32_t>(digest->size()));
    if (!message) {
        std::fprintf(stderr, "Failed to set digest message value.\n");
        return -1;
    }
    bignum_ptr sig = rsa_private(*message, exponent, modulus);
    if (!sig) {
        std::fprintf(stderr, "RSA-2048 signature failure.\n");
        return -1;
    }
    sig = bignum_trim(std::move(sig));
    if (!sig) {
        std::fprintf(stderr, "RSA-2048 signature memory reallocation failure.\n");
        return -1;
    }
    if (bignum_length(*sig) > VRTY_RSAKEY_LEN) {
        std::fprintf(stderr, "Computed RSA-2048 signature length %dB is larger than %dB.\n",
                     static_cast<int>(bignum_length(*sig)), static_cast<int>(VRTY_RSAKEY_LEN));
        return -1;
    }
    // A signature below 2 to the power 1016 fits in 127 bytes or fewer, which happens for about
    // one in 256. It is widened to 128 so that the whole field is written.
    if (bignum_length(*sig) < VRTY_RSAKEY_LEN) {
        sig = bignum_resize(std::move(sig), VRTY_RSAKEY_LEN);
        if (!sig) {
            std::fprintf(stderr, "RSA-2048 signature memory alignment failure.\n");
            return -1;
        }
    }
    if (bignum_to_bytes(*sig, header.data() + VRTY_OFF_SIGNATURE) != VRTY_RSAKEY_LEN) {
        std::fprintf(stderr, "RSA-2048 signature copy failure.\n");
        return -1;
    }
    return 0;
}
