// Version-1 block size lists: 16-bit words widened to data block size words.
#include "depack/report/report.h"
#include "depack/format/image.h"
#include "depack/format/blocks.h"
#include "depack/format/fields.h"
#include "depack/format/super.h"

namespace depack {

// Widens 16-bit size words to the 32-bit form, so later code can test bit 24 whatever the version.
// For example, 0x8200 has bit 15 set and length 0x200, and becomes 0x1000200. A word of 0 becomes
// 32768, not a hole, and is refused when block_size is smaller.
int read_block_list_1(const image& img, uint32_t* words, const unsigned char* source, int count) {
    for (int i = 0; i < count; i++) {
        unsigned word = get_u16(source + 2 * i, img.swap);
        uint32_t length = static_cast<uint32_t>(metadata_length(word));
        words[i] = length | (metadata_stored(word) ? SQUASHFS_COMPRESSED_BIT_BLOCK : 0);
        if (length > img.sBlk.block_size) {
            report_error("read_block_list: block %d has a stored length of %u, more than the block "
                         "size %u\n",
                         i, length, img.sBlk.block_size);
            return 0;
        }
    }
    return 1;
}

}  // namespace depack
