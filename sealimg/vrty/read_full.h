// Reading the start of a file in full, so that a pipe or a slow device
// delivering in pieces reads the same as a regular file.
#pragma once

#include <sys/types.h>

#include <cstddef>

// Reads until `n` bytes are in or the file ends. Bytes read (less than n
// only at end of file), or -1 with errno set.
ssize_t read_full(int fd, void* buf, std::size_t n);

// Opens `path` read-only, reads up to `n` bytes from its start with
// read_full and closes it again. A failure is reported on standard error as
// "Failed to open <what> <path>" or "Failed to read <what> <path>" with the
// error text.
// Bytes read, or -1 after the message.
ssize_t read_file_start(const char* path, void* buf, std::size_t n, const char* what);
