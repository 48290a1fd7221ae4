// One-shot inflation of a zlib stream (RFC 1950), with zlib's status codes.
#pragma once

#include <cstddef>

namespace depack {

// Inflates the `source_length` bytes at `source` into `destination`, which
// has room for `capacity` bytes, and stores the bytes produced into
// *produced (0 on failure). Returns the status zlib's one-shot inflation
// gives for the same input: Z_OK (0) when the whole stream fitted,
// Z_BUF_ERROR (-5) when it needs more room, Z_DATA_ERROR (-3) for a damaged
// or incomplete stream, Z_MEM_ERROR (-4) when memory runs out. Safe to call
// from any thread.
int inflate_zlib(const unsigned char* source, size_t source_length, unsigned char* destination,
                 size_t capacity, size_t* produced);

}  // namespace depack
