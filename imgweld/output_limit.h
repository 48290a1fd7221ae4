// Every size and offset of the packer is a signed 32-bit number, so the
// output must stay below 2 GiB.
#pragma once

#include <cstdint>
#include <limits>

constexpr std::int64_t OUTPUT_LIMIT = std::numeric_limits<std::int32_t>::max();
