// File contents, given or generated. Generated contents are made in 4096-byte
// chunks, each from the seed and its own index, so any range can be made on
// its own and a big file never has to be held whole.
#pragma once

#include <cstdint>
#include <string>

#include "testimg.h"

namespace testimg {

uint64_t content_size(const content& c);

// Bytes [offset, offset + length) of the contents, into `out`.
void content_range(const content& c, uint64_t offset, size_t length, std::string& out);

// True when the contents are known to be zeros in [offset, offset + length)
// without making them.
bool content_zeros(const content& c, uint64_t offset, uint64_t length);

}  // namespace testimg
