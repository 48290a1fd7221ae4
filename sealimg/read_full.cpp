/*
 * Repeats read until n bytes are in buf or the file ends, restarting after EINTR; another error
 * drops the partial count and returns -1.
 */
#include "read_full.h"

#include <unistd.h>

#include <cerrno>

ssize_t read_full(int fd, void* buf, std::size_t n) {
    char* p = static_cast<char*>(buf);
    std::size_t got = 0;
    while (got < n) {
        ssize_t r = read(fd, p + got, n - got);
        if (r < 0) {
            if (errno == EINTR) continue;
            return -1;
        }
        if (r == 0) break;
        got += static_cast<std::size_t>(r);
    }
    return static_cast<ssize_t>(got);
}
