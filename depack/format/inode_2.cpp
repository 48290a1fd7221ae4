// Version-2 inodes: decoding an inode of the inode table into inode_record.
// The headers carry no inode number, and only directories and regular files
// carry a modification time.
#include "depack/format/image.h"
#include "depack/format/fields.h"
#include "depack/format/inode.h"
#include "depack/format/super.h"

namespace depack {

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

}  // namespace

inode_record* read_inode_2(const image& img, uint32_t block, uint32_t offset, inode_record& out) {
    inode_view in(img, block, offset);
    if (!in.found()) return nullptr;
    int type = inode_type(in, base::bytes, base::type, SQUASHFS_LDIR_TYPE, "read_inode_header_2");
    if (type == 0) return nullptr;
    inode_record& i = out;
    if (!inode_ids(i, static_cast<unsigned>(in.get(base::uid)), static_cast<unsigned>(in.get(base::guid)),
                   255, in))
        return nullptr;
    i.mode = static_cast<int>(in.get(base::mode)) | lookup_type[type];
    i.time = img.sBlk.mkfs_time;
    i.type = type;
    i.inode_number = 0;
    i.numbered = false;
    i.nlink = 0;

    switch (type) {
    case SQUASHFS_DIR_TYPE:
        if (!inode_dir(i, in, dir::bytes, dir::file_size, dir::offset, dir::start_block)) return nullptr;
        i.time = static_cast<uint32_t>(in.get(dir::mtime));
        break;
    case SQUASHFS_LDIR_TYPE:
        if (!inode_dir(i, in, ldir::bytes, ldir::file_size, ldir::offset, ldir::start_block))
            return nullptr;
        i.time = static_cast<uint32_t>(in.get(ldir::mtime));
        break;
    case SQUASHFS_FILE_TYPE:
        if (!inode_file(i, in, reg::bytes, reg::file_size, reg::fragment, reg::offset, reg::start_block))
            return nullptr;
        i.time = static_cast<uint32_t>(in.get(reg::mtime));
        break;
    case SQUASHFS_SYMLINK_TYPE:
        if (!inode_symlink(i, in, symlink::bytes, symlink::symlink_size)) return nullptr;
        break;
    case SQUASHFS_BLKDEV_TYPE:
    case SQUASHFS_CHRDEV_TYPE:
        if (!in.fits(dev::bytes)) return nullptr;
        i.data = static_cast<int64_t>(in.get(dev::rdev));
        break;
    default:  // fifo, socket: the base header alone
        i.data = 0;
        break;
    }
    return &i;
}


}  // namespace depack
