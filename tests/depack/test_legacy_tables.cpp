// The empty version-1 fragment table loader and the legacy columns that
// read_super installs (the version-2 fragment table is tested with version
// 3's in test_format_tables.cpp).
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "test_format_util.h"

using namespace fmt_test;

namespace {

// Checks that the version-1 fragment table loader succeeds while leaving both fragment tables
// empty, and that read_super picks its set of operations by the superblock's major version. The
// second test writes a small superblock for each version in both byte orders, reads it into the
// shared test image and compares the installed function pointers. Each case starts with
// reset_format, since all of them work on that one image.
TEST(FragmentTable1, LoadsNothing) {
    reset_format();
    test_image().sBlk.major = 1;
    test_image().sBlk.fragment_count = 5;  // whatever the superblock says
    EXPECT_FALSE(squashfs_ops_1.read_fragment_table(test_image()).failed());
    EXPECT_TRUE(test_image().fragment_table_2.empty());
    EXPECT_TRUE(test_image().fragment_table.empty());
}

// read_super installs the column of the version it finds.
TEST(LegacyColumns, ReadSuperInstallsThem) {
    struct column_case {
        unsigned major;
        const squashfs_operations* column;
    };
    for (column_case c : {column_case{1, &squashfs_ops_1}, column_case{2, &squashfs_ops_2}}) {
        for (int be : {0, 1}) {
            reset_format();
            legacy_super_fields s;
            s.be = be;
            s.major = c.major;
            s.inode_count = 1;
            s.bytes_used = 4096;
            s.uid_start = 3000;
            s.inode_table_start = 1000;
            s.directory_table_start = 2000;
            s.block_size_16 = 4096;
            s.block_log = 12;
            // Version 1 leaves block_size at 0, so its 4096 can come only from block_size_16 or
            // from block_log (1 << 12).
            s.block_size = c.major == 2 ? 4096 : 0;
            s.fragment_table_start = 2500;
            image_file file(make_legacy_super(s, 4096));
            testing::internal::CaptureStderr();
            ASSERT_FALSE(read_super(test_image(), "img").failed());
            testing::internal::GetCapturedStderr();
            EXPECT_EQ(test_image().s_ops.read_inode, c.column->read_inode);
            // Both versions open directories with the same function, so the expected value does
            // not depend on the column.
            EXPECT_EQ(test_image().s_ops.squashfs_opendir, squashfs_opendir_2);
            EXPECT_EQ(test_image().s_ops.read_fragment_table, c.column->read_fragment_table);
            EXPECT_EQ(test_image().s_ops.read_block_list, c.column->read_block_list);
            // For version 1 both sides are null: its column has no fragment reader.
            EXPECT_EQ(test_image().s_ops.read_fragment, c.column->read_fragment);
            // Version 1: the directory table ends where the uid table begins.
            EXPECT_EQ(test_image().sBlk.fragment_table_start, c.major == 1 ? 3000u : 2500u);
        }
    }
    // The loop compares read_super's result only with the columns themselves, so a wrong entry in
    // a column would pass there. These lines pin the entries to named functions.
    EXPECT_EQ(squashfs_ops_1.read_inode, read_inode_1);
    EXPECT_EQ(squashfs_ops_1.read_block_list, read_block_list_1);
    EXPECT_EQ(squashfs_ops_1.read_fragment, nullptr);
    EXPECT_EQ(squashfs_ops_1.read_fragment_table, read_fragment_table_1);
    EXPECT_EQ(squashfs_ops_2.read_inode, read_inode_2);
    EXPECT_EQ(squashfs_ops_2.read_block_list, read_block_list);
    EXPECT_EQ(squashfs_ops_2.read_fragment, read_fragment_2);
    EXPECT_EQ(squashfs_ops_2.read_fragment_table, read_fragment_table_2);
}

}  // namespace
