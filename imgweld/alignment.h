// Reading the -a value.
#pragma once

#include "types.h"

// Results of ParseAlignment.
constexpr INT32 ALIGN_OK = 0;
constexpr INT32 ALIGN_NOT_NUMBER = 1;
constexpr INT32 ALIGN_OUT_OF_RANGE = 2;

// Reads szText as a decimal number or, after "0x" or "0X", a hexadecimal one,
// with an optional sign and nothing else around it. A leading 0 does not
// mean octal: "010" is ten. Stores the value (which may be 0 or negative)
// in *pi4Alignment for ALIGN_OK; ALIGN_OUT_OF_RANGE is a number outside
// INT32.
INT32 ParseAlignment(const char* szText, INT32* pi4Alignment);
