#include "image_copy.h"

#include <fcntl.h>
#include <unistd.h>

#include <cstdio>
#include <memory>
#include <new>

#include "fd_guard.h"
#include "report.h"
#include "write_all.h"

int vrty_copy_image(const char* path, int out_fd, std::int32_t size, const char* name, bool must_fill,
                    std::uint64_t& total) {
    total = 0;
    fd_guard in{open(path, O_RDONLY)};
    if (in.fd < 0) {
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
    while (total < want) {
        if (in_kernel) {
            // The kernel copies between the files without passing the bytes
            // through this process, as fast as cat does.
            ssize_t got = copy_file_range(in.fd, nullptr, out_fd, nullptr, want - total, 0);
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
        ssize_t got = read(in.fd, block.get(), VRTY_COPY_BLOCK);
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
    return 0;
}

int vrty_write_padding(int out_fd, std::int32_t count) {
    if (count <= 0) return 0;
    std::unique_ptr<std::uint8_t[]> zeros(new (std::nothrow) std::uint8_t[count]());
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
