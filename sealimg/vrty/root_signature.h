// The signature of the root hash that the kernel's dm-verity target checks
// against its trusted keys: a detached PKCS#7 (CMS) signature in DER whose
// signed content is the root hash in lower-case hexadecimal, with the
// signer's certificate and no signed attributes. Keys: RSA of 2048 to 4096
// bits, or ECDSA on P-256 or P-384. All of it through libcrypto.
#pragma once

#include "sealimg/vrty/image.h"

// sealimg -sign-root vrty_image cert.pem key out.p7s: signs the verity hash
// of the header of `vrty_image` with the private key `key` (a PEM file, or
// any URI the store loaders of libcrypto open, a PKCS#11 token's among
// them where a provider is configured) of the certificate `cert_pem`, and
// writes the signature to `out_p7s`. 0, or 1 after a message.
int vrty_sign_root(const char* vrty_image, const char* cert_pem, const char* key, const char* out_p7s);

// Checks that `p7s` signs the verity hash of img's header and that its
// signer is `cert_pem` or a certificate issued by it. 0, or 1 after a
// message.
int vrty_check_root_signature(const vrty_image& img, const char* p7s, const char* cert_pem);
