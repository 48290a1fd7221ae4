// Version-1 and version-2 inodes decoded into inode_record, in both byte
// orders, and the version-1 block size words.
#include <gtest/gtest.h>

#include <iterator>
#include <string>
#include <vector>

#include "test_format_util.h"

using namespace fmt_test;

namespace {

// Decodes handmade version-1 and version-2 inodes and compares the resulting record, or the error
// text, with what the bytes say. inode_1 and inode_2 build the bytes of one inode; set_table makes
// them the inode table of the shared test image, with matching id tables; read_inode_1 or
// read_inode_2 then looks the inode up, at block 100. set_table starts from a fresh image, so
// anything a test adds to the image has to come after it. The last tests give bare lists of size
// words to read_block_list_1, with no inode table.
constexpr uint32_t mkfs = 1111111111;
// Differs from mkfs so that a check on time shows its source: directories and regular files store
// their own time, and the other types take the superblock's.
constexpr uint32_t own_mtime = 1268557500;

// uid index k holds the uid 1000 + k; gid index k holds 5000 + k.
std::vector<uint32_t> ids;

// An inode table of one metadata block at image position 500 (the table
// starts at 400), block size 4096, `uids` uids and `gids` gids.
void set_table(const bytes& contents, int be, unsigned uids = 48, unsigned gids = 14) {
    ids.clear();
    for (unsigned k = 0; k < uids; k++) ids.push_back(1000 + k);
    for (unsigned k = 0; k < gids; k++) ids.push_back(5000 + k);
    // The image keeps pointers into ids, with the gid table starting `uids` entries in. The vector
    // therefore has to be filled before this call and left alone while the image is read, as
    // growing it could move its storage.
    start_tables(be, ids.data(), uids, gids);
    test_image().sBlk.inode_table_start = 400;
    test_image().sBlk.mkfs_time = mkfs;
    // Above the fragment indexes 0, 3 and 5 that the tests store; 0xFFFFFFFF stands for no
    // fragment.
    test_image().sBlk.fragment_count = 10;
    test_image().inode_table = contents;
    // Position 500 is the table start 400 plus 100, which is why the readers are asked for block
    // 100. The 0 is where the block's contents begin in inode_table.
    add_entry(test_image().inode_table_hash, 500, 0);
}

// ---- version 2 -------------------------------------------------------------

void put_base_2(bytes& b, unsigned type, unsigned mode, unsigned uid, unsigned guid, int be) {
    // The base fields lie at the same place in the other version-2 inodes, so the ipc structure's
    // names serve for any type.
    put(b, 0, "ipc_inode_2", "type", type, be);
    put(b, 0, "ipc_inode_2", "mode", mode, be);
    put(b, 0, "ipc_inode_2", "uid", uid, be);
    put(b, 0, "ipc_inode_2", "guid", guid, be);
}

// One version-2 inode of each type code, uid index 3, gid index 2.
bytes inode_2(unsigned type, int be) {
    bytes b;
    put_base_2(b, type, 0755, 3, 2, be);
    switch (type) {
    case 1:
        // Size and offset share one 32-bit word. 0x7FFFF sets the whole 19-bit size, so a wrong
        // shift or mask would spill into the 13-bit offset.
        put(b, 0, "dir_inode_2", "file_size", 0x7FFFF, be);
        put(b, 0, "dir_inode_2", "offset", 0x1ABC, be);
        put(b, 0, "dir_inode_2", "mtime", own_mtime, be);
        put(b, 0, "dir_inode_2", "start_block", 0xCAFE01, be);
        break;
    case 8:
        // The long form has 27 bits for the size, and this value sets them all.
        put(b, 0, "ldir_inode_2", "file_size", 0x7FFFFFF, be);
        put(b, 0, "ldir_inode_2", "offset", 0x1ABC, be);
        put(b, 0, "ldir_inode_2", "mtime", own_mtime, be);
        put(b, 0, "ldir_inode_2", "start_block", 0xCAFE01, be);
        put(b, 0, "ldir_inode_2", "index_count", 0, be);
        break;
    case 2:
        put(b, 0, "reg_inode_2", "mtime", own_mtime, be);
        // The top bit is set, so a start that was sign-extended on its way to a wider field would
        // come out wrong.
        put(b, 0, "reg_inode_2", "start_block", 0xFEDCBA98, be);
        put(b, 0, "reg_inode_2", "fragment", 5, be);
        put(b, 0, "reg_inode_2", "offset", 100, be);
        put(b, 0, "reg_inode_2", "file_size", 10000, be);
        // The size words follow the 24 fixed bytes. 10000 bytes make 2 full blocks of 4096, and
        // the remaining 1808 lie in fragment 5, so there is no third word.
        put(b, 24, 0, 32, 0x01000200, be);  // 2 size words
        put(b, 28, 0, 32, 0x300, be);
        break;
    case 3:
        put(b, 0, "symlink_inode_2", "symlink_size", 5, be);
        // push_back puts the target in the right place because symlink_size is the last fixed
        // field, and storing it has grown b to just 6 bytes.
        for (char c : std::string("a/b/c")) b.push_back(c);
        break;
    case 4:
    case 5:
        put(b, 0, "dev_inode_2", "rdev", 0x0840, be);
        break;
    // Fifos and sockets are the base header alone. The invalid codes 0, 9 and 15 come here as
    // well, since they are to be refused on the header.
    default:
        break;
    }
    // Keeps the inode from ending where the table ends. Tests of that edge cut the bytes again to
    // the length they need.
    b.resize(b.size() + 4, 0);
    return b;
}

struct decode_case {
    unsigned type;
    int mode;
    // The meaning depends on the type: the size of a directory or regular file, the length of a
    // link target, the device number of a device, and 0 for a fifo or socket.
    int64_t data;
    uint32_t time;
};

TEST(ReadInode2, DecodesEveryTypeCodeInBothByteOrders) {
    const decode_case cases[] = {
        {1, 0x4000 | 0755, 0x7FFFF, own_mtime}, {2, 0x8000 | 0755, 10000, own_mtime},
        {3, 0xA000 | 0755, 5, mkfs},           {4, 0x6000 | 0755, 0x0840, mkfs},
        {5, 0x2000 | 0755, 0x0840, mkfs},      {6, 0x1000 | 0755, 0, mkfs},
        {7, 0xC000 | 0755, 0, mkfs},           {8, 0x4000 | 0755, 0x7FFFFFF, own_mtime},
    };
    for (int be : {0, 1}) {
        for (const decode_case& c : cases) {
            SCOPED_TRACE(testing::Message() << "type " << c.type << " big-endian " << be);
            set_table(inode_2(c.type, be), be);
            inode_record* i = read_inode_2(test_image(), 100, 0, test_record());
            ASSERT_NE(i, nullptr);
            // Type 8 stays 8 in the record, although its mode is that of an ordinary directory.
            EXPECT_EQ(i->type, static_cast<int>(c.type));
            EXPECT_EQ(i->mode, c.mode);
            EXPECT_EQ(i->data, c.data);
            EXPECT_EQ(i->uid, 1003u);
            EXPECT_EQ(i->gid, 5002u);
            EXPECT_EQ(i->time, c.time);
            if (c.type == 1 || c.type == 8) {
                EXPECT_EQ(i->offset, 0x1ABC);
                EXPECT_EQ(i->start, 0xCAFE01);
            }
            if (c.type == 2) {
                // 10000 bytes, blocks of 4096, fragment 5: 2 blocks and 1808
                // bytes at offset 100 of the fragment.
                EXPECT_EQ(i->blocks, 2);
                EXPECT_EQ(i->fragment_bytes, 1808);
                EXPECT_EQ(i->fragment, 5u);
                EXPECT_EQ(i->offset, 100);
                EXPECT_EQ(i->start, 0xFEDCBA98);  // the high 32 bits 0
                // The record points into the inode table and holds no copy. The words there are
                // still in the image's byte order, and read_block_list is what converts them.
                EXPECT_EQ(i->block_list, test_image().inode_table.data() + 24);
                uint32_t words[2];
                ASSERT_EQ(squashfs_ops_2.read_block_list(test_image(), words, i->block_list, 2), 1);
                EXPECT_EQ(words[0], 0x01000200u);
                EXPECT_EQ(words[1], 0x300u);
            }
            if (c.type == 3) {
                EXPECT_STREQ(i->symlink, "a/b/c");
            }
        }
    }
}

TEST(ReadInode2, BlockCountsFollowTheFragment) {
    struct count_case {
        uint32_t size, fragment;
        int blocks, tail;
    };
    // With a fragment the division rounds down and the rest is the tail; without one it rounds up,
    // so 10000 bytes give 3 blocks. Rounding up 0xFFFFFFFF adds 4095, which in 32 bits would wrap
    // to 4094 and give 0 blocks.
    const count_case cases[] = {
        {10000, 0xFFFFFFFF, 3, 0}, {8192, 3, 2, 0}, {4095, 0, 0, 4095}, {0, 0xFFFFFFFF, 0, 0},
        {0xFFFFFFFF, 0xFFFFFFFF, 1048576, 0},  // not wrapped to 0 blocks
    };
    for (const count_case& c : cases) {
        bytes b;
        put_base_2(b, 2, 0644, 0, 255, 0);
        put(b, 0, "reg_inode_2", "fragment", c.fragment, 0);
        put(b, 0, "reg_inode_2", "file_size", c.size, 0);
        // The reader refuses a block list that runs past the table, so there must be room for 4
        // bytes per block, about 4 MB in the largest case.
        b.resize(24 + 4 * static_cast<size_t>(c.blocks));
        set_table(b, 0);
        inode_record* i = read_inode_2(test_image(), 100, 0, test_record());
        ASSERT_NE(i, nullptr) << c.size;
        EXPECT_EQ(i->blocks, c.blocks) << c.size;
        EXPECT_EQ(i->fragment_bytes, c.tail) << c.size;
    }
}

TEST(ReadInode2, GidIndex255IsTheUid) {
    for (int be : {0, 1}) {
        bytes b;
        // The gid table has 14 entries, so 255 cannot be an ordinary index here; the gid has to
        // come from uid index 7.
        put_base_2(b, 6, 0600, 7, 255, be);
        set_table(b, be);
        inode_record* i = read_inode_2(test_image(), 100, 0, test_record());
        ASSERT_NE(i, nullptr);
        EXPECT_EQ(i->uid, 1007u);
        EXPECT_EQ(i->gid, 1007u);
    }
}

TEST(ReadInode2, RefusesTypeCodes0And9To15) {
    // The codes just outside the valid range of 1 to 8, and 15, the highest that the 4-bit field
    // holds.
    for (unsigned type : {0u, 9u, 15u}) {
        set_table(inode_2(type, 0), 0);
        testing::internal::CaptureStderr();
        EXPECT_EQ(read_inode_2(test_image(), 100, 0, test_record()), nullptr);
        EXPECT_EQ(testing::internal::GetCapturedStderr(),
                  "Unknown inode type " + std::to_string(type) + " in read_inode_header_2!\n");
    }
}

// Every read that finds its block takes the next number: the same inode
// read twice, and an inode of an invalid type, too. A missing block takes
// none and prints nothing.
// Legacy inodes store no number: a record read from one is not numbered,
// however often the same inode is read, so no two entries become links.
TEST(LegacyInodeNumbers, NoLegacyInodeCarriesANumber) {
    struct reader {
        inode_record* (*read)(const image&, uint32_t, uint32_t, inode_record&);
        unsigned fifo_type;  // header type field of a fifo
    };
    // A fifo has type 6 in version 2. In version 1 the type field is 0 and ipc_type tells fifos
    // from sockets.
    for (reader r : {reader{read_inode_2, 6}, reader{read_inode_1, 0}}) {
        bytes b;
        const char* ipc = r.read == read_inode_2 ? "ipc_inode_2" : "ipc_inode_1";
        put(b, 0, ipc, "type", r.fifo_type, 0);
        put(b, 0, ipc, "uid", 0, 0);
        // The zeros leave ipc_type at 0, which version 1 reads as a fifo.
        b.resize(8, 0);
        set_table(b, 0);
        for (int again = 0; again < 2; again++) {
            // Set on purpose before the read: the record is shared and reused, so the reader
            // itself has to clear the flag, or a number from an earlier inode would seem to belong
            // to this one.
            test_record().numbered = true;
            inode_record* i = r.read(test_image(), 100, 0, test_record());
            ASSERT_NE(i, nullptr);
            EXPECT_FALSE(i->numbered);
            EXPECT_EQ(i->inode_number, 0);
        }
    }
}

// ---- version 1 -------------------------------------------------------------

// The base header of version 1 with the combined type field t.
void put_base_1(bytes& b, unsigned t, unsigned mode, unsigned uid, unsigned guid, int be) {
    put(b, 0, "ipc_inode_1", "type", t, be);
    put(b, 0, "ipc_inode_1", "mode", mode, be);
    put(b, 0, "ipc_inode_1", "uid", uid, be);
    put(b, 0, "ipc_inode_1", "guid", guid, be);
}

// A version-1 inode of combined type t (uid low bits 9, gid index 4).
bytes inode_1(unsigned t, int be, unsigned ipc_type = 0, unsigned uid_high = 0) {
    bytes b;
    put_base_1(b, t, 0750, 9, 4, be);
    // From 1 to 15 the field counts through the five types three times, once for each high part of
    // the uid index. For t = 7, 6 % 5 + 1 = 2 is a regular file, and 6 / 5 = 1 adds 16 to the uid.
    unsigned code = t == 0 ? 0 : (t - 1) % 5 + 1;
    switch (code) {
    case 0:
        put(b, 0, "ipc_inode_1", "ipc_type", ipc_type, be);
        put(b, 0, "ipc_inode_1", "uid_high", uid_high, be);
        break;
    case 1:
        put(b, 0, "dir_inode_1", "file_size", 0x40000, be);
        put(b, 0, "dir_inode_1", "offset", 100, be);
        put(b, 0, "dir_inode_1", "mtime", own_mtime, be);
        put(b, 0, "dir_inode_1", "start_block", 0xABCDEF, be);
        break;
    case 2:
        put(b, 0, "reg_inode_1", "mtime", own_mtime, be);
        put(b, 0, "reg_inode_1", "start_block", 0x87654321, be);
        put(b, 0, "reg_inode_1", "file_size", 5000, be);
        // Version 1 has 15 fixed bytes and then one 16-bit word per block. It has no fragment
        // here, so 5000 bytes take 2 blocks, the second partly filled.
        put(b, 15, 0, 16, 0x8200, be);  // 2 block words
        put(b, 17, 0, 16, 0x0123, be);
        break;
    case 3:
        put(b, 0, "symlink_inode_1", "symlink_size", 3, be);
        for (char c : std::string("xyz")) b.push_back(c);
        break;
    default:
        put(b, 0, "dev_inode_1", "rdev", 0x0102, be);
        break;
    }
    b.resize(b.size() + 4, 0);
    return b;
}

struct v1_case {
    unsigned t, ipc_type, uid_high;
    int type;
    // The index expected after the high part is added: 16 times the high part plus the 9 that
    // inode_1 stores.
    unsigned uid_index;
    uint32_t time;
};

TEST(ReadInode1, TheTypeFieldCarriesTheTypeAndTheUidIndexHighPart) {
    // For t = 13, 12 % 5 + 1 = 3 is a link and 12 / 5 = 2 gives index 32 + 9 = 41. With t = 0 the
    // high part is uid_high itself, so 15 gives 240 + 9 = 249.
    const v1_case cases[] = {
        {1, 0, 0, 1, 9, own_mtime},  {2, 0, 0, 2, 9, own_mtime},  {3, 0, 0, 3, 9, mkfs},
        {4, 0, 0, 4, 9, mkfs},       {5, 0, 0, 5, 9, mkfs},       {6, 0, 0, 1, 25, own_mtime},
        {7, 0, 0, 2, 25, own_mtime},  // regular file, uid index 16 + uid
        {13, 0, 0, 3, 41, mkfs},     {15, 0, 0, 5, 41, mkfs},     // character device, 32 + uid
        {0, 7, 2, 7, 41, mkfs},      // socket
        {0, 6, 0, 6, 9, mkfs},       // fifo
        {0, 0, 1, 6, 25, mkfs},      // any ipc_type but 7 is a fifo
        {0, 15, 15, 6, 249, mkfs},   // fifos and sockets reach far beyond 47
    };
    for (int be : {0, 1}) {
        for (const v1_case& c : cases) {
            SCOPED_TRACE(testing::Message() << "t " << c.t << " ipc_type " << c.ipc_type << " big-endian " << be);
            // Index 249 needs a long uid table; 255 entries is the most that the 8-bit uid_count
            // can state.
            set_table(inode_1(c.t, be, c.ipc_type, c.uid_high), be, 255, 14);
            inode_record* i = read_inode_1(test_image(), 100, 0, test_record());
            ASSERT_NE(i, nullptr);
            EXPECT_EQ(i->type, c.type);
            // The lookup goes by the decoded type, 1 to 7, and not by t, which runs to 15.
            EXPECT_EQ(i->mode, lookup_type[c.type] | 0750);
            EXPECT_EQ(i->uid, 1000 + c.uid_index);
            EXPECT_EQ(i->gid, 5004u);
            EXPECT_EQ(i->time, c.time);
            switch (c.type) {
            case 1:
                EXPECT_EQ(i->data, 0x40000);
                EXPECT_EQ(i->offset, 100);
                EXPECT_EQ(i->start, 0xABCDEF);
                break;
            case 2: {
                EXPECT_EQ(i->data, 5000);
                EXPECT_EQ(i->start, 0x87654321);
                EXPECT_EQ(i->blocks, 2);  // 5000 bytes in 4096-byte blocks, no fragment
                EXPECT_EQ(i->fragment_bytes, 0);
                EXPECT_EQ(i->offset, 0);
                // The list starts at an odd offset in the table, so its 16-bit words cannot be
                // taken to be aligned.
                EXPECT_EQ(i->block_list, test_image().inode_table.data() + 15);
                uint32_t words[2];
                ASSERT_EQ(squashfs_ops_1.read_block_list(test_image(), words, i->block_list, 2), 1);
                EXPECT_EQ(words[0], 0x01000200u);
                EXPECT_EQ(words[1], 0x123u);
                break;
            }
            case 3:
                EXPECT_EQ(i->data, 3);
                EXPECT_STREQ(i->symlink, "xyz");
                break;
            case 4:
            case 5:
                EXPECT_EQ(i->data, 0x0102);
                break;
            default:
                EXPECT_EQ(i->data, 0);
                break;
            }
        }
    }
}

TEST(ReadInode1, GidIndex15IsTheUid) {
    for (int be : {0, 1}) {
        bytes b;
        // Index 15 lies past the 14 gids, and index 14 is refused as such elsewhere; 15 alone is
        // the mark for "same as the uid".
        put_base_1(b, 3, 0777, 2, 15, be);
        put(b, 0, "symlink_inode_1", "symlink_size", 1, be);
        b.push_back('t');
        // Nothing follows the target, so its last byte is also the last of the table and must
        // still be accepted.
        set_table(b, be);
        inode_record* i = read_inode_1(test_image(), 100, 0, test_record());
        ASSERT_NE(i, nullptr);
        EXPECT_EQ(i->uid, 1002u);
        EXPECT_EQ(i->gid, 1002u);
    }
}

// Id indexes, inodes, block size lists and link targets outside their
// tables are refused with what was found and where.
TEST(LegacyInodes, RefuseWhatLiesOutsideTheirTables) {
    struct refusal {
        const char* what;
        inode_record* (*read)(const image&, uint32_t, uint32_t, inode_record&);
        bytes table;
        // Sets the length of the uid table, so that a case can put its index just one past the
        // last entry.
        unsigned uids;
        std::string err;
    };
    const std::string at = "read_inode: inode at block 100 offset 0 ";
    const std::string past = at + "runs past the end of the inode table\n";

    // Type field 0 with uid_high 15 gives 15 * 16 = 240, and the uid of 15 stored next makes 255.
    // A table has at most 255 entries, numbered 0 to 254.
    bytes v1_socket_255 = inode_1(0, 0, 7, 15);
    put(v1_socket_255, 0, "ipc_inode_1", "uid", 15, 0);  // uid index 255: beyond any uid table
    // Type field 15 carries the high part 2, so a uid of 15 gives 32 + 15 = 47, the highest index
    // that a device can have.
    bytes v1_dev_47 = inode_1(15, 0);
    put(v1_dev_47, 0, "dev_inode_1", "uid", 15, 0);  // uid index 47
    bytes v1_gid = inode_1(4, 0);
    put(v1_gid, 0, "dev_inode_1", "guid", 14, 0);  // gid index 14 of 14
    bytes v1_ipc_short = {0x00, 0x00, 0x00};  // t = 0 needs a fourth byte
    bytes v1_list = inode_1(2, 0);
    v1_list.resize(15 + 2);  // room for 1 of the 2 block words
    bytes v2_gid;
    put_base_2(v2_gid, 6, 0644, 0, 14, 0);
    bytes v2_uid;
    put_base_2(v2_uid, 6, 0644, 47, 255, 0);
    bytes v2_dir = inode_2(1, 0);
    // A version-2 directory inode takes 15 bytes; this drops the last byte of start_block.
    v2_dir.resize(14);
    bytes v2_list = inode_2(2, 0);
    v2_list.resize(24 + 4);
    bytes v2_link = inode_2(3, 0);
    // Six fixed bytes and 4 of the 5 bytes of the target: the stored length has to be checked
    // against the table, not just the fixed part.
    v2_link.resize(6 + 4);
    bytes v2_tail = inode_2(2, 0);
    // The tail would end at 4000 + 1808 = 5808. The fields are in range one by one, and it is
    // their sum that is refused.
    put(v2_tail, 0, "reg_inode_2", "offset", 4000, 0);  // 1808 bytes from offset 4000 of a 4096-byte block
    bytes v2_huge;
    put_base_2(v2_huge, 2, 0644, 0, 255, 0);
    put(v2_huge, 0, "reg_inode_2", "fragment", 0xFFFFFFFF, 0);
    // The table ends after the 24 fixed bytes, while the list would need 4 MB, so the length has
    // to be checked before the list is used.
    put(v2_huge, 0, "reg_inode_2", "file_size", 0xFFFFFFFF, 0);  // 1048576 size words that are not there

    const refusal cases[] = {
        {"version-1 uid index 255", read_inode_1, v1_socket_255, 255,
         at + "has uid index 255, but the uid table has 255 entries\n"},
        {"version-1 uid index 47", read_inode_1, v1_dev_47, 47,
         at + "has uid index 47, but the uid table has 47 entries\n"},
        {"version-1 gid index", read_inode_1, v1_gid, 48, at + "has gid index 14, but the gid table has 14 entries\n"},
        {"version-1 short fifo", read_inode_1, v1_ipc_short, 48, past},
        {"version-1 block list", read_inode_1, v1_list, 48, past},
        {"version-2 gid index", read_inode_2, v2_gid, 48, at + "has gid index 14, but the gid table has 14 entries\n"},
        {"version-2 uid index", read_inode_2, v2_uid, 47, at + "has uid index 47, but the uid table has 47 entries\n"},
        {"version-2 short directory", read_inode_2, v2_dir, 48, past},
        {"version-2 block list", read_inode_2, v2_list, 48, past},
        {"version-2 link target", read_inode_2, v2_link, 48, past},
        {"version-2 huge file", read_inode_2, v2_huge, 48, past},
        {"version-2 fragment tail", read_inode_2, v2_tail, 48,
         at + "has a fragment tail of 1808 bytes at offset 4000, beyond the block size 4096\n"},
    };
    for (const refusal& c : cases) {
        SCOPED_TRACE(c.what);
        set_table(c.table, 0, c.uids, 14);
        testing::internal::CaptureStderr();
        EXPECT_EQ(c.read(test_image(), 100, 0, test_record()), nullptr);
        EXPECT_EQ(testing::internal::GetCapturedStderr(), c.err);
    }
    // At the edge: uid index 254 of 255 and 46 of 47 are read.
    put(v1_socket_255, 0, "ipc_inode_1", "uid", 14, 0);
    // The index is now 240 + 14 = 254, the last of 255 entries, which holds 1000 + 254.
    set_table(v1_socket_255, 0, 255, 14);
    ASSERT_NE(read_inode_1(test_image(), 100, 0, test_record()), nullptr);
    EXPECT_EQ(read_inode_1(test_image(), 100, 0, test_record())->uid, 1254u);
}

TEST(ReadInode1, ReadsAnInodeThatCrossesABlockBoundary) {
    // Puts the first 2 bytes of the inode at the end of an 8192-byte metadata block and the rest
    // in the next one.
    bytes b(8192 - 2, 0);
    bytes dev = inode_1(14, 1);  // block device, uid index 32 + 9
    b.insert(b.end(), dev.begin(), dev.end());
    set_table(b, 1);
    // The second block comes from another image position, 600, but its contents follow the first's
    // directly in inode_table, so the inode is in one piece there. This has to come after
    // set_table, which clears the hash.
    add_entry(test_image().inode_table_hash, 600, 8192);
    inode_record* i = read_inode_1(test_image(), 100, 8192 - 2, test_record());
    ASSERT_NE(i, nullptr);
    EXPECT_EQ(i->type, 4);
    EXPECT_EQ(i->data, 0x0102);
    EXPECT_EQ(i->uid, 1041u);
}

// ---- version-1 block size words ---------------------------------------------

TEST(ReadBlockList1, WidensEachWordToASizeWord) {
    struct word_case {
        uint16_t word;
        uint32_t size_word;
    };
    // The top bit, which marks a block stored uncompressed, moves from bit 15 to bit 24, and the
    // low 15 bits stay the length. 32768 does not fit in 15 bits, so a length of 0 stands for it.
    const word_case cases[] = {
        {0x8200, 0x01000200},  // 512 bytes stored uncompressed
        {0x0000, 0x00008000},  // 32768 bytes, compressed
        {0x8000, 0x01008000},  // 32768 bytes, stored uncompressed
        {0x7FFF, 0x00007FFF},
        {0x0001, 0x00000001},
    };
    for (int be : {0, 1}) {
        reset_format();
        test_image().swap = be;
        // As large as the longest length in the table; with a smaller block size the two
        // 32768-byte words would be refused.
        test_image().sBlk.block_size = 32768;
        bytes list;
        for (const word_case& c : cases) put(list, list.size(), 0, 16, c.word, be);
        std::vector<uint32_t> words(std::size(cases));
        ASSERT_EQ(read_block_list_1(test_image(), words.data(), list.data(), static_cast<int>(words.size())), 1);
        for (size_t k = 0; k < std::size(cases); k++)
            EXPECT_EQ(words[k], cases[k].size_word) << "word " << k << " big-endian " << be;
    }
    // 0x8200 is stored as 0x00 0x82 little-endian, 0x82 0x00 big-endian.
    const unsigned char little[] = {0x00, 0x82}, big[] = {0x82, 0x00};
    uint32_t word;
    test_image().swap = 0;
    ASSERT_EQ(read_block_list_1(test_image(), &word, little, 1), 1);
    EXPECT_EQ(word, 0x01000200u);
    test_image().swap = 1;
    ASSERT_EQ(read_block_list_1(test_image(), &word, big, 1), 1);
    EXPECT_EQ(word, 0x01000200u);
}

TEST(ReadBlockList1, RefusesABlockLongerThanTheBlockSize) {
    reset_format();
    test_image().sBlk.block_size = 4096;
    bytes list;
    // 0x1000 is 4096, exactly the block size, and is accepted. The failure therefore comes from
    // the second word, which the message counts as block 1.
    put(list, 0, 0, 16, 0x1000, 0);
    put(list, 2, 0, 16, 0x0000, 0);  // 32768
    uint32_t words[2];
    testing::internal::CaptureStderr();
    EXPECT_EQ(read_block_list_1(test_image(), words, list.data(), 2), 0);
    EXPECT_EQ(testing::internal::GetCapturedStderr(),
              "read_block_list: block 1 has a stored length of 32768, more than the block size 4096\n");
}

}  // namespace
