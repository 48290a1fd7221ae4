// The -stat report: the superblock of an image, in words.
#include "depack/cli/stat.h"

#include <cstdio>
#include <ctime>

#include "depack/format/compressor.h"
#include "depack/format/image.h"
#include "depack/format/super.h"
#include "depack/format/squashfs.h"
#include "depack/format/variants.h"

namespace depack {

// The major version decides which lines appear: fragment, duplicate and flag lines need version 2
// or later, compressor, xattr and id lines version 4, and uid and gid counts stand in for ids
// before that.
void squashfs_stat(const image& img, const char* name) {
    const superblock& s = img.sBlk;
    auto set = [&](unsigned mask) { return (s.flags & mask) != 0; };

    printf("Found a valid %s endian SQUASHFS %d:%d superblock on %s.\n", img.swap ? "big" : "little",
           s.major, s.minor, name);
    fputs(variant_lines(current_variants(img)).c_str(), stdout);
    // Copied because ctime wants a pointer to a time_t.
    time_t when = s.mkfs_time;
    // The text ends in its own newline, so the format that prints it has none. A null result means
    // the time could not be converted.
    const char* text = ctime(&when);
    if (text)
        printf("Creation or last append time %s", text);
    else
        printf("Creation or last append time failed to get time\n");
    if (s.major == 4) printf("Compression %s\n", img.block_decompressor->name);
    printf("Filesystem is %sexportable via NFS\n", set(SQUASHFS_EXPORT) ? "" : "not ");
    printf("Inodes are %scompressed\n", set(SQUASHFS_NOI) ? "un" : "");
    printf("Data is %scompressed\n", set(SQUASHFS_NOD) ? "un" : "");
    // Left out when the image has no fragments, since their compression would then mean nothing.
    if (s.major > 1 && !set(SQUASHFS_NO_FRAG))
        printf("Fragments are %scompressed\n", set(SQUASHFS_NOF) ? "un" : "");
    if (s.major < 4) printf("Check data is %spresent in the filesystem\n", set(SQUASHFS_CHECK) ? "" : "not ");
    if (s.major > 1) {
        printf("Fragments are %spresent in the filesystem\n", set(SQUASHFS_NO_FRAG) ? "not " : "");
        printf("Always_use_fragments option is %sspecified\n", set(SQUASHFS_ALWAYS_FRAG) ? "" : "not ");
        printf("Duplicates are %sremoved\n", set(SQUASHFS_DUPLICATE) ? "" : "not ");
        if (s.major == 4) {
            // SQUASHFS_INVALID_BLK as the table's position marks an image without xattrs; whether
            // they are compressed is then not printed.
            bool xattrs = img.sBlk_4.xattr_id_table_start != SQUASHFS_INVALID_BLK;
            if (xattrs) printf("Xattrs are %scompressed\n", (img.sBlk_4.flags & SQUASHFS_NOX) ? "un" : "");
            printf("Xattrs are %sstored\n", xattrs ? "" : "not ");
        }
    } else {
        // Fixed text for version 1: no flag is consulted for either line.
        printf("Fragments are not supported by the filesystem\n");
        printf("Duplicates are removed\n");
    }
    // Exact for any size below 2^53 bytes.
    double used = static_cast<double>(s.bytes_used);
    // 1536000 bytes print as 1500.00 Kbytes (1.46 Mbytes).
    printf("Filesystem size %.2f Kbytes (%.2f Mbytes)\n", used / 1024.0, used / (1024.0 * 1024.0));
    printf("Block size %d\n", static_cast<int>(s.block_size));
    if (s.major > 1) printf("Number of fragments %d\n", static_cast<int>(s.fragment_count));
    printf("Number of inodes %d\n", static_cast<int>(s.inode_count));
    if (s.major == 4) {
        printf("Number of ids %d\n", img.sBlk_4.id_count);
    } else {
        printf("Number of uids %d\n", s.uid_count);
        printf("Number of gids %d\n", s.guid_count);
    }
    fflush(stdout);
}

}  // namespace depack
