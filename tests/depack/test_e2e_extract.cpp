// Extraction of whole images, compared entry by entry with their description.
#include <gtest/gtest.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <string>
#include <tuple>

#include "test_e2e_every_kind.h"
#include "test_e2e_extract_tree.h"

namespace {

// 3.x adds a hard link to a device, which an ordinary user cannot make.
const std::string every_kind =
    e2e::every_kind("", {{"/dev/console", "", {"hardlink /dev/console2 target=/dev/console"}}});

// The 15 are all names that are not directories: 7 files, 1 symbolic link, 2 devices, 1 fifo, 1
// socket and 3 hard links. The line is the same for an ordinary user, although the devices are
// then not created.
const std::string to_write = "15 inodes (112 blocks) to write\n\n";

// What varies between the runs of ExtractEveryKind; the rest of the description stays as parsed.
struct image_kind {
    int minor;
    testimg::byte_order order;
};

class ExtractEveryKind : public ::testing::TestWithParam<image_kind> {};

TEST_P(ExtractEveryKind, AsTheSuperuser) {
    if (!e2e::is_root()) GTEST_SKIP() << "needs the superuser";
    kit_test::temp_dir tmp;
    testimg::image_spec spec = testimg::parse_description(every_kind);
    spec.minor = GetParam().minor;
    spec.order = GetParam().order;
    testimg::write_image(spec, tmp / "img");
    std::string dest = tmp / "out";

    auto r = e2e::depack({"-n", "-p", "2", "-d", dest, tmp / "img"});
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.out, "Parallel depack: Using 2 processors\n" + to_write + e2e::summary(7, 5, 1, 2, 1));
    std::string endian = spec.order == testimg::byte_order::big
                             ? "Reading a different endian SQUASHFS filesystem on " + tmp / "img" + "\n"
                             : "";
    EXPECT_EQ(r.err, endian + "create_inode: socket " + dest + "/dev/log ignored\n");
    e2e::check_tree(spec, dest, true);

    // Blocks of zeros are holes, not written data.
    struct stat st;
    ASSERT_EQ(stat((dest + "/zeros").c_str(), &st), 0);
    EXPECT_LT(st.st_blocks * 512, st.st_size / 4);
}

INSTANTIATE_TEST_SUITE_P(Versions, ExtractEveryKind,
                         ::testing::Values(image_kind{1, testimg::byte_order::little},
                                           image_kind{1, testimg::byte_order::big},
                                           image_kind{0, testimg::byte_order::little},
                                           image_kind{0, testimg::byte_order::big}),
                         [](const testing::TestParamInfo<image_kind>& p) {
                             return "v3" + std::to_string(p.param.minor) +
                                    (p.param.order == testimg::byte_order::big ? "_big" : "_little");
                         });

// An ordinary user: no device nodes (and no hard link to one), special bits
// dropped, the created modes kept, everything owned by the user.
TEST(ExtractAsUser, NoDevicesAndPlainModes) {
    if (!e2e::is_root()) GTEST_SKIP() << "switching to an ordinary user needs the superuser";
    kit_test::temp_dir tmp;
    e2e::open_to_all(tmp);
    testimg::image_spec spec = testimg::parse_description(every_kind);
    testimg::write_image(spec, tmp / "img");
    std::string dest = tmp / "out";
    mode_t old = umask(022);
    auto r = e2e::depack({"-n", "-p", "1", "-d", dest, tmp / "img"}, true);
    umask(old);
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.out, "Parallel depack: Using 1 processor\n" + to_write + e2e::summary(7, 5, 1, 0, 1) +
                         "3 entries could not be created (see the messages above)\n");
    EXPECT_EQ(r.err, "create_inode: could not create character device " + dest +
                         "/dev/console, because you're not superuser!\n"
                         "create_inode: failed to create hardlink, because No such file or directory\n"
                         "create_inode: socket " + dest + "/dev/log ignored\n"
                         "create_inode: could not create block device " + dest +
                         "/dev/sda, because you're not superuser!\n");
    e2e::check_tree(spec, dest, false);
}

// A damaged block in the middle of a file fails that file alone.
TEST(ExtractFailures, FailedBlockMidFile) {
    kit_test::temp_dir tmp;
    testimg::image_spec spec;
    spec.opts.block_size = 4096;
    spec.entries = {testimg::make_dir("/", 0755), testimg::make_generated_file("/a", testimg::fill_kind::text, 20000, 1),
                    testimg::make_generated_file("/b", testimg::fill_kind::text, 20000, 2)};
    testimg::layout where;
    testimg::make_image(spec, &where);
    const testimg::entry_layout* a = where.find("/a");
    ASSERT_NE(a, nullptr);
    ASSERT_GE(a->block_words.size(), 3u);
    ASSERT_EQ(a->block_words[1] & 0x1000000, 0u) << "block 1 must be compressed";
    uint64_t block1 = a->data_start + (a->block_words[0] & 0xFFFFFF);
    spec.dmg.patches.push_back({block1, std::string(8, '\xff')});
    testimg::write_image(spec, tmp / "img");
    std::string dest = tmp / "out";

    // The file removed is not counted as created, and the failure is
    // counted after the summary; -strict turns it into status 2.
    for (bool strict : {false, true}) {
        std::vector<std::string> args = {"-n", "-p", "1", "-f", "-d", dest, tmp / "img"};
        if (strict) args.insert(args.begin(), "-strict");
        auto r = e2e::depack(args);
        EXPECT_EQ(r.status, strict ? 2 : 0);
        EXPECT_NE(r.err.find("zlib::uncompress failed"), std::string::npos) << r.err;
        EXPECT_NE(r.err.find("Failed to write " + dest + "/a, skipping\n"), std::string::npos) << r.err;
        EXPECT_FALSE(kit_test::file_exists(dest + "/a"));
        EXPECT_EQ(kit_test::read_file(dest + "/b"), testimg::file_bytes(spec.entries[2].data));
        EXPECT_EQ(r.out, "Parallel depack: Using 1 processor\n2 inodes (10 blocks) to write\n\n" +
                             e2e::summary(1, 1, 0, 0, 0) +
                             "1 entries could not be created (see the messages above)\n");
    }
}

// A block size list or fragment entry that the image cannot hold fails that
// file alone, before anything of it is written.
TEST(ExtractFailures, BadBlockListOrFragmentEntry) {
    kit_test::temp_dir tmp;
    testimg::image_spec spec;
    spec.opts.block_size = 4096;
    testimg::entry a = testimg::make_generated_file("/a", testimg::fill_kind::text, 9000, 1);
    // Claims 8388607 stored bytes for block 1 of /a, far more than the block size of 4096.
    a.block_words.push_back({1, 0x7FFFFF});
    testimg::entry b = testimg::make_file("/b", "tail\n");
    // The image has only three small files, so there is no fragment entry 40. All 5 bytes of /b
    // are in its fragment.
    b.inode_fields.push_back({"fragment", 40});
    spec.entries = {testimg::make_dir("/", 0755), a, b, testimg::make_file("/c", "fine\n")};
    testimg::write_image(spec, tmp / "img");
    std::string dest = tmp / "out";
    auto r = e2e::depack({"-n", "-d", dest, tmp / "img"});
    EXPECT_EQ(r.status, 0);
    EXPECT_NE(r.err.find("Failed to write " + dest + "/a, skipping\n"), std::string::npos) << r.err;
    EXPECT_NE(r.err.find("Failed to write " + dest + "/b, skipping\n"), std::string::npos) << r.err;
    EXPECT_FALSE(kit_test::file_exists(dest + "/a"));
    EXPECT_FALSE(kit_test::file_exists(dest + "/b"));
    EXPECT_EQ(kit_test::read_file(dest + "/c"), "fine\n");
    // Only /c is counted: /a and /b are refused before they are queued, unlike the file in
    // FailedBlockMidFile, which fails later and still counts.
    EXPECT_NE(r.out.find("created 1 files\n"), std::string::npos) << r.out;
}

// A second name of a socket links to a path that was never created.
TEST(ExtractFailures, HardLinkToAFailedFirstPath) {
    kit_test::temp_dir tmp;
    testimg::image_spec spec;
    spec.entries = {testimg::make_dir("/", 0755), testimg::make_socket("/s"), testimg::make_hardlink("/t", "/s"),
                    testimg::make_file("/u", "after\n")};
    testimg::write_image(spec, tmp / "img");
    std::string dest = tmp / "out";
    auto r = e2e::depack({"-n", "-d", dest, tmp / "img"});
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.err, "create_inode: socket " + dest + "/s ignored\n"
                            "create_inode: failed to create hardlink, because No such file or directory\n");
    EXPECT_EQ(kit_test::read_file(dest + "/u"), "after\n");
}

// A destination that already holds a file and a symbolic link under names the image uses.
class ExistingDestination : public ::testing::Test {
protected:
    // Must be declared before `dest`, whose initializer uses it.
    kit_test::temp_dir tmp;
    std::string dest = tmp / "out";
    testimg::image_spec spec;
    void SetUp() override {
        spec.entries = {testimg::make_dir("/", 0755, 0, 0, 1000), testimg::make_file("/f", "new\n", 0644, 0, 0, 2000),
                        testimg::make_file("/g", "gee\n", 0644, 0, 0, 3000)};
        testimg::write_image(spec, tmp / "img");
        mkdir(dest.c_str(), 0700);
        // Longer than the 4 bytes that replace it, so an overwrite that did not truncate would
        // leave old text at the end.
        kit_test::write_file(dest + "/f", "an older and longer file\n");
        mkdir((tmp / "elsewhere").c_str(), 0755);
        kit_test::write_file(tmp / "elsewhere/g", "keep me\n");
        // The link leads to an existing file, so writing through it would succeed and change "keep
        // me".
        symlink((tmp / "elsewhere/g").c_str(), (dest + "/g").c_str());
    }
};

TEST_F(ExistingDestination, WithoutForceNothingIsExtracted) {
    auto r = e2e::depack({"-n", "-p", "1", "-d", dest, tmp / "img"});
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.err, "dir_scan: failed to open directory " + dest + ", because File exists\n");
    EXPECT_EQ(r.out, "Parallel depack: Using 1 processor\n");
    EXPECT_EQ(kit_test::read_file(dest + "/f"), "an older and longer file\n");
}

TEST_F(ExistingDestination, ForceOverwritesAndNeverFollowsALinkInPlace) {
    auto r = e2e::depack({"-n", "-f", "-d", dest, tmp / "img"});
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.err, "");
    EXPECT_EQ(kit_test::read_file(tmp / "elsewhere/g"), "keep me\n");
    e2e::check_tree(spec, dest, e2e::is_root());
}

// New files get the group of a set-group-id directory they are made in; the
// stored owners win all the same, whether or not they match what the new
// file was given.
TEST(ExtractOwners, StoredOwnersInASetGroupIdDestination) {
    if (!e2e::is_root()) GTEST_SKIP() << "needs the superuser";
    kit_test::temp_dir tmp;
    std::string dest = tmp / "out";
    testimg::image_spec spec;
    spec.entries = {testimg::make_dir("/", 02775, 0, 7, 1000), testimg::make_file("/root", "r\n", 0644, 0, 0, 2000),
                    testimg::make_file("/seven", "s\n", 0644, 0, 7, 2000),
                    testimg::make_file("/other", "o\n", 0644, 12, 34, 2000), testimg::make_dir("/d", 0755, 0, 0, 3000),
                    testimg::make_file("/d/in", "i\n", 0644, 0, 0, 3000)};
    testimg::write_image(spec, tmp / "img");
    ASSERT_EQ(mkdir(dest.c_str(), 0755), 0);
    ASSERT_EQ(chown(dest.c_str(), 0, 7), 0);
    ASSERT_EQ(chmod(dest.c_str(), 02775), 0);
    auto r = e2e::depack({"-n", "-f", "-d", dest, tmp / "img"});
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.err, "");
    for (auto [name, uid, gid] : {std::tuple{"root", 0u, 0u}, {"seven", 0u, 7u}, {"other", 12u, 34u}, {"d/in", 0u, 0u}}) {
        struct stat st;
        ASSERT_EQ(lstat((dest + "/" + name).c_str(), &st), 0) << name;
        EXPECT_EQ(st.st_uid, uid) << name;
        EXPECT_EQ(st.st_gid, gid) << name;
    }
    e2e::check_tree(spec, dest, true);
}

// Paths far longer than 1023 characters (and than the system's own path
// limit) are created component by component.
TEST(ExtractLongPaths, DeepTreeOfLongNames) {
    kit_test::temp_dir tmp;
    testimg::image_spec spec;
    spec.entries.push_back(testimg::make_dir("/", 0755));
    std::string path;
    for (int level = 0; level < 20; level++) {
        path += "/" + std::string(250, static_cast<char>('a' + level));
        spec.entries.push_back(testimg::make_dir(path, 0755));
    }
    spec.entries.push_back(testimg::make_file(path + "/leaf", "deep\n"));
    testimg::write_image(spec, tmp / "img");
    auto r = e2e::depack({"-n", "-d", tmp / "out", tmp / "img"});
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.err, "");
    EXPECT_NE(r.out.find("created 1 files\ncreated 21 directories\n"), std::string::npos) << r.out;

    int dir = open((tmp / "out").c_str(), O_RDONLY | O_DIRECTORY);
    for (int level = 0; level < 20 && dir >= 0; level++) {
        int next = openat(dir, std::string(250, static_cast<char>('a' + level)).c_str(), O_RDONLY | O_DIRECTORY);
        close(dir);
        dir = next;
    }
    ASSERT_GE(dir, 0);
    int leaf = openat(dir, "leaf", O_RDONLY);
    ASSERT_GE(leaf, 0);
    char buf[16] = {};
    EXPECT_EQ(read(leaf, buf, sizeof(buf)), 5);
    EXPECT_STREQ(buf, "deep\n");
    close(leaf);
    close(dir);
}

}  // namespace
