// Decimal text to a signed 32-bit number, the way strtol reads base 10:
// leading white space and a sign accepted, stops at the first non-digit,
// no digits gives 0, values past the 32-bit range clamp to its limits.
#pragma once

#include <cstdint>

std::int32_t decimal_to_i32(const char* text);
