// The key pair: two arrays of 128 bytes, most significant byte first. They
// start as the default pair built into the program; key files (128 bytes,
// least significant byte first) replace them for a run.
#pragma once

#include <cstdint>

#include "rsa.h"
#include "vrty_header.h"

extern std::uint8_t rsa_modulus[VRTY_RSAKEY_LEN];
extern std::uint8_t rsa_privkey[VRTY_RSAKEY_LEN];

// Reads the first 128 bytes of the key file at `path` and stores them
// reversed in `array`. `what` names the file in messages ("RSA key modulus
// file"). A file that cannot be opened or read, or holds fewer than 128
// bytes, leaves `array` untouched: -1 after a message on standard error.
int vrty_key_load(const char* path, std::uint8_t (&array)[VRTY_RSAKEY_LEN], const char* what);

// A number of 128 bytes holding the value of `array`, or null when memory
// runs out.
bignum_ptr vrty_key_number(const std::uint8_t (&array)[VRTY_RSAKEY_LEN]);

// Prints the modulus as the C array it came from: 16 lines of 8 values.
void vrty_key_print_modulus(const std::uint8_t (&modulus)[VRTY_RSAKEY_LEN]);
