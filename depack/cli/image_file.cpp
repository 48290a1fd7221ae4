/*
 * Opens the image read-only and probes the descriptor with a seek that moves nothing, so a pipe is
 * refused here with a message of its own. The caller owns the descriptor that comes back.
 */
#include "depack/cli/image_file.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>

namespace depack {

int open_image_file(const char* name)
{
    int fd = open(name, O_RDONLY);
    if (fd == -1) {
        fprintf(stderr, "Could not open %s, because %s\n", name, strerror(errno));
        return -1;
    }
    // The image is read at many positions, in any order.
    if (lseek(fd, 0, SEEK_CUR) == -1 && errno == ESPIPE) {
        fprintf(stderr, "Could not read %s: the image must be a file that can be read at any position, "
                        "not a pipe\n", name);
        close(fd);
        return -1;
    }
    return fd;
}

}  // namespace depack
