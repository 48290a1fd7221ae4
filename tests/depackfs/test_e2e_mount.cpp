// One mount's behaviours: the command line, an image inside a larger
// file, owners shown as others, writes refused, a damaged block, many
// threads reading at once, unmounting on a signal, the kernel's own mount
// of the same image, and a mount by an ordinary user.
#include <gtest/gtest.h>
#include <errno.h>
#include <fcntl.h>
#include <sys/xattr.h>

#include <random>
#include <string>
#include <thread>
#include <vector>

#include "compare.h"
#include "mount.h"
#include "test_e2e_every_kind.h"
#include "testimg.h"

namespace {

const std::string sample = e2e::every_kind("version 4.0\ncompression gzip\n", {{"/etc/passwd", R"(xattr.user.a="1")"}});

class Mounted : public ::testing::Test {
protected:
    void SetUp() override {
        if (std::string why = fs_test::mount_unavailable(); !why.empty()) GTEST_SKIP() << why;
        mkdir(mnt.c_str(), 0755);
    }
    kit_test::temp_dir tmp;
    const std::string image = tmp / "img", extracted = tmp / "x", mnt = tmp / "mnt";
    void extract(const std::string& from, const std::vector<std::string>& more = {}) {
        std::vector<std::string> argv = {DEPACK_BIN, "-no-progress", "-d", extracted};
        argv.insert(argv.end(), more.begin(), more.end());
        argv.push_back(from);
        kit_test::run_result x = kit_test::run(argv);
        ASSERT_EQ(x.status, 0) << x.err;
    }
};

struct command_case {
    const char* name;
    std::vector<std::string> args;
    int status;
    const char* out;
    const char* err;
};

TEST(CommandLine, MessagesAndStatuses) {
    const command_case cases[] = {
        {"version", {"--version"}, 0, "depackfs (fwkit) " KIT_TEST_VERSION "\n", ""},
        {"missing", {"img"}, 1, "", "depackfs: an image and a mount point are needed\nTry 'depackfs --help' for more information.\n"},
        {"too_many", {"a", "b", "c"}, 1, "", "depackfs: only an image and a mount point may be named\nTry 'depackfs --help' for more information.\n"},
        {"unknown", {"-x", "a", "b"}, 1, "", "depackfs: unknown option '-x'\nTry 'depackfs --help' for more information.\n"},
        {"offset", {"-o", "offset=12q", "a", "b"}, 1, "", "depackfs: offset=12q is not a number of bytes or auto\nTry 'depackfs --help' for more information.\n"},
        {"negative", {"-ooffset=-4", "a", "b"}, 1, "", "depackfs: offset=-4 is negative\nTry 'depackfs --help' for more information.\n"},
        {"cache", {"-o", "ro,cache=0", "a", "b"}, 1, "", "depackfs: cache=0 is not a number of megabytes from 1 to " KIT_TEST_MAX_CACHE "\nTry 'depackfs --help' for more information.\n"},
        {"uid", {"-o", "uid=x", "a", "b"}, 1, "", "depackfs: uid=x is not a user or group number\nTry 'depackfs --help' for more information.\n"},
        {"no_image", {"/nonexistent/img", "/tmp"}, 1, "", "Could not open /nonexistent/img, because No such file or directory\n"},
    };
    for (const command_case& c : cases) {
        SCOPED_TRACE(c.name);
        std::vector<std::string> argv = {DEPACKFS_BIN};
        argv.insert(argv.end(), c.args.begin(), c.args.end());
        kit_test::run_result r = kit_test::run(argv);
        EXPECT_EQ(r.status, c.status);
        EXPECT_EQ(r.out, c.out);
        EXPECT_EQ(r.err, c.err);
    }
    kit_test::run_result help = kit_test::run({DEPACKFS_BIN, "--help"});
    EXPECT_EQ(help.status, 0);
    EXPECT_EQ(help.out.rfind("Usage: depackfs [options] IMAGE MOUNTPOINT\n", 0), 0u);
}

TEST_F(Mounted, ImageInsideALargerFileWithOffsetAuto) {
    std::mt19937 random(1);
    std::string before(300000, '\0'), after(5000, '\0');
    for (char& c : before) c = static_cast<char>(random());
    std::string firmware = before + testimg::make_image(testimg::parse_description(sample)) + after;
    kit_test::write_file(image, firmware);
    extract(image, {"-o", "auto"});
    for (const char* offset : {"offset=auto", "offset=300000"}) {
        SCOPED_TRACE(offset);
        fs_test::mount m(image, mnt, {"-o", offset});
        ASSERT_TRUE(m.ok()) << m.messages();
        fs_test::compare_trees(extracted, mnt, true);
        EXPECT_EQ(m.end(), 0);
    }
}

TEST_F(Mounted, OwnersShownAsGiven) {
    testimg::write_image(testimg::parse_description(sample), image);
    fs_test::mount m(image, mnt, {"-o", "uid=123,gid=456"});
    ASSERT_TRUE(m.ok()) << m.messages();
    for (const char* path : {"", "/etc", "/etc/shadow", "/bin/sh", "/dev/console"}) {
        struct stat st;
        ASSERT_EQ(lstat((mnt + path).c_str(), &st), 0) << path;
        EXPECT_EQ(st.st_uid, 123u) << path;
        EXPECT_EQ(st.st_gid, 456u) << path;
    }
}

TEST_F(Mounted, EveryChangeFailsWithErofs) {
    testimg::write_image(testimg::parse_description(sample), image);
    fs_test::mount m(image, mnt);
    ASSERT_TRUE(m.ok()) << m.messages();
    const std::string file = mnt + "/etc/passwd";
    auto refused = [](int result) { return result == -1 && errno == EROFS; };
    EXPECT_TRUE(refused(open(file.c_str(), O_WRONLY)));
    EXPECT_TRUE(refused(open(file.c_str(), O_RDWR)));
    EXPECT_TRUE(refused(open((mnt + "/new").c_str(), O_CREAT | O_WRONLY, 0644)));
    EXPECT_TRUE(refused(truncate(file.c_str(), 0)));
    EXPECT_TRUE(refused(mkdir((mnt + "/d").c_str(), 0755)));
    EXPECT_TRUE(refused(unlink(file.c_str())));
    EXPECT_TRUE(refused(rmdir((mnt + "/tmp").c_str())));
    EXPECT_TRUE(refused(rename(file.c_str(), (mnt + "/moved").c_str())));
    EXPECT_TRUE(refused(link(file.c_str(), (mnt + "/linked").c_str())));
    EXPECT_TRUE(refused(symlink("x", (mnt + "/sym").c_str())));
    EXPECT_TRUE(refused(chmod(file.c_str(), 0777)));
    EXPECT_TRUE(refused(chown(file.c_str(), 1, 1)));
    EXPECT_TRUE(refused(setxattr(file.c_str(), "user.b", "2", 1, 0)));
    EXPECT_TRUE(refused(removexattr(file.c_str(), "user.a")));
    EXPECT_TRUE(refused(mknod((mnt + "/fifo").c_str(), S_IFIFO | 0644, 0)));
    EXPECT_EQ(kit_test::read_file(file), "root:x:0:0:root:/root:/bin/sh\n");
}

// A block of one file that does not inflate fails reads of that file with
// EIO, is reported once however often it is read, and leaves everything
// else readable.
TEST_F(Mounted, DamagedBlockFailsOnlyItsFile) {
    testimg::image_spec spec = testimg::parse_description(sample);
    testimg::layout where;
    std::string bytes = testimg::make_image(spec, &where);
    const testimg::entry_layout& big = *where.find("/big");
    uint64_t at = big.data_start;
    size_t damaged_block = 0;
    for (; damaged_block < big.block_words.size(); damaged_block++) {  // the first block stored compressed
        if ((big.block_words[damaged_block] & 0x1000000) == 0 && big.block_words[damaged_block] != 0) break;
        at += big.block_words[damaged_block] & 0xFFFFFF;
    }
    ASSERT_LT(damaged_block, big.block_words.size());
    for (int i = 2; i < 40; i++) bytes[at + static_cast<uint64_t>(i)] = static_cast<char>(0xA5 ^ i);
    kit_test::write_file(image, bytes);
    extract(image);  // reports the block; the rest is extracted
    fs_test::mount m(image, mnt);
    ASSERT_TRUE(m.ok()) << m.messages();
    for (int round = 0; round < 3; round++) {
        int fd = open((mnt + "/big").c_str(), O_RDONLY | O_DIRECT);
        ASSERT_GE(fd, 0);
        char buffer[4096];
        errno = 0;
        EXPECT_EQ(pread(fd, buffer, sizeof buffer, static_cast<off_t>(damaged_block) * 4096), -1);
        EXPECT_EQ(errno, EIO);
        close(fd);
    }
    for (const char* path : {"/etc/passwd", "/bin/su", "/exact", "/zeros"})
        EXPECT_TRUE(kit_test::read_file(mnt + path) == kit_test::read_file(extracted + path)) << path;
    EXPECT_EQ(m.end(), 0);
    const std::string messages = m.messages();
    const std::string first = messages.substr(0, messages.find('\n') + 1);
    EXPECT_NE(first.find("uncompress failed"), std::string::npos) << messages;
    EXPECT_EQ(messages.find(first, 1), std::string::npos) << "reported more than once:\n" << messages;
}

// 16 threads read random ranges of random files at once; each range is
// checked against the extracted file.
TEST_F(Mounted, SixteenThreadsReadRandomRanges) {
    testimg::write_image(testimg::parse_description(R"(
version 4.0
compression gzip
block_size 4096
file /a fill=mixed size=1000000 seed=1
file /b fill=text size=700000 seed=2
file /c fill=random size=300001 seed=3
file /d fill=sparse size=900000 at=400000 data="middle"
file /e fill=text size=5000 seed=4
file /f fill=text size=3000 seed=5
)"), image);
    extract(image);
    fs_test::mount m(image, mnt, {"-o", "cache=1"});
    ASSERT_TRUE(m.ok()) << m.messages();
    const std::vector<std::string> names = {"/a", "/b", "/c", "/d", "/e", "/f"};
    std::vector<std::string> contents;
    for (const std::string& n : names) contents.push_back(kit_test::read_file(extracted + n));
    std::vector<int> wrong(16, 0);
    std::vector<std::thread> readers;
    for (int t = 0; t < 16; t++)
        readers.emplace_back([&, t] {
            std::mt19937 random(static_cast<unsigned>(t));
            std::vector<char> buffer(200000);
            for (int i = 0; i < 150; i++) {
                const size_t f = random() % names.size();
                const std::string& want = contents[f];
                const size_t from = random() % want.size(), length = random() % buffer.size();
                int fd = open((mnt + names[f]).c_str(), O_RDONLY | O_DIRECT);
                ssize_t got = pread(fd, buffer.data(), length, static_cast<off_t>(from));
                close(fd);
                if (got < 0 || std::string(buffer.data(), static_cast<size_t>(got)) != want.substr(from, length))
                    wrong[static_cast<size_t>(t)]++;
            }
        });
    for (std::thread& r : readers) r.join();
    for (int t = 0; t < 16; t++) EXPECT_EQ(wrong[static_cast<size_t>(t)], 0) << "thread " << t;
    EXPECT_EQ(m.end(), 0);
}

TEST_F(Mounted, SignalsUnmountCleanly) {
    testimg::write_image(testimg::parse_description(sample), image);
    for (int sig : {SIGINT, SIGTERM}) {
        fs_test::mount m(image, mnt);
        ASSERT_TRUE(m.ok()) << m.messages();
        m.signal(sig);
        EXPECT_EQ(m.wait_end(), 0);
        EXPECT_FALSE(fs_test::mounted_at(mnt));
        EXPECT_NE(m.messages().find("depackfs: " + image + " unmounted from " + mnt + "; block cache held at most "),
                  std::string::npos) << m.messages();
    }
}

// The kernel's own mount of a standard 4.0 image, where this machine lets
// the test make one.
TEST_F(Mounted, SameAsTheKernelsMount) {
    testimg::write_image(testimg::parse_description(sample), image);
    const std::string kernel = tmp / "kernel";
    mkdir(kernel.c_str(), 0755);
    kit_test::run_result k = kit_test::run({"/usr/bin/mount", "-t", "squashfs", "-o", "loop,ro", image, kernel});
    if (k.status != 0) GTEST_SKIP() << "the kernel's squashfs mount is not available here: " << k.err;
    struct unmount_kernel {
        std::string dir;
        ~unmount_kernel() { kit_test::run({"/usr/bin/umount", dir}); }
    } undo{kernel};
    fs_test::mount m(image, mnt);
    ASSERT_TRUE(m.ok()) << m.messages();
    fs_test::compare_trees(kernel, mnt, true);
    struct stat a, b;
    ASSERT_EQ(lstat((kernel + "/bin/su").c_str(), &a), 0);
    ASSERT_EQ(lstat((mnt + "/bin/su").c_str(), &b), 0);
    EXPECT_EQ(a.st_ino, b.st_ino);
}

// An ordinary user mounts through fusermount3. /dev/fuse is the superuser's
// alone here, so the test runs in a private mount namespace with a node of
// its own bound over /dev/fuse, leaving the machine's as it is.
TEST_F(Mounted, OrdinaryUserMounts) {
    testimg::write_image(testimg::parse_description(sample), image);
    chmod(tmp.path().c_str(), 0755);
    chmod(image.c_str(), 0644);
    chown(mnt.c_str(), 65534, 65534);
    const std::string as_nobody = "/usr/bin/setpriv --reuid=65534 --regid=65534 --clear-groups ";
    const std::string script =
        "set -e\n"
        "mknod -m 0666 " + tmp.path() + "/fuse c 10 229\n"
        "mount --bind " + tmp.path() + "/fuse /dev/fuse\n" +
        as_nobody + DEPACKFS_BIN + " " + image + " " + mnt + "\n" +  // into the background by itself
        as_nobody + "timeout 60 cat " + mnt + "/bin/su | wc -c\n" +
        as_nobody + "stat -c '%u %g %a' " + mnt + "/etc\n" +
        "if ls " + mnt + " 2>/dev/null; then echo root can list; fi\n" +
        as_nobody + "fusermount3 -u " + mnt + "\n";
    kit_test::run_result r = kit_test::run({"/usr/bin/unshare", "--mount", "--propagation", "private", "/bin/sh", "-c", script});
    if (r.status != 0 && r.err.find("unshare") != std::string::npos)
        GTEST_SKIP() << "no private mount namespace here: " << r.err;
    EXPECT_EQ(r.status, 0) << r.err;
    // Without allow_other not even the superuser sees inside.
    EXPECT_EQ(r.out, "10000\n1000 100 750\n");
}

}  // namespace
