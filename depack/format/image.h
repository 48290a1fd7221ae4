// The image file: its descriptor and the one operation that reads it.
#pragma once

#include <cstdint>

namespace depack {

// The image, opened read-only by main and kept open for the whole run. Used
// by the main thread while the tables load and by the reader thread
// afterwards, never by both at once.
extern int fd;

// Reads `size` bytes at image position `position` into buffer. Returns 1 on
// success; 0 after "Lseek failed because %s\n", "Read on destination failed
// because %s\n", or (when the image ends before `size` bytes)
// "Read on destination failed because the image ends at %llu, before byte
// %llu\n".
int read_bytes(uint64_t position, int size, void* buffer);

// The image's length in bytes (fstat on fd), or 0 when it cannot be told.
uint64_t image_size();

}  // namespace depack
