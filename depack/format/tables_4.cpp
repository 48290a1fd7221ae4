// 4.0 indexed tables: the id table, and the loader that the id and xattr
// id tables share. An indexed table's entries are stored as metadata
// blocks of 8192 content bytes (the last may be shorter), and an index of
// one 64-bit position per block names them.
#include <algorithm>
#include <cstdint>
#include <new>

#include "depack/report/report.h"
#include "depack/format/blocks.h"
#include "depack/format/fields.h"
#include "depack/format/image.h"
#include "depack/format/super.h"
#include "depack/format/tables.h"
#include "depack/format/xattr.h"

namespace depack {

int load_indexed_table(const image& img, const char* what, uint64_t index_start, uint64_t count, unsigned entry_bytes,
                       std::vector<unsigned char>& out) {
    uint64_t bytes = count * entry_bytes;
    uint64_t blocks = (bytes + SQUASHFS_METADATA_SIZE - 1) / SQUASHFS_METADATA_SIZE;
    // Every entry names at least one byte of the image (an id is used by an
    // inode, an xattr id by a key), as fragment_count is bounded: a count
    // the image cannot hold is refused before anything is allocated for it.
    uint64_t size = image_size(img);
    if (count > size || bytes > SIZE_MAX / 2 || !slice_fits(size, index_start, blocks * 8)) {
        report_error("%s: the index of %llu blocks at %llu runs past the end of the image\n", what,
                     static_cast<unsigned long long>(blocks), static_cast<unsigned long long>(index_start));
        return 0;
    }
    std::vector<unsigned char> index;
    try {
        // bytes is below SIZE_MAX / 2 and blocks * 8 below it: both fit.
        out.assign(static_cast<size_t>(bytes), 0);
        index.resize(static_cast<size_t>(blocks * 8));
    } catch (const std::bad_alloc&) {
        return -1;
    }
    if (blocks > 0 && !read_bytes(img, index_start, static_cast<int>(blocks * 8), index.data())) return 0;
    unsigned char block[SQUASHFS_METADATA_SIZE];
    for (uint64_t i = 0; i < blocks; i++) {
        uint64_t want = std::min<uint64_t>(SQUASHFS_METADATA_SIZE, bytes - i * SQUASHFS_METADATA_SIZE);
        int got = read_block(img, get_u64(index.data() + 8 * i, img.swap), nullptr, block);
        if (got == 0) return 0;
        if (static_cast<uint64_t>(got) != want) {
            report_error("%s: block %llu holds %d bytes, but its entries need %llu\n", what,
                         static_cast<unsigned long long>(i), got, static_cast<unsigned long long>(want));
            return 0;
        }
        std::copy(block, block + want, out.begin() + static_cast<std::ptrdiff_t>(i * SQUASHFS_METADATA_SIZE));
    }
    return 1;
}

fatal read_id_table_4(image& img) {
    constexpr const char* NO_MEMORY = "read_uids_guids: failed to allocate uid/gid table\n";
    std::vector<unsigned char> bytes;
    int loaded = load_indexed_table(img, "read_uids_guids", img.sBlk_4.id_table_start, img.sBlk_4.id_count, 4, bytes);
    if (loaded < 0) return fatal::aborting(NO_MEMORY);
    if (loaded == 0) return fatal::aborting("read_uids_guids: failed to read uid/gid table\n");
    try {
        img.id_table_4.assign(img.sBlk_4.id_count, 0);
    } catch (const std::bad_alloc&) {
        return fatal::aborting(NO_MEMORY);
    }
    for (size_t k = 0; k < img.id_table_4.size(); k++) img.id_table_4[k] = get_u32(bytes.data() + 4 * k, img.swap);
    return read_xattr_table(img);
}

}  // namespace depack
