// 4.0 directories: the layout of a listing of the directory table.
#include "depack/format/dir.h"
#include "depack/format/fields.h"

namespace depack {

namespace {

namespace header {
constexpr field count{0, 32}, start_block{32, 32}, inode_number{64, 32};
constexpr unsigned bytes = 12;
static_assert(fields_packed({count, start_block, inode_number}, bytes));
}  // namespace header

// inode_offset is the entry's inode number less the run's, signed; the
// inode itself carries its number, so the listing's is not needed.
namespace entry {
constexpr field offset{0, 16}, inode_offset{16, 16}, type{32, 16}, size{48, 16};
constexpr unsigned bytes = 8;
static_assert(fields_packed({offset, inode_offset, type, size}, bytes));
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

dir_listing_ptr squashfs_opendir_4(const image& img, uint32_t block, uint32_t offset, inode_record& inode) {
    return read_dir_listing(img, layout, block, offset, inode);
}

}  // namespace depack
