// Version-2 inodes: decoding an inode of the inode table into inode_record.
// The headers carry no inode number, and only directories and regular files
// carry a modification time.
#include "extract/progress.h"
#include "format/blocks.h"
#include "format/fields.h"
#include "format/inode.h"
#include "format/super.h"

namespace {

namespace base {
constexpr field type{0, 4}, mode{4, 12}, uid{16, 8}, guid{24, 8};
constexpr unsigned bytes = 4;  // also the whole of a fifo or socket inode
static_assert(fields_packed({type, mode, uid, guid}, bytes));
}  // namespace base

#define BASE_2 base::type, base::mode, base::uid, base::guid

namespace dir {
constexpr field file_size{32, 19}, offset{51, 13}, mtime{64, 32}, start_block{96, 24};
constexpr unsigned bytes = 15;
static_assert(fields_packed({BASE_2, file_size, offset, mtime, start_block}, bytes));
}  // namespace dir

namespace ldir {
constexpr field file_size{32, 27}, offset{59, 13}, mtime{72, 32}, start_block{104, 24},
    index_count{128, 16};
constexpr unsigned bytes = 18;  // index records follow; they are not used
static_assert(fields_packed({BASE_2, file_size, offset, mtime, start_block, index_count}, bytes));
}  // namespace ldir

namespace reg {
constexpr field mtime{32, 32}, start_block{64, 32}, fragment{96, 32}, offset{128, 32},
    file_size{160, 32};
constexpr unsigned bytes = 24;  // the block size list follows
static_assert(fields_packed({BASE_2, mtime, start_block, fragment, offset, file_size}, bytes));
}  // namespace reg

namespace symlink {
constexpr field symlink_size{32, 16};
constexpr unsigned bytes = 6;  // the target follows
static_assert(fields_packed({BASE_2, symlink_size}, bytes));
}  // namespace symlink

namespace dev {
constexpr field rdev{32, 16};
constexpr unsigned bytes = 6;
static_assert(fields_packed({BASE_2, rdev}, bytes));
}  // namespace dev

#undef BASE_2

constexpr uint32_t SQUASHFS_INVALID_FRAG = 0xFFFFFFFF;

inode_record record;

// Inode numbers handed out so far: the next read gets this one.
uint32_t next_inode_number = 1;

}  // namespace

inode_record* read_inode_2(uint32_t block, uint32_t offset) {
    int n = lookup_entry(inode_table_hash, block + static_cast<uint32_t>(sBlk.inode_table_start));
    if (n == -1) return nullptr;
    // Every read that finds its block takes a number, whatever it then finds.
    int number = static_cast<int>(next_inode_number++);

    uint64_t at = static_cast<uint64_t>(n) + offset;
    auto fits = [&](uint64_t length) { return inode_fits(at, length, block, offset); };
    if (!fits(base::bytes)) return nullptr;
    const unsigned char* p = inode_table.data() + at;
    auto get = [&](field f) { return get_field(p, f, swap); };

    int type = static_cast<int>(get(base::type));
    if (type < SQUASHFS_DIR_TYPE || type > SQUASHFS_LDIR_TYPE) {
        report_error("Unknown inode type %d in read_inode_header_2!\n", type);
        return nullptr;
    }
    inode_record& i = record;
    if (!inode_ids(i, static_cast<unsigned>(get(base::uid)), static_cast<unsigned>(get(base::guid)), 255,
                   block, offset))
        return nullptr;
    i.mode = static_cast<int>(get(base::mode)) | lookup_type[type];
    i.time = sBlk.mkfs_time;
    i.type = type;
    i.inode_number = number;

    switch (type) {
    case SQUASHFS_DIR_TYPE:
        if (!fits(dir::bytes)) return nullptr;
        i.data = get(dir::file_size);
        i.offset = static_cast<int>(get(dir::offset));
        i.start = get(dir::start_block);
        i.time = static_cast<uint32_t>(get(dir::mtime));
        break;
    case SQUASHFS_LDIR_TYPE:
        if (!fits(ldir::bytes)) return nullptr;
        i.data = get(ldir::file_size);
        i.offset = static_cast<int>(get(ldir::offset));
        i.start = get(ldir::start_block);
        i.time = static_cast<uint32_t>(get(ldir::mtime));
        break;
    case SQUASHFS_FILE_TYPE: {
        if (!fits(reg::bytes)) return nullptr;
        uint64_t file_size = get(reg::file_size);
        uint32_t fragment = static_cast<uint32_t>(get(reg::fragment));
        uint32_t tail_offset = static_cast<uint32_t>(get(reg::offset));
        // 64-bit arithmetic: a size near 4 Gbytes must not wrap to a
        // handful of blocks.
        uint64_t blocks, tail;
        if (fragment == SQUASHFS_INVALID_FRAG) {
            tail = 0;
            blocks = (file_size >> sBlk.block_log) + ((file_size & (sBlk.block_size - 1)) != 0);
        } else {
            tail = file_size % sBlk.block_size;
            blocks = file_size >> sBlk.block_log;
            if (tail_offset > sBlk.block_size || tail > sBlk.block_size - tail_offset) {
                report_error("read_inode: inode at block %u offset %u has a fragment tail of %llu "
                             "bytes at offset %u, beyond the block size %u\n",
                             block, offset, static_cast<unsigned long long>(tail), tail_offset,
                             sBlk.block_size);
                return nullptr;
            }
        }
        // The block size list (32-bit words) follows inside the table.
        if (!fits(reg::bytes + blocks * 4)) return nullptr;
        i.data = static_cast<int64_t>(file_size);
        i.time = static_cast<uint32_t>(get(reg::mtime));
        i.fragment = fragment;
        i.fragment_bytes = static_cast<int>(tail);
        i.offset = static_cast<int>(tail_offset);
        i.blocks = static_cast<int>(blocks);
        i.start = static_cast<int64_t>(get(reg::start_block));
        i.block_list = p + reg::bytes;
        break;
    }
    case SQUASHFS_SYMLINK_TYPE: {
        if (!fits(symlink::bytes)) return nullptr;
        unsigned length = static_cast<unsigned>(get(symlink::symlink_size));
        if (!fits(symlink::bytes + length)) return nullptr;
        copy_symlink(i, p + symlink::bytes, length);
        i.data = length;
        break;
    }
    case SQUASHFS_BLKDEV_TYPE:
    case SQUASHFS_CHRDEV_TYPE:
        if (!fits(dev::bytes)) return nullptr;
        i.data = get(dev::rdev);
        break;
    default:  // fifo, socket: the base header alone
        i.data = 0;
        break;
    }
    return &i;
}
