// The -stat report.
#pragma once

namespace depack {

struct image;

// Prints the superblock report of the open image `img`, read from the file
// `name`, to standard output.
void squashfs_stat(const image& img, const char* name);

}  // namespace depack
