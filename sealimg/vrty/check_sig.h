// Checking a header's signature with the public half of a key:
// signature^e mod n must equal the SHA-256 digest of header bytes 0 to
// 102, read as one number, mod n.
#pragma once

#include "sealimg/crypto/bignum.h"
#include "sealimg/vrty/header.h"

// 0 when the signature verifies, 1 when it does not, -1 after a message
// on standard error naming the image by `path` when the arithmetic fails
// (memory, a zero modulus).
int vrty_header_check_signature(const vrty_header& header, const bignum& modulus, const bignum& e, const char* path);
