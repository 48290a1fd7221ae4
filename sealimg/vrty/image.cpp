/*
 * Opens a signed image, decodes its header into a vrty_image, and checks the decoded numbers
 * against each other and the file's real size. vrty_image_open must run first, since it sets the
 * path, descriptor and size that the other two functions use. It refuses only unreadable or short
 * files and a wrong magic; other header values are stored as found, and vrty_image_check_layout
 * reports those that break the layout. Reads use pread with explicit offsets, so they neither use
 * nor move the descriptor's file position.
 */
#include "sealimg/vrty/image.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>

#include "common/bytes.h"
#include "sealimg/vrty/report.h"

namespace {

// The text ends at the first zero or at the field's end, so a text that fills its field with no
// zero after it is still taken whole and never read past.
std::string field_text(const std::uint8_t* p, std::size_t n) {
    return std::string(reinterpret_cast<const char*>(p), strnlen(reinterpret_cast<const char*>(p), n));
}

}  // namespace

bool vrty_image_read(const vrty_image& img, std::uint8_t* buf, std::size_t n, std::uint64_t offset) {
    // pread may return fewer bytes than asked, so buffer, count and offset advance together until
    // nothing is left.
    while (n > 0) {
        ssize_t got = pread(img.fd.get(), buf, n, static_cast<off_t>(offset));
        if (got < 0 && errno == EINTR) continue;
        if (got < 0) {
            report_errno("Failed to read", "VRTY image", img.path);
            return false;
        }
        if (got == 0) {
            // offset + n stays the end of the requested range however much was read. For 4096
            // bytes at 8192 in a 10000-byte file, 1808 bytes arrive first, and the message then
            // names 10000 and 12288.
            std::fprintf(stderr, "VRTY image %s ends at byte %llu, before the read at byte %llu.\n", img.path,
                         static_cast<unsigned long long>(offset), static_cast<unsigned long long>(offset + n));
            return false;
        }
        buf += got;
        n -= static_cast<std::size_t>(got);
        offset += static_cast<std::uint64_t>(got);
    }
    return true;
}

int vrty_image_open(const char* path, vrty_image& img) {
    img.path = path;
    img.fd.reset(open(path, O_RDONLY));
    if (!img.fd) {
        report_errno("Failed to open", "VRTY image", path);
        return -1;
    }
    struct stat st;
    if (fstat(img.fd.get(), &st) != 0) {
        report_errno("Failed to read", "VRTY image", path);
        return -1;
    }
    // A directory opens but cannot be read; say so in the usual form.
    std::uint8_t probe;
    // An empty file gives 0 here, not an error, and falls to the size check below.
    if (pread(img.fd.get(), &probe, 1, 0) < 0) {
        report_errno("Failed to read", "VRTY image", path);
        return -1;
    }
    img.size = static_cast<std::uint64_t>(st.st_size);
    if (img.size < VRTY_HEADER_LEN) {
        std::fprintf(stderr, "%s is not a VRTY image: %llu bytes are too few for a header.\n", path,
                     static_cast<unsigned long long>(img.size));
        return -1;
    }
    if (!vrty_image_read(img, img.header.data(), VRTY_HEADER_LEN, 0)) return -1;
    const std::uint8_t* h = img.header.data();
    if (std::memcmp(h + VRTY_OFF_MAGIC, "VRTY", 4) != 0) {
        std::fprintf(stderr, "%s is not a VRTY image: it does not start with VRTY.\n", path);
        return -1;
    }
    img.version = h[VRTY_OFF_VERSION];
    img.header_sectors = load_be32(h + VRTY_OFF_HEADER_SECTORS);
    img.fs_sectors = load_be32(h + VRTY_OFF_FS_SECTORS);
    img.hash_depth = h[VRTY_OFF_HASH_DEPTH];
    img.hash_algorithm = field_text(h + VRTY_OFF_HASH_ALGORITHM, VRTY_HASH_ALGORITHM_LEN);
    img.hash_image_sectors = load_be32(h + VRTY_OFF_HASH_IMAGE_SECTORS);
    img.hash_sectors = static_cast<std::int32_t>(load_be32(h + VRTY_OFF_HASH_SECTORS));
    img.verity_hash = field_text(h + VRTY_OFF_VERITY_HASH, VRTY_VERITY_HASH_LEN);
    // Widened before multiplying: 8388608 sectors of 512 bytes are 2^32 bytes, which would wrap to
    // 0 in 32 bits.
    img.fs_offset = std::uint64_t(img.header_sectors) * VRTY_SECTOR;
    img.fs_bytes = std::uint64_t(img.fs_sectors) * VRTY_SECTOR;
    img.hash_offset = img.fs_offset + img.fs_bytes;
    return 0;
}

// The checks don't stop at the first failure, so one call reports everything wrong with the
// layout.
int vrty_image_check_layout(const vrty_image& img) {
    int failed = 0;
    auto fail = [&failed] { failed++; };
    if (img.version != VRTY_VERSION) {
        std::fprintf(stderr, "VRTY image %s has version %u, not %u.\n", img.path, img.version, VRTY_VERSION);
        fail();
    }
    if (img.header_sectors != VRTY_HEADER_SECTORS) {
        std::fprintf(stderr, "VRTY image %s has %u header sectors, not %u.\n", img.path, img.header_sectors,
                     VRTY_HEADER_SECTORS);
        fail();
    }
    const std::uint32_t per_block = VRTY_BLOCK / VRTY_SECTOR;
    if (img.fs_sectors % per_block) {
        std::fprintf(stderr, "VRTY image %s has %u file system sectors, not whole 4096-byte blocks.\n", img.path,
                     img.fs_sectors);
        fail();
    }
    if (img.hash_image_sectors % per_block) {
        std::fprintf(stderr, "VRTY image %s has %u hash image sectors, not whole 4096-byte blocks.\n", img.path,
                     img.hash_image_sectors);
        fail();
    }
    // The hash image is unpadded: its size rounds up to hash_image_sectors.
    const std::uint64_t hash_max = std::uint64_t(img.hash_image_sectors) * VRTY_SECTOR;
    // 16 sectors give hash_max 8192 and hash_min 4097, the sizes that round up to two blocks.
    // Below one block the minimum is 0, which keeps the unsigned subtraction from wrapping.
    const std::uint64_t hash_min = hash_max >= VRTY_BLOCK ? hash_max - VRTY_BLOCK + 1 : 0;
    const std::uint64_t lo = img.hash_offset + hash_min, hi = img.hash_offset + hash_max;
    if (img.size < lo || img.size > hi) {
        std::fprintf(stderr, "VRTY image %s is %llu bytes; its header gives %llu to %llu bytes.\n", img.path,
                     static_cast<unsigned long long>(img.size), static_cast<unsigned long long>(lo),
                     static_cast<unsigned long long>(hi));
        fail();
    }
    return failed;
}
