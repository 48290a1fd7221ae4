// The header signature: RSA private-key operation on the bare SHA-256
// digest of header bytes 0 to 102, stored big-endian at offset 103.
#pragma once

#include "sealimg/crypto/bignum.h"
#include "sealimg/vrty/header.h"

// 0 on success (bytes 103 to 230 hold the signature, nothing else changed);
// -1 after printing one message on standard error (the header is unchanged).
int vrty_header_sign(vrty_header& header, const bignum& exponent, const bignum& modulus);
