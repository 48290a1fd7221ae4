// Reading the image file.
#include "depack/format/image.h"

#include <cerrno>
#include <cstring>
#include <limits>
#include <unistd.h>

#include "depack/report/report.h"

namespace depack {


int64_t image_file_offset(const image& img, uint64_t position) {
    // A file position beyond what off_t holds would wrap negative.
    // image_offset itself lies inside the file.
    constexpr uint64_t largest = static_cast<uint64_t>(std::numeric_limits<off_t>::max());
    if (position > largest - img.image_offset) return -1;
    return static_cast<int64_t>(img.image_offset + position);
}

bool image_holds(const image& img, uint64_t position, uint64_t size) {
    int64_t where = image_file_offset(img, position);
    off_t end = lseek(img.fd, 0, SEEK_END);  // also measures block devices
    return where >= 0 && end >= 0 && size <= static_cast<uint64_t>(end) &&
           static_cast<uint64_t>(where) <= static_cast<uint64_t>(end) - size;
}

namespace {

// pread from file position `where` until `size` bytes or the file's end;
// the bytes read, or -1 with errno set.
int read_file(const image& img, off_t where, int size, void* buffer) {
    char* out = static_cast<char*>(buffer);
    int done = 0;
    while (done < size) {
        ssize_t got = pread(img.fd, out + done, static_cast<size_t>(size - done), where + done);
        if (got == -1) {
            if (errno == EINTR) continue;
            return -1;
        }
        if (got == 0) break;
        done += static_cast<int>(got);
    }
    return done;
}

}  // namespace

int peek_at(const image& img, uint64_t position, int size, void* buffer) {
    int64_t translated = image_file_offset(img, position);
    return translated < 0 ? -1 : read_file(img, static_cast<off_t>(translated), size, buffer);
}

int read_at(const image& img, uint64_t position, int size, void* buffer) {
    // A position the file cannot have is refused as an invalid argument,
    // the way positioning the file would.
    int64_t translated = image_file_offset(img, position);
    if (translated < 0) {
        report_error("Lseek failed because %s\n", strerror(EINVAL));
        return -1;
    }
    // pread may return less than asked; keep reading until the image ends.
    int done = read_file(img, static_cast<off_t>(translated), size, buffer);
    if (done < 0) report_error("Read on destination failed because %s\n", strerror(errno));
    return done;
}

int read_bytes(const image& img, uint64_t position, int size, void* buffer) {
    int done = read_at(img, position, size, buffer);
    if (done < 0) return 0;
    if (done < size) {
        // A short read would leave the rest of the buffer undefined.
        report_error("Read on destination failed because the image ends at %llu, before byte %llu\n",
                     static_cast<unsigned long long>(position + static_cast<uint64_t>(done)),
                     static_cast<unsigned long long>(position + static_cast<uint64_t>(size)));
        return 0;
    }
    return 1;
}

uint64_t image_size(const image& img) {
    // Seeking to the end also measures block devices, where fstat gives 0.
    off_t end = lseek(img.fd, 0, SEEK_END);
    return end < 0 || static_cast<uint64_t>(end) < img.image_offset
               ? 0
               : static_cast<uint64_t>(end) - img.image_offset;
}

}  // namespace depack
