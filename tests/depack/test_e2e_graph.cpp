// Directory graphs that no real image holds, and trees deeper than the
// machine stack: directories that name themselves or an ancestor, one
// directory inode named from several entries, and deep nesting. Every
// directory inode is visited once by each walk, and depth costs neither
// stack nor time per entry.
#include <gtest/gtest.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <memory>
#include <string>
#include <vector>

#include "test_e2e_extract_tree.h"

namespace {

std::string after_processor_line(const std::string& out) { return out.substr(out.find('\n') + 1); }

std::string second_time(const std::string& walk, const std::string& path) {
    return walk + ": directory " + path + " is reached a second time, skipping\n";
}

// Removes a chain of nested directories named `name` below `dir` (and the
// file "f" at its bottom) without paths longer than the system takes and
// without a descriptor per level: down to the bottom, then up through "..".
void remove_chain(const std::string& dir, const std::string& name) {
    int fd = open(dir.c_str(), O_DIRECTORY | O_CLOEXEC);
    if (fd < 0) return;
    int depth = 0;
    for (int next; (next = openat(fd, name.c_str(), O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC)) >= 0; depth++) {
        close(fd);
        fd = next;
    }
    unlinkat(fd, "f", 0);
    for (; depth > 0; depth--) {
        int up = openat(fd, "..", O_DIRECTORY | O_CLOEXEC);
        close(fd);
        fd = up;
        ASSERT_EQ(unlinkat(fd, name.c_str(), AT_REMOVEDIR), 0) << depth;
    }
    close(fd);
}

// A temporary folder for deep trees: in memory (/dev/shm) where there is
// one, since removing tens of thousands of nested directories from a disk
// file system waits on its journal for many seconds.
std::unique_ptr<kit_test::temp_dir> deep_temp_dir() {
    const char* saved = std::getenv("TMPDIR");
    std::string previous = saved ? saved : "";
    if (access("/dev/shm", W_OK) == 0) setenv("TMPDIR", "/dev/shm", 1);
    auto dir = std::make_unique<kit_test::temp_dir>();
    if (saved)
        setenv("TMPDIR", previous.c_str(), 1);
    else
        unsetenv("TMPDIR");
    return dir;
}

// The depth of the chain of directories `name` below `dir`, checking that
// each level below the top has mode 0755 and the modification time
// `mtime`, except the deepest, which has `last_mtime` and holds the file
// "f" with "deep\n" when `file` is set.
int chain_depth(const std::string& dir, const std::string& name, time_t mtime, time_t last_mtime,
                bool file = false) {
    int fd = open(dir.c_str(), O_DIRECTORY | O_CLOEXEC);
    int depth = 0;
    struct stat st;
    for (;;) {
        int next = openat(fd, name.c_str(), O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
        if (next < 0) break;
        if (depth > 0 && fstat(fd, &st) == 0 && (st.st_mtime != mtime || (st.st_mode & 07777) != 0755)) {
            ADD_FAILURE() << "level " << depth << ": mtime " << st.st_mtime << " mode " << std::oct << st.st_mode;
            close(next);
            break;
        }
        close(fd);
        fd = next;
        depth++;
    }
    EXPECT_EQ(fstat(fd, &st), 0);
    EXPECT_EQ(st.st_mtime, last_mtime) << "the deepest level";
    int f = openat(fd, "f", O_RDONLY | O_NOFOLLOW | O_CLOEXEC);
    EXPECT_EQ(f >= 0, file);
    if (f >= 0) {
        char text[16];
        EXPECT_EQ(std::string(text, std::max<ssize_t>(read(f, text, sizeof(text)), 0)), "deep\n");
        close(f);
    }
    close(fd);
    return depth;
}

// A directory that names itself (b/zz) and one that names the root (a/up),
// in every version and both byte orders.
struct loop_case {
    const char* version;
    const char* order;
};

class Loop : public ::testing::TestWithParam<loop_case> {
protected:
    kit_test::temp_dir tmp;
    std::string dest = tmp / "out";

    void SetUp() override {
        std::string text = std::string("version ") + GetParam().version + "\norder " + GetParam().order + R"(
dir /a
dirlink /a/up target=/
dir /b
file /b/f data="x\n"
dirlink /b/zz target=/b
)";
        testimg::write_image(testimg::parse_description(text), tmp / "img");
    }

    std::string messages() const {
        std::string endian = std::string(GetParam().order) == "big"
                                 ? "Reading a different endian SQUASHFS filesystem on " + tmp / "img" + "\n"
                                 : "";
        return endian + second_time("pre_scan", dest + "/a/up") + second_time("pre_scan", dest + "/b/zz") +
               second_time("dir_scan", dest + "/a/up") + second_time("dir_scan", dest + "/b/zz");
    }
};

TEST_P(Loop, ExtractVisitsEachDirectoryOnce) {
    auto r = e2e::depack({"-n", "-d", dest, tmp / "img"});
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.err, messages());
    // Each directory reached a second time is an entry not created.
    EXPECT_EQ(after_processor_line(r.out), "1 inodes (1 blocks) to write\n\n" + e2e::summary(1, 3, 0, 0, 0) +
                                               "2 entries could not be created (see the messages above)\n");
    EXPECT_EQ(kit_test::read_file(dest + "/b/f"), "x\n");
    EXPECT_EQ(e2e::count_entries(dest), 3);
}

TEST_P(Loop, ListingVisitsEachDirectoryOnce) {
    for (const char* ls : {"-ls", "-lls"}) {
        auto r = e2e::depack({ls, "-d", dest, tmp / "img"});
        EXPECT_EQ(r.status, 0);
        EXPECT_EQ(r.err, messages());
        std::string listing = after_processor_line(r.out);
        EXPECT_EQ(listing.substr(0, 30), "1 inodes (1 blocks) to write\n\n");
        std::vector<std::string> lines;
        for (size_t at = 30, end; (end = listing.find('\n', at)) != std::string::npos; at = end + 1)
            lines.push_back(listing.substr(at, end - at));
        ASSERT_EQ(lines.size(), 4u) << listing;
        if (std::string(ls) == "-ls") {
            EXPECT_EQ(lines, (std::vector<std::string>{dest, dest + "/a", dest + "/b", dest + "/b/f"}));
        }
    }
}

INSTANTIATE_TEST_SUITE_P(Versions, Loop,
                         ::testing::Values(loop_case{"1.0", "little"}, loop_case{"1.0", "big"},
                                           loop_case{"2.0", "little"}, loop_case{"2.1", "big"},
                                           loop_case{"3.0", "big"}, loop_case{"3.1", "little"}),
                         [](const auto& p) {
                             std::string v = p.param.version;
                             return "v" + v.substr(0, 1) + v.substr(2) + "_" + p.param.order;
                         });

// At each of 16 levels both a and b name the same directory: without the
// cut the tree doubles at every level (2^16 copies of the file).
TEST(SharedDirectory, EachLevelIsWalkedOnce) {
    kit_test::temp_dir tmp;
    std::string dest = tmp / "out";
    std::string text, inside, errors_pre, errors_dir;
    for (int level = 0; level < 16; level++) {
        text += "dir " + inside + "/a\ndirlink " + inside + "/b target=" + inside + "/a\n";
        // Depth first: the deepest second name is met first.
        errors_pre = second_time("pre_scan", dest + inside + "/b") + errors_pre;
        errors_dir = second_time("dir_scan", dest + inside + "/b") + errors_dir;
        inside += "/a";
    }
    text += "file " + inside + "/f data=\"deep\"\n";
    testimg::write_image(testimg::parse_description(text), tmp / "img");

    auto r = e2e::depack({"-n", "-d", dest, tmp / "img"});
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.err, errors_pre + errors_dir);
    EXPECT_EQ(after_processor_line(r.out), "1 inodes (1 blocks) to write\n\n" + e2e::summary(1, 17, 0, 0, 0) +
                                               "16 entries could not be created (see the messages above)\n");
    EXPECT_EQ(kit_test::read_file(dest + inside + "/f"), "deep");
    EXPECT_EQ(e2e::count_entries(dest), 17);

    r = e2e::depack({"-ls", "-d", dest, tmp / "img"});
    EXPECT_EQ(r.err, errors_pre + errors_dir);
    EXPECT_EQ(std::count(r.out.begin(), r.out.end(), '\n'), 1 + 2 + 18);  // processor, count, root, 16 a, f
}

// The file at the bottom of `depth` nested directories "d", each with the
// mkfs time 777, the deepest with 12345.
testimg::image_spec deep_spec(int depth, bool with_file) {
    testimg::image_spec spec;
    spec.opts.mkfs_time = 777;
    std::string path;
    path.reserve(depth * 2);
    for (int k = 0; k < depth; k++) path += "/d";
    spec.entries.push_back(testimg::make_dir(path, 0755, 0, 0, 12345));
    if (with_file) spec.entries.push_back(testimg::make_file(path + "/f", "deep\n", 0644, 0, 0, 12345));
    return spec;
}

class DeepNesting : public ::testing::Test {
protected:
    std::unique_ptr<kit_test::temp_dir> tmp = deep_temp_dir();
    std::string dest = *tmp / "out";

    void TearDown() override { remove_chain(dest, "d"); }

    // Writes the image of `depth` levels (once) and extracts it with
    // `options`, through `shell` when given; the run must end cleanly.
    kit_test::run_result extract(int depth, bool with_file, const std::vector<std::string>& options,
                                 const char* shell = nullptr) {
        if (access((*tmp / "img").c_str(), F_OK) != 0) testimg::write_image(deep_spec(depth, with_file), *tmp / "img");
        std::vector<std::string> argv;
        if (shell) argv = {"/bin/sh", "-c", std::string(shell) + " && exec \"$0\" \"$@\""};
        argv.push_back(DEPACK_BIN);
        argv.insert(argv.end(), options.begin(), options.end());
        argv.insert(argv.end(), {"-d", dest, *tmp / "img"});
        auto r = kit_test::run(argv);
        EXPECT_EQ(r.status, 0);
        EXPECT_EQ(r.err, "");
        return r;
    }
};

TEST_F(DeepNesting, FiveThousandLevelsExtractWithEveryAttribute) {
    auto r = extract(5000, true, {"-n"});
    EXPECT_EQ(after_processor_line(r.out), "1 inodes (1 blocks) to write\n\n" + e2e::summary(1, 5001, 0, 0, 0));
    EXPECT_EQ(chain_depth(dest, "d", 777, 12345, true), 5000);

    // Extracting again with -force goes through every existing level.
    extract(5000, true, {"-n", "-f"});
    EXPECT_EQ(chain_depth(dest, "d", 777, 12345, true), 5000);
}

TEST_F(DeepNesting, FiftyThousandLevelsCountAndExtract) {
    auto r = extract(50000, false, {"-n"});
    EXPECT_EQ(after_processor_line(r.out), "0 inodes (0 blocks) to write\n\n" + e2e::summary(0, 50001, 0, 0, 0));
    EXPECT_EQ(chain_depth(dest, "d", 777, 12345), 50000);
}

// Below a low descriptor limit the walk holds only a few directories open
// and opens the others again on its way back up; the tree is the same.
TEST_F(DeepNesting, LowDescriptorLimit) {
    extract(600, true, {"-n"}, "ulimit -n 100");
    EXPECT_EQ(chain_depth(dest, "d", 777, 12345, true), 600);
}

}  // namespace
