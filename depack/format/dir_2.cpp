// Versions 1 and 2 directories: decoding a listing of the directory table.
// Run headers and entries are shorter than in version 3, and the listing is
// exactly as long as the size stored in the directory inode.
#include "extract/progress.h"
#include "format/blocks.h"
#include "format/dir.h"
#include "format/fields.h"
#include "format/inode.h"
#include "format/ops.h"
#include "format/super.h"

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

}  // namespace

dir_listing* squashfs_opendir_2(uint32_t block, uint32_t offset, inode_record** inode) {
    inode_record* i = s_ops.read_inode(block, offset);
    *inode = i;
    if (!i) {
        report_error("squashfs_opendir: failed to read directory inode %d\n", static_cast<int>(block));
        return nullptr;
    }
    if (i->type != SQUASHFS_DIR_TYPE && i->type != SQUASHFS_LDIR_TYPE) {
        report_error("squashfs_opendir: inode at block %u offset %u is not a directory\n", block,
                     offset);
        return nullptr;
    }
    uint32_t listing_block = static_cast<uint32_t>(i->start);
    int n = lookup_entry(directory_table_hash,
                         listing_block + static_cast<uint32_t>(sBlk.directory_table_start));
    if (n == -1) {
        report_error("squashfs_opendir: directory block %d not found!\n", static_cast<int>(listing_block));
        return nullptr;
    }

    // No 3 bytes to subtract: an empty listing has stored size 0.
    uint64_t length = static_cast<uint32_t>(i->data);
    uint64_t pos = static_cast<uint64_t>(n) + static_cast<uint32_t>(i->offset);
    if (length > 0 && !slice_fits(directory_table.size(), pos, length)) {
        report_error("squashfs_opendir: listing of the directory at block %u offset %u runs past "
                     "the end of the directory table\n",
                     block, offset);
        return nullptr;
    }
    uint64_t end = pos + length;

    dir_listing* dir = new_dir_listing(i);
    if (!dir) return nullptr;
    const unsigned char* table = directory_table.data();
    auto damaged = [&]() {
        report_error("squashfs_opendir: listing of the directory at block %u offset %u runs past "
                     "its end\n",
                     block, offset);
        squashfs_closedir(dir);
        return nullptr;
    };

    while (pos < end) {
        if (end - pos < header::bytes) return damaged();
        const unsigned char* h = table + pos;
        unsigned count = static_cast<unsigned>(get_field(h, header::count, swap)) + 1;
        uint32_t start_block = static_cast<uint32_t>(get_field(h, header::start_block, swap));
        pos += header::bytes;
        for (unsigned k = 0; k < count; k++) {
            if (end - pos < entry::bytes) return damaged();
            const unsigned char* e = table + pos;
            int size = static_cast<int>(get_field(e, entry::size, swap)) + 1;
            pos += entry::bytes;
            if (end - pos < static_cast<uint64_t>(size)) return damaged();
            if (!add_dir_entry(dir, reinterpret_cast<const char*>(table + pos), size, start_block,
                               static_cast<uint32_t>(get_field(e, entry::offset, swap)),
                               static_cast<uint32_t>(get_field(e, entry::type, swap)))) {
                squashfs_closedir(dir);
                return nullptr;
            }
            pos += size;
        }
    }
    return dir;
}
