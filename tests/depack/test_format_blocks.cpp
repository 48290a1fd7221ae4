// Metadata blocks (stored and compressed, with and without check data) and
// loading whole tables from them.
#include <gtest/gtest.h>

#include <cstring>

#include "test_format_util.h"

using namespace fmt_test;

namespace {

// Builds metadata blocks in memory, reads them back and checks length, next position, contents and
// error text. Single blocks go through read_block_of, which resets the shared test_image() and
// then sets byte order and flags; the table tests load runs of blocks and check the hash that maps
// a block's image position to its offset in the loaded table. The contents come from pattern,
// whose seed makes blocks differ, so a block landing in the wrong place shows up in a comparison.
bytes pattern(size_t n, unsigned seed = 1) {
    bytes b(n);
    for (size_t k = 0; k < n; k++) b[k] = static_cast<unsigned char>((k * 7 + seed) % 251);
    return b;
}

// length is what read_block returned: the number of bytes produced, or 0 for a refused block, in
// which case contents stays empty.
struct block_result {
    int length;
    uint64_t next;
    bytes contents;
    std::string err;
};

// Reads the metadata block at `position` of `image`.
block_result read_block_of(const bytes& image, uint64_t position, int be, bool check) {
    reset_format();
    test_image().swap = be;
    // Check data is announced by one flag for the whole image, not in the block, so it must be set
    // before the read. With it the reader skips one more byte after the length word.
    test_image().sBlk.flags = check ? SQUASHFS_CHECK : 0;
    image_file file(image);
    block_result r{};
    bytes buffer(SQUASHFS_METADATA_SIZE, 0);
    testing::internal::CaptureStderr();
    r.length = read_block(test_image(), position, &r.next, buffer.data());
    r.err = testing::internal::GetCapturedStderr();
    if (r.length > 0) r.contents.assign(buffer.begin(), buffer.begin() + r.length);
    return r;
}

TEST(ReadBlock, ReadsStoredAndCompressedBlocksWithAndWithoutCheckData) {
    bytes contents = pattern(3000);
    for (int be : {0, 1})
        for (bool stored : {true, false})
            for (bool check : {false, true}) {
                SCOPED_TRACE(testing::Message() << "be " << be << " stored " << stored << " check " << check);
                bytes image(37, 0x55);  // the block begins at an odd position
                bytes block = meta_block(contents, stored, be, check);
                append(image, block);
                block_result r = read_block_of(image, 37, be, check);
                EXPECT_EQ(r.err, "");
                EXPECT_EQ(r.length, 3000);
                EXPECT_EQ(r.contents, contents);
                // The next block follows the length word, the optional check byte and the stored
                // bytes: a stored block without check data ends at 37 + 2 + 3000 = 3039, with it
                // at 3040.
                EXPECT_EQ(r.next, 37 + block.size());
            }
}

TEST(ReadBlock, LengthWordInTheImagesOrder) {
    // A 300-byte compressed block of a big-endian image: 0x01 0x2C.
    bytes b = meta_block(bytes(300, 0), true, 1);
    // The top bit of the word marks a stored block: 300 is 0x012C, with 0x8000 added 0x812C, and
    // the high byte comes first in a big-endian image.
    EXPECT_EQ(b[0], 0x81);
    EXPECT_EQ(b[1], 0x2C);
    b[0] = 0x01;
    bytes lz;
    put(lz, 0, 0, 16, 300, 1);
    EXPECT_EQ(lz, (bytes{0x01, 0x2C}));

    // Word 0x1000, no check data: 4096 stored bytes, the next block at +4098;
    // with check data at +4099.
    bytes contents = pattern(8192);
    // The pattern repeats every 251 bytes, so its stream is far shorter than 4096 bytes and the
    // resize below pads it without cutting anything off.
    bytes z = zlib_compress(contents);
    z.resize(4096, 0);  // a stream padded to 4096 bytes still inflates
    for (bool check : {false, true}) {
        bytes image;
        put(image, 0, 0, 16, 0x1000, 0);
        if (check) image.push_back(0);
        append(image, z);
        block_result r = read_block_of(image, 0, 0, check);
        EXPECT_EQ(r.length, 8192) << r.err;
        EXPECT_EQ(r.next, check ? 4099u : 4098u);
    }
}

TEST(ReadBlock, RefusesBlocksThatDoNotFit) {
    struct refusal {
        const char* what;
        bytes image;
        std::string err;
    };
    // The image is 40000 bytes long so that even a length of 32768 would fit in it; the refusal
    // then comes from the length limit and not from the image's end.
    auto word_only = [](unsigned word) {
        bytes b;
        put(b, 0, 0, 16, word, 0);
        b.resize(40000, 0);
        return b;
    };
    bytes damaged = meta_block(pattern(1000), false, 0);
    // Bytes 0 and 1 are the length word and 2 and 3 the zlib header, so this hits the first byte
    // of the deflate data.
    damaged[4] ^= 0xFF;
    // Zeros compress to a short stream, so the stored length passes the limit and the overflow
    // shows only while inflating.
    bytes too_big = meta_block(bytes(9000, 0), false, 0);  // inflates to 9000
    bytes cut = meta_block(pattern(100), true, 0);
    // The word still promises 100 bytes, so the read needs 2 + 100 = 102 bytes of an image that
    // now has 50.
    cut.resize(50);
    // A length of 0 stands for 32768, with or without the stored bit, so the words 0x0000 and
    // 0x8000 are refused for their size and not read as empty blocks.
    std::vector<refusal> cases = {
        {"stored 8193", word_only(0x8000 | 8193),
         "read_block: metadata block at 0 has a stored length of 8193, more than 8192\n"},
        {"compressed 8193", word_only(8193),
         "read_block: metadata block at 0 has a stored length of 8193, more than 8192\n"},
        {"0x0000 is 32768", word_only(0x0000),
         "read_block: metadata block at 0 has a stored length of 32768, more than 8192\n"},
        {"0x8000 is 32768", word_only(0x8000),
         "read_block: metadata block at 0 has a stored length of 32768, more than 8192\n"},
        {"damaged stream", damaged, "zlib::uncompress failed, unknown error -3\n"},
        {"inflates past 8192", too_big, "zlib::uncompress failed, not enough room in output buffer\n"},
        {"image ends early", cut,
         "Read on destination failed because the image ends at 50, before byte 102\n"},
        {"no length word", bytes{0x01},
         "Read on destination failed because the image ends at 1, before byte 2\n"},
    };
    for (refusal& c : cases) {
        block_result r = read_block_of(c.image, 0, 0, false);
        EXPECT_EQ(r.length, 0) << c.what;
        EXPECT_EQ(r.err, c.err) << c.what;
    }
    // A full block of 8192 bytes is fine.
    block_result r = read_block_of(meta_block(pattern(8192), true, 0), 0, 0, false);
    EXPECT_EQ(r.length, 8192);
}

TEST(ReadBytes, RefusesPositionsBeyondTheFileOffsetRange) {
    bytes image(10, 1);
    image_file file(image);
    unsigned char b[4];
    testing::internal::CaptureStderr();
    // As a signed file offset this position is -1, which lseek refuses with EINVAL.
    EXPECT_EQ(read_bytes(test_image(), ~0ull, 4, b), 0);
    EXPECT_EQ(testing::internal::GetCapturedStderr(), "Lseek failed because Invalid argument\n");
    // Bytes 6 to 9 are the last four of the ten: a read that ends exactly at the image's end
    // succeeds.
    EXPECT_EQ(read_bytes(test_image(), 6, 4, b), 1);
    EXPECT_EQ(b[3], 1);
}

TEST(UncompressTables, LoadsEveryBlockAndRecordsWhereItLanded) {
    for (int be : {0, 1}) {
        // Three inode blocks (compressed, stored, compressed) at 100, then
        // two directory blocks.
        bytes one = pattern(8192, 1), two = pattern(500, 2), three = pattern(8192, 3);
        bytes image(100, 0);
        append(image, meta_block(one, false, be));
        uint64_t second = image.size();
        append(image, meta_block(two, true, be));
        uint64_t third = image.size();
        append(image, meta_block(three, false, be));
        uint64_t dir_start = image.size();
        append(image, meta_block(pattern(20, 4), false, be));
        uint64_t dir_second = image.size();
        append(image, meta_block(pattern(30, 5), true, be));
        uint64_t end = image.size();

        reset_format();
        test_image().swap = be;
        image_file file(image);
        // The end position is exclusive: the inode table stops where the directory table starts.
        ASSERT_FALSE(uncompress_inode_table(test_image(), 100, dir_start).failed());
        ASSERT_FALSE(uncompress_directory_table(test_image(), dir_start, end).failed());
        ASSERT_EQ(test_image().inode_table.size(), 8192u + 500 + 8192);
        EXPECT_EQ(lookup_entry(test_image().inode_table_hash, 100), 0);
        // Keys are positions in the image and values are offsets in the uncompressed table. The
        // first block fills 8192 bytes, so the second lands at 8192 and the third at 8192 + 500 =
        // 8692.
        EXPECT_EQ(lookup_entry(test_image().inode_table_hash, static_cast<uint32_t>(second)), 8192);
        EXPECT_EQ(lookup_entry(test_image().inode_table_hash, static_cast<uint32_t>(third)), 8692);
        // Only the exact start of a block is a key; a position inside one is not found.
        EXPECT_EQ(lookup_entry(test_image().inode_table_hash, 101), -1);
        EXPECT_EQ(memcmp(test_image().inode_table.data() + 8692, three.data(), three.size()), 0);
        EXPECT_EQ(test_image().directory_table.size(), 50u);
        EXPECT_EQ(lookup_entry(test_image().directory_table_hash, static_cast<uint32_t>(dir_second)), 20);
    }
}

TEST(UncompressTables, AnEmptyTableLoadsNothing) {
    reset_format();
    image_file file(bytes(10, 0));
    // Any read here would fail, since a zero length word means 32768, so success shows that no
    // block was read. A start beyond the end, as in the next call, counts as empty too.
    EXPECT_FALSE(uncompress_inode_table(test_image(), 5, 5).failed());
    EXPECT_FALSE(uncompress_directory_table(test_image(), 9, 3).failed());
    EXPECT_TRUE(test_image().inode_table.empty());
    EXPECT_TRUE(test_image().directory_table.empty());
    EXPECT_TRUE(test_image().inode_table_hash.empty());
}

TEST(UncompressTables, LaterKeysWinAndKeysAreLow32Bits) {
    hash_table h;
    EXPECT_EQ(add_entry(h, 7, 1), 1);
    // Adding a key again is not an error; the lookup finds the newer value.
    EXPECT_EQ(add_entry(h, 7, 2), 1);
    EXPECT_EQ(lookup_entry(h, 7), 2);
    EXPECT_EQ(lookup_entry(h, 7 + 65536), -1);  // same chain, other key
}

using UncompressTablesDeathTest = testing::Test;

TEST(UncompressTablesDeathTest, AnUnreadableBlockEndsTheRun) {
    bytes image(20, 0);
    append(image, meta_block(pattern(10), true, 0));
    bytes bad = meta_block(pattern(100), false, 0);
    bad[5] ^= 0xFF;
    uint64_t second = image.size();
    append(image, bad);
    // The block runs in a child process, so the image is set up inside it and its exit leaves the
    // other tests alone. The good block at 20 loads first; the damaged one after it causes the
    // failure.
    EXPECT_EXIT(
        {
            reset_format();
            image_file file(image);
            if (fatal f = uncompress_inode_table(test_image(), 20, image.size()); f.failed()) {
                // The loader returns its error without ending the process, so printing and exiting
                // are left to the caller.
                f.print();
                exit(1);
            }
        },
        testing::ExitedWithCode(1),
        "^zlib::uncompress failed, unknown error -3\n"
        "FATAL ERROR aborting: uncompress_inode_table: failed to read block\n$");
    // Starts right at the damaged block, so the end beyond the image is never reached. The pattern
    // has no leading ^, because zlib's own line comes first.
    EXPECT_EXIT(
        {
            reset_format();
            image_file file(image);
            if (fatal f = uncompress_directory_table(test_image(), second, second + 1000); f.failed()) {
                f.print();
                exit(1);
            }
        },
        testing::ExitedWithCode(1), "uncompress_directory_table: failed to read block\n$");
}

}  // namespace
