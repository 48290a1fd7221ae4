// The arithmetic of the multi-precision numbers as first written, on 8-bit
// digits one at a time: schoolbook products with storage that doubles when a
// carry runs past its end, bit-by-bit long division, and left-to-right
// square-and-multiply with a full reduction after every product. The tests
// compare the machine-word arithmetic with it, value and storage length.
#pragma once

#include <cstdint>
#include <optional>
#include <vector>

namespace reference {

// The digits, least significant first; size() is the storage length.
using number = std::vector<std::uint8_t>;

int compare(const number& a, const number& b);
std::optional<number> sub(number a, const number& b);
number shl1(number a, int bit);
number trim(number a);
number mul(number a, const number& b);
// False for a zero divisor; q and r keep their lengths unless they grow.
bool divmod(const number& n, const number& d, number& q, number& r);
std::optional<number> mod(number x, const number& m);
std::optional<number> modexp(const number& base, const number& e, const number& m);

}  // namespace reference
