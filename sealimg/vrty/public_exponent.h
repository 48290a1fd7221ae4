// The RSA public exponent given with -e: decimal digits, and a value that
// can be a public exponent of the modulus at all.
#pragma once

#include "sealimg/crypto/bignum.h"

constexpr const char* VRTY_DEFAULT_EXPONENT = "65537";

// The decimal text as a number of the fewest bytes; null for anything but
// digits (an empty text included) or when memory runs out.
bignum_ptr decimal_number(const char* text);

// True when e is odd, at least 3 and below the modulus. Exponent 1 would
// make every number its own signature, so an image could be forged by
// writing its digest into the signature field.
bool usable_public_exponent(const bignum& e, const bignum& modulus);

// The exponent `text` for `modulus`, or null after a message on standard
// error naming the modulus by `modulus_name`: that the text is not a
// decimal number, or why it is not a public exponent.
bignum_ptr public_exponent(const char* text, const bignum& modulus, const char* modulus_name);
