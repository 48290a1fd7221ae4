// The version-3 column of the dispatch record.
#include "depack/format/dir.h"
#include "depack/format/inode.h"
#include "depack/format/ops.h"
#include "depack/format/blocks.h"
#include "depack/format/tables.h"

namespace depack {

const squashfs_operations squashfs_ops_3 = {squashfs_opendir, read_fragment, read_fragment_table,
                                            read_block_list, read_inode};

}  // namespace depack
