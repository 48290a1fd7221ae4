// The version-3 column of the dispatch record.
#include "format/dir.h"
#include "format/inode.h"
#include "format/ops.h"
#include "format/blocks.h"
#include "format/tables.h"

namespace depack {

const squashfs_operations squashfs_ops_3 = {squashfs_opendir, read_fragment, read_fragment_table,
                                            read_block_list, read_inode};

}  // namespace depack
