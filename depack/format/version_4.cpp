// The 4.0 column of the dispatch record. Its fragment entries and block
// size lists have the version-3 layout.
#include "depack/format/blocks.h"
#include "depack/format/dir.h"
#include "depack/format/inode.h"
#include "depack/format/ops.h"
#include "depack/format/tables.h"

namespace depack {

const squashfs_operations squashfs_ops_4 = {squashfs_opendir_4, read_fragment, read_fragment_table,
                                            read_block_list, read_inode_4};

}  // namespace depack
