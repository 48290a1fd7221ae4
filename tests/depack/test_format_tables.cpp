// The uid/gid table and the version-3 fragment table.
#include <gtest/gtest.h>

#include "test_format_util.h"

using namespace fmt_test;

namespace {

TEST(ReadUidsGuids, GidsFollowTheUidsInOneArray) {
    for (int be : {0, 1}) {
        bytes image(64, 0);
        put(image, 40, 0, 32, 1000, be);
        put(image, 44, 0, 32, 0, be);
        put(image, 48, 0, 32, 0x01020304, be);  // the gid, at uid_start + 8
        reset_format();
        swap = be;
        sBlk.uid_start = 40;
        sBlk.uid_count = 2;
        sBlk.guid_count = 1;
        image_file file(image);
        read_uids_guids();
        EXPECT_EQ(uid_table[0], 1000u);
        EXPECT_EQ(uid_table[1], 0u);
        EXPECT_EQ(guid_table, uid_table + 2);
        EXPECT_EQ(guid_table[0], 0x01020304u);
    }
}

TEST(ReadUidsGuidsDeathTest, AnUnreadableTableEndsTheRun) {
    EXPECT_EXIT(
        {
            reset_format();
            sBlk.uid_start = 60;
            sBlk.uid_count = 2;
            image_file file(bytes(64, 0));
            read_uids_guids();
        },
        testing::ExitedWithCode(1), "FATAL ERROR aborting: read_uids_guids: failed to read uid/gid table\n$");
}

// A fragment table of `n` entries: entry k has start_block 1000 + k and
// size word 0x01000000 | (k % 4096). Blocks are stored uncompressed in the
// last one of each pair, compressed otherwise.
bytes fragment_image(uint32_t n, int be, uint64_t* index_at) {
    bytes image(200, 0);
    std::vector<uint64_t> blocks;
    for (uint32_t first = 0; first < n; first += SQUASHFS_FRAGMENTS_PER_BLOCK) {
        bytes contents;
        for (uint32_t k = first; k < n && k < first + SQUASHFS_FRAGMENTS_PER_BLOCK; k++) {
            size_t at = contents.size();
            put(contents, at, 0, 64, 1000 + k, be);
            put(contents, at, 64, 32, 0x01000000 | (k % 4096), be);
            put(contents, at, 96, 32, 0xDEAD, be);
        }
        blocks.push_back(image.size());
        append(image, meta_block(contents, blocks.size() % 2 == 0, be));
    }
    *index_at = image.size();
    for (uint64_t b : blocks) put(image, image.size(), 0, 64, b, be);
    image.resize(image.size() + n + 8, 0);  // room for n fragment blocks
    return image;
}

void load_fragments(const bytes& image, uint32_t n, uint64_t index_at, int be) {
    reset_format();
    swap = be;
    sBlk.block_size = 4096;
    sBlk.fragment_count = n;
    sBlk.fragment_table_start = index_at;
    image_file file(image);
    read_fragment_table();
}

TEST(FragmentTable, LoadsTablesOfZero512And513Entries) {
    for (int be : {0, 1})
        for (uint32_t n : {0u, 1u, 512u, 513u, 1100u}) {
            SCOPED_TRACE(testing::Message() << "be " << be << " n " << n);
            uint64_t index_at;
            bytes image = fragment_image(n, be, &index_at);
            testing::internal::CaptureStderr();
            load_fragments(image, n, index_at, be);
            EXPECT_EQ(testing::internal::GetCapturedStderr(), "");
            ASSERT_EQ(fragment_table.size(), n);
            for (uint32_t k = 0; k < n; k++) {
                uint64_t start = 0;
                int size = 0;
                ASSERT_EQ(read_fragment(k, &start, &size), 1) << k;
                EXPECT_EQ(start, 1000u + k);
                EXPECT_EQ(size, static_cast<int>(0x01000000 | (k % 4096)));
                EXPECT_EQ(fragment_table[k].reserved, 0u);
            }
        }
}

TEST(FragmentTable, BigEndianStartBlock65536) {
    bytes e = {0, 0, 0, 0, 0, 1, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0};
    EXPECT_EQ(get_field(e.data(), {0, 64}, 1), 65536u);
    bytes image(100, 0);
    append(image, meta_block(e, true, 1));
    uint64_t index_at = image.size();
    put(image, index_at, 0, 64, 100, 1);
    image.resize(image.size() + 20);
    load_fragments(image, 1, index_at, 1);
    uint64_t start;
    int size;
    ASSERT_EQ(read_fragment(0, &start, &size), 1);
    EXPECT_EQ(start, 65536u);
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
        EXPECT_EQ(read_fragment(c.index, &start, &size), 0) << c.index;
        EXPECT_EQ(testing::internal::GetCapturedStderr(), c.err) << c.index;
        EXPECT_EQ(start, 7u);
    }
}

TEST(FragmentTable, RefusesIndexesAndEntriesItCannotTrust) {
    uint64_t index_at;
    bytes image = fragment_image(3, 0, &index_at);
    load_fragments(image, 3, index_at, 0);
    fragment_table[1].size = 4097;  // longer than a block
    expect_refusals({
        {3, "read_fragment: fragment 3 is outside the fragment table of 3 entries\n"},
        {0xFFFFFFFF, "read_fragment: fragment 4294967295 is outside the fragment table of 3 entries\n"},
        {1, "read_fragment: fragment 1 has a stored length of 4097, more than the block size 4096\n"},
    });
}

TEST(FragmentTable, BlocksThatFailOrDoNotMatchLeaveTheirEntriesUnusable) {
    // The image holds 600 entries (its second block 88 of them); a table of
    // 700 finds 100 missing.
    uint64_t index_at;
    bytes short_image = fragment_image(600, 0, &index_at);
    testing::internal::CaptureStderr();
    load_fragments(short_image, 700, index_at, 0);
    EXPECT_EQ(testing::internal::GetCapturedStderr(),
              "read_fragment_table: fragment table block 1 holds 1408 bytes, fewer than its 188 entries need\n");
    uint64_t start;
    int size;
    EXPECT_EQ(read_fragment(599, &start, &size), 1);
    expect_refusals({{600, "read_fragment: fragment 600 could not be loaded\n"}});

    // The last block holds more entries than remain: refused whole.
    testing::internal::CaptureStderr();
    load_fragments(short_image, 520, index_at, 0);
    EXPECT_EQ(testing::internal::GetCapturedStderr(),
              "read_fragment_table: fragment table block 1 holds 1408 bytes, more than the 8 entries that remain\n");
    EXPECT_EQ(read_fragment(511, &start, &size), 1);
    expect_refusals({{512, "read_fragment: fragment 512 could not be loaded\n"}});

    // An index past the end of the image loads nothing.
    testing::internal::CaptureStderr();
    load_fragments(short_image, 600, short_image.size() - 8, 0);
    EXPECT_EQ(testing::internal::GetCapturedStderr(),
              "read_fragment_table: the fragment index of 2 entries at " +
                  std::to_string(short_image.size() - 8) + " runs past the end of the image\n");
    EXPECT_TRUE(fragment_table.empty());
    expect_refusals({{0, "read_fragment: fragment 0 is outside the fragment table of 600 entries\n"}});

    // A damaged block: its entries are unusable, the others load.
    bytes damaged = fragment_image(600, 0, &index_at);
    damaged[200 + 5] ^= 0xFF;  // inside the first, compressed, block
    testing::internal::CaptureStderr();
    load_fragments(damaged, 600, index_at, 0);
    EXPECT_EQ(testing::internal::GetCapturedStderr(), "zlib::uncompress failed, unknown error -3\n");
    expect_refusals({{0, "read_fragment: fragment 0 could not be loaded\n"}});
    EXPECT_EQ(read_fragment(512, &start, &size), 1);
    EXPECT_EQ(start, 1512u);
}

}  // namespace
