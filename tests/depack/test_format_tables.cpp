// The uid/gid table, and the fragment tables of versions 3 and 2.
#include <gtest/gtest.h>

#include "test_format_util.h"

using namespace fmt_test;

namespace {

// Writes uid/gid and fragment tables into byte vectors, loads them through the readers and checks
// the entries and the messages. The fragment tests run the same code for versions 3 and 2 through
// a fragment_format, which carries the layout, the operations to call and access to the loaded
// table. fragment_image builds an image, load_fragments puts its table into test_image(), and
// lookups then go through the version's column. A load has to come before any lookup, and each
// load begins with a reset.
TEST(ReadUidsGuids, GidsFollowTheUidsInOneArray) {
    for (int be : {0, 1}) {
        bytes image(64, 0);
        put(image, 40, 0, 32, 1000, be);
        put(image, 44, 0, 32, 0, be);
        // Read in the wrong byte order this gid would be 0x04030201, so a missing or doubled swap
        // fails the test.
        put(image, 48, 0, 32, 0x01020304, be);  // the gid, at uid_start + 8
        reset_format();
        test_image().swap = be;
        test_image().sBlk.uid_start = 40;
        test_image().sBlk.uid_count = 2;
        test_image().sBlk.guid_count = 1;
        image_file file(image);
        ASSERT_FALSE(read_uids_guids(test_image()).failed());
        EXPECT_EQ(test_image().uid_table[0], 1000u);
        EXPECT_EQ(test_image().uid_table[1], 0u);
        // The gids have no array of their own: guid_table points into uid_table, right behind the
        // two uids, and is valid only as long as that array is.
        EXPECT_EQ(test_image().guid_table, test_image().uid_table + 2);
        EXPECT_EQ(test_image().guid_table[0], 0x01020304u);
    }
}

// Two ids of 4 bytes at position 60 would end at 68, past the 64 bytes of the image.
TEST(ReadUidsGuidsDeathTest, AnUnreadableTableEndsTheRun) {
    EXPECT_EXIT(
        {
            reset_format();
            test_image().sBlk.uid_start = 60;
            test_image().sBlk.uid_count = 2;
            image_file file(bytes(64, 0));
            if (fatal f = read_uids_guids(test_image()); f.failed()) {
                // This runs in the child process of the death test. Had the read succeeded, the
                // block would end without exiting and the test would fail.
                f.print();
                exit(1);
            }
        },
        testing::ExitedWithCode(1), "FATAL ERROR aborting: read_uids_guids: failed to read uid/gid table\n$");
}

// How one version stores its fragment table, and its column's slots.
struct fragment_format {
    unsigned major;
    const char* entry;        // the writer's structure of one entry
    bool reserved;            // the entry ends in a reserved field, filled with 0xDEAD
    unsigned position_width;  // bits of one index position
    uint32_t per_block;       // entries to a metadata block
    uint64_t first_start;     // entry k's start_block is first_start + k
    const squashfs_operations* column;
    // The versions keep their entries in different members of test_image(), so the tests reach
    // them through these two functions; lambdas without captures convert to such pointers.
    size_t (*loaded_entries)();
    void (*set_size)(uint32_t k, uint32_t size);  // overwrites a loaded entry
};

// Version 3: 16-byte entries, 64-bit positions. Version 2: 8-byte entries,
// 32-bit positions, and start blocks that need all 32 bits.
const fragment_format v3{.major = 3,
                         .entry = "fragment_entry_3",
                         .reserved = true,
                         .position_width = 64,
                         .per_block = SQUASHFS_FRAGMENTS_PER_BLOCK,
                         .first_start = 1000,
                         .column = &squashfs_ops_3,
                         .loaded_entries = [] { return test_image().fragment_table.size(); },
                         .set_size = [](uint32_t k, uint32_t size) { test_image().fragment_table[k].size = size; }};
// A start of 0x80000000 has the top one of its 32 bits set, so widening it through a signed type
// would give 0xFFFFFFFF80000000 and fail the comparison.
const fragment_format v2{.major = 2,
                         .entry = "fragment_entry_2",
                         .reserved = false,
                         .position_width = 32,
                         .per_block = SQUASHFS_FRAGMENTS_PER_BLOCK_2,
                         .first_start = 0x80000000u,
                         .column = &squashfs_ops_2,
                         .loaded_entries = [] { return test_image().fragment_table_2.size(); },
                         .set_size = [](uint32_t k, uint32_t size) { test_image().fragment_table_2[k].size = size; }};

// A fragment table of `n` entries after 200 zero bytes: entry k has
// start_block first_start + k and size word 0x01000000 | (k % 4096). Every
// second block is stored uncompressed, the others compressed; the index
// follows the blocks, and 16 zero bytes follow the index.
bytes fragment_image(const fragment_format& f, uint32_t n, int be, uint64_t* index_at) {
    bytes image(200, 0);
    std::vector<uint64_t> blocks;
    // Each round writes one block of up to per_block entries: 1100 entries of version 3 give
    // blocks of 512, 512 and 76. With n zero there is no block and the index is empty.
    for (uint32_t first = 0; first < n; first += f.per_block) {
        bytes contents;
        for (uint32_t k = first; k < n && k < first + f.per_block; k++) {
            // The offset is taken once, before the first put lengthens contents, so that the
            // fields land in the same entry.
            size_t at = contents.size();
            put(contents, at, f.entry, "start_block", f.first_start + k, be);
            // The length part stays below the block size of 4096 that load_fragments sets, so
            // lookups accept the entry; bit 24 lies outside the length.
            put(contents, at, f.entry, "size", 0x01000000 | (k % 4096), be);
            if (f.reserved) put(contents, at, f.entry, "reserved", 0xDEAD, be);
        }
        blocks.push_back(image.size());
        // The position was pushed just before, so blocks.size() already counts this block: 1 for
        // the first, which is compressed, and 2 for the second, which is not.
        append(image, meta_block(contents, blocks.size() % 2 == 0, be));
    }
    *index_at = image.size();
    for (uint64_t b : blocks) put(image, image.size(), 0, f.position_width, b, be);
    image.resize(image.size() + 16, 0);
    return image;
}

void load_fragments(const fragment_format& f, const bytes& image, uint32_t n, uint64_t index_at, int be) {
    reset_format();
    test_image().swap = be;
    test_image().sBlk.major = f.major;
    test_image().sBlk.block_size = 4096;
    test_image().sBlk.fragment_count = n;
    test_image().sBlk.fragment_table_start = index_at;
    image_file file(image);
    // Damaged tables pass here too: the loader reports them on stderr and returns without failure.
    // The image is open only during this call, and later lookups work on what was loaded.
    EXPECT_FALSE(f.column->read_fragment_table(test_image()).failed());
}

TEST(FragmentTable, LoadsTablesOfEveryLengthAcrossBlocks) {
    struct length_case {
        const fragment_format* f;
        std::vector<uint32_t> lengths;
    };
    // The lengths sit on both sides of a full block, and the longest need three blocks: 1100 is
    // 512 + 512 + 76 and 2100 is 1024 + 1024 + 52.
    for (const length_case& c : {length_case{&v3, {0, 1, 512, 513, 1100}},
                                 length_case{&v2, {0, 1, 1024, 1025, 2100}}})
        for (int be : {0, 1})
            for (uint32_t n : c.lengths) {
                const fragment_format& f = *c.f;
                SCOPED_TRACE(testing::Message() << "version " << f.major << " be " << be << " n " << n);
                uint64_t index_at;
                bytes image = fragment_image(f, n, be, &index_at);
                testing::internal::CaptureStderr();
                load_fragments(f, image, n, index_at, be);
                EXPECT_EQ(testing::internal::GetCapturedStderr(), "");
                ASSERT_EQ(f.loaded_entries(), n);
                for (uint32_t k = 0; k < n; k++) {
                    uint64_t start = 0;
                    int size = 0;
                    ASSERT_EQ(f.column->read_fragment(test_image(), k, &start, &size), 1) << k;
                    EXPECT_EQ(start, f.first_start + k);
                    EXPECT_EQ(size, static_cast<int>(0x01000000 | (k % 4096)));
                    if (f.major == 3) {
                        // The image holds 0xDEAD in this field, so zero here shows that the loader
                        // clears it.
                        EXPECT_EQ(test_image().fragment_table[k].reserved, 0u);
                    }
                }
            }
}

TEST(FragmentTable, BigEndianStartBlock65536) {
    // The first eight bytes are 65536 with the highest byte first; taken as little-endian they
    // would be 2 to the power 40.
    bytes e = {0, 0, 0, 0, 0, 1, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0};
    EXPECT_EQ(get_field(e.data(), {0, 64}, 1), 65536u);
    bytes image(100, 0);
    append(image, meta_block(e, true, 1));
    uint64_t index_at = image.size();
    put(image, index_at, 0, 64, 100, 1);
    image.resize(image.size() + 20);
    load_fragments(v3, image, 1, index_at, 1);
    uint64_t start;
    int size;
    ASSERT_EQ(read_fragment(test_image(), 0, &start, &size), 1);
    EXPECT_EQ(start, 65536u);
}

struct lookup_refusal {
    uint32_t index;
    std::string err;
};

void expect_refusals(const fragment_format& f, const std::vector<lookup_refusal>& cases) {
    for (const lookup_refusal& c : cases) {
        // 7 is a marker: a refused lookup must leave the caller's start as it was.
        uint64_t start = 7;
        int size = 7;
        testing::internal::CaptureStderr();
        EXPECT_EQ(f.column->read_fragment(test_image(), c.index, &start, &size), 0) << c.index;
        EXPECT_EQ(testing::internal::GetCapturedStderr(), c.err) << c.index;
        EXPECT_EQ(start, 7u);
    }
}

TEST(FragmentTable, RefusesIndexesAndEntriesItCannotTrust) {
    for (const fragment_format* f : {&v3, &v2}) {
        SCOPED_TRACE(testing::Message() << "version " << f->major);
        uint64_t index_at;
        bytes image = fragment_image(*f, 3, 0, &index_at);
        load_fragments(*f, image, 3, index_at, 0);
        // The entry is changed after loading, so it is the lookup that has to check the length.
        f->set_size(1, 4097);  // longer than a block
        expect_refusals(*f, {
            {3, "read_fragment: fragment 3 is outside the fragment table of 3 entries\n"},
            {0xFFFFFFFF, "read_fragment: fragment 4294967295 is outside the fragment table of 3 entries\n"},
            {1, "read_fragment: fragment 1 has a stored length of 4097, more than the block size 4096\n"},
        });
    }
}

TEST(FragmentTable, BlocksThatFailOrDoNotMatchLeaveTheirEntriesUnusable) {
    // The image holds `built` entries, its second block the last few of
    // them; a table of `more` finds the rest missing, and one of `fewer`
    // finds the second block too long.
    struct damage_case {
        const fragment_format* f;
        uint32_t built, more;
        std::string short_err;
        uint32_t fewer;
        std::string long_err;
    };
    // For version 3 the second block has 600 - 512 = 88 entries of 16 bytes, 1408 in all; a table
    // of 700 wants 188 from it and one of 520 only 8. For version 2 it has 1100 - 1024 = 76
    // entries of 8 bytes, 608 in all.
    for (const damage_case& c : {
             damage_case{&v3, 600, 700,
                         "read_fragment_table: fragment table block 1 holds 1408 bytes, fewer than its 188 "
                         "entries need\n",
                         520,
                         "read_fragment_table: fragment table block 1 holds 1408 bytes, more than the 8 "
                         "entries that remain\n"},
             damage_case{&v2, 1100, 1200,
                         "read_fragment_table: fragment table block 1 holds 608 bytes, fewer than its 176 "
                         "entries need\n",
                         1030,
                         "read_fragment_table: fragment table block 1 holds 608 bytes, more than the 6 "
                         "entries that remain\n"},
         }) {
        const fragment_format& f = *c.f;
        SCOPED_TRACE(testing::Message() << "version " << f.major);
        uint64_t index_at;
        bytes short_image = fragment_image(f, c.built, 0, &index_at);
        testing::internal::CaptureStderr();
        load_fragments(f, short_image, c.more, index_at, 0);
        EXPECT_EQ(testing::internal::GetCapturedStderr(), c.short_err);
        uint64_t start;
        int size;
        // A block that is too short still yields what it holds. The next entry lies inside the
        // claimed table but was never filled, so it is refused as not loaded and not as outside.
        EXPECT_EQ(f.column->read_fragment(test_image(), c.built - 1, &start, &size), 1);
        expect_refusals(f, {{c.built, "read_fragment: fragment " + std::to_string(c.built) +
                                          " could not be loaded\n"}});

        // The last block holds more entries than remain: refused whole.
        testing::internal::CaptureStderr();
        load_fragments(f, short_image, c.fewer, index_at, 0);
        EXPECT_EQ(testing::internal::GetCapturedStderr(), c.long_err);
        // The last entry of the first block stays usable, while the one after it is lost with its
        // block although the image holds it.
        EXPECT_EQ(f.column->read_fragment(test_image(), f.per_block - 1, &start, &size), 1);
        expect_refusals(f, {{f.per_block, "read_fragment: fragment " + std::to_string(f.per_block) +
                                              " could not be loaded\n"}});

        // An index (2 positions) past the end of the image loads nothing.
        uint64_t past = short_image.size() - f.position_width / 8;
        testing::internal::CaptureStderr();
        load_fragments(f, short_image, c.built, past, 0);
        EXPECT_EQ(testing::internal::GetCapturedStderr(),
                  "read_fragment_table: the fragment index of 2 entries at " + std::to_string(past) +
                      " runs past the end of the image\n");
        // The loaded table is empty while the superblock still claims its entries, so even index 0
        // counts as outside, and the message quotes the claimed number.
        EXPECT_EQ(f.loaded_entries(), 0u);
        expect_refusals(f, {{0, "read_fragment: fragment 0 is outside the fragment table of " +
                                    std::to_string(c.built) + " entries\n"}});

        // A damaged block: its entries are unusable, the others load.
        bytes damaged = fragment_image(f, c.built, 0, &index_at);
        damaged[200 + 5] ^= 0xFF;  // inside the first, compressed, block
        testing::internal::CaptureStderr();
        load_fragments(f, damaged, c.built, index_at, 0);
        EXPECT_EQ(testing::internal::GetCapturedStderr(), "zlib::uncompress failed, unknown error -3\n");
        expect_refusals(f, {{0, "read_fragment: fragment 0 could not be loaded\n"}});
        // The second block is found by its own index position, so the failure of the first does
        // not move it.
        EXPECT_EQ(f.column->read_fragment(test_image(), f.per_block, &start, &size), 1);
        EXPECT_EQ(start, f.first_start + f.per_block);
    }
}

}  // namespace
