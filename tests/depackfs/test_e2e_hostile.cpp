// Hostile images mounted and walked whole: the saved inputs of the
// robustness tests (directory loops, shared directories, deep nesting, a
// huge directory) and images with bits flipped all over. Whatever the
// image holds, the daemon neither crashes nor hangs, every walk of the
// mount ends, and what it shows of a loop is what extraction makes.
#include <gtest/gtest.h>
#include <dirent.h>

#include <random>
#include <string>
#include <vector>

#include "compare.h"
#include "mount.h"
#include "test_e2e_every_kind.h"
#include "testimg.h"

namespace {

// How long a walk may take before it counts as hung: a sanitizer makes the
// daemon many times slower, and find's own work over 50,000 nested levels
// grows with the square of the depth.
#ifdef KIT_SANITIZED
constexpr const char* HUNG_AFTER = "1200";
#else
constexpr const char* HUNG_AFTER = "120";
#endif

// find over the whole mount, reading every file: its result.
kit_test::run_result walk_and_read(const std::string& mnt) {
    return kit_test::run({"/usr/bin/timeout", HUNG_AFTER, "/usr/bin/find", mnt, "-type", "f", "-exec", "cat", "{}", "+"});
}

std::vector<std::string> saved_inputs() {
    std::vector<std::string> names;
    if (DIR* d = opendir(FUZZ_REGRESSIONS)) {
        while (dirent* e = readdir(d))
            if (std::string n = e->d_name; n.size() > 5 && n.substr(n.size() - 5) == ".desc") names.push_back(n);
        closedir(d);
    }
    return names;
}

class SavedInputs : public ::testing::TestWithParam<std::string> {};

TEST_P(SavedInputs, WalkEndsAndMatchesExtraction) {
    if (std::string why = fs_test::mount_unavailable(); !why.empty()) GTEST_SKIP() << why;
    kit_test::temp_dir tmp;
    const std::string image = tmp / "img", extracted = tmp / "x", mnt = tmp / "mnt";
    testimg::write_image(testimg::parse_description(kit_test::read_file(std::string(FUZZ_REGRESSIONS) + "/" + GetParam())),
                         image);
    mkdir(mnt.c_str(), 0755);
    fs_test::mount m(image, mnt);
    ASSERT_TRUE(m.ok()) << m.messages();
    kit_test::run_result walked = walk_and_read(mnt);
    EXPECT_EQ(walked.status, 0) << walked.err;
    EXPECT_EQ(walked.err.find("loop"), std::string::npos) << walked.err;
    EXPECT_TRUE(m.ok()) << "the daemon ended: " << m.messages();
    // Shallow trees are also compared with extraction (a 50,000-deep one
    // would only test the comparison's own recursion).
    if (GetParam().find("deep") == std::string::npos) {
        kit_test::run_result x = kit_test::run({DEPACK_BIN, "-no-progress", "-d", extracted, image});
        fs_test::compare_trees(extracted, mnt, true);
    }
    EXPECT_EQ(m.end(), 0);
}

INSTANTIATE_TEST_SUITE_P(Fuzz, SavedInputs, ::testing::ValuesIn(saved_inputs()),
                         [](const ::testing::TestParamInfo<std::string>& i) {
                             std::string n = i.param.substr(0, i.param.size() - 5);
                             for (char& c : n)
                                 if (!isalnum(static_cast<unsigned char>(c))) c = '_';
                             return n;
                         });

// Bits flipped at random places of images of three versions: each one
// that mounts is walked and read whole.
TEST(FlippedBits, EveryMountIsWalkedToTheEnd) {
    if (std::string why = fs_test::mount_unavailable(); !why.empty()) GTEST_SKIP() << why;
    std::mt19937 random(25);
    for (const char* settings : {"version 4.0\ncompression gzip\n", "version 3.1\norder big\n", "version 2.1\n"}) {
        const std::string bytes = testimg::make_image(testimg::parse_description(e2e::every_kind(settings)));
        for (int round = 0; round < 12; round++) {
            std::string damaged = bytes;
            for (int f = 0; f < 4; f++) {
                size_t at = 96 + random() % (damaged.size() - 96);  // past the superblock: the image mounts
                damaged[at] = static_cast<char>(damaged[at] ^ (1 << (random() % 8)));
            }
            SCOPED_TRACE(std::string(settings) + " round " + std::to_string(round));
            kit_test::temp_dir tmp;
            const std::string image = tmp / "img", mnt = tmp / "mnt";
            kit_test::write_file(image, damaged);
            mkdir(mnt.c_str(), 0755);
            fs_test::mount m(image, mnt);
            if (!m.ok()) {  // refused at start: with a message, status 1
                EXPECT_EQ(m.end(), 1);
                EXPECT_FALSE(m.messages().empty());
                continue;
            }
            kit_test::run_result walked = walk_and_read(mnt);
            EXPECT_NE(walked.status, 124) << "the walk hung";
            EXPECT_TRUE(m.ok()) << "the daemon ended: " << m.messages();
            EXPECT_EQ(m.end(), 0);
        }
    }
}

}  // namespace
