// Version-3 directories: the layout of a listing of the directory table.
#include "depack/format/dir.h"
#include "depack/format/fields.h"

namespace depack {

namespace {

namespace header {
constexpr field count{0, 8}, start_block{8, 32}, inode_number{40, 32};
constexpr unsigned bytes = 9;
static_assert(fields_packed({count, start_block, inode_number}, bytes));
}  // namespace header

namespace entry {
constexpr field offset{0, 13}, type{13, 3}, size{16, 8}, inode_number{24, 16};
constexpr unsigned bytes = 5;
static_assert(fields_packed({offset, type, size, inode_number}, bytes));
}  // namespace entry

// The stored size counts 3 bytes more than the listing holds.
constexpr listing_layout layout{.run_count = header::count,
                                .run_start_block = header::start_block,
                                .run_bytes = header::bytes,
                                .entry_offset = entry::offset,
                                .entry_type = entry::type,
                                .entry_size = entry::size,
                                .entry_bytes = entry::bytes,
                                .size_slack = 3};

}  // namespace

dir_listing_ptr squashfs_opendir(const image& img, uint32_t block, uint32_t offset, inode_record& inode) {
    return read_dir_listing(img, layout, block, offset, inode);
}

}  // namespace depack
