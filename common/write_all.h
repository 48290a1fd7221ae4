// Writing a whole buffer to a descriptor, shared by the programs of the kit.
#pragma once

#include <cstddef>

// Writes all `length` bytes of `data` to `fd`, continuing partial writes and
// retrying writes interrupted by a signal. Returns true once everything is
// written; false when a write fails (errno tells why) or writes nothing
// (errno is then EIO).
bool write_all(int fd, const void* data, std::size_t length);
