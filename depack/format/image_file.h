// Reading an image's file (image::fd) at image positions: every position
// counts from image::image_offset, so no reader of a structure knows where
// the image begins in its file. Only pread is used, which leaves the file
// position alone, so any thread may read at any time.
#pragma once

#include <cstdint>

namespace depack {

struct image;

// Reads up to `size` bytes at image position `position` (file position
// image_offset + position) into buffer, continuing partial reads; fewer
// only where the image ends. Returns the
// bytes read, or -1 after "Lseek failed because %s\n" (a position the file
// cannot have) or "Read on destination failed because %s\n".
int read_at(const image& img, uint64_t position, int size, void* buffer);

// As read_at, without a message: -1 when the position cannot be read.
// For looking at bytes that may well not be there.
int peek_at(const image& img, uint64_t position, int size, void* buffer);

// Where image position `position` lies in the file (image_offset +
// position), or -1 when no file position holds it: the one place that turns an image position into a
// position in the file, for read_at and for copies out of the image.
int64_t image_file_offset(const image& img, uint64_t position);

// True when the file holds the `size` bytes at image position `position`
// whole, so that reading them cannot fail for want of bytes.
bool image_holds(const image& img, uint64_t position, uint64_t size);

// Reads `size` bytes at image position `position` into buffer. Returns 1 on
// success; 0 after "Lseek failed because %s\n", "Read on destination failed
// because %s\n", or (when the image ends before `size` bytes)
// "Read on destination failed because the image ends at %llu, before byte
// %llu\n".
int read_bytes(const image& img, uint64_t position, int size, void* buffer);

// The bytes of the file from image_offset to its end, or 0 when that cannot
// be told.
uint64_t image_size(const image& img);

}  // namespace depack
