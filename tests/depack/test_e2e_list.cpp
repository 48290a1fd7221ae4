// Listing runs: -ls and -lls print the walk's lines and create nothing;
// -info and -linfo print them while extracting.
#include <gtest/gtest.h>
#include <grp.h>
#include <pwd.h>

#include <cstdio>
#include <cstdlib>
#include <string>

#include "test_e2e_extract_tree.h"

namespace {

// The times are small so that the long listing can be worked out by hand: 31536000 is 365 days,
// hence 1971-01-01 00:00 in UTC. Entries without an owner are listed as root/root.
const char* const description = R"(
dir / mode=0755 mtime=0
file /f data="hello" mode=0644 mtime=31536000
symlink /l target=f uid=54321 gid=54322 mtime=31536060
chardev /c major=4 minor=64 mode=0620 mtime=3600
fifo /p mode=0644 mtime=7200
socket /s mode=0755 mtime=10800
dir /d mode=0700 mtime=60
file /d/x data="xyz" mode=0600 mtime=120
)";

class List : public ::testing::Test {
protected:
    kit_test::temp_dir tmp;
    testimg::image_spec spec = testimg::parse_description(description);
    testimg::layout where;

    void SetUp() override {
        setenv("TZ", "UTC", 1);
        testimg::write_image(spec, tmp / "img", &where);
    }
    // Runs with tmp as the working directory, so both the default squashfs-root and a relative -d
    // land there. -p 1 fixes the first output line on every host.
    kit_test::run_result list(const std::vector<std::string>& options) {
        std::vector<std::string> argv = {DEPACK_BIN, "-p", "1"};
        argv.insert(argv.end(), options.begin(), options.end());
        argv.push_back(tmp / "img");
        return kit_test::run(argv, "", tmp.path());
    }
    // A directory's listing size depends on how the image was encoded, so it comes from the
    // writer's layout; `path` has to be in the image, as the lookup's result is used at once. The
    // width suits root/root: 9 characters, a space and 17 columns make 27, where the longer
    // 54321/54322 leaves 15 for the size.
    std::string dir_size(const std::string& path) {
        char size[32];
        snprintf(size, sizeof(size), "%17u", where.find(path)->listing_size);
        return size;
    }
};

// The six are /f, /l, /c, /p, /s and /d/x: directories are not counted.
const std::string head = "Parallel depack: Using 1 processor\n6 inodes (6 blocks) to write\n\n";

TEST_F(List, ShortListingCreatesNothing) {
    auto r = list({"-ls"});
    EXPECT_EQ(r.status, 0);
    // Names come sorted, not in the description's order, and a directory's contents follow it at
    // once.
    EXPECT_EQ(r.out, head +
                         "squashfs-root\nsquashfs-root/c\nsquashfs-root/d\nsquashfs-root/d/x\n"
                         "squashfs-root/f\nsquashfs-root/l\nsquashfs-root/p\nsquashfs-root/s\n");
    EXPECT_EQ(r.err, "");
    EXPECT_FALSE(kit_test::file_exists(tmp / "squashfs-root"));
}

TEST_F(List, LongListing) {
    // The listing prints names for ids the host knows; only unknown ones appear as numbers, as the
    // expected symlink line needs.
    if (getpwuid(54321) != nullptr || getgrgid(54322) != nullptr) GTEST_SKIP() << "ids 54321/54322 are known here";
    auto r = list({"-lls"});
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.out, head +
                         "drwxr-xr-x root/root " + dir_size("/") + " 1970-01-01 00:00 squashfs-root\n"
                         "crw--w---- root/root             4, 64 1970-01-01 01:00 squashfs-root/c\n"
                         "drwx------ root/root " + dir_size("/d") + " 1970-01-01 00:01 squashfs-root/d\n"
                         "-rw------- root/root                 3 1970-01-01 00:02 squashfs-root/d/x\n"
                         "-rw-r--r-- root/root                 5 1971-01-01 00:00 squashfs-root/f\n"
                         "lrwxrwxrwx 54321/54322               1 1971-01-01 00:01 squashfs-root/l -> f\n"
                         "prw-r--r-- root/root                 0 1970-01-01 02:00 squashfs-root/p\n"
                         "srwxr-xr-x root/root                 0 1970-01-01 03:00 squashfs-root/s\n");
    EXPECT_FALSE(kit_test::file_exists(tmp / "squashfs-root"));
}

TEST_F(List, InfoListsWhileExtracting) {
    auto r = list({"-info", "-d", "out"});
    EXPECT_EQ(r.status, 0);
    // The destination itself is one of the two directories. Without root's rights no device node
    // can be made, so that count is 0 while the exit status stays 0.
    EXPECT_EQ(r.out, head + "out\nout/c\nout/d\nout/d/x\nout/f\nout/l\nout/p\nout/s\n\n"
                            "created 2 files\ncreated 2 directories\ncreated 1 symlinks\ncreated " +
                         std::string(e2e::is_root() ? "1" : "0") + " devices\ncreated 1 fifos\n");
    EXPECT_EQ(kit_test::read_file(tmp / "out/d/x"), "xyz");
}

TEST_F(List, LongInfoAndListTogetherOnlyList) {
    auto r = list({"-ls", "-linfo"});
    EXPECT_EQ(r.status, 0);
    // -linfo lends the long format, while -ls still keeps anything from being extracted.
    EXPECT_NE(r.out.find("-rw-r--r-- root/root                 5 1971-01-01 00:00 squashfs-root/f\n"),
              std::string::npos) << r.out;
    EXPECT_EQ(r.out.find("created"), std::string::npos);
    EXPECT_FALSE(kit_test::file_exists(tmp / "squashfs-root"));
}

}  // namespace
