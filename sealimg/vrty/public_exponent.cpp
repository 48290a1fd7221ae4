/*
 * Parses a decimal exponent of any length and accepts it only if it is odd, at least 3 and below
 * the modulus. The two helpers fail silently; public_exponent prints the message.
 */
#include "sealimg/vrty/public_exponent.h"

#include <cstdio>
#include <utility>
#include <vector>

bignum_ptr decimal_number(const char* text) {
    if (!*text) return nullptr;
    std::vector<std::uint8_t> le{0};  // least significant first
    for (const char* c = text; *c; c++) {
        if (*c < '0' || *c > '9') return nullptr;
        unsigned carry = static_cast<unsigned>(*c - '0');
        // Multiplies the number by ten and adds the digit. For "256", 25 becomes 25 * 10 + 6 =
        // 256, leaving byte 0 and carry 1, which is appended. The carry is at most 9, so one byte
        // holds it.
        for (auto& d : le) {
            unsigned v = d * 10u + carry;
            d = static_cast<std::uint8_t>(v);
            carry = v >> 8;
        }
        if (carry) le.push_back(static_cast<std::uint8_t>(carry));
    }
    std::vector<std::uint8_t> be(le.rbegin(), le.rend());
    bignum_ptr n = bignum_new(1);
    if (!n) return nullptr;
    return bignum_from_bytes(std::move(n), be.data(), static_cast<std::uint32_t>(be.size()));
}

bool usable_public_exponent(const bignum& e, const bignum& modulus) {
    if (e.len == 0 || !(e.data[0] & 1)) return false;
    bool above_255 = false;
    // 257 has low byte 1, so higher bytes must count before the test against 3.
    for (std::uint32_t i = 1; i < e.len; i++) above_255 = above_255 || e.data[i];
    return (above_255 || e.data[0] >= 3) && bignum_compare(e, modulus) < 0;
}

bignum_ptr public_exponent(const char* text, const bignum& modulus, const char* modulus_name) {
    bignum_ptr e = decimal_number(text);
    if (!e) {
        std::fprintf(stderr, "Exponent %s for %s is not a decimal number.\n", text, modulus_name);
        return nullptr;
    }
    if (!usable_public_exponent(*e, modulus)) {
        std::fprintf(stderr, "Exponent %s is not a public exponent of %s: it must be odd, at least 3 and below the "
                             "modulus.\n",
                     text, modulus_name);
        return nullptr;
    }
    return e;
}
