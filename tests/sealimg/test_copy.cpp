// Copying the images and writing the padding.
#include <fcntl.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <string>

#include "files.h"
#include "sealimg/vrty/image_copy.h"

using ::testing::internal::CaptureStderr;
using ::testing::internal::GetCapturedStderr;

namespace {

// The i * 13 term alone repeats every 256 bytes. Adding i / 251 shifts each repetition, so a block
// that is lost, repeated or copied to the wrong offset changes the comparison.
std::string pattern(std::size_t n) {
    std::string s(n, '\0');
    for (std::size_t i = 0; i < n; i++) s[i] = static_cast<char>(i * 13 + i / 251);
    return s;
}

// Each test gets its own directory and an open output descriptor. output() reads the file again by
// its path, so it does not depend on where the copy left the descriptor's offset.
class ImageCopy : public ::testing::Test {
protected:
    void SetUp() override {
        out = open((dir / "out").c_str(), O_RDWR | O_CREAT | O_TRUNC, 0644);
        ASSERT_GE(out, 0);
    }
    void TearDown() override { close(out); }
    std::string output() { return kit_test::read_file(dir / "out"); }

    kit_test::temp_dir dir;
    int out = -1;
    // Starts at a value no test expects, so a copy that forgets to set it is noticed, even where
    // the right total is 0.
    std::uint64_t total = 99;
};

}  // namespace

TEST_F(ImageCopy, CopiesTheMeasuredSizeThroughSeveralBlocks) {
    // Three full blocks and a partial one, so both the repeated and the short last transfer are
    // covered.
    const std::string data = pattern(3 * VRTY_COPY_BLOCK + 4321);
    kit_test::write_file(dir / "fs", data);
    ASSERT_EQ(vrty_copy_image((dir / "fs").c_str(), out, data.size(), "file system image", true, total), 0);
    EXPECT_EQ(total, data.size());
    EXPECT_EQ(output(), data);
}

TEST_F(ImageCopy, EmptyImageReadsNothing) {
    kit_test::write_file(dir / "fs", "");
    ASSERT_EQ(vrty_copy_image((dir / "fs").c_str(), out, 0, "file system image", true, total), 0);
    EXPECT_EQ(total, 0u);
    EXPECT_EQ(output(), "");
}

TEST_F(ImageCopy, ImageThatGrewIsCutToItsMeasuredSize) {
    // Writing the extra bytes would move everything after the region.
    const std::string data = pattern(10000);
    kit_test::write_file(dir / "fs", data);
    ASSERT_EQ(vrty_copy_image((dir / "fs").c_str(), out, 6000, "file system image", true, total), 0);
    EXPECT_EQ(total, 6000u);
    EXPECT_EQ(output(), data.substr(0, 6000));
}

TEST_F(ImageCopy, BlockCopyWhereTheKernelCannotCopy) {
    // Into a pipe the kernel copy is refused and the block copy does it all,
    // still cut to the measured size.
    const std::string data = pattern(50000);
    kit_test::write_file(dir / "fs", data);
    for (std::size_t measured : {data.size(), std::size_t(6000)}) {
        // The copy finishes before anything reads from the pipe, so the data must fit in the
        // pipe's buffer. 50000 bytes do with Linux's default of 65536; a larger pattern would
        // block the test forever.
        int p[2];
        ASSERT_EQ(pipe(p), 0);
        ASSERT_EQ(vrty_copy_image((dir / "fs").c_str(), p[1], measured, "file system image", true, total), 0);
        // The read loop below ends only when no write end is open, so this close has to come
        // first.
        close(p[1]);
        // Larger than the data, so that bytes written past the measured size would be read and
        // counted too.
        std::string got(60000, '\0');
        ssize_t n = 0, r;
        while ((r = read(p[0], got.data() + n, got.size() - n)) > 0) n += r;
        close(p[0]);
        EXPECT_EQ(total, measured);
        EXPECT_EQ(got.substr(0, n), data.substr(0, measured));
    }
}

TEST_F(ImageCopy, FileSystemImageThatShrankFails) {
    kit_test::write_file(dir / "fs", pattern(5000));
    CaptureStderr();
    EXPECT_EQ(vrty_copy_image((dir / "fs").c_str(), out, 9000, "file system image", true, total), -1);
    EXPECT_EQ(GetCapturedStderr(), "Premature end of file system image.\n");
    EXPECT_EQ(output(), pattern(5000));  // what was copied stays
}

TEST_F(ImageCopy, HashImageThatShrankEndsTheCopy) {
    kit_test::write_file(dir / "hash", pattern(5000));
    CaptureStderr();
    // The same shortage as in the test above, but with the flag false it is no error: the call
    // returns 0 and total tells the 5000 bytes really copied instead of the 9000 measured.
    EXPECT_EQ(vrty_copy_image((dir / "hash").c_str(), out, 9000, "hash image", false, total), 0);
    EXPECT_EQ(GetCapturedStderr(), "");
    EXPECT_EQ(total, 5000u);
}

TEST_F(ImageCopy, FailuresNameTheImageAndTheSystemError) {
    struct Case {
        std::string path;
        int out_fd;
        const char* name;
        std::string want;
    };
    // A directory can be opened for reading and fails only at the first read, which reaches the
    // read message instead of the open one.
    mkdir((dir / "folder").c_str(), 0755);
    kit_test::write_file(dir / "fs", pattern(10));
    // Every write to /dev/full fails with ENOSPC, which gives a full disk without filling one.
    int full = open("/dev/full", O_WRONLY);
    ASSERT_GE(full, 0);
    const Case cases[] = {
        {dir / "missing", out, "hash image", "Failed to open hash image: No such file or directory\n"},
        {dir / "folder", out, "file system image", "Failed to read file system image: Is a directory\n"},
        {dir / "fs", full, "file system image", "Failed to write file system image: No space left on device\n"},
        {dir / "fs", full, "hash image", "Failed to write hash image: No space left on device\n"},
    };
    for (const auto& c : cases) {
        CaptureStderr();
        EXPECT_EQ(vrty_copy_image(c.path.c_str(), c.out_fd, 10, c.name, true, total), -1) << c.want;
        EXPECT_EQ(GetCapturedStderr(), c.want);
    }
    close(full);
}

TEST_F(ImageCopy, PaddingWritesZerosOrNothing) {
    ASSERT_EQ(vrty_write_padding(out, 0), 0);
    // A negative count is accepted as nothing to write, not reported as an error.
    ASSERT_EQ(vrty_write_padding(out, -5), 0);
    EXPECT_EQ(output(), "");
    ASSERT_EQ(vrty_write_padding(out, 4095), 0);
    EXPECT_EQ(output(), std::string(4095, '\0'));

    int full = open("/dev/full", O_WRONLY);
    ASSERT_GE(full, 0);
    CaptureStderr();
    EXPECT_EQ(vrty_write_padding(full, 100), -1);
    EXPECT_EQ(GetCapturedStderr(), "Failed to write padding block: No space left on device\n");
    close(full);
}
