// Recognising an image: magic, byte order, version and sizes.
#include <gtest/gtest.h>

#include <algorithm>

#include <cstdlib>
#include <ctime>

#include "depack/format/framing.h"
#include "depack/format/versions.h"
#include "test_format_util.h"

using namespace fmt_test;

namespace {

// Builds superblocks in memory, hands them to read_super and compares what it returns, what it
// prints and what it leaves in the shared test_image(). read_super_of starts from reset_format()
// on each call, so one test can read several images in turn and look at the fields of the latest.
// Refusals are compared with their full text, and one test asks the version table directly, so
// that the table and the superblock check are held to the same answers.
struct read_result {
    int ok;
    std::string err;
};

read_result read_super_of(const bytes& image) {
    reset_format();
    image_file file(image);
    // What a run writes: the notices on the way, then the refusal.
    testing::internal::CaptureStderr();
    // Notices go to stderr while read_super runs, but the refusal comes back in the returned
    // object. Capturing therefore has to start before the call and end after it, and joining the
    // two in that order lets a test compare one string.
    fatal refused = read_super(test_image(), "img");
    std::string err = testing::internal::GetCapturedStderr();
    return {refused.failed() ? 0 : 1, err + refused.text()};
}

TEST(ReadSuper, AcceptsLittleEndianVersion3) {
    for (unsigned minor : {0u, 1u}) {
        super_fields s = small_image(0);
        s.minor = minor;
        read_result r = read_super_of(image_of(s));
        EXPECT_EQ(r.ok, 1);
        EXPECT_EQ(r.err, "");
        EXPECT_EQ(test_image().swap, 0);
        EXPECT_EQ(test_image().sBlk.minor, minor);
        EXPECT_EQ(test_image().sBlk.block_size, 4096u);
        EXPECT_EQ(test_image().sBlk.inode_table_start, 119u);
        // Comparing function pointers shows which version's operations were chosen, which the
        // superblock fields alone would not tell.
        EXPECT_EQ(test_image().s_ops.read_inode, squashfs_ops_3.read_inode);
        EXPECT_EQ(test_image().s_ops.squashfs_opendir, squashfs_ops_3.squashfs_opendir);
    }
}

TEST(ReadSuper, ReadsABigEndianImageAfterANotice) {
    super_fields s = small_image(1);
    s.block_size = 131072;
    s.block_log = 17;
    // This value needs 33 bits, so a swap that lost the upper half would show; it stands for block
    // 0x12345 and offset 0x67.
    s.root_inode = 0x123450067;
    bytes image = image_of(s);
    EXPECT_EQ(std::string(image.begin(), image.begin() + 4), "sqsh");
    // Bytes 34 and 35 hold block_log, 17 or 0x11, high byte first, which proves that the image
    // itself is big-endian before the reader is judged by it.
    EXPECT_EQ(image[34], 0x00);
    EXPECT_EQ(image[35], 0x11);
    read_result r = read_super_of(image);
    EXPECT_EQ(r.ok, 1);
    EXPECT_EQ(r.err, "Reading a different endian SQUASHFS filesystem on img\n");
    EXPECT_EQ(test_image().swap, 1);
    EXPECT_EQ(test_image().sBlk.block_log, 17);
    EXPECT_EQ(test_image().sBlk.block_size, 131072u);
    EXPECT_EQ(test_image().sBlk.root_inode, 0x123450067u);
    EXPECT_EQ(test_image().sBlk.directory_table_start, 160u);
}

TEST(ReadSuper, RefusesWhatItCannotRead) {
    struct refusal {
        const char* what;
        bytes image;
        const char* err;
    };
    auto version = [](unsigned major, unsigned minor) {
        super_fields s = small_image(0);
        s.major = major;
        s.minor = minor;
        return image_of(s);
    };
    bytes bad_magic = image_of(small_image(0));
    // The little-endian magic is "hsqs": here only its last byte is wrong, while tiny below is a
    // correct start cut one byte short.
    bad_magic[3] = 'x';
    bytes tiny = {'h', 's', 'q'};
    const char* later = "which is a later filesystem version than I support!\n";
    std::vector<refusal> cases = {
        {"empty file", {}, "Can't find a SQUASHFS superblock on img\n"},
        {"three bytes", tiny, "Can't find a SQUASHFS superblock on img\n"},
        {"bad magic", bad_magic, "Can't find a SQUASHFS superblock on img\n"},
        {"0.5", version(0, 5), "Filesystem on img is (0:5), "},
        {"3.2", version(3, 2), "Filesystem on img is (3:2), "},
        {"4.1", version(4, 1), "Filesystem on img is (4:1), "},
        {"5.0", version(5, 0), "Filesystem on img is (5:0), "},
    };
    for (refusal& c : cases) {
        read_result r = read_super_of(c.image);
        EXPECT_EQ(r.ok, 0) << c.what;
        std::string want = c.err;
        if (want.rfind("Filesystem", 0) == 0) want += later;
        EXPECT_EQ(r.err, want) << c.what;
    }
}

// The one table of versions decides both what read_super takes and what a
// search finds: each (major, minor) it holds is read, every other refused.
TEST(VersionTable, HoldsExactlyTheVersionsRead) {
    struct row {
        unsigned major, minor;
        bool read;
    };
    // Among the minors tried, version 3 takes only 0, 1 and 76; the refused neighbours 75 and 77
    // show that 76 is a single value and not the edge of a range.
    const row rows[] = {{0, 0, false},  {1, 0, true},   {1, 0xFFFF, true}, {2, 0, true},  {2, 7, true},
                        {3, 0, true},   {3, 1, true},   {3, 2, false},     {3, 75, false}, {3, 76, true},
                        {3, 77, false}, {4, 0, true},   {4, 1, false},     {5, 0, false}};
    for (const row& r : rows) {
        const format_version* v = find_version(r.major, r.minor);
        EXPECT_EQ(v != nullptr, r.read) << r.major << "." << r.minor;
        // The version-3 layout, for the rows whose superblock has it.
        if (r.major != 1 && r.major != 2 && r.major != 4) {
            super_fields s = small_image(0);
            s.major = r.major;
            s.minor = r.minor;
            bytes image = image_of(s);
            found_super found;
            EXPECT_EQ(plausible_super(image.data(), image.size(), image.size(), &found) == super_fault::none,
                      r.read)
                << r.major << "." << r.minor;
        }
    }
    EXPECT_EQ(find_version(3, 76)->framings, &legacy_76_framings);
    EXPECT_EQ(find_version(3, 1)->framings, &legacy_framings);
    // For 4.0 the second argument chooses the framings: 2 gives the lzma ones and 4 gives null, so
    // a caller has to check the result.
    EXPECT_EQ(framings_of(*find_version(4, 0), 2), &lzma_framings);
    EXPECT_EQ(framings_of(*find_version(4, 0), 4), nullptr);
}

TEST(ReadSuper, RefusesSizesTheImageCannotHold) {
    super_fields huge = small_image(0);
    huge.inode_count = 0xFFFFFFFF;
    read_result r = read_super_of(image_of(huge));
    EXPECT_EQ(r.ok, 0);
    EXPECT_EQ(r.err, "Filesystem on img claims 4294967295 inodes, more than its inode table of 41 "
                     "bytes can hold\n");

    // 41 bytes of inode table are at most 13 metadata blocks of 8192 bytes.
    super_fields most = small_image(0);
    // 106496 / 12 rounds down to 8874. That many inodes at 12 bytes each take 106488 bytes and
    // fit; one more takes 106500 and must be refused.
    most.inode_count = 13 * 8192 / 12;
    EXPECT_EQ(read_super_of(image_of(most)).ok, 1);
    most.inode_count++;
    EXPECT_EQ(read_super_of(image_of(most)).ok, 0);

    super_fields frags = small_image(0);
    frags.fragment_count = 201;
    r = read_super_of(image_of(frags));
    EXPECT_EQ(r.ok, 0);
    EXPECT_EQ(r.err, "Filesystem on img claims 201 fragments, more than an image of 200 bytes can hold\n");

    super_fields odd = small_image(0);
    odd.block_size = 4096;
    // 4096 is 2 to the power 12, so each number is in range alone and only comparing the two
    // refuses the image.
    odd.block_log = 13;
    r = read_super_of(image_of(odd));
    EXPECT_EQ(r.ok, 0);
    EXPECT_EQ(r.err, "Filesystem on img has block size 4096 with block_log 13; a power of two from "
                     "4096 to 1048576 and its logarithm are expected\n");
    // Now the two agree, 2 to the power 21 being 2097152, so only the upper limit of 1048576 can
    // refuse it.
    odd.block_size = 1u << 21;
    odd.block_log = 21;
    EXPECT_EQ(read_super_of(image_of(odd)).ok, 0);
}

TEST(ReadSuper, WidensLegacySuperblocks) {
    // Version 1: 32-bit positions, 16-bit block size; the directory table
    // ends where the uid table begins.
    legacy_super_fields s1;
    s1.major = 1;
    s1.inode_count = 3;
    s1.bytes_used = 200;
    s1.uid_start = 190;
    s1.inode_table_start = 119;
    s1.directory_table_start = 150;
    s1.block_size_16 = 32768;
    s1.block_log = 15;
    read_result r = read_super_of(make_legacy_super(s1, 200));
    EXPECT_EQ(r.ok, 1) << r.err;
    EXPECT_EQ(test_image().sBlk.block_size, 32768u);
    EXPECT_EQ(test_image().sBlk.bytes_used, 200u);
    EXPECT_EQ(test_image().sBlk.uid_start, 190u);
    EXPECT_EQ(test_image().sBlk.fragment_table_start, 190u);
    EXPECT_EQ(test_image().sBlk.inode_table_start, 119u);
    EXPECT_EQ(test_image().sBlk.directory_table_start, 150u);
    // A null read_fragment is how version 1 says it has no fragments, so callers must test the
    // pointer before they call it.
    EXPECT_EQ(test_image().s_ops.read_fragment, nullptr);

    // Version 2, big-endian: 32-bit positions, 32-bit block size.
    legacy_super_fields s2;
    s2.be = 1;
    s2.major = 2;
    s2.minor = 1;
    s2.bytes_used = 200;
    s2.inode_table_start = 119;
    s2.directory_table_start = 150;
    s2.block_log = 16;
    // 65536 does not fit in 16 bits, so the value can only have come from the 32-bit field.
    s2.block_size = 65536;
    s2.fragment_table_start = 170;
    r = read_super_of(make_legacy_super(s2, 200));
    EXPECT_EQ(r.ok, 1) << r.err;
    EXPECT_EQ(test_image().sBlk.block_size, 65536u);
    EXPECT_EQ(test_image().sBlk.fragment_table_start, 170u);
    EXPECT_EQ(test_image().sBlk.bytes_used, 200u);
}


}  // namespace
