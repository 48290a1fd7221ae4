// The legacy inode numbers from the start of a program: the first inode
// read gets 1, the next 2, also when it is the same inode again. Alone in
// its program, so that no other test has read a legacy inode before.
#include <gtest/gtest.h>

#include "test_format_util.h"

using namespace fmt_test;

namespace {

uint32_t ids[] = {0};

TEST(LegacyInodeNumbers, StartAtOneInEachReader) {
    struct reader {
        inode_record* (*read)(uint32_t, uint32_t, inode_record&);
        unsigned fifo_type;  // type field of a fifo: 6, or version 1's 0
    };
    for (reader r : {reader{read_inode_2, 6}, reader{read_inode_1, 0}}) {
        reset_format();
        sBlk.uid_count = 1;
        uid_table = guid_table = ids;
        inode_table.assign(4, 0);
        const char* ipc = r.fifo_type == 6 ? "ipc_inode_2" : "ipc_inode_1";
        put(inode_table, 0, ipc, "type", r.fifo_type, 0);
        put(inode_table, 0, ipc, "guid", r.fifo_type == 6 ? 255 : 15, 0);  // gid as the uid
        add_entry(inode_table_hash, 0, 0);
        inode_record* first = r.read(0, 0, test_record());
        ASSERT_NE(first, nullptr);
        EXPECT_EQ(first->inode_number, 1);
        EXPECT_EQ(r.read(0, 0, test_record())->inode_number, 2);
    }
}

}  // namespace
