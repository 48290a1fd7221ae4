// Block framings: every framing is decoded in every order it may meet, a
// stream without an end marker is kept to its expected size, the
// dictionary and the output stay bounded whatever a header says, and a
// block that no framing decodes is reported once, by the right framing.
// Also the walk that decides the order of the metadata length words.
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "blocks.h"
#include "depack/format/framing.h"
#include "depack/format/variants.h"
#include "testimg.h"

using namespace depack;
using testimg::compressor;

namespace {

std::string sample_text(size_t size) {
    std::string text;
    for (int i = 0; text.size() < size; i++) text += "entry " + std::to_string(i * 7919 % 1000) + " of the table\n";
    text.resize(size);
    return text;
}

struct captured {
    int result;
    std::string out, err;
};

captured inflate(const framing_order& order, const std::string& packed, int room, int expected = 0) {
    std::vector<unsigned char> out(static_cast<size_t>(room));
    testing::internal::CaptureStderr();
    int n = inflate_framed(order, reinterpret_cast<const unsigned char*>(packed.data()), static_cast<int>(packed.size()),
                           out.data(), room, expected);
    captured c{n, "", testing::internal::GetCapturedStderr()};
    if (n > 0) c.out.assign(reinterpret_cast<const char*>(out.data()), static_cast<size_t>(n));
    return c;
}

testimg::compression how(compressor kind, uint8_t properties = 0x5d, bool end_marker = true) {
    testimg::compression c;
    c.kind = kind;
    c.level = 6;
    c.lzma_properties = properties;
    c.end_marker = end_marker;
    return c;
}

bool lzma_built() { return testimg::compressor_built(compressor::lzma); }

TEST(Framing, EveryFramingDecodesInEveryOrderThatHasIt) {
    if (!lzma_built()) GTEST_SKIP() << "built without lzma";
    std::string text = sample_text(6000);
    struct block_kind {
        const char* name;
        testimg::compression how;
    };
    const block_kind kinds[] = {
        {"zlib", how(compressor::gzip)},
        {"LZMA alone", how(compressor::lzma)},
        {"5-byte header", how(compressor::lzma_5byte)},
        {"5-byte header lc 1 lp 2 pb 2", how(compressor::lzma_5byte, 0x6d)},
        {"5-byte header, no end marker", how(compressor::lzma_5byte, 0x5d, false)},
        {"raw", how(compressor::lzma_raw)},
        {"raw, no end marker", how(compressor::lzma_raw, 0x5d, false)},
    };
    const std::pair<const char*, const framing_order*> orders[] = {
        {"1 to 3", &legacy_framings}, {"76", &legacy_76_framings}, {"4.0 gzip", &gzip_framings}, {"4.0 lzma", &lzma_framings}};
    for (const block_kind& k : kinds) {
        std::string packed = testimg::compress_bytes(text, k.how);
        for (auto [order_name, order] : orders) {
            if (order == &lzma_framings && k.how.kind == compressor::gzip) continue;  // not an lzma framing
            SCOPED_TRACE(std::string(k.name) + " in order " + order_name);
            for (int expected : {0, static_cast<int>(text.size())}) {
                captured c = inflate(*order, packed, 8192, expected);
                EXPECT_EQ(c.result, static_cast<int>(text.size()));
                EXPECT_EQ(c.out, text);
                EXPECT_EQ(c.err, "");
            }
        }
    }
}

// A stream that simply stops gives its bytes when the stored bytes run out;
// a known size is kept exactly, and a stream that falls short of it, or of
// the block's limit when the size is not known, is damaged.
TEST(Framing, StreamsWithoutEndMarkerAndTheLimit) {
    if (!lzma_built()) GTEST_SKIP() << "built without lzma";
    std::string text = sample_text(9000);
    std::string packed = testimg::compress_bytes(text, how(compressor::lzma_raw, 0x5d, false));
    captured whole = inflate(legacy_76_framings, packed, 16384, 9000);
    EXPECT_EQ(whole.result, 9000);
    EXPECT_EQ(whole.out, text);
    captured first = inflate(legacy_76_framings, packed, 16384, 5000);
    EXPECT_EQ(first.result, 5000);
    EXPECT_EQ(first.out, text.substr(0, 5000));
    captured short_of_it = inflate(legacy_76_framings, packed, 16384, 9001);
    EXPECT_EQ(short_of_it.result, -1);
    EXPECT_EQ(short_of_it.err, "lzma-raw::uncompress failed, damaged block\n");
    captured cut = inflate(legacy_76_framings, packed.substr(0, packed.size() / 2), 16384, 9000);
    EXPECT_EQ(cut.result, -1);
    EXPECT_EQ(cut.err, "lzma-raw::uncompress failed, damaged block\n");
    // More than the limit: too long, whether or not the stream has an end marker.
    for (bool marker : {true, false}) {
        captured over = inflate(legacy_76_framings, testimg::compress_bytes(text, how(compressor::lzma_raw, 0x5d, marker)), 8192);
        EXPECT_EQ(over.result, -1);
        EXPECT_EQ(over.err, "lzma-raw::uncompress failed, not enough room in output buffer\n");
    }
}

// The dictionary is the block's limit whatever the header states, and
// properties the decoder cannot take fail the trial with their reason.
TEST(Framing, HeaderValuesAreNotTrusted) {
    if (!lzma_built()) GTEST_SKIP() << "built without lzma";
    std::string text = sample_text(4000);
    std::string packed = testimg::compress_bytes(text, how(compressor::lzma_5byte));
    std::string huge = packed;
    memset(&huge[1], 0xff, 4);  // a 4 GiB dictionary
    captured c = inflate(lzma_framings, huge, 8192);
    EXPECT_EQ(c.result, 4000);
    EXPECT_EQ(c.out, text);

    std::string wide = packed;
    wide[0] = 4 + 9 * 4;  // lc 4, lp 4
    captured refused = inflate(lzma_framings, wide, 8192);
    EXPECT_EQ(refused.result, -1);
    EXPECT_EQ(refused.err, "lzma-5byte::uncompress failed, properties this decoder does not take\n");
}

// Which failure is reported: the image's own framing where it was tried,
// else the last one tried; with no byte test passing, the image's first
// framing as its compressor reports a damaged block.
TEST(Framing, ADamagedBlockIsReportedOnceByTheRightFraming) {
    std::string text = sample_text(6000);
    // A zlib stream whose sixth byte is 0 also passes the 5-byte test: one
    // stored deflate block of 255 bytes (length ff 00, its complement 00 ff).
    testimg::compression stored = how(compressor::gzip);
    stored.level = 0;
    std::string zlib = testimg::compress_bytes(text.substr(0, 255), stored);
    ASSERT_EQ(zlib[5], 0);
    for (const framing_order* order : {&gzip_framings, &legacy_framings}) {
        captured z = inflate(*order, zlib.substr(0, zlib.size() / 2), 8192);
        EXPECT_EQ(z.result, -1);
        EXPECT_EQ(z.err, "zlib::uncompress failed, unknown error -3\n");
    }

    captured none = inflate(legacy_framings, std::string(20, '\xff'), 8192);
    EXPECT_EQ(none.err, "zlib::uncompress failed, unknown error -3\n");
    if (!lzma_built()) return;
    captured none_76 = inflate(legacy_76_framings, std::string(20, '\xff'), 8192);
    EXPECT_EQ(none_76.err, "lzma-raw::uncompress failed, damaged block\n");
    captured none_lzma = inflate(lzma_framings, std::string(20, '\xff'), 8192);
    EXPECT_EQ(none_lzma.err, "lzma::uncompress failed, damaged block\n");

    std::string five = testimg::compress_bytes(text, how(compressor::lzma_5byte));
    captured cut = inflate(legacy_framings, five.substr(0, five.size() / 2), 8192, 6000);
    EXPECT_EQ(cut.result, -1);
    EXPECT_EQ(cut.err, "lzma-5byte::uncompress failed, damaged block\n");
}

// The walk over the inode table's length words: the order in which the
// blocks follow each other exactly up to the directory table.
TEST(LengthWords, TheOrderInWhichTheBlocksFollowEachOther) {
    // Three blocks: 0x7c stored bytes compressed, 0x68 stored as they are
    // (bit 15), 0x1f compressed; words little-endian.
    std::string table;
    for (unsigned word : {0x007cu, 0x8068u, 0x001fu}) {
        table += static_cast<char>(word & 0xff);
        table += static_cast<char>(word >> 8);
        table += std::string(word & 0x7fff, '\x11');
    }
    std::string image = std::string(100, '\0') + table + "rest";
    image_reader read = [&](uint64_t position, int size, void* buffer) -> int {
        if (position >= image.size()) return 0;
        size_t n = std::min<size_t>(static_cast<size_t>(size), image.size() - position);
        memcpy(buffer, image.data() + position, n);
        return static_cast<int>(n);
    };
    uint64_t end = 100 + table.size();
    EXPECT_TRUE(length_walk_lands(read, 100, end, 0, 2));
    EXPECT_FALSE(length_walk_lands(read, 100, end, 1, 2));     // 0x7c00: a block of 31744 bytes
    EXPECT_FALSE(length_walk_lands(read, 100, end - 1, 0, 2)); // must land exactly
    EXPECT_FALSE(length_walk_lands(read, 100, end + 4, 0, 2)); // past the end of the image
    superblock s{};
    s.inode_table_start = 100;
    s.directory_table_start = end;
    EXPECT_EQ(length_words_in_other_order(read, s, 0), 0);
    EXPECT_EQ(length_words_in_other_order(read, s, 1), 1);  // a big-endian image with little-endian words
    s.directory_table_start = end - 1;                      // damaged: neither lands
    EXPECT_EQ(length_words_in_other_order(read, s, 1), 0);
    // A stored length of 0 (read as 32768) or above 8192 ends the walk.
    image[100] = 0;
    image[101] = 0;
    EXPECT_FALSE(length_walk_lands(read, 100, end, 0, 2));
}

TEST(MagicForms, EachFormGivesItsByteOrder) {
    const std::pair<const char*, int> forms[] = {{"hsqs", 0}, {"sqsh", 1}, {"shsq", 0}, {"qshs", 1},
                                                 {"zlqs", 0}, {"sqlz", 1}, {"hsqt", 0}, {"tqsh", 1}};
    for (auto [text, big] : forms) {
        const magic_form* m = find_magic_form(reinterpret_cast<const unsigned char*>(text));
        ASSERT_NE(m, nullptr) << text;
        EXPECT_EQ(m->big_endian, big) << text;
    }
    for (const char* other : {"hsqz", "qshh", "\0\0\0\0", "sqs"})
        EXPECT_EQ(find_magic_form(reinterpret_cast<const unsigned char*>(other)), nullptr) << other;
}

}  // namespace
