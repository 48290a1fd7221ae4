// Closes a file descriptor when the guard goes out of scope, whichever way
// the scope is left.
#pragma once

#include <unistd.h>

struct fd_guard {
    int fd = -1;  // -1: nothing to close

    explicit fd_guard(int descriptor) : fd(descriptor) {}
    ~fd_guard() {
        if (fd >= 0) close(fd);
    }
    fd_guard(const fd_guard&) = delete;
    fd_guard& operator=(const fd_guard&) = delete;
};
