// Versions 1 and 2 directories: the layout of a listing of the directory
// table. Run headers and entries are shorter than in version 3, and the
// listing is exactly as long as the size stored in the directory inode.
#include "depack/format/dir.h"
#include "depack/format/fields.h"

namespace depack {

namespace {

namespace header {
constexpr field count{0, 8}, start_block{8, 24};
constexpr unsigned bytes = 4;
static_assert(fields_packed({count, start_block}, bytes));
}  // namespace header

namespace entry {
constexpr field offset{0, 13}, type{13, 3}, size{16, 8};
constexpr unsigned bytes = 3;
static_assert(fields_packed({offset, type, size}, bytes));
}  // namespace entry

// No bytes to subtract: an empty listing has stored size 0.
constexpr listing_layout layout{.run_count = header::count,
                                .run_start_block = header::start_block,
                                .run_bytes = header::bytes,
                                .entry_offset = entry::offset,
                                .entry_type = entry::type,
                                .entry_size = entry::size,
                                .entry_bytes = entry::bytes,
                                .size_slack = 0};

}  // namespace

dir_listing_ptr squashfs_opendir_2(const image& img, uint32_t block, uint32_t offset, inode_record& inode) {
    return read_dir_listing(img, layout, block, offset, inode);
}

}  // namespace depack
