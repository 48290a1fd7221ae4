// The 4.0 column of the dispatch record. Its fragment entries and block
// size lists have the version-3 layout.
#include "format/blocks.h"
#include "format/dir.h"
#include "format/inode.h"
#include "format/ops.h"
#include "format/tables.h"

namespace depack {

const squashfs_operations squashfs_ops_4 = {squashfs_opendir_4, read_fragment, read_fragment_table,
                                            read_block_list, read_inode_4};

}  // namespace depack
