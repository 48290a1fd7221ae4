/*
 * Moves a cursor and a remaining count together until nothing is left, so a length of 0 succeeds
 * without calling write.
 */
#include "common/write_all.h"

#include <unistd.h>

#include <cerrno>

bool write_all(int fd, const void* data, std::size_t length) {
    const char* next = static_cast<const char*>(data);
    while (length > 0) {
        ssize_t written = write(fd, next, length);
        if (written < 0 && errno == EINTR) continue;
        if (written < 0) return false;
        // Looping on a zero return could spin forever.
        if (written == 0) {
            errno = EIO;
            return false;
        }
        next += written;
        length -= static_cast<std::size_t>(written);
    }
    return true;
}
