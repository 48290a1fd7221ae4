// Fixed-width types of the packer.
#pragma once

#include <cstdint>

typedef int32_t INT32;
typedef uint8_t UINT8;

// Every size and offset is an INT32, so the output must stay below 2 GiB.
constexpr int64_t OUTPUT_LIMIT = INT32_MAX;
