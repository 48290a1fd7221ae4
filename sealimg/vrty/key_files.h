// Key files for whoever signs: sealimg -keygen makes a 1024-bit RSA pair
// with public exponent 65537, sealimg -import converts a 1024-bit RSA
// private key in PEM. Both write the modulus and the private exponent as
// key files (128 bytes, least significant byte first); the private one is
// created with mode 0600 and neither file may exist already, so a key is
// never written over. libcrypto makes the primes and reads the PEM file;
// signing stays on sealimg's own arithmetic.
#pragma once

// 0 after naming the files and the public exponent on standard output; 1
// after a message on standard error, with no key file left behind.
int vrty_keygen(const char* public_key_file, const char* private_key_file);
int vrty_key_import(const char* pem_file, const char* public_key_file, const char* private_key_file);
