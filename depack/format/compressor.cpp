// Choosing the image's decompressor, and inflating a block through it.
#include "depack/format/image.h"
#include "depack/format/compressor.h"

#include <zlib.h>

#include "depack/report/report.h"
#include "depack/format/blocks.h"
#include "depack/format/compressors.h"
#include "depack/format/framing.h"

namespace depack {


// Entries are found by id, not by position. An INFLATE_ name that is null marks a format left out
// of this build; the entry stays so that choose_decompressor can still name it in its message.
const decompressor decompressors[SQUASHFS_COMPRESSIONS] = {
    {1, "gzip", inflate_gzip},
    {2, "lzma", INFLATE_LZMA},
    {3, "lzo", INFLATE_LZO},
    {4, "xz", INFLATE_XZ},
    {5, "lz4", INFLATE_LZ4},
    {6, "zstd", INFLATE_ZSTD},
};

// Its id 0 matches no entry of decompressors, so a search of that table never yields it.
const decompressor legacy_decompressor = {0, "gzip", inflate_legacy};

fallible<const decompressor*> choose_decompressor(const decompressor* table, int count, int id, const char* image) {
    for (int k = 0; k < count; k++) {
        if (table[k].id != id) continue;
        // A known id without a function gets its own message, apart from the unknown id below.
        if (table[k].inflate == nullptr)
            return {nullptr, fatal::plain("Filesystem on %s is %s compressed, but this depack was built without %s "
                                          "support\n",
                                          image, table[k].name, table[k].name)};
        return {&table[k], {}};
    }
    return {nullptr, fatal::plain("Filesystem on %s uses an unknown compression id %d\n", image, id)};
}

void report_zlib_failure(int status) {
    if (status == Z_MEM_ERROR)
        report_error("zlib::uncompress failed, not enough memory\n");
    else if (status == Z_BUF_ERROR)
        report_error("zlib::uncompress failed, not enough room in output buffer\n");
    else
        report_error("zlib::uncompress failed, unknown error %d\n", status);
}

void report_inflate_failure(const char* name, const char* reason) {
    report_error("%s::uncompress failed, %s\n", name, reason);
}

int inflate_block(const image& img, const unsigned char* in, int length, unsigned char* out, int room,
                  int expected) {
    // Framings, when set, take precedence over block_decompressor. Only this path uses expected;
    // read_block leaves it at 0 because a metadata block's inflated size is not known beforehand.
    if (img.block_framings != nullptr) return inflate_framed(*img.block_framings, in, length, out, room, expected);
    return img.block_decompressor->inflate(in, length, out, room);
}

}  // namespace depack
