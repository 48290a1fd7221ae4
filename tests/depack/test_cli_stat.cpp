// The -stat report of an image's superblock.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <ctime>

#include "depack/cli/stat.h"
#include "test_format_util.h"

using namespace fmt_test;

namespace {

// Feeds hand-made superblocks to read_super and checks the text that squashfs_stat then prints
// about them. Each test fills in the fields, turns them into bytes and passes these to stat_of,
// which resets the format state, pads the bytes, reads the superblock and captures the report.
// Reading has to come before reporting, since both calls work on the same test_image(). The
// fixture sets the time zone before each test, because the report holds a formatted date.
std::string stat_of(const bytes& image) {
    reset_format();
    // A superblock alone: the bytes it claims to use follow it (zeros), so
    // that it is no image cut short.
    bytes whole = image;
    // 4 Mbytes cover the largest size claimed here, 3 * 1048576 + 512 = 3146240 bytes; the max
    // keeps a longer image whole.
    whole.resize(std::max<size_t>(whole.size(), 4u << 20));
    image_file file(whole);
    testing::internal::CaptureStderr();
    EXPECT_FALSE(read_super(test_image(), "fs.img").failed());
    testing::internal::GetCapturedStderr();
    testing::internal::CaptureStdout();
    squashfs_stat(test_image(), "fs.img");
    fflush(stdout);
    return testing::internal::GetCapturedStdout();
}

class StatReport : public testing::Test {
protected:
    // The expected dates are written in UTC, and tzset makes the C library take up the new TZ
    // value.
    void SetUp() override {
        setenv("TZ", "UTC", 1);
        tzset();
    }
};

TEST_F(StatReport, ReportsAVersion3ImageInEitherByteOrder) {
    for (int be : {0, 1}) {
        super_fields s = small_image(be);
        s.mkfs_time = 1268557500;  // 2010-03-14 09:05 UTC
        s.flags = SQUASHFS_CHECK | SQUASHFS_DUPLICATE;
        // 3146240 bytes are exactly 3072.50 Kbytes but 3.0005 Mbytes, which the report rounds to
        // 3.00.
        s.bytes_used = 3 * 1048576 + 512;
        s.inode_count = 3;
        s.uid_count = 2;
        s.guid_count = 1;
        s.fragment_count = 7;
        std::string want = std::string("Found a valid ") + (be ? "big" : "little") +
                           " endian SQUASHFS 3:1 superblock on fs.img.\n"
                           "Creation or last append time Sun Mar 14 09:05:00 2010\n"
                           "Filesystem is not exportable via NFS\n"
                           "Inodes are compressed\n"
                           "Data is compressed\n"
                           "Fragments are compressed\n"
                           "Check data is present in the filesystem\n"
                           "Fragments are present in the filesystem\n"
                           "Always_use_fragments option is not specified\n"
                           "Duplicates are removed\n"
                           "Filesystem size 3072.50 Kbytes (3.00 Mbytes)\n"
                           "Block size 4096\n"
                           "Number of fragments 7\n"
                           "Number of inodes 3\n"
                           "Number of uids 2\n"
                           "Number of gids 1\n";
        EXPECT_EQ(stat_of(image_of(s)), want) << "big-endian: " << be;
    }
}

TEST_F(StatReport, FollowsTheFlagBits) {
    super_fields s = small_image(0);
    // The NOI, NOD and NOF bits switch compression off, so a set bit reads as "uncompressed".
    // SQUASHFS_DUPLICATE is left out, which turns its line to "not removed".
    s.flags = SQUASHFS_NOI | SQUASHFS_NOD | SQUASHFS_NOF | SQUASHFS_ALWAYS_FRAG | SQUASHFS_EXPORT;
    std::string out = stat_of(image_of(s));
    EXPECT_NE(out.find("Filesystem is exportable via NFS\n"), std::string::npos);
    // Searching for the joined lines also checks their order and that nothing stands between them.
    EXPECT_NE(out.find("Inodes are uncompressed\nData is uncompressed\nFragments are uncompressed\n"
                       "Check data is not present in the filesystem\n"
                       "Fragments are present in the filesystem\n"
                       "Always_use_fragments option is specified\n"
                       "Duplicates are not removed\n"),
              std::string::npos)
        << out;

    // Without fragments the compression line goes.
    s.flags = SQUASHFS_NO_FRAG;
    out = stat_of(image_of(s));
    EXPECT_EQ(out.find("Fragments are compressed"), std::string::npos);
    EXPECT_NE(out.find("Fragments are not present in the filesystem\n"), std::string::npos);
}

TEST_F(StatReport, Version1HasNoFragmentLines) {
    legacy_super_fields s1;
    s1.major = 1;
    s1.bytes_used = 2048;
    s1.uid_start = 190;
    s1.inode_table_start = 119;
    s1.directory_table_start = 150;
    s1.block_size_16 = 32768;
    s1.block_log = 15;
    // Neither bit shows in the report: the fragment line says "not supported" and no fragment
    // compression line appears. Duplicates count as removed although SQUASHFS_DUPLICATE is not
    // set.
    s1.flags = SQUASHFS_NO_FRAG | SQUASHFS_NOF;  // ignored for version 1
    std::string out = stat_of(make_legacy_super(s1, 200));
    EXPECT_EQ(out,
              "Found a valid little endian SQUASHFS 1:0 superblock on fs.img.\n"
              "Creation or last append time Thu Jan  1 00:00:00 1970\n"
              "Filesystem is not exportable via NFS\n"
              "Inodes are compressed\n"
              "Data is compressed\n"
              "Check data is not present in the filesystem\n"
              "Fragments are not supported by the filesystem\n"
              "Duplicates are removed\n"
              "Filesystem size 2.00 Kbytes (0.00 Mbytes)\n"
              "Block size 32768\n"
              "Number of inodes 0\n"
              "Number of uids 0\n"
              "Number of gids 0\n");
}

}  // namespace
