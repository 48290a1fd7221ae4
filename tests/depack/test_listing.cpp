// Listing lines: the mode string and the long line's columns.
#include <gtest/gtest.h>
#include <grp.h>
#include <pwd.h>

#include <cstdlib>
#include <cstring>
#include <ctime>
#include <string>

#include "depack/extract/walk/listing.h"
#include "depack/format/inode.h"

using namespace depack;

namespace {

// Checks the text that a listing prints for an inode: first the ten-character mode string alone,
// then whole lines captured from standard output. The line tests fill one inode in the fixture,
// print it through print_filename and compare every blank. Their common rule is that owner and
// size share a fixed width, so that the date starts at column 39 unless the names are too long or
// the type has no size.
TEST(ModeStr, FollowsTheModeTable) {
    struct mode_case {
        int mode;
        const char* text;
    };
    // A set-id or sticky bit replaces the execute letter, in lower case when execute is also set
    // and in upper case when it is not: 04755 gives rws, 04644 gives rwS. Types 0 and 0xE000 are
    // outside the table and show a dash like a regular file.
    const mode_case cases[] = {
        {0x8000 | 0644, "-rw-r--r--"}, {0x4000 | 0755, "drwxr-xr-x"}, {0xA000 | 0777, "lrwxrwxrwx"},
        {0x6000 | 0660, "brw-rw----"}, {0x2000 | 0620, "crw--w----"}, {0x1000 | 0600, "prw-------"},
        {0xC000 | 0755, "srwxr-xr-x"}, {0 | 0444, "-r--r--r--"},       {0x8000, "----------"},
        {0x8000 | 04755, "-rwsr-xr-x"}, {0x8000 | 04644, "-rwSr--r--"}, {0x8000 | 02755, "-rwxr-sr-x"},
        {0x8000 | 02644, "-rw-r-Sr--"}, {0x4000 | 01777, "drwxrwxrwt"}, {0x4000 | 01776, "drwxrwxrwT"},
        {0x8000 | 07000, "---S--S--T"}, {0x8000 | 07777, "-rwsrwsrwt"}, {0xE000 | 0111, "---x--x--x"},
    };
    for (const mode_case& c : cases) {
        char buffer[11];
        // The filler makes a position that modestr leaves unwritten show up in the comparison, the
        // terminating null in the eleventh byte included.
        memset(buffer, 'Z', sizeof buffer);
        EXPECT_EQ(modestr(buffer, c.mode), buffer);
        EXPECT_STREQ(buffer, c.text) << std::hex << c.mode;
    }
}

class LongListing : public testing::Test {
protected:
    void SetUp() override {
        // The expected lines hold a fixed clock time, so the zone must not depend on the host;
        // tzset makes the new TZ take effect.
        setenv("TZ", "UTC", 1);
        tzset();
        // Zeroed ids mean user and group 0, which is why the tests that expect root/root set
        // neither.
        memset(&inode, 0, sizeof inode);
        inode.time = 1268557500;  // 2010-03-14 09:05 UTC
    }
    bool short_ls = false;

    std::string line(const char* path) {
        testing::internal::CaptureStdout();
        EXPECT_EQ(print_filename(path, &inode, short_ls), 1);
        // Text still in stdio's buffer has to reach the captured stream before the capture is
        // read.
        fflush(stdout);
        return testing::internal::GetCapturedStdout();
    }

    // Ids the user and group databases do not know.
    static void require_unknown(uint32_t uid, uint32_t gid) {
        if (getpwuid(uid) || getgrgid(gid)) GTEST_SKIP() << "ids known on this host";
    }
    static void require_root() {
        const passwd* p = getpwuid(0);
        const group* g = getgrgid(0);
        if (!p || !g || strcmp(p->pw_name, "root") || strcmp(g->gr_name, "root"))
            GTEST_SKIP() << "no root user and group";
    }

    inode_record inode;
};

TEST_F(LongListing, RegularFileSizeEndsAtTheSameColumn) {
    require_root();
    inode.mode = 0x8000 | 0644;
    inode.data = 1234;
    // The names root and root have 8 characters, which leaves 25 - 8 = 17 positions for the size:
    // 13 blanks and 1234, after one separating blank.
    EXPECT_EQ(line("squashfs-root/etc/motd"),
              "-rw-r--r-- root/root" + std::string(1 + 13, ' ') + "1234 2010-03-14 09:05 squashfs-root/etc/motd\n");
}

TEST_F(LongListing, DeviceNumbers) {
    require_root();
    for (int mode : {0x2000 | 0660, 0x6000 | 0660}) {
        inode.mode = mode;
        // A device keeps its numbers in data, the major above the low eight bits and the minor
        // within them: here 4 and 64, each printed three wide.
        inode.data = (4 << 8) | 64;
        std::string text = (mode & 0x4000) ? "brw-rw----" : "crw-rw----";
        std::string out = line("dev/tty64");
        EXPECT_EQ(out, text + " root/root " + std::string(10, ' ') + "  4, 64 2010-03-14 09:05 dev/tty64\n");
        EXPECT_EQ(out.find("2010"), 39u);
    }
}

TEST_F(LongListing, UnknownIdsPrintAsNumbersAndCountForTheWidth) {
    require_unknown(54321, 54320);
    inode.uid = 54321;
    inode.gid = 54320;
    inode.mode = 0xA000 | 0777;
    // The size column shows data and not the length of the target, which has 9 characters.
    inode.data = 7;
    strcpy(inode.symlink, "../target");
    std::string out = line("link");
    // 10 characters of names: the size takes 15 positions.
    EXPECT_EQ(out, "lrwxrwxrwx 54321/54320 " + std::string(14, ' ') + "7 2010-03-14 09:05 link -> ../target\n");
    EXPECT_EQ(out.find("2010"), 39u);
}

TEST_F(LongListing, EveryTypesSizeColumn) {
    require_unknown(54321, 54320);
    inode.uid = 54321;
    inode.gid = 54320;  // 10 characters of names: width 15, devices 8
    struct type_case {
        int mode;
        int64_t data;
        std::string middle;
    };
    const std::string names = " 54321/54320 ";
    const type_case cases[] = {
        {0x8000 | 0600, 1LL << 40, "-rw-------" + names + "  1099511627776 "},
        {0x4000 | 0700, 3, "drwx------" + names + std::string(14, ' ') + "3 "},
        {0x1000 | 0600, 0, "prw-------" + names + std::string(14, ' ') + "0 "},
        {0xC000 | 0600, 0, "srw-------" + names + std::string(14, ' ') + "0 "},
        {0x6000 | 0600, (255 << 8) | 255, "brw-------" + names + std::string(8, ' ') + "255,255 "},
        {0x2000 | 0600, 0x0100, "crw-------" + names + std::string(8, ' ') + "  1,  0 "},
        // A type outside the table: no size column at all.
        {0 | 0600, 99, "-rw-------" + names},
        {0xE000 | 0600, 99, "-rw-------" + names},
    };
    for (const type_case& c : cases) {
        inode.mode = c.mode;
        inode.data = c.data;
        std::string out = line("p");
        EXPECT_EQ(out, c.middle + "2010-03-14 09:05 p\n") << std::hex << c.mode;
        // The two types without a size column are left out, because their date follows the names
        // directly.
        if ((c.mode & 0xF000) != 0 && c.mode != (0xE000 | 0600)) {
            EXPECT_EQ(out.find("2010"), 39u) << std::hex << c.mode;
        }
    }
}

TEST_F(LongListing, LongNamesGetASingleBlank) {
    // -2147483648 twice: 22 characters, past the device width of 18.
    require_unknown(0x80000000u, 0x80000000u);
    // Ids print as signed numbers, so 0x80000000 becomes -2147483648. For the device the padding
    // would be 18 - 22, below zero, yet one blank remains. The regular file still has 25 - 22 = 3
    // positions, which gives two blanks and the 5.
    inode.uid = inode.gid = 0x80000000u;
    inode.mode = 0x2000 | 0600;
    inode.data = (1 << 8) | 3;
    EXPECT_EQ(line("d"), "crw------- -2147483648/-2147483648    1,  3 2010-03-14 09:05 d\n");
    inode.mode = 0x8000 | 0600;
    inode.data = 5;
    EXPECT_EQ(line("f"), "-rw------- -2147483648/-2147483648   5 2010-03-14 09:05 f\n");
}

TEST_F(LongListing, ShortFormIsThePathAlone) {
    short_ls = true;
    // The symlink type is among these modes to show that the short form leaves out the arrow and
    // target too.
    for (int mode : {0x8000, 0x4000, 0xA000, 0x2000, 0}) {
        inode.mode = mode | 0644;
        strcpy(inode.symlink, "t");
        EXPECT_EQ(line("a/b c"), "a/b c\n");
    }
}

}  // namespace
