// The image file: its descriptor and the one operation that reads it.
#pragma once

#include <cstdint>

// The image, opened read-only by main and kept open for the whole run. Used
// by the main thread while the tables load and by the reader thread
// afterwards, never by both at once.
extern int fd;

// The file position where the image begins (-offset; 0 for an image file of
// its own). read_bytes and image_size count every image position from here,
// so no reader of a structure knows about it. Set by main before the
// superblock is read.
extern uint64_t image_offset;

// Reads `size` bytes at image position `position` (file position
// image_offset + position) into buffer. Returns 1 on
// success; 0 after "Lseek failed because %s\n", "Read on destination failed
// because %s\n", or (when the image ends before `size` bytes)
// "Read on destination failed because the image ends at %llu, before byte
// %llu\n".
int read_bytes(uint64_t position, int size, void* buffer);

// The bytes of the file from image_offset to its end, or 0 when that cannot
// be told.
uint64_t image_size();
