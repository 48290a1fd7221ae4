// The version-1 column of the dispatch record. Version-1 files never name a
// fragment, so the read_fragment slot stays empty.
#include "depack/format/blocks.h"
#include "depack/format/dir.h"
#include "depack/format/inode.h"
#include "depack/format/ops.h"
#include "depack/format/tables.h"

namespace depack {

const squashfs_operations squashfs_ops_1 = {squashfs_opendir_2, nullptr, read_fragment_table_1,
                                            read_block_list_1, read_inode_1};

}  // namespace depack
