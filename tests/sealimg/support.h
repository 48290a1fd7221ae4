// Helpers for the sealimg tests: numbers from digit lists, key pairs made by
// the key generator, and the independent signature check.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "sealimg/crypto/bignum.h"

namespace sealimg_test {

using bytes = std::vector<std::uint8_t>;

// A number holding exactly these digits, least significant first.
bignum_ptr num(const bytes& digits);
// The digits of a, least significant first (all `len` of them).
bytes digits(const bignum& a);
// The value of hex text (most significant first) in the fewest digits.
bignum_ptr from_hex(const std::string& hex);
// The value of a in lower-case hex, no leading zeros ("0" for zero).
std::string to_hex(const bignum& a);
std::string hex(const std::string& raw);
std::string hex(const bytes& raw);

// A key pair made by the key generator, with its files' contents: the one
// ctest's setup made for the name `dir` ends in and `bits` (see
// CMakeLists.txt), or one made in `dir` when there is none.
struct key_pair {
    std::string modulus_file, privkey_file;
    bytes modulus, privkey;  // file order: least significant byte first
    std::uint32_t e = 65537;
};
key_pair make_keys(const std::string& dir, int bits = 1024);

// Runs the independent checker on a signed image; "ok\n" when it verifies.
std::string check_signature(const std::string& image, const std::string& modulus_file,
                            const std::string& privkey_file, bool with_e = true);

}  // namespace sealimg_test
