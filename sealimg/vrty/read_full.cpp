/*
 * Collects the pieces that read delivers until the buffer is full or the file ends, with a wrapper
 * that opens a path and reports failures.
 */
#include "sealimg/vrty/read_full.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>

#include "common/unique_fd.h"
#include "sealimg/vrty/report.h"

ssize_t read_full(int fd, void* buf, std::size_t n) {
    char* p = static_cast<char*>(buf);
    std::size_t got = 0;
    while (got < n) {
        ssize_t r = read(fd, p + got, n - got);
        if (r < 0) {
            // A signal that arrives before any byte is transferred is no failure, so the same read
            // is tried again.
            if (errno == EINTR) continue;
            return -1;
        }
        if (r == 0) break;
        got += static_cast<std::size_t>(r);
    }
    return static_cast<ssize_t>(got);
}

ssize_t read_file_start(const char* path, void* buf, std::size_t n, const char* what) {
    unique_fd in(open(path, O_RDONLY));
    if (!in) {
        report_errno("Failed to open", what, path);
        return -1;
    }
    ssize_t got = read_full(in.get(), buf, n);
    if (got < 0) report_errno("Failed to read", what, path);
    return got;
}
