// Damage hooks put exactly the asked value where the field lies, and
// descriptions the writer cannot honour are refused with a reason.
#include <gtest/gtest.h>

#include "fields.h"
#include "image_check.h"
#include "testimg.h"

using namespace testimg;

namespace {

// Thin wrapper over image_check::integer, so the expected offsets below are plain byte positions
// in the image and the byte order is always passed explicitly.
uint64_t read_int(const std::string& img, uint64_t at, unsigned bytes, byte_order order) {
    return image_check::integer(img, at, bytes, order);
}

// Base description for nearly every test here. Inodes and fragments are stored uncompressed so
// that a damaged field can be read straight from the image at a computed offset. The 10-byte
// contents are far below the 4096-byte block, so they go into a fragment, which gives the fragment
// tests an entry 0 to damage.
image_spec one_file(byte_order order) {
    image_spec s;
    s.order = order;
    s.opts.block_size = 4096;
    s.opts.uncompressed_inodes = true;
    s.opts.uncompressed_fragments = true;
    s.entries = {make_file("/f", "tail bytes")};
    return s;
}

// Turns the reader's exception into text for comparison. An image that reads without complaint
// gives "", so comparing with an expected message also fails when the damage goes unnoticed.
std::string check_error(const std::string& img) {
    try {
        image_check::read_image(img);
    } catch (const std::exception& e) {
        return e.what();
    }
    return "";
}

}  // namespace

TEST(Damage, SuperblockFieldsTakeTheGivenValueInTheImagesOrder) {
    for (byte_order order : {byte_order::little, byte_order::big}) {
        image_spec s = one_file(order);
        // The fields differ in width and place: inode_count is 4 bytes at 4, minor 2 bytes at 30,
        // while bytes_used and fragment_table_start are 8 bytes at the unaligned offsets 63 and
        // 103. 0x0102 has two different bytes, so a value written in the wrong order would show.
        s.dmg.superblock = {{"inode_count", 0xFFFFFFFF}, {"bytes_used", 12}, {"fragment_table_start", 0x0102}, {"minor", 2}};
        std::string img = make_image(s);
        EXPECT_EQ(read_int(img, 4, 4, order), 0xFFFFFFFFu);
        EXPECT_EQ(read_int(img, 63, 8, order), 12u);
        EXPECT_EQ(read_int(img, 103, 8, order), 0x0102u);
        EXPECT_EQ(read_int(img, 30, 2, order), 2u);
        EXPECT_EQ(read_int(img, 28, 2, order), 3u);  // untouched fields stay
    }
    image_spec s = one_file(byte_order::little);
    // A misspelt field name has to throw; if it were ignored, a damage test could pass on an
    // undamaged image.
    s.dmg.superblock = {{"no_such_field", 1}};
    EXPECT_THROW(make_image(s), std::runtime_error);
}

TEST(Damage, InodeDirentAndBlockWordFields) {
    for (byte_order order : {byte_order::little, byte_order::big}) {
        image_spec s = one_file(order);
        s.entries[0].inode_fields = {{"fragment", 99}};
        layout lay;
        std::string img = make_image(s, &lay);
        // inode_offset counts from the start of the inode data, so the table start and the 2-byte
        // length word of the first block are added. This holds only while the inode lies in that
        // first block and the block is stored uncompressed.
        uint64_t inode = lay.inode_table_start + 2 + lay.find("/f")->inode_offset;
        EXPECT_EQ(read_int(img, inode + 20, 4, order), 99u);
        // The image has a single fragment, so index 99 lies beyond the table and the reader must
        // name the file that uses it.
        EXPECT_EQ(check_error(img), "fragment out of range at /f");

        // Assigning replaces the earlier list, so the fragment index is valid again and the id
        // error is the only one left to report.
        s.entries[0].inode_fields = {{"uid", 7}};
        EXPECT_EQ(check_error(make_image(s)), "id index out of range at /f");

        // A directory entry's type field, read back from the listing.
        s.entries[0].inode_fields.clear();
        s.entries[0].dirent_fields = {{"type", 5}};
        img = make_image(s, &lay);
        // Skips the length word (2) and the run header (9) to reach the first entry. Its first 16
        // bits hold a 13-bit offset followed by the 3-bit type, hence the bit read at 13 for 3.
        uint64_t entry = lay.directory_table_start + 2 + 9;
        EXPECT_EQ(image_check::bits(img, entry, 13, 3, order), 5u);

        // The root's first run header claims 200 entries.
        s.entries.push_back(make_dir("/"));
        // The root must be described explicitly here to have somewhere to attach header_fields.
        // The count field holds one less than the number of entries, so 199 stands for 200. The
        // inode number sits at byte 5, after the count byte and a 4-byte start block.
        s.entries.back().header_fields = {{"count", 199}, {"inode_number", 0x10203}};
        img = make_image(s, &lay);
        EXPECT_EQ(static_cast<unsigned char>(img[lay.directory_table_start + 2]), 199);
        EXPECT_EQ(read_int(img, lay.directory_table_start + 2 + 5, 4, order), 0x10203u);

        // Size word 0 of a two-block file.
        image_spec b = one_file(order);
        // With fragments off, the 5000 bytes become a block of 4096 and a short one of 904, each
        // with its own size word.
        b.opts.fragments = false;
        b.entries = {make_file("/g", std::string(5000, 'g'))};
        // Word indexes start at 0, so index 1 is the second word, found at list + 4 because each
        // word takes 4 bytes. Bit 0x1000000 marks a block as stored uncompressed; the low 24 bits
        // are its length.
        b.entries[0].block_words = {{1, 0x1000000 | 12345}};
        img = make_image(b, &lay);
        const entry_layout* g = lay.find("/g");
        uint64_t list = lay.inode_table_start + 2 + g->inode_offset + 32;
        EXPECT_EQ(read_int(img, list + 4, 4, order), 0x1000000u | 12345);
        // Two blocks have words 0 and 1, so index 2 is the first one refused.
        b.entries[0].block_words = {{2, 0}};
        EXPECT_THROW(make_image(b), std::runtime_error);
    }
}

TEST(Damage, FragmentEntriesAndMetadataLengthWords) {
    for (byte_order order : {byte_order::little, byte_order::big}) {
        image_spec s = one_file(order);
        // A start of 1ull << 40 does not fit in 32 bits, so the check fails if the writer
        // truncates the 8-byte field. The size word follows it at entry + 8.
        s.dmg.fragments = {{0, "size", 0x1000000 | 9999}, {0, "start_block", 1ull << 40}};
        s.dmg.metablocks = {{table_kind::inode, 0, 0x2401}};
        layout lay;
        std::string img = make_image(s, &lay);
        uint64_t entry = lay.fragment_blocks.at(0) + 2;
        EXPECT_EQ(read_int(img, entry, 8, order), 1ull << 40);
        EXPECT_EQ(read_int(img, entry + 8, 4, order), 0x1000000u | 9999);
        EXPECT_EQ(read_int(img, lay.inode_table_start, 2, order), 0x2401u);
        // Only fragment 0 exists. The metadata damage still in the description was accepted just
        // above, so the refusal comes from this index.
        s.dmg.fragments = {{1, "size", 0}};
        EXPECT_THROW(make_image(s), std::runtime_error);
    }
}

// A real block longer than 8192 bytes: 600 fifo inodes of 16 bytes with
// 9000-byte blocks stored as they are.
TEST(Damage, MetadataBlocksLongerThan8192) {
    image_spec s;
    s.opts.uncompressed_inodes = true;
    s.opts.metadata_block_size = 9000;
    // 600 inodes of 16 bytes make 9600 bytes, more than one 9000-byte block, so a second inode
    // block must exist for inode_blocks.at(1).
    for (int i = 0; i < 600; i++) s.entries.push_back(make_fifo("/p" + std::to_string(i)));
    layout lay;
    std::string img = make_image(s, &lay);
    // 9000 is 0x2328 and fits below the 0x8000 "stored uncompressed" bit, giving the word 0xA328.
    EXPECT_EQ(read_int(img, lay.inode_table_start, 2, byte_order::little), 0x8000u | 9000);
    EXPECT_EQ(lay.inode_blocks.at(1), lay.inode_table_start + 2 + 9000);
}

TEST(Damage, PatchesFlipsAndTruncationComeLast) {
    image_spec s = one_file(byte_order::little);
    layout lay;
    std::string clean = make_image(s, &lay);
    s.dmg.patches = {{8, std::string("\xde\xad", 2)}};
    // Byte 9 is both patched and flipped to fix the order: the patch writes 0xAD, then the flip
    // gives 0x52. Flipping first would leave 0xAD.
    s.dmg.flips = {{0, 0x01}, {9, 0xFF}};
    s.dmg.truncate_to = 100;
    std::string img = make_image(s);
    ASSERT_EQ(img.size(), 100u);
    EXPECT_EQ(img[0], 'i');  // 'h' ^ 1
    EXPECT_EQ(static_cast<unsigned char>(img[8]), 0xDE);
    EXPECT_EQ(static_cast<unsigned char>(img[9]), 0xAD ^ 0xFF);
    EXPECT_EQ(img.substr(10, 90), clean.substr(10, 90));
    // Offset clean.size() is one past the last byte, so even a one-byte patch falls outside the
    // image. Truncation is switched off below so that it plays no part in the refusal.
    s.dmg.patches = {{clean.size(), "x"}};
    s.dmg.truncate_to.reset();
    EXPECT_THROW(make_image(s), std::runtime_error);
}

TEST(Refusals, DescriptionsTheWriterCannotHonour) {
    struct refusal {
        const char* why;
        // A plain function pointer suffices because none of the lambdas below captures anything.
        void (*change)(image_spec&);
    };
    // The LZMA properties byte is (pb * 5 + lp) * 9 + lc, so 224 is the largest value (pb 4, lp 4,
    // lc 8). A value of 8 is in range but means lc 8 and lp 0, a sum above 4.
    const refusal cases[] = {
        {"version 4.1", [](image_spec& s) { s.major = 4; s.minor = 1; }},
        {"xattrs before 4.0", [](image_spec& s) { s.entries[0].xattrs = {{"user.a", "b"}}; }},
        {"xattr without a known prefix", [](image_spec& s) { s.major = 4; s.minor = 0; s.entries[0].xattrs = {{"os2.a", "b"}}; }},
        {"4.0 with check data", [](image_spec& s) { s.major = 4; s.minor = 0; s.opts.check_data = true; }},
        {"4.0 with a 2048-byte block", [](image_spec& s) { s.major = 4; s.minor = 0; s.opts.block_size = 2048; }},
        {"4.0 with mixed blocks", [](image_spec& s) { s.major = 4; s.minor = 0; s.opts.compression = compressor::mixed; }},
        {"version 3 with xz", [](image_spec& s) { s.opts.compression = compressor::xz; }},
        {"version 3 with zstd data", [](image_spec& s) { s.opts.data_compression = compressor::zstd; }},
        {"4.0 with mixed data blocks",
         [](image_spec& s) { s.major = 4; s.minor = 0; s.opts.data_compression = compressor::mixed; }},
        {"lzma_properties above 224", [](image_spec& s) { s.opts.lzma_properties = 225; }},
        {"lzma_properties with lc + lp above 4", [](image_spec& s) { s.opts.lzma_properties = 8; }},
        {"magic of 3 bytes", [](image_spec& s) { s.opts.magic = "abc"; }},
        {"version 4.76", [](image_spec& s) { s.major = 4; s.minor = 76; }},
        {"version 3.2", [](image_spec& s) { s.minor = 2; }},
        {"block size not a power of two", [](image_spec& s) { s.opts.block_size = 3000; }},
        {"version 1 block above 32768", [](image_spec& s) { s.major = 1; s.minor = 0; s.opts.block_size = 65536; }},
        {"hard link to a missing entry", [](image_spec& s) { s.entries.push_back(make_hardlink("/h", "/nope")); }},
        {"hard link to a directory", [](image_spec& s) { s.entries.push_back(make_hardlink("/h", "/")); }},
        {"hard link loop", [](image_spec& s) { s.entries.push_back(make_hardlink("/h", "/i")); s.entries.push_back(make_hardlink("/i", "/h")); }},
        {"path described twice", [](image_spec& s) { s.entries.push_back(make_file("/f", "again")); }},
        {"entry under a file", [](image_spec& s) { s.entries.push_back(make_file("/f/x", "")); }},
        {"name above 256 bytes", [](image_spec& s) { s.entries.push_back(make_fifo("/" + std::string(257, 'a'))); }},
        {"dot dot", [](image_spec& s) { s.entries.push_back(make_fifo("/a/../b")); }},
        {"root not a directory", [](image_spec& s) { s.entries.push_back(make_fifo("/")); }},
        {"unknown inode field", [](image_spec& s) { s.entries[0].inode_fields = {{"colour", 1}}; }},
        {"no such metadata block", [](image_spec& s) { s.dmg.metablocks = {{table_kind::directory, 5, 0}}; }},
        {"256 uids", [](image_spec& s) { for (uint32_t i = 0; i < 256; i++) { s.entries.push_back(make_fifo("/u" + std::to_string(i))); s.entries.back().uid = i + 1; } }},
        {"version 1 with 49 uids", [](image_spec& s) {
             s.major = 1; s.minor = 0;
             for (uint32_t i = 0; i < 49; i++) { s.entries.push_back(make_file("/u" + std::to_string(i), "")); s.entries.back().uid = i + 1; }
         }},
        {"version 1 with 16 gids", [](image_spec& s) {
             s.major = 1; s.minor = 0;
             // Only the gid varies, so the limit on uids cannot be what refuses this case.
             for (uint32_t i = 0; i < 16; i++) { s.entries.push_back(make_file("/g" + std::to_string(i), "")); s.entries.back().gid = i + 1; }
         }},
    };
    for (const auto& c : cases) {
        // A fresh description for each case keeps changes from piling up.
        image_spec s = one_file(byte_order::little);
        c.change(s);
        // Only the exception type is checked, so a new case should change nothing else the writer
        // might refuse.
        EXPECT_THROW(make_image(s), std::runtime_error) << c.why;
    }
    // The limits themselves are accepted.
    image_spec s = one_file(byte_order::little);
    for (uint32_t i = 0; i < 254; i++) {  // with the root's and f's uid 0: 255
        s.entries.push_back(make_fifo("/u" + std::to_string(i)));
        s.entries.back().uid = i + 1;
    }
    // Reading the image back shows that the full id table is usable as well as accepted by the
    // writer.
    EXPECT_NO_THROW(image_check::read_image(make_image(s)));
}
