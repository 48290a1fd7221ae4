// The field rule: one decoder for every structure in either byte order.
#include <gtest/gtest.h>

#include <algorithm>

#include "depack/format/fields.h"
#include "depack/format/super.h"

using namespace depack;

namespace {

struct field_case {
    const char* what;
    std::vector<unsigned char> bytes;
    field f;
    int be;
    uint64_t value;
};

// The examples the format itself gives, in both byte orders.
const field_case cases[] = {
    {"inode type, little-endian 0xD1 0x1E", {0xD1, 0x1E}, {0, 4}, 0, 1},
    {"inode mode, little-endian 0xD1 0x1E", {0xD1, 0x1E}, {4, 12}, 0, 0x1ED},
    {"inode type, big-endian 0x11 0xED", {0x11, 0xED}, {0, 4}, 1, 1},
    {"inode mode, big-endian 0x11 0xED", {0x11, 0xED}, {4, 12}, 1, 0x1ED},
    // 13 bits at offset 19: top 13 bits little-endian, low 13 bits big-endian.
    {"13 bits at 19, little-endian", {0x00, 0x00, 0xF8, 0xFF}, {19, 13}, 0, 0x1FFF},
    {"13 bits at 19, little-endian, low part clear", {0xFF, 0xFF, 0x07, 0x00}, {19, 13}, 0, 0},
    {"13 bits at 19, big-endian", {0x00, 0x00, 0x1F, 0xFF}, {19, 13}, 1, 0x1FFF},
    {"13 bits at 19, big-endian, high part clear", {0xFF, 0xFF, 0xE0, 0x00}, {19, 13}, 1, 0},
    {"13 bits at 19, little-endian 0x12345678", {0x78, 0x56, 0x34, 0x12}, {19, 13}, 0, 0x12345678u >> 19},
    {"13 bits at 19, big-endian 0x12345678", {0x12, 0x34, 0x56, 0x78}, {19, 13}, 1, 0x12345678u & 0x1FFF},
    // Directory entry: offset 13 bits at 0, type 3 bits at 13.
    {"dirent offset, little-endian", {0x34, 0x52}, {0, 13}, 0, 0x1234},
    {"dirent type, little-endian", {0x34, 0x52}, {13, 3}, 0, 2},
    {"dirent offset, big-endian", {0x91, 0xA2}, {0, 13}, 1, 0x1234},
    {"dirent type, big-endian", {0x91, 0xA2}, {13, 3}, 1, 2},
    // Whole integers are plain little- or big-endian numbers.
    {"32-bit little-endian", {0x01, 0x02, 0x03, 0x04}, {0, 32}, 0, 0x04030201},
    {"32-bit big-endian", {0x01, 0x02, 0x03, 0x04}, {0, 32}, 1, 0x01020304},
    {"64-bit at byte 1, big-endian", {0xEE, 0, 0, 0, 0, 0, 1, 0, 0}, {8, 64}, 1, 65536},
    {"64-bit at byte 1, little-endian", {0xEE, 0, 0, 1, 0, 0, 0, 0, 0}, {8, 64}, 0, 65536},
    // A 64-bit field at an odd bit offset spans nine bytes.
    {"64 bits at 4, little-endian", {0xF0, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0x0F}, {4, 64}, 0, ~0ull},
    {"64 bits at 4, big-endian", {0x0F, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xF0}, {4, 64}, 1, ~0ull},
    {"24 bits at 8, big-endian", {0x00, 0xAB, 0xCD, 0xEF}, {8, 24}, 1, 0xABCDEF},
    {"24 bits at 8, little-endian", {0x00, 0xEF, 0xCD, 0xAB}, {8, 24}, 0, 0xABCDEF},
};

TEST(FieldRule, DecodesTheFormatsExamples) {
    for (const field_case& c : cases)
        EXPECT_EQ(get_field(c.bytes.data(), c.f, c.be), c.value) << c.what;
}

TEST(FieldRule, PutFieldWritesTheSameBytesAndKeepsNeighbours) {
    for (const field_case& c : cases) {
        // Writing the value into the example's bytes changes nothing.
        std::vector<unsigned char> b = c.bytes;
        put_field(b.data(), c.f, c.value, c.be);
        EXPECT_EQ(b, c.bytes) << c.what;
        // Clearing the field clears exactly its bits.
        put_field(b.data(), c.f, 0, c.be);
        EXPECT_EQ(get_field(b.data(), c.f, c.be), 0u) << c.what;
        put_field(b.data(), c.f, c.value, c.be);
        EXPECT_EQ(b, c.bytes) << c.what;
    }
}

// The rule read one bit at a time: bit p of a little-endian structure is bit
// p % 8 of byte p / 8; a big-endian structure is a bit string, each byte most
// significant bit first, and a field reads its bits as a big-endian number.
uint64_t field_by_bits(const unsigned char* p, field f, int be) {
    uint64_t value = 0;
    for (unsigned i = 0; i < f.width; i++) {
        unsigned bit = f.offset + i;
        unsigned set = be ? p[bit / 8] >> (7 - bit % 8) & 1 : p[bit / 8] >> (bit % 8) & 1;
        value |= uint64_t{set} << (be ? f.width - 1 - i : i);
    }
    return value;
}

TEST(FieldRule, EveryOffsetAndWidthMatchesTheBitByBitRule) {
    unsigned char bytes[10];
    uint32_t seed = 0x2545F491;
    for (unsigned char& b : bytes) b = static_cast<unsigned char>((seed = seed * 1103515245 + 12345) >> 24);
    for (int be = 0; be <= 1; be++)
        for (unsigned offset = 0; offset < 16; offset++)
            for (unsigned width = 1; width <= 64; width++) {
                field f{offset, width};
                uint64_t expected = field_by_bits(bytes, f, be);
                ASSERT_EQ(get_field(bytes, f, be), expected) << be << " " << offset << " " << width;
                // Storing the complement changes exactly the field's bits.
                unsigned char b[10];
                std::copy(bytes, bytes + 10, b);
                put_field(b, f, ~expected, be);
                ASSERT_EQ(field_by_bits(b, f, be), ~expected & (width == 64 ? ~0ull : (1ull << width) - 1));
                for (unsigned bit = 0; bit < 80; bit++) {
                    if (bit >= offset && bit < offset + width) continue;
                    unsigned k = bit / 8, m = be ? 0x80u >> bit % 8 : 1u << bit % 8;
                    ASSERT_EQ(b[k] & m, bytes[k] & m) << be << " " << offset << " " << width << " bit " << bit;
                }
            }
}

TEST(FieldRule, BlockLog17IsStoredAs0x00_0x11InABigEndianSuperblock) {
    unsigned char sb[SQUASHFS_SUPER_BYTES] = {'s', 'q', 's', 'h'};
    sb[34] = 0x00;
    sb[35] = 0x11;
    sb[28] = 0x00;
    sb[29] = 0x03;  // major 3
    sb[39] = 0x01;  // mkfs_time, unaligned at 39
    sb[43 + 7] = 0x05;  // root_inode, unaligned at 43
    superblock s = decode_super(sb, 1);
    EXPECT_EQ(s.block_log, 17);
    EXPECT_EQ(s.major, 3);
    EXPECT_EQ(s.mkfs_time, 0x01000000u);
    EXPECT_EQ(s.root_inode, 5u);
    // The same bytes little-endian mean 0x1100.
    EXPECT_EQ(decode_super(sb, 0).block_log, 0x1100);
}

// Layouts are packed without gaps, and slices fit their buffer; checked
// when this file compiles.
static_assert(fields_packed({{0, 4}, {4, 12}, {16, 8}}, 3));
static_assert(!fields_packed({{0, 4}, {5, 11}}, 2));   // a gap
static_assert(!fields_packed({{0, 4}, {4, 12}}, 3));   // short of the size
static_assert(slice_fits(10, 2, 8) && !slice_fits(10, 3, 8));
static_assert(!slice_fits(10, 11, 0) && !slice_fits(10, 1, ~0ull));

}  // namespace
