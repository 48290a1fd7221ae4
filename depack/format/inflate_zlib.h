// One-shot inflation of a zlib stream, with zlib's status codes.
#pragma once

#include <cstddef>

namespace depack {

// Inflates the zlib stream in the `source_length` bytes at `source` into
// `destination` (room for `capacity` bytes). Returns Z_OK and stores the
// inflated length into *produced, or returns the status zlib's one-shot
// inflation gives for the same input: Z_BUF_ERROR when the output does not
// fit, Z_DATA_ERROR for a damaged or incomplete stream, Z_MEM_ERROR when
// memory runs out. Safe to call from any thread.
int inflate_zlib(const void* source, size_t source_length, void* destination, size_t capacity,
                 size_t* produced);

}  // namespace depack
