// The version-2 column of the dispatch record.
#include "format/blocks.h"
#include "format/dir.h"
#include "format/inode.h"
#include "format/ops.h"
#include "format/tables.h"

namespace depack {

const squashfs_operations squashfs_ops_2 = {squashfs_opendir_2, read_fragment_2, read_fragment_table_2,
                                            read_block_list, read_inode_2};

}  // namespace depack
