// The version-2 fragment table (8-byte entries, 1024 to a metadata block,
// 32-bit index positions), the empty version-1 loader, and the legacy
// columns that read_super installs.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "test_format_util.h"

using namespace fmt_test;

namespace {

void reset_legacy() {
    reset_format();
    fragment_table_2.clear();
    fragment_loaded_2.clear();
}

// A version-2 fragment table of `n` entries: entry k has start_block
// 0x80000000 + k (a position that needs all 32 bits) and size word
// 0x01000000 | (k % 4096). Every second block is stored uncompressed.
bytes fragment_image(uint32_t n, int be, uint64_t* index_at) {
    bytes image(200, 0);
    std::vector<uint64_t> blocks;
    for (uint32_t first = 0; first < n; first += SQUASHFS_FRAGMENTS_PER_BLOCK_2) {
        bytes contents;
        for (uint32_t k = first; k < n && k < first + SQUASHFS_FRAGMENTS_PER_BLOCK_2; k++) {
            size_t at = contents.size();
            put(contents, at, 0, 32, 0x80000000u + k, be);
            put(contents, at, 32, 32, 0x01000000 | (k % 4096), be);
        }
        blocks.push_back(image.size());
        append(image, meta_block(contents, blocks.size() % 2 == 0, be));
    }
    *index_at = image.size();
    for (uint64_t b : blocks) put(image, image.size(), 0, 32, b, be);
    image.resize(image.size() + 16, 0);
    return image;
}

void load_fragments(const bytes& image, uint32_t n, uint64_t index_at, int be) {
    reset_legacy();
    swap = be;
    sBlk.major = 2;
    sBlk.block_size = 4096;
    sBlk.fragment_count = n;
    sBlk.fragment_table_start = index_at;
    image_file file(image);
    squashfs_ops_2.read_fragment_table();
}

TEST(FragmentTable2, LoadsTablesOfMoreThan1024Entries) {
    for (int be : {0, 1})
        for (uint32_t n : {0u, 1u, 1024u, 1025u, 2100u}) {
            SCOPED_TRACE(testing::Message() << "big-endian " << be << " n " << n);
            uint64_t index_at;
            bytes image = fragment_image(n, be, &index_at);
            testing::internal::CaptureStderr();
            load_fragments(image, n, index_at, be);
            EXPECT_EQ(testing::internal::GetCapturedStderr(), "");
            ASSERT_EQ(fragment_table_2.size(), n);
            for (uint32_t k = 0; k < n; k++) {
                uint64_t start = 0;
                int size = 0;
                ASSERT_EQ(squashfs_ops_2.read_fragment(k, &start, &size), 1) << k;
                EXPECT_EQ(start, 0x80000000u + k);
                EXPECT_EQ(size, static_cast<int>(0x01000000 | (k % 4096)));
            }
        }
}

struct lookup_refusal {
    uint32_t index;
    std::string err;
};

void expect_refusals(const std::vector<lookup_refusal>& cases) {
    for (const lookup_refusal& c : cases) {
        uint64_t start = 7;
        int size = 7;
        testing::internal::CaptureStderr();
        EXPECT_EQ(read_fragment_2(c.index, &start, &size), 0) << c.index;
        EXPECT_EQ(testing::internal::GetCapturedStderr(), c.err) << c.index;
        EXPECT_EQ(start, 7u);
    }
}

TEST(FragmentTable2, RefusesIndexesAndEntriesItCannotTrust) {
    uint64_t index_at;
    bytes image = fragment_image(3, 0, &index_at);
    load_fragments(image, 3, index_at, 0);
    fragment_table_2[1].size = 4097;
    expect_refusals({
        {3, "read_fragment: fragment 3 is outside the fragment table of 3 entries\n"},
        {0xFFFFFFFF, "read_fragment: fragment 4294967295 is outside the fragment table of 3 entries\n"},
        {1, "read_fragment: fragment 1 has a stored length of 4097, more than the block size 4096\n"},
    });
}

TEST(FragmentTable2, BlocksThatFailOrDoNotMatchLeaveTheirEntriesUnusable) {
    // 1100 entries: the second block holds 76 of them.
    uint64_t index_at;
    bytes image = fragment_image(1100, 0, &index_at);
    testing::internal::CaptureStderr();
    load_fragments(image, 1200, index_at, 0);
    EXPECT_EQ(testing::internal::GetCapturedStderr(),
              "read_fragment_table: fragment table block 1 holds 608 bytes, fewer than its 176 entries need\n");
    uint64_t start;
    int size;
    EXPECT_EQ(read_fragment_2(1099, &start, &size), 1);
    expect_refusals({{1100, "read_fragment: fragment 1100 could not be loaded\n"}});

    testing::internal::CaptureStderr();
    load_fragments(image, 1030, index_at, 0);
    EXPECT_EQ(testing::internal::GetCapturedStderr(),
              "read_fragment_table: fragment table block 1 holds 608 bytes, more than the 6 entries that remain\n");
    EXPECT_EQ(read_fragment_2(1023, &start, &size), 1);
    expect_refusals({{1024, "read_fragment: fragment 1024 could not be loaded\n"}});

    // The index (2 positions of 4 bytes) past the end of the image.
    testing::internal::CaptureStderr();
    load_fragments(image, 1100, image.size() - 4, 0);
    EXPECT_EQ(testing::internal::GetCapturedStderr(),
              "read_fragment_table: the fragment index of 2 entries at " + std::to_string(image.size() - 4) +
                  " runs past the end of the image\n");
    EXPECT_TRUE(fragment_table_2.empty());
}

TEST(FragmentTable1, LoadsNothing) {
    reset_legacy();
    sBlk.major = 1;
    sBlk.fragment_count = 5;  // whatever the superblock says
    squashfs_ops_1.read_fragment_table();
    EXPECT_TRUE(fragment_table_2.empty());
    EXPECT_TRUE(fragment_table.empty());
}

// read_super installs the column of the version it finds.
TEST(LegacyColumns, ReadSuperInstallsThem) {
    struct column_case {
        unsigned major;
        const squashfs_operations* column;
    };
    for (column_case c : {column_case{1, &squashfs_ops_1}, column_case{2, &squashfs_ops_2}}) {
        for (int be : {0, 1}) {
            reset_legacy();
            bytes image(SQUASHFS_SUPER_BYTES, 0);
            put(image, 0, 0, 32, 0x73717368, be);
            put(image, 0, 32, 32, 1, be);        // inode_count
            put(image, 0, 64, 32, 4096, be);     // bytes_used_32
            put(image, 0, 96, 32, 3000, be);     // uid_start_32
            put(image, 0, 160, 32, 1000, be);    // inode_table_start_32
            put(image, 0, 192, 32, 2000, be);    // directory_table_start_32
            put(image, 0, 224, 16, c.major, be);
            put(image, 0, 256, 16, 4096, be);    // block_size_16
            put(image, 0, 272, 16, 12, be);
            put(image, 0, 408, 32, c.major == 2 ? 4096 : 0, be);
            put(image, 0, 472, 32, 2500, be);    // fragment_table_start_32
            image.resize(4096, 0);
            image_file file(image);
            testing::internal::CaptureStderr();
            ASSERT_EQ(read_super("img"), 1);
            testing::internal::GetCapturedStderr();
            EXPECT_EQ(s_ops.read_inode, c.column->read_inode);
            EXPECT_EQ(s_ops.squashfs_opendir, squashfs_opendir_2);
            EXPECT_EQ(s_ops.read_fragment_table, c.column->read_fragment_table);
            EXPECT_EQ(s_ops.read_block_list, c.column->read_block_list);
            EXPECT_EQ(s_ops.read_fragment, c.column->read_fragment);
            // Version 1: the directory table ends where the uid table begins.
            EXPECT_EQ(sBlk.fragment_table_start, c.major == 1 ? 3000u : 2500u);
        }
    }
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
