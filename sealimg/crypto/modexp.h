// Modular exponentiation of multi-precision numbers.
#pragma once

#include "sealimg/crypto/bignum.h"

// base^e mod m, with the value and length of left-to-right square-and-
// multiply that reduces after every product: the length of the last
// product, or for e = 0 the value 1 in 2 × len(base) + 1 digits. The
// operations performed depend on the numbers' lengths, not on e's bits.
// Fails (null) when m is zero and e is not.
bignum_ptr bignum_modexp(const bignum& base, const bignum& e, const bignum& m);
