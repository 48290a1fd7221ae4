// Placeholder columns of the dispatch record for versions 1 and 2 until
// their readers exist: the superblock is recognised and reported, but their
// inodes are refused with a message. Replaced by the legacy readers.
#include "extract/progress.h"
#include "format/blocks.h"
#include "format/dir.h"
#include "format/inode.h"
#include "format/ops.h"

namespace {

inode_record* no_legacy_inode(uint32_t, uint32_t) {
    report_error("read_inode: images of version 1 and 2 cannot be read yet\n");
    return nullptr;
}

dir_listing* no_legacy_dir(uint32_t block, uint32_t offset, inode_record** inode) {
    *inode = no_legacy_inode(block, offset);
    report_error("squashfs_opendir: failed to read directory inode %d\n", static_cast<int>(block));
    return nullptr;
}

int no_legacy_fragment(uint32_t fragment, uint64_t*, int*) {
    report_error("read_fragment: fragment %u cannot be read yet\n", fragment);
    return 0;
}

void no_fragment_table() {}

int no_legacy_block_list(uint32_t*, const unsigned char*, int) { return 0; }

}  // namespace

const squashfs_operations squashfs_ops_2 = {no_legacy_dir, no_legacy_fragment, no_fragment_table,
                                            read_block_list, no_legacy_inode};
const squashfs_operations squashfs_ops_1 = {no_legacy_dir, nullptr, no_fragment_table,
                                            no_legacy_block_list, no_legacy_inode};
