#include "sealimg/vrty/keys.h"

#include <cstdio>
#include <utility>

#include "sealimg/vrty/read_full.h"

int vrty_key_load(const char* path, std::uint8_t (&array)[VRTY_RSAKEY_LEN], const char* what) {
    // Read into a scratch copy first, so a refused file never leaves the
    // array half old and half new; one byte more than a key tells a longer
    // file from an exact one.
    std::uint8_t bytes[VRTY_RSAKEY_LEN + 1];
    ssize_t n = read_file_start(path, bytes, sizeof bytes, what);
    if (n < 0) return -1;
    if (static_cast<std::size_t>(n) > VRTY_RSAKEY_LEN) {
        std::fprintf(stderr, "%s %s holds more than %zu bytes.\n", what, path, VRTY_RSAKEY_LEN);
        return -1;
    }
    if (static_cast<std::size_t>(n) < VRTY_RSAKEY_LEN) {
        std::fprintf(stderr, "%s %s holds %zd bytes, not %zu.\n", what, path, n, VRTY_RSAKEY_LEN);
        return -1;
    }
    for (std::size_t i = 0; i < VRTY_RSAKEY_LEN; i++) array[i] = bytes[VRTY_RSAKEY_LEN - 1 - i];
    return 0;
}

bignum_ptr vrty_key_number(const std::uint8_t (&array)[VRTY_RSAKEY_LEN]) {
    bignum_ptr n = bignum_new(VRTY_RSAKEY_LEN);
    if (!n) return nullptr;
    return bignum_from_bytes(std::move(n), array, VRTY_RSAKEY_LEN);
}

void vrty_key_print_modulus(const std::uint8_t (&modulus)[VRTY_RSAKEY_LEN]) {
    std::printf("static uint8_t rsa_modulus[VRTY_RSAKEY_LEN] =\n{");
    for (std::size_t i = 0; i < VRTY_RSAKEY_LEN; i++) {
        if (i % 8 == 0) std::printf("\n    ");
        if (i + 1 < VRTY_RSAKEY_LEN)
            std::printf("0x%02x, ", modulus[i]);
        else
            std::printf("0x%02x\n};\n", modulus[i]);
    }
}
