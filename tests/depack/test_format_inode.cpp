// Version-3 inodes decoded into inode_record, in both byte orders.
#include <gtest/gtest.h>

#include <cstring>

#include "test_format_util.h"

using namespace fmt_test;

namespace {

uint32_t ids[] = {1000, 0, 42};  // uids 1000 and 0, gid 42

// Sets up an inode table of one metadata block at image position 500 (the
// inode table starts at 400), with block size 4096, 2 uids and 1 gid.
void set_table(const bytes& contents, int be) {
    start_tables(be, ids, 2, 1);
    test_image().sBlk.inode_table_start = 400;
    test_image().sBlk.fragment_count = 10;
    test_image().inode_table = contents;
    add_entry(test_image().inode_table_hash, 500, 0);
}

// The base header at `at`: type, mode, uid index 0, gid index 0, mtime,
// inode number.
void put_base(bytes& b, size_t at, unsigned type, unsigned mode, int be, unsigned uid = 0,
              unsigned guid = 0) {
    put(b, at, "ipc_inode_3", "type", type, be);
    put(b, at, "ipc_inode_3", "mode", mode, be);
    put(b, at, "ipc_inode_3", "uid", uid, be);
    put(b, at, "ipc_inode_3", "guid", guid, be);
    put(b, at, "ipc_inode_3", "mtime", 1268557500, be);
    put(b, at, "ipc_inode_3", "inode_number", 77, be);
}

// One inode of each type code, its expected decoding, in either order.
struct inode_case {
    unsigned type;
    int mode;
    int64_t data;
};

bytes inode_of(unsigned type, int be, size_t at = 10) {
    bytes b(at, 0xAA);
    put_base(b, at, type, 0755, be, 1, 0);
    switch (type) {
    case 1:
        put(b, at, "dir_inode_3", "nlink", 2, be);
        put(b, at, "dir_inode_3", "file_size", 0x7FFFF, be);
        put(b, at, "dir_inode_3", "offset", 0x1ABC, be);
        put(b, at, "dir_inode_3", "start_block", 0xCAFE, be);
        put(b, at, "dir_inode_3", "parent_inode", 1, be);
        break;
    case 8:
        put(b, at, "ldir_inode_3", "nlink", 2, be);
        put(b, at, "ldir_inode_3", "file_size", 0x7FFFFFF, be);
        put(b, at, "ldir_inode_3", "offset", 0x1ABC, be);
        put(b, at, "ldir_inode_3", "start_block", 0xCAFE, be);
        put(b, at, "ldir_inode_3", "index_count", 0, be);
        put(b, at, "ldir_inode_3", "parent_inode", 1, be);
        break;
    case 2:
        put(b, at, "reg_inode_3", "start_block", 0x123456789A, be);
        put(b, at, "reg_inode_3", "fragment", 5, be);
        put(b, at, "reg_inode_3", "offset", 100, be);
        put(b, at, "reg_inode_3", "file_size", 10000, be);
        put(b, at + 32, 0, 32, 0x01000200, be);  // block size list: 2 words
        put(b, at + 36, 0, 32, 0x00000300, be);
        break;
    case 9:
        put(b, at, "lreg_inode_3", "nlink", 1, be);
        put(b, at, "lreg_inode_3", "start_block", 0x123456789A, be);
        put(b, at, "lreg_inode_3", "fragment", 0xFFFFFFFF, be);
        put(b, at, "lreg_inode_3", "offset", 0, be);
        put(b, at, "lreg_inode_3", "file_size", 10000, be);
        for (int k = 0; k < 3; k++) put(b, at + 40 + 4 * k, 0, 32, 0x100 + k, be);
        break;
    case 3:
        put(b, at, "symlink_inode_3", "nlink", 1, be);
        put(b, at, "symlink_inode_3", "symlink_size", 5, be);
        for (char c : std::string("a/b/c")) b.push_back(c);
        break;
    case 4:
    case 5:
        put(b, at, "dev_inode_3", "nlink", 1, be);
        put(b, at, "dev_inode_3", "rdev", 0x0840, be);
        break;
    default:  // 6, 7 and the invalid codes: the base header only
        break;
    }
    b.resize(b.size() + 4, 0);
    return b;
}

TEST(ReadInode, DecodesEveryTypeCodeInBothByteOrders) {
    const inode_case cases[] = {
        {1, 0x4000 | 0755, 0x7FFFF}, {2, 0x8000 | 0755, 10000}, {3, 0xA000 | 0755, 5},
        {4, 0x6000 | 0755, 0x0840},  {5, 0x2000 | 0755, 0x0840}, {6, 0x1000 | 0755, 0},
        {7, 0xC000 | 0755, 0},       {8, 0x4000 | 0755, 0x7FFFFFF}, {9, 0x8000 | 0755, 10000},
    };
    for (int be : {0, 1}) {
        for (const inode_case& c : cases) {
            SCOPED_TRACE(testing::Message() << "type " << c.type << " big-endian " << be);
            set_table(inode_of(c.type, be), be);
            inode_record* i = read_inode(test_image(), 100, 10, test_record());  // block 100 + 400 = position 500
            ASSERT_NE(i, nullptr);
            EXPECT_EQ(i->type, static_cast<int>(c.type));
            EXPECT_EQ(i->mode, c.mode);
            EXPECT_EQ(i->data, c.data);
            EXPECT_EQ(i->uid, 0u);    // uid index 1
            EXPECT_EQ(i->gid, 42u);   // gid index 0
            EXPECT_EQ(i->time, 1268557500u);
            EXPECT_EQ(i->inode_number, 77);
            if (c.type == 1 || c.type == 8) {
                EXPECT_EQ(i->offset, 0x1ABC);
                EXPECT_EQ(i->start, 0xCAFE);
            }
            if (c.type == 2) {
                // 10000 bytes in 4096-byte blocks with a fragment: 2 blocks
                // and 1808 bytes in fragment 5 at offset 100.
                EXPECT_EQ(i->blocks, 2);
                EXPECT_EQ(i->fragment_bytes, 1808);
                EXPECT_EQ(i->fragment, 5u);
                EXPECT_EQ(i->offset, 100);
                EXPECT_EQ(i->start, 0x123456789A);
                EXPECT_EQ(i->block_list, test_image().inode_table.data() + 10 + 32);
                uint32_t words[2];
                ASSERT_EQ(read_block_list(test_image(), words, i->block_list, 2), 1);
                EXPECT_EQ(words[0], 0x01000200u);
                EXPECT_EQ(words[1], 0x300u);
            }
            if (c.type == 9) {
                // No fragment: the tail is a third block.
                EXPECT_EQ(i->blocks, 3);
                EXPECT_EQ(i->fragment_bytes, 0);
                EXPECT_EQ(i->fragment, 0xFFFFFFFFu);
                EXPECT_EQ(i->start, 0x123456789A);
                EXPECT_EQ(i->block_list, test_image().inode_table.data() + 10 + 40);
            }
            if (c.type == 3) {
                EXPECT_STREQ(i->symlink, "a/b/c");
            }
        }
    }
}

TEST(ReadInode, RefusesUnknownTypeCodes) {
    for (unsigned type : {0u, 10u, 15u}) {
        set_table(inode_of(type, 0), 0);
        testing::internal::CaptureStderr();
        EXPECT_EQ(read_inode(test_image(), 100, 10, test_record()), nullptr);
        EXPECT_EQ(testing::internal::GetCapturedStderr(),
                  "Unknown inode type " + std::to_string(type) + " in read_inode!\n");
    }
}

TEST(ReadInode, MissingBlockGivesNoneWithoutAMessage) {
    set_table(inode_of(6, 0), 0);
    testing::internal::CaptureStderr();
    EXPECT_EQ(read_inode(test_image(), 101, 10, test_record()), nullptr);
    EXPECT_EQ(testing::internal::GetCapturedStderr(), "");
}

TEST(ReadInode, BlockCountsFollowTheFragment) {
    struct count_case {
        uint32_t size, fragment;
        int blocks, tail;
    };
    const count_case cases[] = {
        {10000, 5, 2, 1808}, {10000, 0xFFFFFFFF, 3, 0}, {8192, 3, 2, 0}, {0, 0xFFFFFFFF, 0, 0},
        {4095, 0, 0, 4095},
    };
    for (const count_case& c : cases) {
        bytes b;
        put_base(b, 0, 2, 0644, 0);
        put(b, 0, "reg_inode_3", "start_block", 0, 0);
        put(b, 0, "reg_inode_3", "fragment", c.fragment, 0);
        put(b, 0, "reg_inode_3", "offset", 0, 0);
        put(b, 0, "reg_inode_3", "file_size", c.size, 0);
        b.resize(32 + 4 * c.blocks);
        set_table(b, 0);
        inode_record* i = read_inode(test_image(), 100, 0, test_record());
        ASSERT_NE(i, nullptr) << c.size;
        EXPECT_EQ(i->blocks, c.blocks) << c.size;
        EXPECT_EQ(i->fragment_bytes, c.tail) << c.size;
    }
}

TEST(ReadInode, GidIndex255IsTheUid) {
    bytes b;
    put_base(b, 0, 6, 0600, 1, /*uid*/ 0, /*guid*/ 255);
    set_table(b, 1);
    inode_record* i = read_inode(test_image(), 100, 0, test_record());
    ASSERT_NE(i, nullptr);
    EXPECT_EQ(i->uid, 1000u);
    EXPECT_EQ(i->gid, 1000u);
}

TEST(ReadInode, ReadsAnInodeThatCrossesABlockBoundary) {
    // Two metadata blocks, the second at position 600: an inode starting
    // near the end of the first continues into the second.
    bytes b(8192 - 6, 0);
    put_base(b, 8192 - 6, 4, 0640, 0);
    put(b, 8192 - 6, "dev_inode_3", "nlink", 1, 0);
    put(b, 8192 - 6, "dev_inode_3", "rdev", 0x0102, 0);
    set_table(b, 0);
    add_entry(test_image().inode_table_hash, 600, 8192);
    inode_record* i = read_inode(test_image(), 100, 8192 - 6, test_record());
    ASSERT_NE(i, nullptr);
    EXPECT_EQ(i->data, 0x0102);
    EXPECT_EQ(i->mode, 0x6000 | 0640);
}

TEST(ReadInode, TheRecordIsReusedByEveryCall) {
    bytes b = inode_of(4, 0, 0);
    size_t second = b.size();
    bytes more = inode_of(5, 0, 0);
    put(more, 0, "dev_inode_3", "rdev", 0x0909, 0);
    append(b, more);
    set_table(b, 0);
    inode_record* first = read_inode(test_image(), 100, 0, test_record());
    ASSERT_NE(first, nullptr);
    EXPECT_EQ(first->type, 4);
    inode_record* again = read_inode(test_image(), 100, second, test_record());
    EXPECT_EQ(again, first);
    EXPECT_EQ(first->type, 5);
    EXPECT_EQ(first->data, 0x0909);
}

TEST(ReadInode, RefusesWhatLiesOutsideItsTables) {
    struct refusal {
        const char* what;
        bytes table;
        uint32_t offset;
        std::string err;
    };
    const std::string at = "read_inode: inode at block 100 offset ";
    bytes bad_uid;
    put_base(bad_uid, 0, 6, 0644, 0, 2, 0);
    bytes bad_gid;
    put_base(bad_gid, 0, 6, 0644, 0, 0, 1);
    bytes short_dir;
    put_base(short_dir, 0, 1, 0755, 0);
    short_dir.resize(27);
    bytes long_list = inode_of(2, 0, 0);
    long_list.resize(32 + 4);  // room for 1 of the 2 size words
    bytes long_link = inode_of(3, 0, 0);
    long_link.resize(18 + 4);  // 4 of the 5 target bytes
    bytes huge_file;
    put_base(huge_file, 0, 9, 0644, 0);
    put(huge_file, 0, "lreg_inode_3", "fragment", 0xFFFFFFFF, 0);
    put(huge_file, 0, "lreg_inode_3", "file_size", ~0ull, 0);
    bytes huge_reg;  // 0xFFFFFFFF bytes: 1048576 blocks, not a wrapped 0
    put_base(huge_reg, 0, 2, 0644, 0);
    put(huge_reg, 0, "reg_inode_3", "fragment", 0xFFFFFFFF, 0);
    put(huge_reg, 0, "reg_inode_3", "file_size", 0xFFFFFFFF, 0);
    huge_reg.resize(32 + 4 * 1000);
    bytes bad_tail = inode_of(2, 0, 0);
    put(bad_tail, 0, "reg_inode_3", "offset", 4000, 0);  // 1808 tail bytes at 4000 of 4096
    const std::string past = "runs past the end of the inode table\n";
    std::vector<refusal> cases = {
        {"header past the end", bytes(20, 0), 10, at + "10 " + past},
        {"offset far past the end", bytes(20, 0), 0xFFFF, at + "65535 " + past},
        {"uid index", bad_uid, 0, at + "0 has uid index 2, but the uid table has 2 entries\n"},
        {"gid index", bad_gid, 0, at + "0 has gid index 1, but the gid table has 1 entries\n"},
        {"directory inode cut short", short_dir, 0, at + "0 " + past},
        {"block list past the end", long_list, 0, at + "0 " + past},
        {"symlink target past the end", long_link, 0, at + "0 " + past},
        {"block count of a 64-bit size", huge_file, 0, at + "0 " + past},
        {"block count of a 32-bit size", huge_reg, 0, at + "0 " + past},
        {"fragment tail past the block", bad_tail, 0,
         at + "0 has a fragment tail of 1808 bytes at offset 4000, beyond the block size 4096\n"},
    };
    for (refusal& c : cases) {
        set_table(c.table, 0);
        testing::internal::CaptureStderr();
        EXPECT_EQ(read_inode(test_image(), 100, c.offset, test_record()), nullptr) << c.what;
        EXPECT_EQ(testing::internal::GetCapturedStderr(), c.err) << c.what;
    }
}

TEST(ReadBlockList, DecodesInTheImagesOrderAndRefusesOversizedBlocks) {
    reset_format();
    test_image().sBlk.block_size = 4096;
    bytes words;
    put(words, 0, 0, 32, 0x01001000, 1);  // 4096 stored uncompressed
    put(words, 4, 0, 32, 0, 1);           // a hole
    put(words, 8, 0, 32, 0x00001001, 1);  // 4097: too long
    test_image().swap = 1;
    uint32_t out[3];
    EXPECT_EQ(read_block_list(test_image(), out, words.data(), 2), 1);
    EXPECT_EQ(out[0], 0x01001000u);
    EXPECT_EQ(out[1], 0u);
    testing::internal::CaptureStderr();
    EXPECT_EQ(read_block_list(test_image(), out, words.data(), 3), 0);
    EXPECT_EQ(testing::internal::GetCapturedStderr(),
              "read_block_list: block 2 has a stored length of 4097, more than the block size 4096\n");
}

}  // namespace
