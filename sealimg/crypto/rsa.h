// The RSA private-key operation on multi-precision numbers.
#pragma once

#include "sealimg/crypto/bignum.h"

// message^exponent mod modulus, with no padding or encoding of the message;
// null when the modulus is zero or memory runs out.
bignum_ptr rsa_private(const bignum& message, const bignum& exponent, const bignum& modulus);
