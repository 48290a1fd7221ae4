// Version-1 inodes: decoding an inode of the inode table into inode_record.
// The 4-bit type field t also carries the uid index above 15: for t from 1
// to 15 the type code is (t - 1) % 5 + 1 and the index's high part
// (t - 1) / 5; t = 0 is a fifo or socket with one more byte that holds its
// kind and the index's high 4 bits.
#include "depack/format/image.h"
#include "depack/format/fields.h"
#include "depack/format/inode.h"
#include "depack/format/super.h"

namespace depack {

namespace {

namespace base {
constexpr field type{0, 4}, mode{4, 12}, uid{16, 4}, guid{20, 4};
constexpr unsigned bytes = 3;
static_assert(fields_packed({type, mode, uid, guid}, bytes));
}  // namespace base

#define BASE_1 base::type, base::mode, base::uid, base::guid

namespace ipc {
constexpr field ipc_type{24, 4}, uid_high{28, 4};
constexpr unsigned bytes = 4;
static_assert(fields_packed({BASE_1, ipc_type, uid_high}, bytes));
constexpr unsigned SOCKET = 7;  // any other ipc_type is a fifo
}  // namespace ipc

namespace dir {
constexpr field file_size{24, 19}, offset{43, 13}, mtime{56, 32}, start_block{88, 24};
constexpr unsigned bytes = 14;
static_assert(fields_packed({BASE_1, file_size, offset, mtime, start_block}, bytes));
}  // namespace dir

namespace reg {
constexpr field mtime{24, 32}, start_block{56, 32}, file_size{88, 32};
constexpr unsigned bytes = 15;  // the block size list (16-bit words) follows
static_assert(fields_packed({BASE_1, mtime, start_block, file_size}, bytes));
}  // namespace reg

namespace symlink {
constexpr field symlink_size{24, 16};
constexpr unsigned bytes = 5;  // the target follows
static_assert(fields_packed({BASE_1, symlink_size}, bytes));
}  // namespace symlink

namespace dev {
constexpr field rdev{24, 16};
constexpr unsigned bytes = 5;
static_assert(fields_packed({BASE_1, rdev}, bytes));
}  // namespace dev

#undef BASE_1

// A gid index of 15 means the gid is the uid's value.
constexpr unsigned GUID_SAME_AS_UID = 15;

}  // namespace

inode_record* read_inode_1(const image& img, uint32_t block, uint32_t offset, inode_record& out) {
    inode_view in(img, block, offset);
    if (!in.found()) return nullptr;
    if (!in.fits(base::bytes)) return nullptr;

    unsigned t = static_cast<unsigned>(in.get(base::type));
    unsigned permissions = static_cast<unsigned>(in.get(base::mode));
    unsigned uid = static_cast<unsigned>(in.get(base::uid));
    inode_record& i = out;
    int type;
    if (t == 0) {
        if (!in.fits(ipc::bytes)) return nullptr;
        type = in.get(ipc::ipc_type) == ipc::SOCKET ? SQUASHFS_SOCKET_TYPE : SQUASHFS_FIFO_TYPE;
        uid += static_cast<unsigned>(in.get(ipc::uid_high)) * 16;  // up to 255
    } else {
        type = static_cast<int>((t - 1) % 5 + 1);
        uid += (t - 1) / 5 * 16;  // up to 47
    }
    if (!inode_ids(i, uid, static_cast<unsigned>(in.get(base::guid)), GUID_SAME_AS_UID, in)) return nullptr;
    i.mode = static_cast<int>(permissions) | lookup_type[type];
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
    case SQUASHFS_FILE_TYPE: {
        if (!in.fits(reg::bytes)) return nullptr;
        uint64_t file_size = in.get(reg::file_size);
        // No fragments: every byte lies in a data block, and the block size
        // list has 16-bit words.
        uint64_t blocks = whole_blocks(img, file_size);
        if (!in.list_fits(reg::bytes, blocks, 2)) return nullptr;
        i.data = static_cast<int64_t>(file_size);
        i.time = static_cast<uint32_t>(in.get(reg::mtime));
        i.start = static_cast<int64_t>(in.get(reg::start_block));
        i.blocks = static_cast<int>(blocks);
        i.block_list = in.bytes(reg::bytes);
        i.fragment = 0;
        i.fragment_bytes = 0;
        i.offset = 0;
        break;
    }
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
    return &i;
}


}  // namespace depack
