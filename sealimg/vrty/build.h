// The build run: reads the table and the keys, measures the images, builds
// and signs the header, checks the signature with the public half of the
// key, then writes header area, file system image, padding and hash image.
// Progress on standard output, failures on standard error.
#pragma once

#include "sealimg/vrty/public_exponent.h"

struct build_args {
    const char* fs_image = nullptr;
    const char* hash_image = nullptr;
    const char* vrty_image = nullptr;
    const char* table_file = nullptr;
    const char* public_key_file = nullptr;   // null: the built-in modulus
    const char* private_key_file = nullptr;  // null: the built-in private exponent
    const char* exponent = VRTY_DEFAULT_EXPONENT;
};

// 0 after "VRTY disk image written to NAME."; 1 at the first failure.
int vrty_build(const build_args& a);
