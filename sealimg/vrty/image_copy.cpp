#include "sealimg/vrty/image_copy.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <memory>
#include <new>

#include "common/unique_fd.h"
#include "common/write_all.h"
#include "sealimg/vrty/report.h"

namespace {

// Bytes of hole from `at` in the input, up to `want`: 0 when data follows
// at once or holes cannot be found.
std::uint64_t hole_length(int fd, std::uint64_t at, std::uint64_t want) {
    off_t data = lseek(fd, static_cast<off_t>(at), SEEK_DATA);
    std::uint64_t end;
    if (data >= 0) {
        end = static_cast<std::uint64_t>(data);
    } else {
        // No data after `at`: a hole up to the file's end.
        struct stat st;
        if (errno != ENXIO || fstat(fd, &st) != 0 || st.st_size < 0) return 0;
        end = static_cast<std::uint64_t>(st.st_size);
    }
    if (end > want) end = want;
    return end > at ? end - at : 0;
}

}  // namespace

int vrty_copy_image(const char* path, int out_fd, std::int32_t size, const char* name, bool must_fill,
                    std::uint64_t& total) {
    total = 0;
    unique_fd in{open(path, O_RDONLY)};
    if (!in) {
        report_errno("Failed to open", name);
        return -1;
    }
    std::unique_ptr<std::uint8_t[]> block(new (std::nothrow) std::uint8_t[VRTY_COPY_BLOCK]);
    if (!block) {
        std::fprintf(stderr, "Failed to allocate copy block.\n");
        return -1;
    }
    const std::uint64_t want = size > 0 ? static_cast<std::uint64_t>(size) : 0;
    bool in_kernel = true;
    // Holes of the image stay holes in a regular output file: both sides
    // seek past them, and the output's length is set at the end.
    struct stat out_st;
    bool keep_holes = fstat(out_fd, &out_st) == 0 && S_ISREG(out_st.st_mode);
    bool ends_in_hole = false;
    while (total < want) {
        if (in_kernel && keep_holes) {
            std::uint64_t skip = hole_length(in.get(), total, want);
            if (skip > 0) {
                if (lseek(in.get(), static_cast<off_t>(total + skip), SEEK_SET) < 0 ||
                    lseek(out_fd, static_cast<off_t>(skip), SEEK_CUR) < 0) {
                    keep_holes = false;  // copy the zeros instead
                    lseek(in.get(), static_cast<off_t>(total), SEEK_SET);
                    continue;
                }
                total += skip;
                ends_in_hole = true;
                continue;
            }
        }
        ends_in_hole = false;
        if (in_kernel) {
            // The kernel copies between the files without passing the bytes
            // through this process, as fast as cat does.
            std::uint64_t chunk = want - total;
            if (keep_holes) {
                // Up to the next hole only.
                off_t hole = lseek(in.get(), static_cast<off_t>(total), SEEK_HOLE);
                if (hole > static_cast<off_t>(total) && static_cast<std::uint64_t>(hole) - total < chunk)
                    chunk = static_cast<std::uint64_t>(hole) - total;
                lseek(in.get(), static_cast<off_t>(total), SEEK_SET);
            }
            // chunk is at most the image's size, a 32-bit count.
            ssize_t got = copy_file_range(in.get(), nullptr, out_fd, nullptr, static_cast<std::size_t>(chunk), 0);
            if (got > 0) {
                total += static_cast<std::uint64_t>(got);
                continue;
            }
            // Not possible here (other file systems, special files), an error
            // or perhaps the end: the block copy takes over from the same
            // offsets and tells which side failed or whether the image ended.
            in_kernel = false;
            continue;
        }
        ssize_t got = read(in.get(), block.get(), VRTY_COPY_BLOCK);
        if (got < 0) {
            report_errno("Failed to read", name);
            return -1;
        }
        if (got == 0) {
            if (!must_fill) break;
            std::fprintf(stderr, "Premature end of %s.\n", name);
            return -1;
        }
        std::size_t n = static_cast<std::size_t>(got);
        if (n > want - total) n = static_cast<std::size_t>(want - total);
        ssize_t put = write(out_fd, block.get(), n);
        if (put < 0) {
            report_errno("Failed to write", name);
            return -1;
        }
        if (static_cast<std::size_t>(put) < n) {
            std::fprintf(stderr, "Premature write failure of %s.\n", name);
            return -1;
        }
        total += static_cast<std::uint64_t>(put);
    }
    if (ends_in_hole) {
        off_t end = lseek(out_fd, 0, SEEK_CUR);
        if (end < 0 || ftruncate(out_fd, end) != 0) {
            report_errno("Failed to write", name);
            return -1;
        }
    }
    return 0;
}

int vrty_write_padding(int out_fd, std::int32_t count) {
    if (count <= 0) return 0;
    std::unique_ptr<std::uint8_t[]> zeros(new (std::nothrow) std::uint8_t[static_cast<std::size_t>(count)]());
    if (!zeros) {
        std::fprintf(stderr, "Failed to allocate padding copy block.\n");
        return -1;
    }
    if (!write_all(out_fd, zeros.get(), static_cast<std::size_t>(count))) {
        std::perror("Failed to write padding block");
        return -1;
    }
    return 0;
}
