// Reads until `n` bytes are in or the file ends, so that a pipe or a slow
// device delivering in pieces reads the same as a regular file.
#pragma once

#include <sys/types.h>

#include <cstddef>

// Bytes read (less than n only at end of file), or -1 with errno set.
ssize_t read_full(int fd, void* buf, std::size_t n);
