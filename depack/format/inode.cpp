// Parts of inode reading shared by every version.
#include "depack/format/inode.h"

#include <cstring>

#include "depack/report/report.h"
#include "depack/format/blocks.h"
#include "depack/format/fields.h"
#include "depack/format/super.h"
#include "depack/format/image.h"
#include "depack/format/tables.h"

namespace depack {

// Codes 8 and 9 repeat the bits of 1 and 2, so an extended directory or file gets the same mode.
// The table has no bounds check, so callers index it only with a checked code.
const int lookup_type[10] = {0, 0x4000, 0x8000, 0xA000, 0x6000, 0x2000, 0x1000, 0xC000, 0x4000, 0x8000};

inode_view::inode_view(const image& of, uint32_t at_block, uint32_t at_offset)
    : img(of), block(at_block), offset(at_offset) {
    int n = lookup_entry(img.inode_table_hash, block + static_cast<uint32_t>(img.sBlk.inode_table_start));
    found_ = n != -1;
    at_ = found_ ? static_cast<uint64_t>(n) + offset : 0;
}

bool inode_view::fits(uint64_t length) const {
    if (slice_fits(img.inode_table.size(), at_, length)) return true;
    report_error("read_inode: inode at block %u offset %u runs past the end of the inode table\n", block,
                 offset);
    return false;
}

bool inode_view::list_fits(unsigned bytes, uint64_t words, unsigned word_bytes) const {
    // A list longer than the whole table cannot fit: the bound keeps the
    // multiplication from wrapping.
    uint64_t table = img.inode_table.size();
    return fits(bytes + (words > table / word_bytes ? table : words * word_bytes));
}

uint64_t inode_view::get(field f) const { return get_field(img.inode_table.data() + at_, f, img.swap); }

const unsigned char* inode_view::bytes(unsigned from) const { return img.inode_table.data() + at_ + from; }

// Code 0 is refused like any other bad code, which leaves 0 free to mean failure.
int inode_type(const inode_view& in, unsigned bytes, field type, int last, const char* reader) {
    if (!in.fits(bytes)) return 0;
    int code = static_cast<int>(in.get(type));
    if (code < 1 || code > last) {
        report_error("Unknown inode type %d in %s!\n", code, reader);
        return 0;
    }
    return code;
}

bool inode_ids(inode_record& i, unsigned uid, unsigned guid, unsigned same_as_uid, const inode_view& in) {
    const image& img = in.img;
    if (uid >= img.sBlk.uid_count) {
        report_error("read_inode: inode at block %u offset %u has uid index %u, but the uid table "
                     "has %u entries\n",
                     in.block, in.offset, uid, img.sBlk.uid_count);
        return false;
    }
    if (guid != same_as_uid && guid >= img.sBlk.guid_count) {
        report_error("read_inode: inode at block %u offset %u has gid index %u, but the gid table "
                     "has %u entries\n",
                     in.block, in.offset, guid, img.sBlk.guid_count);
        return false;
    }
    i.uid = img.uid_table[uid];
    i.gid = guid == same_as_uid ? i.uid : img.guid_table[guid];
    return true;
}

bool inode_dir(inode_record& i, const inode_view& in, unsigned bytes, field file_size, field offset,
               field start_block) {
    if (!in.fits(bytes)) return false;
    i.data = static_cast<int64_t>(in.get(file_size));
    i.offset = static_cast<int>(in.get(offset));
    i.start = static_cast<int64_t>(in.get(start_block));
    return true;
}

uint64_t whole_blocks(const image& img, uint64_t file_size) {
    return (file_size >> img.sBlk.block_log) + ((file_size & (img.sBlk.block_size - 1)) != 0);
}

bool inode_file(inode_record& i, const inode_view& in, unsigned bytes, field size_field, field fragment_field,
                field offset_field, field start_block) {
    const image& img = in.img;
    if (!in.fits(bytes)) return false;
    uint64_t file_size = in.get(size_field);
    uint32_t fragment = static_cast<uint32_t>(in.get(fragment_field));
    uint32_t tail_offset = static_cast<uint32_t>(in.get(offset_field));
    uint64_t blocks, tail;
    if (fragment == SQUASHFS_INVALID_FRAG) {
        tail = 0;
        blocks = whole_blocks(img, file_size);
    } else {
        tail = file_size % img.sBlk.block_size;
        blocks = file_size >> img.sBlk.block_log;
        if (tail_offset > img.sBlk.block_size || tail > img.sBlk.block_size - tail_offset) {
            report_error("read_inode: inode at block %u offset %u has a fragment tail of %llu "
                         "bytes at offset %u, beyond the block size %u\n",
                         in.block, in.offset, static_cast<unsigned long long>(tail), tail_offset,
                         img.sBlk.block_size);
            return false;
        }
    }
    // The block size list follows the inode inside the table; this also
    // bounds `blocks` far below what an int holds.
    if (!in.list_fits(bytes, blocks, 4)) return false;
    i.data = static_cast<int64_t>(file_size);
    i.fragment = fragment;
    i.fragment_bytes = static_cast<int>(tail);
    i.offset = static_cast<int>(tail_offset);
    i.blocks = static_cast<int>(blocks);
    i.block_list = in.bytes(bytes);
    i.start = static_cast<int64_t>(in.get(start_block));
    return true;
}

// The target and its NUL must fit in i.symlink, so the length may be 65535 at most, which a 16-bit
// symlink_size cannot exceed. i.data keeps the stored length even when a NUL cuts the copy short:
// 5 bytes with a NUL third give a 2-character target and i.data 5.
bool inode_symlink(inode_record& i, const inode_view& in, unsigned bytes, field symlink_size) {
    if (!in.fits(bytes)) return false;
    unsigned length = static_cast<unsigned>(in.get(symlink_size));
    if (!in.fits(bytes + length)) return false;
    const char* target = reinterpret_cast<const char*>(in.bytes(bytes));
    size_t copy = strnlen(target, length);
    memcpy(i.symlink, target, copy);
    i.symlink[copy] = '\0';
    i.data = length;
    return true;
}

}  // namespace depack
