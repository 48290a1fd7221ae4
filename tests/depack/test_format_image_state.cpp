// The owner of the image being read: reset_image_state leaves nothing of one
// image for the next, and load_image_tables loads what a run loads.
#include <gtest/gtest.h>

#include <string>

#include "test_format_util.h"
#include "testimg.h"

using namespace fmt_test;

namespace {

bytes image_of(int major, testimg::byte_order order) {
    testimg::image_spec spec;
    spec.major = major;
    spec.minor = 0;
    spec.order = order;
    spec.opts.block_size = 4096;
    spec.entries.push_back(testimg::make_file("/f", std::string(5000, 'f'), 0644, 1000, 100));
    spec.entries.push_back(testimg::make_file("/g", "tail\n"));
    std::string image = testimg::make_image(spec);
    return bytes(image.begin(), image.end());
}

// Everything reset_image_state promises to clear.
void expect_empty() {
    EXPECT_EQ(sBlk.magic, 0u);
    EXPECT_EQ(sBlk.major, 0);
    EXPECT_EQ(sBlk.fragment_count, 0u);
    EXPECT_EQ(swap, 0);
    EXPECT_EQ(s_ops.read_inode, nullptr);
    EXPECT_EQ(s_ops.read_fragment_table, nullptr);
    EXPECT_EQ(uid_table, nullptr);
    EXPECT_EQ(guid_table, nullptr);
    EXPECT_TRUE(fragment_table.empty());
    EXPECT_TRUE(fragment_loaded.empty());
    EXPECT_TRUE(fragment_table_2.empty());
    EXPECT_TRUE(fragment_loaded_2.empty());
    EXPECT_TRUE(inode_table.empty());
    EXPECT_TRUE(directory_table.empty());
    EXPECT_TRUE(inode_table_hash.empty());
    EXPECT_TRUE(directory_table_hash.empty());
}

// A big-endian version-2 image with a fragment, then the same again after a
// reset: every table comes back the same, as for the first image of a
// process.
TEST(ImageState, ResetLeavesNothingForTheNextImage) {
    image_file file(image_of(2, testimg::byte_order::big));
    for (int round = 0; round < 2; round++) {
        SCOPED_TRACE(testing::Message() << "round " << round);
        reset_image_state();
        expect_empty();
        ASSERT_EQ(read_super("img"), 1);
        ASSERT_FALSE(load_image_tables().failed());
        EXPECT_EQ(swap, 1);
        EXPECT_EQ(sBlk.major, 2);
        ASSERT_NE(uid_table, nullptr);
        EXPECT_EQ(fragment_table_2.size(), sBlk.fragment_count);
        EXPECT_GT(sBlk.fragment_count, 0u);
        EXPECT_FALSE(inode_table.empty());
        EXPECT_FALSE(directory_table.empty());
        uint32_t block = static_cast<uint32_t>(sBlk.root_inode >> 16);
        uint32_t offset = static_cast<uint32_t>(sBlk.root_inode & 0xFFFF);
        inode_record* root = s_ops.read_inode(block, offset, test_record());
        ASSERT_NE(root, nullptr);
        EXPECT_EQ(root->type, SQUASHFS_DIR_TYPE);
    }
    reset_image_state();
    expect_empty();
}

// A table that fails to load is reported as a result, after the fatal
// message, and leaves the process running.
TEST(ImageState, AFailedLoadIsAResult) {
    bytes image = image_of(3, testimg::byte_order::little);
    reset_image_state();
    image_file file(image);
    ASSERT_EQ(read_super("img"), 1);
    // The directory table now runs to the end of the image and beyond.
    sBlk.fragment_table_start = sBlk.directory_table_end = image.size() + 100;
    testing::internal::CaptureStderr();
    fatal failed = load_image_tables();
    testing::internal::GetCapturedStderr();  // the block's own message
    EXPECT_EQ(failed.text(), "FATAL ERROR aborting: uncompress_directory_table: failed to read block\n");
}

}  // namespace
