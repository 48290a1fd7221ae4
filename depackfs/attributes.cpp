#include "depackfs/attributes.h"

#include <sys/sysmacros.h>

#include <cstring>

#include "depack/format/image.h"
#include "depack/format/inode.h"
#include "depackfs/tree_index.h"

namespace depackfs {

uint64_t shown_inode_number(const depack::inode_record& inode, uint64_t key)
{
    return inode.numbered ? static_cast<uint32_t>(inode.inode_number) : key + 1;
}

bool is_directory(const depack::inode_record& inode)
{
    return inode.type == depack::SQUASHFS_DIR_TYPE || inode.type == depack::SQUASHFS_LDIR_TYPE;
}

unsigned type_bits(const depack::inode_record& inode)
{
    return inode.type >= 1 && inode.type <= 9 ? static_cast<unsigned>(depack::lookup_type[inode.type]) : 0;
}

void fill_stat(struct stat& st, const depack::image& img, const tree_index& tree, const owner_override& owners,
               const depack::inode_record& inode, uint64_t key)
{
    std::memset(&st, 0, sizeof st);
    st.st_ino = static_cast<ino_t>(shown_inode_number(inode, key));
    st.st_mode = static_cast<mode_t>(type_bits(inode) | (static_cast<unsigned>(inode.mode) & 07777));
    st.st_nlink = static_cast<nlink_t>(tree.link_count(key, is_directory(inode)));
    st.st_uid = owners.uid.value_or(inode.uid);
    st.st_gid = owners.gid.value_or(inode.gid);
    st.st_blksize = static_cast<blksize_t>(img.sBlk.block_size);
    switch (inode.type) {
    case depack::SQUASHFS_BLKDEV_TYPE:
    case depack::SQUASHFS_CHRDEV_TYPE:
        st.st_rdev = makedev(depack::device_major(inode.data), depack::device_minor(inode.data));
        break;
    case depack::SQUASHFS_FILE_TYPE:
    case depack::SQUASHFS_LREG_TYPE:
    case depack::SQUASHFS_SYMLINK_TYPE:
    case depack::SQUASHFS_DIR_TYPE:
    case depack::SQUASHFS_LDIR_TYPE:
        st.st_size = static_cast<off_t>(inode.data < 0 ? 0 : inode.data);
        break;
    default:
        break;
    }
    st.st_blocks = static_cast<blkcnt_t>((static_cast<uint64_t>(st.st_size) + 511) / 512);
    st.st_atim.tv_sec = st.st_mtim.tv_sec = st.st_ctim.tv_sec = static_cast<time_t>(inode.time);
}

}  // namespace depackfs
