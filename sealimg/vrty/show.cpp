/*
 * Prints the header's fields, then the byte ranges that follow from them, then the superblock
 * found at the start of the hash region. The layout check comes last on purpose: a file whose size
 * does not fit its header is still shown in full before the failure is reported. A damaged
 * superblock is only described and does not change the result.
 */
#include "sealimg/vrty/show.h"

#include <cstdio>

#include "sealimg/vrty/image.h"
#include "sealimg/vrty/verity_superblock.h"

namespace {

// The end printed is the last byte inside the region: start 4096 and length 8192 give bytes 4096
// to 12287. Length 0 needs its own line, because start + length - 1 would lie before the start.
void region(const char* name, std::uint64_t start, std::uint64_t length) {
    if (length == 0)
        std::printf("  %-20s empty, at byte %llu\n", name, static_cast<unsigned long long>(start));
    else
        std::printf("  %-20s bytes %llu to %llu (%llu bytes)\n", name, static_cast<unsigned long long>(start),
                    static_cast<unsigned long long>(start + length - 1), static_cast<unsigned long long>(length));
}

}  // namespace

int vrty_show(const char* path) {
    vrty_image img;
    if (vrty_image_open(path, img) != 0) return 1;
    const std::uint8_t* h = img.header.data();
    std::printf("magic:               VRTY\n");
    std::printf("version:             %u\n", img.version);
    std::printf("header sectors:      %u\n", img.header_sectors);
    std::printf("file system sectors: %u\n", img.fs_sectors);
    std::printf("hash depth:          %u\n", img.hash_depth);
    std::printf("hash algorithm:      %s\n", img.hash_algorithm.c_str());
    std::printf("hash image sectors:  %u\n", img.hash_image_sectors);
    std::printf("hash sectors:        %d\n", img.hash_sectors);
    std::printf("verity hash:         %s\n", img.verity_hash.c_str());
    std::printf("signature:           %s\n", hex_text(h + VRTY_OFF_SIGNATURE, VRTY_RSAKEY_LEN).c_str());
    std::printf("layout:\n");
    region("header area", 0, img.fs_offset);
    region("file system region", img.fs_offset, img.fs_bytes);
    region("hash region", img.hash_offset, img.hash_bytes());
    std::printf("file size:           %llu bytes\n", static_cast<unsigned long long>(img.size));

    verity_superblock sb;
    std::uint8_t raw[VERITY_SUPERBLOCK_LEN];
    // The tests run from left to right, so the probe sees `raw` only once it has been filled. A
    // region that is too short, starts before the file system or cannot be read is shown as having
    // no superblock.
    const superblock_kind kind = img.hash_bytes() >= VERITY_SUPERBLOCK_LEN && img.hash_offset >= img.fs_offset &&
                                         vrty_image_read(img, raw, sizeof raw, img.hash_offset)
                                     ? verity_superblock_probe(raw, sb)
                                     : superblock_kind::absent;
    if (kind == superblock_kind::damaged) {
        std::printf("verity superblock:   damaged: %s\n", sb.damage.c_str());
    } else if (kind == superblock_kind::valid) {
        std::printf("verity superblock:\n");
        std::printf("  format version:    %u\n", sb.hash_type);
        std::printf("  hash algorithm:    %s\n", sb.algorithm.c_str());
        std::printf("  data block size:   %u\n", sb.data_block_size);
        std::printf("  hash block size:   %u\n", sb.hash_block_size);
        std::printf("  data blocks:       %llu\n", static_cast<unsigned long long>(sb.data_blocks));
        // An empty salt is shown as "-", a form that -salt accepts when verifying.
        std::printf("  salt:              %s\n", sb.salt.empty() ? "-" : hex_text(sb.salt.data(), sb.salt.size()).c_str());
    } else {
        std::printf("verity superblock:   none\n");
    }
    // Flushed so that the fields come out ahead of a layout message on standard error when both
    // streams go to one place.
    std::fflush(stdout);
    if (vrty_image_check_layout(img) != 0) return 1;
    std::printf("file size matches the header\n");
    return 0;
}
