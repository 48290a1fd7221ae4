// The version-2 column of the dispatch record.
#include "depack/format/blocks.h"
#include "depack/format/dir.h"
#include "depack/format/inode.h"
#include "depack/format/ops.h"
#include "depack/format/tables.h"

namespace depack {

const squashfs_operations squashfs_ops_2 = {squashfs_opendir_2, read_fragment_2, read_fragment_table_2,
                                            read_block_list, read_inode_2};

}  // namespace depack
