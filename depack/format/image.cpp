// Reading the image file.
#include "format/image.h"

#include <cerrno>
#include <cstring>
#include <limits>
#include <unistd.h>

#include "extract/progress.h"

int fd = -1;
uint64_t image_offset = 0;

int read_bytes(uint64_t position, int size, void* buffer) {
    // A file position beyond what off_t holds would wrap negative: let lseek
    // refuse it as an invalid argument instead. image_offset itself lies
    // inside the file.
    constexpr uint64_t largest = static_cast<uint64_t>(std::numeric_limits<off_t>::max());
    off_t where = position > largest - image_offset ? -1 : static_cast<off_t>(image_offset + position);
    if (lseek(fd, where, SEEK_SET) == -1) {
        report_error("Lseek failed because %s\n", strerror(errno));
        return 0;
    }
    // read may return less than asked; keep reading until the image ends.
    char* out = static_cast<char*>(buffer);
    int done = 0;
    while (done < size) {
        ssize_t got = read(fd, out + done, size - done);
        if (got == -1) {
            if (errno == EINTR) continue;
            report_error("Read on destination failed because %s\n", strerror(errno));
            return 0;
        }
        if (got == 0) {
            // A short read would leave the rest of the buffer undefined.
            report_error("Read on destination failed because the image ends at %llu, before byte %llu\n",
                         static_cast<unsigned long long>(position + done),
                         static_cast<unsigned long long>(position + size));
            return 0;
        }
        done += static_cast<int>(got);
    }
    return 1;
}

uint64_t image_size() {
    // Seeking to the end also measures block devices, where fstat gives 0.
    off_t end = lseek(fd, 0, SEEK_END);
    return end < 0 || static_cast<uint64_t>(end) < image_offset
               ? 0
               : static_cast<uint64_t>(end) - image_offset;
}
