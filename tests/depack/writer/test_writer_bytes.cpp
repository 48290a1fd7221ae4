// Hand-worked bytes of small structures the writer makes, in both byte
// orders: the field rule itself, superblock fields, inode headers, directory
// runs, size words and metadata length words.
#include <gtest/gtest.h>

#include "fields.h"
#include "blocks.h"
#include "formats.h"
#include "bytes_text.h"
#include "testimg.h"

using namespace testimg;

namespace {

image_spec small_spec(int major, int minor, byte_order order) {
    image_spec s;
    s.major = major;
    s.minor = minor;
    s.order = order;
    s.opts.block_size = 4096;
    s.opts.uncompressed_inodes = true;  // tables readable in place
    s.opts.mkfs_time = 0x01020304;
    return s;
}

}  // namespace

TEST(FieldRule, EveryStructureFillsItsBytesWithoutGaps) {
    for (auto list : {structures_v1(), structures_v2(), structures_v3(), structures_v4()})
        for (const structure* s : list) EXPECT_NO_THROW(check_structure(*s)) << s->name;
}

TEST(FieldRule, SmallFieldsLandWhereEachByteOrderPutsThem) {
    // A 4-bit field at bit 0: low half of byte 0 little-endian, high half big-endian.
    std::string le(2, '\0'), be(2, '\0');
    put_bits(le, 0, 4, 0x1, byte_order::little);
    put_bits(le, 4, 12, 0x1ED, byte_order::little);
    put_bits(be, 0, 4, 0x1, byte_order::big);
    put_bits(be, 4, 12, 0x1ED, byte_order::big);
    EXPECT_EQ(hex(le), "d1 1e");
    EXPECT_EQ(hex(be), "11 ed");
    // A 13-bit field at bit 19 of a 32-bit group: top 13 bits of the
    // little-endian number, low 13 bits of the big-endian one.
    std::string le4(4, '\0'), be4(4, '\0');
    put_bits(le4, 19, 13, 0x1FFF, byte_order::little);
    put_bits(be4, 19, 13, 0x1FFF, byte_order::big);
    EXPECT_EQ(hex(le4), "00 00 f8 ff");
    EXPECT_EQ(hex(be4), "00 00 1f ff");
}

struct super_case {
    int major, minor;
    byte_order order;
    uint32_t block_size;
    const char* magic_version;  // bytes 0-3 and 28-31
    const char* block_fields;   // bytes 32-35: block_size_16, block_log
};

TEST(Superblock, MagicVersionAndBlockFieldsInBothOrders) {
    const super_case cases[] = {
        {3, 1, byte_order::little, 131072, "68 73 71 73", "00 00 11 00"},
        {3, 1, byte_order::big, 131072, "73 71 73 68", "00 00 00 11"},
        {3, 0, byte_order::big, 4096, "73 71 73 68", "10 00 00 0c"},
        {2, 1, byte_order::little, 65536, "68 73 71 73", "00 00 10 00"},
        {2, 0, byte_order::big, 8192, "73 71 73 68", "20 00 00 0d"},
        {1, 0, byte_order::little, 32768, "68 73 71 73", "00 80 0f 00"},
        {1, 0, byte_order::big, 32768, "73 71 73 68", "80 00 00 0f"},
    };
    for (const auto& c : cases) {
        image_spec s = small_spec(c.major, c.minor, c.order);
        s.opts.block_size = c.block_size;
        std::string img = make_image(s);
        bool big = c.order == byte_order::big;
        SCOPED_TRACE(std::to_string(c.major) + "." + std::to_string(c.minor) + (big ? " big" : " little"));
        EXPECT_EQ(at(img, 0, 4), c.magic_version);
        std::string version = big ? "00 0" + std::to_string(c.major) + " 00 0" + std::to_string(c.minor)
                                  : "0" + std::to_string(c.major) + " 00 0" + std::to_string(c.minor) + " 00";
        EXPECT_EQ(at(img, 28, 4), version);
        EXPECT_EQ(at(img, 32, 4), c.block_fields);
        EXPECT_EQ(at(img, 39, 4), big ? "01 02 03 04" : "04 03 02 01");  // mkfs_time
        // The size of the image sits in the field the version reads.
        uint64_t size = img.size();
        std::string expect;
        if (c.major == 3)
            put_u64(expect, size, c.order);
        else
            put_u32(expect, static_cast<uint32_t>(size), c.order);
        EXPECT_EQ(at(img, c.major == 3 ? 63 : 8, c.major == 3 ? 8 : 4), hex(expect));
    }
}

// 4.0: 96 bytes, every field whole; the compression id and block_log share
// bytes 20-23, the version bytes 28-31, and an lz4 image carries its options
// block (stored, version 1) at 96.
TEST(Superblock, Version4FieldsInBothOrders) {
    for (byte_order order : {byte_order::little, byte_order::big}) {
        bool big = order == byte_order::big;
        SCOPED_TRACE(big ? "big" : "little");
        image_spec s = small_spec(4, 0, order);
        s.opts.uncompressed_inodes = false;
        s.entries.push_back(make_file("/f", "x"));
        std::string img = make_image(s);
        EXPECT_EQ(at(img, 0, 4), big ? "73 71 73 68" : "68 73 71 73");
        EXPECT_EQ(at(img, 8, 4), big ? "01 02 03 04" : "04 03 02 01");           // mkfs_time
        EXPECT_EQ(at(img, 12, 4), big ? "00 00 10 00" : "00 10 00 00");          // block_size
        EXPECT_EQ(at(img, 20, 4), big ? "00 01 00 0c" : "01 00 0c 00");          // gzip, block_log 12
        EXPECT_EQ(at(img, 26, 6), big ? "00 01 00 04 00 00" : "01 00 04 00 00 00");  // one id, 4.0
        std::string size;
        put_u64(size, img.size(), order);
        EXPECT_EQ(at(img, 40, 8), hex(size));
        if (!compressor_built(compressor::lz4)) continue;
        s.opts.compression = compressor::lz4;
        img = make_image(s);
        EXPECT_EQ(at(img, 20, 2), big ? "00 05" : "05 00");
        EXPECT_EQ(at(img, 24, 2), big ? "06 00" : "00 06");  // 0x0400 options, 0x0200 no xattrs
        EXPECT_EQ(at(img, 96, 10), big ? "80 08 00 00 00 01 00 00 00 00" : "08 80 01 00 00 00 00 00 00 00");
    }
}

// /d/x holds "x": inodes x (1), d (2), root (3); d's listing is 15 bytes at
// directory offset 0, so the root's listing starts at offset 15.
TEST(Version3, FileAndDirectoryInodesAndTheirListingByteForByte) {
    for (byte_order order : {byte_order::little, byte_order::big}) {
        bool big = order == byte_order::big;
        SCOPED_TRACE(big ? "big" : "little");
        image_spec s = small_spec(3, 1, order);
        s.entries = {make_dir("/", 0755, 0, 0, 9), make_dir("/d", 0750, 0, 0, 8),
                     make_file("/d/x", "x", 0644, 0, 0, 7)};
        layout lay;
        std::string img = make_image(s, &lay);
        uint64_t inodes = lay.inode_table_start + 2;  // past the length word
        ASSERT_EQ(lay.inode_blocks.size(), 1u);
        // One uncompressed block: 32 (x) + 28 (d) + 28 (root) bytes.
        EXPECT_EQ(at(img, lay.inode_table_start, 2), big ? "80 58" : "58 80");
        EXPECT_EQ(lay.root_inode, 60u);
        EXPECT_EQ(at(img, 43, 8), big ? "00 00 00 00 00 00 00 3c" : "3c 00 00 00 00 00 00 00");

        // x: type 2, mode 0644, uid 0, guid 255, mtime 7, number 1, start
        // 119 (no blocks), fragment 0, offset 0, size 1.
        EXPECT_EQ(at(img, inodes, 32),
                  big ? "21 a4 00 ff 00 00 00 07 00 00 00 01 00 00 00 00 00 00 00 77 00 00 00 00 00 00 00 00 00 00 00 01"
                      : "42 1a 00 ff 07 00 00 00 01 00 00 00 77 00 00 00 00 00 00 00 00 00 00 00 00 00 00 00 01 00 00 00");
        // root: type 1, mode 0755, mtime 9, number 3, nlink 3, file_size 18
        // (15 + 3) and offset 15 sharing 32 bits, start 0, parent 4.
        EXPECT_EQ(at(img, inodes + 60, 28),
                  big ? "11 ed 00 ff 00 00 00 09 00 00 00 03 00 00 00 03 00 02 40 0f 00 00 00 00 00 00 00 04"
                      : "d1 1e 00 ff 09 00 00 00 03 00 00 00 03 00 00 00 12 00 78 00 00 00 00 00 04 00 00 00");

        // Root listing: header (count 0, inode block 0, number 2), then the
        // entry "d": offset 32 and type 1 in 16 bits, size 0, delta 0.
        uint64_t dirs = lay.directory_table_start + 2;
        EXPECT_EQ(at(img, dirs + 15, 15), big ? "00 00 00 00 00 00 00 00 02 01 01 00 00 00 64"
                                             : "00 00 00 00 00 02 00 00 00 20 20 00 00 00 64");
        // Fragment 0 holds "x", stored uncompressed (1 byte does not shrink).
        ASSERT_EQ(lay.fragment_entries.size(), 1u);
        EXPECT_EQ(lay.fragment_entries[0].second, 0x1000001u);
        uint64_t frag_block = lay.fragment_blocks.at(0);
        EXPECT_EQ(at(img, frag_block + 2, 16), big ? "00 00 00 00 00 00 00 77 01 00 00 01 00 00 00 00"
                                                  : "77 00 00 00 00 00 00 00 01 00 00 01 00 00 00 00");
        EXPECT_EQ(at(img, lay.fragment_table_start, 8), hex([&] {
                      std::string b;
                      put_u64(b, frag_block, order);
                      return b;
                  }()));
    }
}

TEST(Version3, SizeWordsAndCheckData) {
    for (byte_order order : {byte_order::little, byte_order::big}) {
        bool big = order == byte_order::big;
        SCOPED_TRACE(big ? "big" : "little");
        image_spec s = small_spec(3, 0, order);
        s.opts.uncompressed_data = true;
        s.opts.check_data = true;
        // Block 0 stored uncompressed (4096 bytes), block 1 a hole, block 2
        // the 10-byte tail as a short block: the file is bigger than a block.
        s.entries = {make_file("/f", std::string(4096, 'A') + std::string(4096, '\0') + "0123456789")};
        layout lay;
        std::string img = make_image(s, &lay);
        EXPECT_EQ(img[36] & 0x04, 0x04);
        // Length word, then the check byte 0xFF.
        EXPECT_EQ(at(img, lay.inode_table_start + 2, 1), "ff");
        const entry_layout* f = lay.find("/f");
        ASSERT_NE(f, nullptr);
        EXPECT_EQ(f->type_code, 2u);
        EXPECT_EQ(f->fragment, 0xFFFFFFFFu);
        uint64_t list = lay.inode_table_start + 3 + f->inode_offset + 32;
        EXPECT_EQ(at(img, list, 12), big ? "01 00 10 00 00 00 00 00 01 00 00 0a" : "00 10 00 01 00 00 00 00 0a 00 00 01");
        EXPECT_EQ(img.substr(f->data_start, 4096), std::string(4096, 'A'));
        EXPECT_EQ(img.substr(f->data_start + 4096, 10), "0123456789");
    }
}

TEST(Version2, InodeAndDirectoryRunBytes) {
    for (byte_order order : {byte_order::little, byte_order::big}) {
        bool big = order == byte_order::big;
        SCOPED_TRACE(big ? "big" : "little");
        image_spec s = small_spec(2, 1, order);
        s.entries = {make_dir("/", 0755, 0, 0, 9), make_file("/ab", "")};
        s.entries[1].mtime = 5;
        layout lay;
        std::string img = make_image(s, &lay);
        uint64_t inodes = lay.inode_table_start + 2;
        // ab: type 2 mode 0644, uid 0, guid 255, mtime 5, start 119,
        // fragment 0xFFFFFFFF (empty), offset 0, size 0.
        EXPECT_EQ(at(img, inodes, 24), big ? "21 a4 00 ff 00 00 00 05 00 00 00 77 ff ff ff ff 00 00 00 00 00 00 00 00"
                                          : "42 1a 00 ff 05 00 00 00 77 00 00 00 ff ff ff ff 00 00 00 00 00 00 00 00");
        // root: file_size 4 + 3 + 2 = 9 (no 3 added), offset 0, mtime 9, start 0.
        EXPECT_EQ(at(img, inodes + 24, 15), big ? "11 ed 00 ff 00 01 20 00 00 00 00 09 00 00 00"
                                               : "d1 1e 00 ff 09 00 00 00 09 00 00 00 00 00 00");
        // Header: count 0, start 0; entry: offset 0, type 2, size 1, "ab".
        EXPECT_EQ(at(img, lay.directory_table_start + 2, 9), big ? "00 00 00 00 00 02 01 61 62" : "00 00 00 00 00 40 01 61 62");
    }
}

TEST(Version1, TypeFieldCarriesTheHighUidBits) {
    for (byte_order order : {byte_order::little, byte_order::big}) {
        bool big = order == byte_order::big;
        SCOPED_TRACE(big ? "big" : "little");
        image_spec s = small_spec(1, 0, order);
        // Entries sort to: a00..a16 (uids 100..116), then p (fifo).
        for (int i = 0; i <= 16; i++) {
            char name[8];
            std::snprintf(name, sizeof name, "/a%02d", i);
            s.entries.push_back(make_file(name, "", 0644, 100 + i, 100 + i));
        }
        entry fifo = make_fifo("/p");
        fifo.uid = 100;
        fifo.gid = 7;
        s.entries.push_back(fifo);
        layout lay;
        std::string img = make_image(s, &lay);
        uint64_t inodes = lay.inode_table_start + 2;
        // a16 has uid index 16: t = 5 + 2 = 7, uid field 0, guid 15.
        const entry_layout* a16 = lay.find("/a16");
        EXPECT_EQ(at(img, inodes + a16->inode_offset, 3), big ? "71 a4 0f" : "47 1a f0");
        // p: t 0, mode 0644, uid index 0, gid index 0; ipc_type 6, uid_high 0.
        const entry_layout* p = lay.find("/p");
        EXPECT_EQ(at(img, inodes + p->inode_offset, 4), big ? "01 a4 00 60" : "40 1a 00 06");
        // Empty 15-byte file inodes follow one another.
        EXPECT_EQ(lay.find("/a01")->inode_offset - lay.find("/a00")->inode_offset, 15u);
        EXPECT_EQ(lay.uids.size(), 18u);  // and the root's uid 0, last in inode order
        EXPECT_EQ(lay.gids, std::vector<uint32_t>{7});
        EXPECT_EQ(lay.fragment_table_start, lay.uid_start);
    }
}

TEST(MetadataBlocks, LengthWordTellsStoredLengthAndCompression) {
    for (byte_order order : {byte_order::little, byte_order::big}) {
        bool big = order == byte_order::big;
        image_spec s = small_spec(3, 1, order);
        layout lay;
        std::string img = make_image(s, &lay);  // an empty root: one 28-byte inode
        EXPECT_EQ(at(img, lay.inode_table_start, 2), big ? "80 1c" : "1c 80");
        // Compressed: bit 15 clear, and a zlib stream follows.
        s.opts.uncompressed_inodes = false;
        for (int i = 0; i < 50; i++) s.entries.push_back(make_fifo("/f" + std::to_string(i)));
        img = make_image(s, &lay);
        unsigned char hi = static_cast<unsigned char>(img[lay.inode_table_start + (big ? 0 : 1)]);
        EXPECT_EQ(hi & 0x80, 0);
        EXPECT_EQ(static_cast<unsigned char>(img[lay.inode_table_start + 2]), 0x78);  // zlib header
    }
}

// Exportable: the lookup table holds each inode's reference by inode
// number, in a metadata block named by a one-entry index, before the ids.
TEST(Version3, ExportableImageHasALookupTable) {
    for (byte_order order : {byte_order::little, byte_order::big}) {
        bool big = order == byte_order::big;
        image_spec s = small_spec(3, 1, order);
        s.opts.exportable = true;
        s.entries = {make_file("/a", "")};
        layout lay;
        std::string img = make_image(s, &lay);
        EXPECT_EQ(lay.flags & 0x80, 0x80);
        EXPECT_EQ(lay.lookup_table_start + 8, lay.uid_start);
        std::string start;
        put_u64(start, lay.lookup_table_start, order);
        EXPECT_EQ(at(img, 111, 8), hex(start));
        std::string index;
        put_u64(index, lay.lookup_table_start - 18, order);  // one 16-byte block, stored as it is
        EXPECT_EQ(at(img, lay.lookup_table_start, 8), hex(index));
        EXPECT_EQ(at(img, lay.lookup_table_start - 18, 18),
                  big ? "80 10 00 00 00 00 00 00 00 00 00 00 00 00 00 00 00 20"
                      : "10 80 00 00 00 00 00 00 00 00 20 00 00 00 00 00 00 00");
    }
    // Not exportable: no table, and the position is all ones.
    image_spec s = small_spec(3, 1, byte_order::little);
    std::string img = make_image(s);
    EXPECT_EQ(at(img, 111, 8), "ff ff ff ff ff ff ff ff");
}
