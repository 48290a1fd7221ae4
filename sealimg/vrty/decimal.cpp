/*
 * Parses with strtoll, whose wider range lets the clamp see values past 32 bits: 3000000000 comes
 * back as 2147483647, and trailing text is ignored.
 */
#include "sealimg/vrty/decimal.h"

#include <cstdint>
#include <cstdlib>
#include <limits>

std::int32_t decimal_to_i32(const char* text) {
    long long v = std::strtoll(text, nullptr, 10);  // saturates at the 64-bit limits
    if (v > std::numeric_limits<std::int32_t>::max()) return std::numeric_limits<std::int32_t>::max();
    if (v < std::numeric_limits<std::int32_t>::min()) return std::numeric_limits<std::int32_t>::min();
    return static_cast<std::int32_t>(v);
}
