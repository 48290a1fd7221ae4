// Trees whose regular files the writer threads create while the walk goes
// on: directories get their own times and modes only after everything
// inside them exists, hard links find files just handed over, and a file
// that cannot be created fails alone.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cstdio>
#include <filesystem>
#include <string>

#include "test_e2e_extract_tree.h"

namespace {

std::string numbered(const char* format, int i) {
    char name[32];
    snprintf(name, sizeof name, format, i);
    return name;
}

class Writers : public ::testing::Test {
protected:
    kit_test::temp_dir tmp;
    std::string dest = tmp / "out";
    testimg::image_spec spec;

    void SetUp() override {
        spec.entries.push_back(testimg::make_dir("/", 0755, 0, 0, 5000));
    }

    // `dirs` directories (read-only, each with its own time), each holding
    // `files` small files and a subdirectory with a few more.
    void add_tree(int dirs, int files) {
        for (int d = 0; d < dirs; d++) {
            std::string dir = numbered("/d%03d", d);
            spec.entries.push_back(testimg::make_dir(dir, 0555, 0, 0, 1000 + d));
            for (int f = 0; f < files; f++)
                spec.entries.push_back(testimg::make_file(dir + numbered("/f%03d", f), numbered("%d\n", d * files + f),
                                                          0444, 0, 0, 2000 + f));
            spec.entries.push_back(testimg::make_dir(dir + "/sub", 0500, 0, 0, 3000 + d));
            for (int f = 0; f < 3; f++)
                spec.entries.push_back(testimg::make_file(dir + numbered("/sub/g%d", f), "sub\n"));
        }
    }

    kit_test::run_result extract(bool as_nobody = false, bool with_force = false) {
        kit_test::write_file(tmp / "img", testimg::make_image(spec));
        std::vector<std::string> args = {"-n", "-d", dest, tmp / "img"};
        if (with_force) args.insert(args.begin(), "-f");
        return e2e::depack(args, as_nobody);
    }
};

TEST_F(Writers, DirectoriesGetTheirTimesAndModesAfterTheirFiles) {
    add_tree(40, 50);
    auto r = extract();
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.err, "");
    EXPECT_NE(r.out.find(e2e::summary(40 * 53, 81, 0, 0, 0)), std::string::npos) << r.out;
    e2e::check_tree(spec, dest, e2e::is_root());
    for (int d = 0; d < 40; d++) {  // writable again, so the temporary tree can go
        chmod((dest + numbered("/d%03d", d)).c_str(), 0755);
        chmod((dest + numbered("/d%03d/sub", d)).c_str(), 0755);
    }
}

TEST_F(Writers, HardLinksFindFilesJustHandedOver) {
    // Links in the same directory, in a subdirectory entered while the
    // target's directory still has files queued, and in a later directory.
    for (int d = 0; d < 8; d++) {
        std::string dir = numbered("/d%d", d);
        spec.entries.push_back(testimg::make_dir(dir, 0755, 0, 0, 100 + d));
        for (int f = 0; f < 30; f++)
            spec.entries.push_back(testimg::make_file(dir + numbered("/a%02d", f), numbered("%d\n", d * 100 + f)));
        spec.entries.push_back(testimg::make_hardlink(dir + "/b_same", dir + "/a29"));
        spec.entries.push_back(testimg::make_dir(dir + "/c_sub", 0755, 0, 0, 200 + d));
        spec.entries.push_back(testimg::make_hardlink(dir + "/c_sub/link", dir + "/a28"));
        if (d > 0) spec.entries.push_back(testimg::make_hardlink(dir + "/z_prev", numbered("/d%d/a27", d - 1)));
    }
    auto r = extract();
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.err, "");
    e2e::check_tree(spec, dest, e2e::is_root());
    for (int d = 0; d < 8; d++) {
        std::string dir = dest + numbered("/d%d", d);
        struct stat a, b;
        ASSERT_EQ(stat((dir + "/a29").c_str(), &a), 0);
        ASSERT_EQ(stat((dir + "/b_same").c_str(), &b), 0);
        EXPECT_EQ(a.st_ino, b.st_ino);
        ASSERT_EQ(stat((dir + "/a28").c_str(), &a), 0);
        ASSERT_EQ(stat((dir + "/c_sub/link").c_str(), &b), 0);
        EXPECT_EQ(a.st_ino, b.st_ino);
    }
}

TEST_F(Writers, OneFileThatCannotBeCreatedFailsAlone) {
    add_tree(6, 40);
    // A directory in the way of one file: with -force it is still refused.
    ASSERT_EQ(mkdir(dest.c_str(), 0755), 0);
    ASSERT_EQ(mkdir((dest + "/d003").c_str(), 0755), 0);
    ASSERT_EQ(mkdir((dest + "/d003/f017").c_str(), 0755), 0);
    // A hard link to it is reported after the file (it meets the directory).
    spec.entries.push_back(testimg::make_hardlink("/zlink", "/d003/f017"));
    auto r = extract(false, true);
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.err, "write_file: failed to create file " + dest +
                         "/d003/f017, because Is a directory\n" +
                         "create_inode: failed to create hardlink, because Operation not permitted\n");
    EXPECT_NE(r.out.find(e2e::summary(6 * 43 - 1, 13, 0, 0, 0)), std::string::npos) << r.out;
    for (int d = 0; d < 6; d++) {
        std::string dir = dest + numbered("/d%03d", d);
        struct stat st;
        ASSERT_EQ(stat(dir.c_str(), &st), 0);
        EXPECT_EQ(st.st_mtime, 1000 + d);
        EXPECT_EQ(st.st_mode & 07777, 0555u);
        for (int f = 0; f < 40; f++) {
            if (d == 3 && f == 17) continue;
            EXPECT_EQ(kit_test::read_file(dir + numbered("/f%03d", f)), numbered("%d\n", d * 40 + f));
        }
        chmod(dir.c_str(), 0755);
        chmod((dir + "/sub").c_str(), 0755);
    }
    struct stat st;
    ASSERT_EQ(lstat((dest + "/d003/f017").c_str(), &st), 0);
    EXPECT_TRUE(S_ISDIR(st.st_mode));
}

}  // namespace

// A damaged listing that names one file twice: the second is written only
// once the first is finished, over it as -force says.
TEST_F(Writers, ARepeatedNameIsWrittenAfterTheFirst) {
    spec.opts.block_size = 4096;
    spec.opts.uncompressed_inodes = true;  // the listing's names stand in the image as they are
    // Large files go round the writers, small ones to their directory's:
    // the file before puts the two names on different writers, and the
    // first is long enough to be unfinished when the second could start.
    std::string first(512 * 4096 + 100, 'x'), second = "second\n";
    spec.entries.push_back(testimg::make_file("/a_before", std::string(2 * 4096, 'a')));
    spec.entries.push_back(testimg::make_dir("/d", 0755, 0, 0, 100));
    spec.entries.push_back(testimg::make_file("/d/name1", first));
    spec.entries.push_back(testimg::make_file("/d/name2", second));
    std::string image = testimg::make_image(spec);
    size_t at = image.find("name2");
    ASSERT_NE(at, std::string::npos);
    ASSERT_EQ(image.find("name2", at + 1), std::string::npos);
    image[at + 4] = '1';
    kit_test::write_file(tmp / "img", image);

    struct repeated_case {
        bool with_force;
        std::string expected;
    } cases[] = {
        {false, second + first.substr(second.size())},  // written over, not cut
        {true, second},
    };
    for (const repeated_case& c : cases) {
        std::vector<std::string> args = {"-n", "-d", dest, tmp / "img"};
        if (c.with_force) args.insert(args.begin(), "-f");
        for (int run = 0; run < 20; run++) {
            std::filesystem::remove_all(dest);
            auto r = e2e::depack(args);
            ASSERT_EQ(r.status, 0) << r.err;
            ASSERT_EQ(kit_test::read_file(dest + "/d/name1"), c.expected) << "force " << c.with_force;
        }
    }
}
