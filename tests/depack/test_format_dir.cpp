// Version-3 directory listings decoded whole into dir_listing.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "test_format_util.h"

using namespace fmt_test;

namespace {

// Builds an inode table and a directory table in memory, opens the directory they describe and
// checks the decoded listing or the exact refusal. set_tables must run before an open, because it
// replaces the tables of the shared test_image() and registers where their blocks start.
// squashfs_opendir then fills the caller's inode record and returns the whole listing, or null on
// failure, and the entries are read from it in order. The size stored in an inode is 3 more than
// the listing's bytes.
uint32_t ids[] = {0, 7};

// Tables holding one directory inode (block 0 offset 0 of the inode table,
// which starts at 1000) whose listing of `stored_size` bytes lies at offset
// `listing_offset` of directory block 0 (the directory table starts at
// 2000). `type` 1 or 8 chooses the inode's form.
void set_tables(const bytes& listing, int be, int64_t stored_size, unsigned listing_offset = 0,
                unsigned type = 1) {
    start_tables(be, ids, 2, 0);
    test_image().sBlk.inode_table_start = 1000;
    test_image().sBlk.directory_table_start = 2000;
    test_image().s_ops = squashfs_ops_3;

    bytes inode;
    // put takes a bit position, a width in bits and a value. The fields up to bit 127 are the same
    // in both forms of the inode.
    put(inode, 0, 0, 4, type, be);
    put(inode, 0, 4, 12, 0750, be);
    // The user is stored as an index into ids: 1 gives 7.
    put(inode, 0, 16, 8, 1, be);
    // 255 is no index: it says that the group is the same as the user, so gid is 7 as well.
    put(inode, 0, 24, 8, 255, be);
    put(inode, 0, 32, 32, 99, be);
    put(inode, 0, 64, 32, 3, be);
    if (type == 1) {
        put(inode, 0, 128, 19, stored_size, be);
        put(inode, 0, 147, 13, listing_offset, be);
        put(inode, 0, 160, 32, 0, be);
        inode.resize(28);
    } else {
        // The long form widens the size from 19 to 27 bits, which moves the fields after it by 8:
        // the offset from bit 147 to 155 and the block from 160 to 168.
        put(inode, 0, 128, 27, stored_size, be);
        put(inode, 0, 155, 13, listing_offset, be);
        put(inode, 0, 168, 32, 0, be);
        inode.resize(31);
    }
    test_image().inode_table = inode;
    // The key is the table's start plus the block number, 1000 + 0, and the block's contents begin
    // at offset 0 of the loaded table.
    add_entry(test_image().inode_table_hash, 1000, 0);
    // Fills the space before the listing with junk, so an open that ignored the offset would not
    // find a valid run.
    test_image().directory_table = bytes(listing_offset, 0xEE);
    append(test_image().directory_table, listing);
    add_entry(test_image().directory_table_hash, 2000, 0);
}

TEST(OpenDir, ReadsSeveralRunsInImageOrder) {
    // Some values sit at the limits of their fields: 0x1FFF is the largest 13-bit offset and 256
    // the longest name. "b" before "a" shows that entries keep their stored order and are not
    // sorted.
    std::vector<run_spec> runs = {
        {0, {{"b", 10, 2}, {"a", 0x1FFF, 1}}},
        {8192, {{"zz", 40, 3}}},
        {123456, {{std::string(256, 'n'), 4, 7}, {"c", 0, 6}}},
    };
    for (int be : {0, 1})
        for (unsigned type : {1u, 8u}) {
            SCOPED_TRACE(testing::Message() << "be " << be << " type " << type);
            bytes l = listing_of(runs, be);
            set_tables(l, be, l.size() + 3, 100, type);
            inode_record* inode = &test_record();
            dir_listing_ptr dir = test_image().s_ops.squashfs_opendir(test_image(), 0, 0, *inode);
            ASSERT_NE(dir, nullptr);
            ASSERT_NE(inode, nullptr);
            EXPECT_EQ(inode->type, static_cast<int>(type));
            // The inode stores 12 mode bits; the directory type 0x4000 is added on opening.
            EXPECT_EQ(dir->mode, 0x4000u | 0750);
            EXPECT_EQ(dir->uid, 7u);
            EXPECT_EQ(dir->gid, 7u);
            EXPECT_EQ(dir->mtime, 99u);
            std::vector<read_entry> got = read_all(dir.get());
            ASSERT_EQ(got.size(), 5u);
            EXPECT_EQ(got[0].name, "b");
            EXPECT_EQ(got[0].start_block, 0u);
            EXPECT_EQ(got[0].offset, 10u);
            EXPECT_EQ(got[0].type, 2u);
            EXPECT_EQ(got[1].name, "a");
            EXPECT_EQ(got[1].offset, 0x1FFFu);
            EXPECT_EQ(got[1].type, 1u);
            EXPECT_EQ(got[2].name, "zz");
            EXPECT_EQ(got[2].start_block, 8192u);
            EXPECT_EQ(got[3].name, std::string(256, 'n'));
            EXPECT_EQ(got[3].start_block, 123456u);
            EXPECT_EQ(got[3].type, 7u);
            EXPECT_EQ(got[4].name, "c");
            // At the end readdir stores nothing.
            const char* name = "kept";
            uint32_t block = 5, offset = 5, t = 5;
            EXPECT_EQ(squashfs_readdir(dir.get(), &name, &block, &offset, &t), 0);
            EXPECT_STREQ(name, "kept");
            EXPECT_EQ(block, 5u);
            dir.reset();
        }
}

TEST(OpenDir, SeventeenEntriesInOneRun) {
    run_spec run{64, {}};
    for (int k = 0; k < 17; k++) run.entries.push_back({"f" + std::to_string(k), unsigned(k * 32), 2});
    bytes l = listing_of({run}, 0);
    set_tables(l, 0, l.size() + 3);
    inode_record* inode = &test_record();
    dir_listing_ptr dir = squashfs_opendir(test_image(), 0, 0, *inode);
    ASSERT_NE(dir, nullptr);
    EXPECT_EQ(dir->entry_count, 17);
    EXPECT_GE(dir->entries.capacity(), 17u);
    std::vector<read_entry> got = read_all(dir.get());
    ASSERT_EQ(got.size(), 17u);
    for (int k = 0; k < 17; k++) {
        EXPECT_EQ(got[k].name, "f" + std::to_string(k));
        EXPECT_EQ(got[k].offset, unsigned(k * 32));
    }
    dir.reset();
}

// 100,000 entries in runs of 256 decode whole, in image order, with the
// run's block for each (the array grows geometrically, not 16 at a time).
TEST(OpenDir, OneHundredThousandEntries) {
    const int count = 100000;
    std::vector<run_spec> runs;
    for (int k = 0; k < count; k++) {
        // A run holds at most 256 entries, so a new one starts at each multiple: entry 256 opens
        // the second run, with block 8192.
        if (k % 256 == 0) runs.push_back({uint32_t(k / 256) * 8192, {}});
        runs.back().entries.push_back({"e" + std::to_string(k), unsigned(k % 256) * 32, 2});
    }
    bytes l = listing_of(runs, 1);
    // Needs the long form, type 8: at 5 bytes and a name for each entry the listing is about a
    // million bytes, more than the 524287 that 19 bits can hold.
    set_tables(l, 1, l.size() + 3, 0, 8);
    inode_record* inode = &test_record();
    dir_listing_ptr dir = squashfs_opendir(test_image(), 0, 0, *inode);
    ASSERT_NE(dir, nullptr);
    ASSERT_EQ(dir->entry_count, count);
    std::vector<read_entry> got = read_all(dir.get());
    ASSERT_EQ(got.size(), size_t(count));
    // 997 is odd, so the samples fall at changing places within the runs of 256.
    for (int k = 0; k < count; k += 997) {
        EXPECT_EQ(got[k].name, "e" + std::to_string(k));
        EXPECT_EQ(got[k].start_block, uint32_t(k / 256) * 8192);
        EXPECT_EQ(got[k].offset, unsigned(k % 256) * 32);
    }
    EXPECT_EQ(got.back().name, "e99999");
    dir.reset();
}

TEST(OpenDir, StoredSizeThreeIsAnEmptyListing) {
    set_tables({}, 0, 3);
    inode_record* inode = &test_record();
    dir_listing_ptr dir = squashfs_opendir(test_image(), 0, 0, *inode);
    // An empty directory is a listing without entries, unlike null, which means failure.
    ASSERT_NE(dir, nullptr);
    EXPECT_EQ(dir->entry_count, 0);
    EXPECT_TRUE(read_all(dir.get()).empty());
    dir.reset();
}

TEST(OpenDir, ReportsWhatItCannotRead) {
    struct refusal {
        const char* what;
        bytes listing;
        int64_t stored_size;
        uint32_t block;
        std::string err;
        bool inode_set;
    };
    bytes good = listing_of({{0, {{"name", 0, 2}, {"other", 0, 2}}}}, 0);
    const std::string past = "squashfs_opendir: listing of the directory at block 0 offset 0 runs past ";
    // The good listing has 28 bytes: a 9-byte run header, then 5 bytes and the name for each
    // entry, 9 and 10. Size + 4 claims 29, one past the table. Size + 3 - 2 claims 26 and cuts
    // "other" short. 9 + 5 + 4 + 3 leaves 3 of the second entry's 5 header bytes, and 5 bytes
    // cannot hold the run header.
    std::vector<refusal> cases = {
        {"inode missing", good, int64_t(good.size() + 3), 5,
         "squashfs_opendir: failed to read directory inode 5\n", false},
        {"listing past the table", good, int64_t(good.size() + 4), 0, past + "the end of the directory table\n", true},
        // The listing ends inside the second entry's name.
        {"run past the listing", good, int64_t(good.size() + 3 - 2), 0, past + "its end\n", true},
        // The listing ends inside the second entry's header.
        {"entry past the listing", good, int64_t(9 + 5 + 4 + 3 + 3), 0, past + "its end\n", true},
        {"header past the listing", good, 3 + 5, 0, past + "its end\n", true},
    };
    for (refusal& c : cases) {
        set_tables(c.listing, 0, c.stored_size);
        inode_record* inode = &test_record();
        // Clears the type, so a directory type seen after the call must come from this open.
        inode->type = 0;
        testing::internal::CaptureStderr();
        EXPECT_EQ(squashfs_opendir(test_image(), c.block, 0, *inode), nullptr) << c.what;
        EXPECT_EQ(testing::internal::GetCapturedStderr(), c.err) << c.what;
        // The caller's record holds the inode once it was read.
        EXPECT_EQ(inode->type == SQUASHFS_DIR_TYPE, c.inode_set) << c.what;
    }

    // The listing's block is not in the directory table.
    set_tables(good, 0, good.size() + 3);
    // Bit 160 holds the listing's block in the short form. The lookup is then for 2000 + 77, which
    // is not a key of the hash.
    put(test_image().inode_table, 0, 160, 32, 77, 0);
    inode_record* inode = &test_record();
    testing::internal::CaptureStderr();
    EXPECT_EQ(squashfs_opendir(test_image(), 0, 0, *inode), nullptr);
    EXPECT_EQ(testing::internal::GetCapturedStderr(), "squashfs_opendir: directory block 77 not found!\n");

    // An inode that is not a directory.
    set_tables(good, 0, good.size() + 3);
    // Rewrites the four type bits alone; the size, offset and block still describe a good listing,
    // so the refusal rests on the type.
    put(test_image().inode_table, 0, 0, 4, 6, 0);
    testing::internal::CaptureStderr();
    EXPECT_EQ(squashfs_opendir(test_image(), 0, 0, *inode), nullptr);
    EXPECT_EQ(testing::internal::GetCapturedStderr(),
              "squashfs_opendir: inode at block 0 offset 0 is not a directory\n");
}

}  // namespace
