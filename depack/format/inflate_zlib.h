// One-shot inflation of a zlib stream (RFC 1950).
#pragma once

#include <cstddef>

namespace depack {

// Inflates the `source_length` bytes at `source` into `destination`, which
// has room for `capacity` bytes, and stores the bytes produced into
// *produced. Returns zlib's status: Z_OK (0) when the whole stream fitted,
// Z_BUF_ERROR (-5) when it needs more room or ends early, Z_DATA_ERROR (-3)
// for a damaged stream, Z_MEM_ERROR (-4) when memory runs out.
int inflate_zlib(const unsigned char* source, size_t source_length, unsigned char* destination,
                 size_t capacity, size_t* produced);

}  // namespace depack
