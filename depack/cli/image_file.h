// Opening a file that holds an image, for every program that reads one.
#pragma once

namespace depack {

// Opens `name` for reading; it must be readable at any position (no pipe).
// Returns the descriptor, or -1 after "Could not open %s, because %s\n" or
// "Could not read %s: the image must be a file that can be read at any
// position, not a pipe\n" on standard error.
int open_image_file(const char* name);

}  // namespace depack
