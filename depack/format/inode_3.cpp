// Version-3 inodes: decoding an inode of the inode table into inode_record.
#include <cstring>

#include "extract/progress.h"
#include "format/blocks.h"
#include "format/fields.h"
#include "format/inode.h"
#include "format/super.h"
#include "format/tables.h"

namespace {

// Every inode begins with the base header.
namespace base {
constexpr field type{0, 4}, mode{4, 12}, uid{16, 8}, guid{24, 8}, mtime{32, 32}, inode_number{64, 32};
constexpr unsigned bytes = 12;
static_assert(fields_packed({type, mode, uid, guid, mtime, inode_number}, bytes));
}  // namespace base

namespace dir {
constexpr field nlink{96, 32}, file_size{128, 19}, offset{147, 13}, start_block{160, 32},
    parent_inode{192, 32};
constexpr unsigned bytes = 28;
static_assert(fields_packed({base::type, base::mode, base::uid, base::guid, base::mtime,
                             base::inode_number, nlink, file_size, offset, start_block, parent_inode},
                            bytes));
}  // namespace dir

namespace ldir {
constexpr field nlink{96, 32}, file_size{128, 27}, offset{155, 13}, start_block{168, 32},
    index_count{200, 16}, parent_inode{216, 32};
constexpr unsigned bytes = 31;
static_assert(fields_packed({base::type, base::mode, base::uid, base::guid, base::mtime,
                             base::inode_number, nlink, file_size, offset, start_block, index_count,
                             parent_inode},
                            bytes));
}  // namespace ldir

namespace reg {
constexpr field start_block{96, 64}, fragment{160, 32}, offset{192, 32}, file_size{224, 32};
constexpr unsigned bytes = 32;
static_assert(fields_packed({base::type, base::mode, base::uid, base::guid, base::mtime,
                             base::inode_number, start_block, fragment, offset, file_size},
                            bytes));
}  // namespace reg

namespace lreg {
constexpr field nlink{96, 32}, start_block{128, 64}, fragment{192, 32}, offset{224, 32},
    file_size{256, 64};
constexpr unsigned bytes = 40;
static_assert(fields_packed({base::type, base::mode, base::uid, base::guid, base::mtime,
                             base::inode_number, nlink, start_block, fragment, offset, file_size},
                            bytes));
}  // namespace lreg

namespace symlink {
constexpr field nlink{96, 32}, symlink_size{128, 16};
constexpr unsigned bytes = 18;
static_assert(fields_packed({base::type, base::mode, base::uid, base::guid, base::mtime,
                             base::inode_number, nlink, symlink_size},
                            bytes));
}  // namespace symlink

namespace dev {
constexpr field nlink{96, 32}, rdev{128, 16};
constexpr unsigned bytes = 18;
static_assert(fields_packed({base::type, base::mode, base::uid, base::guid, base::mtime,
                             base::inode_number, nlink, rdev},
                            bytes));
}  // namespace dev

constexpr uint32_t SQUASHFS_INVALID_FRAG = 0xFFFFFFFF;

inode_record record;

}  // namespace

inode_record* read_inode(uint32_t block, uint32_t offset) {
    int n = lookup_entry(inode_table_hash, block + static_cast<uint32_t>(sBlk.inode_table_start));
    if (n == -1) return nullptr;

    // The inode's bytes must lie inside the table: `fits` checks the next
    // `length` bytes from the inode's start.
    uint64_t at = static_cast<uint64_t>(n) + offset;
    auto fits = [&](uint64_t length) {
        if (slice_fits(inode_table.size(), at, length)) return true;
        report_error("read_inode: inode at block %u offset %u runs past the end of the inode table\n",
                     block, offset);
        return false;
    };
    if (!fits(base::bytes)) return nullptr;
    const unsigned char* p = inode_table.data() + at;
    auto get = [&](field f) { return get_field(p, f, swap); };

    int type = static_cast<int>(get(base::type));
    unsigned uid = static_cast<unsigned>(get(base::uid));
    unsigned guid = static_cast<unsigned>(get(base::guid));
    if (type < 1 || type > 9) {
        report_error("Unknown inode type %d in read_inode!\n", type);
        return nullptr;
    }

    if (uid >= sBlk.uid_count) {
        report_error("read_inode: inode at block %u offset %u has uid index %u, but the uid table "
                     "has %u entries\n",
                     block, offset, uid, sBlk.uid_count);
        return nullptr;
    }
    if (guid != 255 && guid >= sBlk.guid_count) {
        report_error("read_inode: inode at block %u offset %u has gid index %u, but the gid table "
                     "has %u entries\n",
                     block, offset, guid, sBlk.guid_count);
        return nullptr;
    }
    inode_record& i = record;
    i.uid = uid_table[uid];
    i.gid = guid == 255 ? i.uid : guid_table[guid];
    i.mode = static_cast<int>(get(base::mode)) | lookup_type[type];
    i.time = static_cast<uint32_t>(get(base::mtime));
    i.type = type;
    i.inode_number = static_cast<int>(get(base::inode_number));

    switch (type) {
    case SQUASHFS_DIR_TYPE:
        if (!fits(dir::bytes)) return nullptr;
        i.data = get(dir::file_size);
        i.offset = static_cast<int>(get(dir::offset));
        i.start = get(dir::start_block);
        break;
    case SQUASHFS_LDIR_TYPE:
        if (!fits(ldir::bytes)) return nullptr;
        i.data = get(ldir::file_size);
        i.offset = static_cast<int>(get(ldir::offset));
        i.start = get(ldir::start_block);
        break;
    case SQUASHFS_FILE_TYPE:
    case SQUASHFS_LREG_TYPE: {
        bool large = type == SQUASHFS_LREG_TYPE;
        unsigned bytes = large ? lreg::bytes : reg::bytes;
        if (!fits(bytes)) return nullptr;
        uint64_t file_size = get(large ? lreg::file_size : reg::file_size);
        uint32_t fragment = static_cast<uint32_t>(get(large ? lreg::fragment : reg::fragment));
        uint32_t tail_offset = static_cast<uint32_t>(get(large ? lreg::offset : reg::offset));
        // 64-bit arithmetic for both forms: a 32-bit size near 4 Gbytes must
        // not wrap to a handful of blocks (nor a 64-bit one near 2^64).
        uint64_t blocks, tail;
        if (fragment == SQUASHFS_INVALID_FRAG) {
            tail = 0;
            // Rounded up without adding first, so that no size wraps.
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
        // The block size list follows the inode inside the table; this also
        // bounds `blocks` far below what an int holds.
        if (!fits(bytes + (blocks > inode_table.size() / 4 ? inode_table.size() : blocks * 4)))
            return nullptr;
        i.data = static_cast<int64_t>(file_size);
        i.fragment = fragment;
        i.fragment_bytes = static_cast<int>(tail);
        i.offset = static_cast<int>(tail_offset);
        i.blocks = static_cast<int>(blocks);
        i.start = static_cast<int64_t>(get(large ? lreg::start_block : reg::start_block));
        i.block_list = p + bytes;
        break;
    }
    case SQUASHFS_SYMLINK_TYPE: {
        if (!fits(symlink::bytes)) return nullptr;
        unsigned length = static_cast<unsigned>(get(symlink::symlink_size));
        if (!fits(symlink::bytes + length)) return nullptr;
        // The target stops early at a NUL byte; a NUL always follows.
        const char* target = reinterpret_cast<const char*>(p + symlink::bytes);
        size_t copy = strnlen(target, length);
        memcpy(i.symlink, target, copy);
        i.symlink[copy] = '\0';
        i.data = length;
        break;
    }
    case SQUASHFS_BLKDEV_TYPE:
    case SQUASHFS_CHRDEV_TYPE:
        if (!fits(dev::bytes)) return nullptr;
        i.data = get(dev::rdev);
        break;
    default:  // fifo, socket
        i.data = 0;
        break;
    }
    return &i;
}
