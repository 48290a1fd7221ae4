// Reading the -a value.
#pragma once

#include <cstdint>

enum class alignment_status { ok, not_number, out_of_range };

// Reads `text` as a decimal number or, after "0x" or "0X", a hexadecimal
// one, with an optional sign and nothing else around it. A leading 0 does
// not mean octal: "010" is ten. Stores the value (which may be 0 or
// negative) in `alignment` only for `ok`; `out_of_range` is a number
// outside the signed 32-bit range.
alignment_status parse_alignment(const char* text, std::int32_t& alignment);
