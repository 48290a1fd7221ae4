// The decompressor of an image: one small interface, chosen once from the
// superblock by read_super and used by every reader of compressed blocks
// (metadata blocks, data blocks and fragment blocks).
#pragma once

#include "depack/report/fatal.h"

namespace depack {

struct image;

// Inflates the `length` stored bytes at `in` into `out`, whose room `room`
// is the block's limit (8192 for metadata, block_size for data and
// fragment blocks). Returns the inflated length, or -1 after a message when
// the block is damaged or would inflate to more than `room`. Called by
// several threads at once.
using inflate_function = int (*)(const unsigned char* in, int length, unsigned char* out, int room);

struct decompressor {
    int id;                    // the compression id of a 4.0 superblock
    const char* name;          // as the -stat report names it
    inflate_function inflate;  // null when this build cannot inflate it
};

// The compressions a 4.0 superblock names, by id 1 to 6: gzip, lzma, lzo,
// xz, lz4, zstd. Those the build lacks have no inflate function.
constexpr int SQUASHFS_COMPRESSIONS = 6;
extern const decompressor decompressors[SQUASHFS_COMPRESSIONS];

// Versions 1 to 3: zlib, or an "LZMA alone" stream where a block fails the
// zlib header check (some firmware of that era compressed every block so).
extern const decompressor legacy_decompressor;

// The entry of `table` (of `count`) for compression `id`. Fails with
// "Filesystem on %s uses an unknown compression id %d\n" or "Filesystem on
// %s is %s compressed, but this depack was built without %s support\n"
// (`image` is the image's name).
fallible<const decompressor*> choose_decompressor(const decompressor* table, int count, int id, const char* image);


// Reports a failed block in the zlib words that versions 1 to 3 have
// always used for status `status`: "zlib::uncompress failed, ..." .
void report_zlib_failure(int status);

// Reports a failed block of another compressor: "<name>::uncompress failed,
// <reason>\n".
void report_inflate_failure(const char* name, const char* reason);

}  // namespace depack
