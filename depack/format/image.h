// The image file: its descriptor and the one operation that reads it.
#pragma once

#include <cstdint>

// The image, opened read-only by main and kept open for the whole run. It
// is read only at given positions (never through its file position), so
// any thread may read it at any time.
extern int fd;

// Where image position `position` lies in the file fd: every read of the
// image goes through this translation. -1 when no file position holds it.
int64_t image_file_offset(uint64_t position);

// Reads `size` bytes at image position `position` into buffer. Returns 1 on
// success; 0 after "Lseek failed because %s\n", "Read on destination failed
// because %s\n", or (when the image ends before `size` bytes)
// "Read on destination failed because the image ends at %llu, before byte
// %llu\n".
int read_bytes(uint64_t position, int size, void* buffer);

// True when the file holds the `size` bytes at image position `position`
// whole, so that reading them cannot fail for want of bytes.
bool image_holds(uint64_t position, uint64_t size);

// The image's length in bytes (fstat on fd), or 0 when it cannot be told.
uint64_t image_size();
