// What the outputs share about writing files' data.
#pragma once

#include <algorithm>
#include <cstdint>
#include <vector>

namespace depack {

// How far the walk may run ahead of what is written, in bytes of blocks:
// enough to keep every inflating thread and writer busy.
constexpr int AHEAD_BYTES = 32 << 20;

// Whether a file of `size` bytes with block words `words` has its space
// reserved before its data is written: from a megabyte on (smaller files
// gain less than the call costs), and only without holes, which must stay
// holes.
constexpr int64_t RESERVE_BYTES = 1 << 20;
inline bool worth_reserving(int64_t size, const std::vector<uint32_t>& words)
{
    return size >= RESERVE_BYTES && std::find(words.begin(), words.end(), 0u) == words.end();
}

}  // namespace depack
