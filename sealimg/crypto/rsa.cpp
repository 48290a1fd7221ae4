/*
 * Hands the private-key operation to bignum_modexp and passes a null result through.
 */
#include "sealimg/crypto/rsa.h"

#include "sealimg/crypto/modexp.h"

bignum_ptr rsa_private(const bignum& message, const bignum& exponent, const bignum& modulus) {
    return bignum_modexp(message, exponent, modulus);
}
