// Version-3 inodes: decoding an inode of the inode table into inode_record.
#include "depack/format/fields.h"
#include "depack/format/inode.h"

namespace depack {

namespace {

// Every inode begins with the base header.
namespace base {
// Each pair is a bit position and a width. The widths 4+12+8+8+32+32 make 96 bits, the 12 bytes
// below. uid and guid are one byte each, so they reach the record by way of inode_ids and not as
// plain numbers.
constexpr field type{0, 4}, mode{4, 12}, uid{16, 8}, guid{24, 8}, mtime{32, 32}, inode_number{64, 32};
constexpr unsigned bytes = 12;
static_assert(fields_packed({type, mode, uid, guid, mtime, inode_number}, bytes));
}  // namespace base

#define BASE_3 base::type, base::mode, base::uid, base::guid, base::mtime, base::inode_number

namespace dir {
// file_size and offset share one 32-bit word, 19 bits and 13 bits. The 13 bits reach 8191, the
// last byte of an 8192-byte metadata block.
constexpr field nlink{96, 32}, file_size{128, 19}, offset{147, 13}, start_block{160, 32},
    parent_inode{192, 32};
constexpr unsigned bytes = 28;
static_assert(fields_packed({BASE_3, nlink, file_size, offset, start_block, parent_inode}, bytes));
}  // namespace dir

namespace ldir {
// The wider file_size pushes offset to bit 155 and start_block to bit 168, byte 21, so the later
// fields are not aligned to words. The end at 216+32 = 248 bits gives the odd length of 31 bytes.
constexpr field nlink{96, 32}, file_size{128, 27}, offset{155, 13}, start_block{168, 32},
    index_count{200, 16}, parent_inode{216, 32};
constexpr unsigned bytes = 31;
static_assert(fields_packed({BASE_3, nlink, file_size, offset, start_block, index_count, parent_inode},
                            bytes));
}  // namespace ldir

namespace reg {
constexpr field start_block{96, 64}, fragment{160, 32}, offset{192, 32}, file_size{224, 32};
constexpr unsigned bytes = 32;
static_assert(fields_packed({BASE_3, start_block, fragment, offset, file_size}, bytes));
}  // namespace reg

namespace lreg {
// nlink comes first here and moves start_block from bit 96 to bit 128, so reg positions cannot be
// used for this type.
constexpr field nlink{96, 32}, start_block{128, 64}, fragment{192, 32}, offset{224, 32},
    file_size{256, 64};
constexpr unsigned bytes = 40;
static_assert(fields_packed({BASE_3, nlink, start_block, fragment, offset, file_size}, bytes));
}  // namespace lreg

namespace symlink {
constexpr field nlink{96, 32}, symlink_size{128, 16};
constexpr unsigned bytes = 18;
static_assert(fields_packed({BASE_3, nlink, symlink_size}, bytes));
}  // namespace symlink

namespace dev {
constexpr field nlink{96, 32}, rdev{128, 16};
constexpr unsigned bytes = 18;
static_assert(fields_packed({BASE_3, nlink, rdev}, bytes));
}  // namespace dev

#undef BASE_3

}  // namespace

inode_record* read_inode(const image& img, uint32_t block, uint32_t offset, inode_record& out) {
    inode_view in(img, block, offset);
    if (!in.found()) return nullptr;
    int type = inode_type(in, base::bytes, base::type, SQUASHFS_LREG_TYPE, "read_inode");
    if (type == 0) return nullptr;
    inode_record& i = out;
    if (!inode_ids(i, static_cast<unsigned>(in.get(base::uid)), static_cast<unsigned>(in.get(base::guid)),
                   255, in))
        return nullptr;
    i.mode = static_cast<int>(in.get(base::mode)) | lookup_type[type];
    i.time = static_cast<uint32_t>(in.get(base::mtime));
    i.type = type;
    i.inode_number = static_cast<int>(in.get(base::inode_number));
    i.numbered = true;

    switch (type) {
    case SQUASHFS_DIR_TYPE:
        if (!inode_dir(i, in, dir::bytes, dir::file_size, dir::offset, dir::start_block)) return nullptr;
        break;
    case SQUASHFS_LDIR_TYPE:
        if (!inode_dir(i, in, ldir::bytes, ldir::file_size, ldir::offset, ldir::start_block))
            return nullptr;
        break;
    case SQUASHFS_FILE_TYPE:
        if (!inode_file(i, in, reg::bytes, reg::file_size, reg::fragment, reg::offset, reg::start_block))
            return nullptr;
        break;
    case SQUASHFS_LREG_TYPE:
        if (!inode_file(i, in, lreg::bytes, lreg::file_size, lreg::fragment, lreg::offset, lreg::start_block))
            return nullptr;
        break;
    case SQUASHFS_SYMLINK_TYPE:
        if (!inode_symlink(i, in, symlink::bytes, symlink::symlink_size)) return nullptr;
        break;
    case SQUASHFS_BLKDEV_TYPE:
    case SQUASHFS_CHRDEV_TYPE:
        if (!in.fits(dev::bytes)) return nullptr;
        i.data = static_cast<int64_t>(in.get(dev::rdev));
        break;
    default:  // fifo, socket
        i.data = 0;
        break;
    }
    // Every type but the basic file stores its link count after the base header.
    constexpr field nlink{96, 32};
    i.nlink = type == SQUASHFS_FILE_TYPE ? 1 : in.fits(16) ? static_cast<uint32_t>(in.get(nlink)) : 0;
    return &i;
}

}  // namespace depack
