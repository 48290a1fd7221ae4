// Version-1 and version-2 directory listings decoded whole into dir_listing:
// 4-byte run headers, 3-byte entries, and no 3 bytes subtracted from the
// stored size.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "test_format_util.h"

using namespace fmt_test;

namespace {

// Builds directory tables in memory in the version-1 and version-2 layouts and checks what opening
// the directory gives: the entries, the error text and the state of the inode record. set_tables
// writes one directory inode and its listing into the shared test image and installs the s_ops of
// the matching version, through which most tests then open block 0 offset 0. It begins with a
// fresh image, so it has to run before a test changes anything in the tables.
uint32_t ids[] = {0, 7};
// Differs from the mtime of 99 stored in the inodes, so a directory dated from the superblock
// instead of from its own inode would fail the mtime check.
constexpr uint32_t mkfs = 1111111111;

enum class form { v1_dir, v2_dir, v2_ldir };

// Tables holding one directory inode (block 0 offset 0 of the inode table,
// which starts at 1000) whose listing of `stored_size` bytes lies at
// `listing_offset` of directory block 0 (the directory table starts at 2000).
void set_tables(const bytes& listing, int be, uint32_t stored_size, form f, unsigned listing_offset = 0) {
    start_tables(be, ids, 2, 0);
    test_image().sBlk.inode_table_start = 1000;
    test_image().sBlk.directory_table_start = 2000;
    test_image().sBlk.mkfs_time = mkfs;

    bytes inode;
    if (f == form::v1_dir) {
        test_image().s_ops = squashfs_ops_1;
        put(inode, 0, "dir_inode_1", "type", 1, be);
        put(inode, 0, "dir_inode_1", "mode", 0750, be);
        put(inode, 0, "dir_inode_1", "uid", 1, be);
        // Index 15 means that the gid is the uid. The tables here hold no gids at all, so a real
        // gid index could not be resolved; uid index 1 gives 7 for both.
        put(inode, 0, "dir_inode_1", "guid", 15, be);
        put(inode, 0, "dir_inode_1", "file_size", stored_size, be);
        put(inode, 0, "dir_inode_1", "offset", listing_offset, be);
        put(inode, 0, "dir_inode_1", "mtime", 99, be);
        put(inode, 0, "dir_inode_1", "start_block", 0, be);
    } else {
        test_image().s_ops = squashfs_ops_2;
        bool large = f == form::v2_ldir;
        const char* dir = large ? "ldir_inode_2" : "dir_inode_2";
        put(inode, 0, dir, "type", large ? 8 : 1, be);
        put(inode, 0, dir, "mode", 0750, be);
        put(inode, 0, dir, "uid", 1, be);
        // Version 2 has a wider guid field, where 255 plays the part that 15 plays in version 1.
        put(inode, 0, dir, "guid", 255, be);
        put(inode, 0, dir, "file_size", stored_size, be);
        put(inode, 0, dir, "offset", listing_offset, be);
        put(inode, 0, dir, "mtime", 99, be);
        put(inode, 0, dir, "start_block", 0, be);
        // Storing the 0 still matters: put grows the inode to take in this field, without which
        // the long form would end too early. The 0 says that no index entries follow.
        if (large) put(inode, 0, dir, "index_count", 0, be);
    }
    test_image().inode_table = inode;
    // Maps the position of the metadata block, table start 1000 plus block 0, to byte 0 of the
    // unpacked table.
    add_entry(test_image().inode_table_hash, 1000, 0);

    // The filler is not zero, so a reader that ignored the inode's offset would decode 0xEE bytes
    // instead of the listing.
    test_image().directory_table.assign(listing_offset, 0xEE);
    append(test_image().directory_table, listing);
    add_entry(test_image().directory_table_hash, 2000, 0);
}

const form every_form[] = {form::v1_dir, form::v2_dir, form::v2_ldir};

TEST(OpenDir2, ReadsRunsOfEveryFormInBothByteOrders) {
    // The values reach the ends of their fields: offset 0x1FFF fills 13 bits, type 7 fills 3, and
    // a name of 256 bytes is stored as 255, the most that 8 bits hold. The three bytes of 0x123456
    // differ, so a swapped block number shows.
    std::vector<run_spec> runs = {
        {0x123456, {{"bin", 10, 1}, {"etc", 0x1FFF, 2}}},
        {0x000001, {{std::string(256, 'n'), 300, 7}}},  // a name of 256 bytes
    };
    for (int be : {0, 1})
        for (form f : every_form) {
            SCOPED_TRACE(testing::Message() << "form " << static_cast<int>(f) << " big-endian " << be);
            bytes listing = listing_of(runs, be, true);
            // The listing is exactly the stored size: a byte less would cut
            // the last name, and 3 bytes less would not be the listing.
            set_tables(listing, be, static_cast<uint32_t>(listing.size()), f);
            inode_record* inode = &test_record();
            dir_listing_ptr dir = test_image().s_ops.squashfs_opendir(test_image(), 0, 0, *inode);
            ASSERT_NE(dir, nullptr);
            ASSERT_NE(inode, nullptr);
            // The inode stores 0750 alone; the directory bit 0x4000 is added from the type.
            EXPECT_EQ(dir->mode, 0x4000u | 0750);
            EXPECT_EQ(dir->uid, 7u);
            EXPECT_EQ(dir->gid, 7u);
            EXPECT_EQ(dir->mtime, 99u);
            // Runs of 2 and 1 entries come out as one flat list, in which an entry carries the
            // start_block of its run.
            ASSERT_EQ(dir->entry_count, 3);
            const dir_listing_entry* e = dir->entries.data();
            EXPECT_STREQ(e[0].name, "bin");
            EXPECT_EQ(e[0].start_block, 0x123456u);
            EXPECT_EQ(e[0].offset, 10u);
            EXPECT_EQ(e[0].type, 1u);
            EXPECT_STREQ(e[1].name, "etc");
            EXPECT_EQ(e[1].offset, 0x1FFFu);
            EXPECT_EQ(e[1].type, 2u);
            EXPECT_EQ(e[2].name, std::string(256, 'n'));
            EXPECT_EQ(e[2].start_block, 1u);
            EXPECT_EQ(e[2].offset, 300u);
            EXPECT_EQ(e[2].type, 7u);
            dir.reset();
        }
}

// An empty directory is not a failure: opening it still returns a listing object, with no entries,
// and prints nothing.
TEST(OpenDir2, StoredSizeZeroIsAnEmptyListing) {
    for (form f : every_form) {
        set_tables(bytes{}, 0, 0, f);
        inode_record* inode = &test_record();
        testing::internal::CaptureStderr();
        dir_listing_ptr dir = test_image().s_ops.squashfs_opendir(test_image(), 0, 0, *inode);
        EXPECT_EQ(testing::internal::GetCapturedStderr(), "");
        ASSERT_NE(dir, nullptr);
        EXPECT_TRUE(names_of(dir.get()).empty());
        dir.reset();
    }
}

TEST(OpenDir2, AListingAtOffset100OfItsBlock) {
    bytes listing = listing_of({{4, {{"a", 1, 2}, {"b", 2, 3}}}}, 1, true);
    set_tables(listing, 1, static_cast<uint32_t>(listing.size()), form::v1_dir, 100);
    inode_record* inode = &test_record();
    dir_listing_ptr dir = test_image().s_ops.squashfs_opendir(test_image(), 0, 0, *inode);
    ASSERT_NE(dir, nullptr);
    EXPECT_EQ(names_of(dir.get()), (std::vector<std::string>{"a", "b"}));
    dir.reset();
}

TEST(OpenDir2, SeventeenEntriesInImageOrder) {
    run_spec run{0, {}};
    std::vector<std::string> expected;
    for (int k = 0; k < 17; k++) {
        // The names go from z16 down to z0, so a listing that had been sorted on the way would not
        // match.
        std::string name = "z" + std::to_string(16 - k);  // not sorted
        run.entries.push_back({name, static_cast<unsigned>(k), 2});
        expected.push_back(name);
    }
    bytes listing = listing_of({run}, 0, true);
    set_tables(listing, 0, static_cast<uint32_t>(listing.size()), form::v2_dir);
    inode_record* inode = &test_record();
    dir_listing_ptr dir = test_image().s_ops.squashfs_opendir(test_image(), 0, 0, *inode);
    ASSERT_NE(dir, nullptr);
    EXPECT_EQ(names_of(dir.get()), expected);
    dir.reset();
}

TEST(OpenDir2, RefusesListingsThatDoNotFit) {
    bytes listing = listing_of({{0, {{"abc", 1, 2}, {"de", 2, 2}}}}, 0, true);  // 4 + 6 + 5 bytes
    struct refusal {
        const char* what;
        uint32_t stored_size;
        form f;
        std::string err;
    };
    // The listing takes 15 bytes. A stored size of 16 reaches past the table. With 14 the table is
    // long enough, but after the header and the first entry 4 bytes remain for an entry of 5. With
    // 3 not even the 4-byte run header fits.
    const refusal cases[] = {
        {"past the table", static_cast<uint32_t>(listing.size()) + 1, form::v2_dir,
         "squashfs_opendir: listing of the directory at block 0 offset 0 runs past the end of the "
         "directory table\n"},
        {"a run past the listing's end", static_cast<uint32_t>(listing.size()) - 1, form::v1_dir,
         "squashfs_opendir: listing of the directory at block 0 offset 0 runs past its end\n"},
        {"a header cut short", 3, form::v2_ldir,
         "squashfs_opendir: listing of the directory at block 0 offset 0 runs past its end\n"},
    };
    for (const refusal& c : cases) {
        SCOPED_TRACE(c.what);
        set_tables(listing, 0, c.stored_size, c.f);
        inode_record* inode = &test_record();
        testing::internal::CaptureStderr();
        EXPECT_EQ(test_image().s_ops.squashfs_opendir(test_image(), 0, 0, *inode), nullptr);
        EXPECT_EQ(testing::internal::GetCapturedStderr(), c.err);
    }
}

TEST(OpenDir2, ReportsAMissingInodeOrListingBlockAndANonDirectory) {
    bytes listing = listing_of({{0, {{"a", 1, 2}}}}, 0, true);
    set_tables(listing, 0, static_cast<uint32_t>(listing.size()), form::v2_dir);
    // A zeroed record of its own, because the checks on type tell whether the inode was filled in;
    // the shared record may still hold what another test read.
    inode_record inode{};
    testing::internal::CaptureStderr();
    // Block 5 would be position 1005, which the hash does not hold, so the open fails before
    // anything is written to the record.
    EXPECT_EQ(squashfs_opendir_2(test_image(), 5, 0, inode), nullptr);
    EXPECT_EQ(inode.type, 0);
    // The inode can still be found, so this open gets one step further and fails at the listing.
    test_image().directory_table_hash.clear();
    EXPECT_EQ(squashfs_opendir_2(test_image(), 0, 0, inode), nullptr);
    EXPECT_EQ(inode.type, SQUASHFS_DIR_TYPE);  // filled as soon as the inode was read
    // The directory hash is still empty here, yet the third message is about the type: the type is
    // judged before the listing block is looked up.
    put(test_image().inode_table, 0, "reg_inode_2", "type", 2, 0);  // now a regular file
    // A regular file inode has 24 fixed bytes, more than the directory inode it replaces. Without
    // the added zeros the read would stop at the end of the table and the type would not be
    // reached.
    test_image().inode_table.resize(24, 0);
    EXPECT_EQ(squashfs_opendir_2(test_image(), 0, 0, inode), nullptr);
    EXPECT_EQ(testing::internal::GetCapturedStderr(),
              "squashfs_opendir: failed to read directory inode 5\n"
              "squashfs_opendir: directory block 0 not found!\n"
              "squashfs_opendir: inode at block 0 offset 0 is not a directory\n");
}

}  // namespace
