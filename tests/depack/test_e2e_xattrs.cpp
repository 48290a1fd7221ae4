// Extended attributes of 4.0 images on extraction: every namespace as the
// superuser, only user. as an ordinary user, none with -no-xattrs; a
// failure reported once for its namespace and reason; damaged keys skipped.
#include <gtest/gtest.h>
#include <sys/xattr.h>

#include <map>
#include <string>

#include "depack/extract/output/xattrs.h"
#include "depack/format/xattr.h"
#include "test_e2e_extract_tree.h"

using namespace depack;

namespace {

// Writes an image from a text description, extracts it with depack into a temporary directory, and
// compares the exit status, the exact error text and the attributes found on disk. SetUp writes
// the sample image before each fixture test; a test that needs another image overwrites the same
// path before it runs depack. The last test calls the namespace rule directly and needs no image.
const char* const sample = R"(
version 4.0
block_size 4096
dir /d mode=0777 xattr.user.dir="d" xattr.trusted.dir="t"
file /d/f data="text" mode=0666 xattr.user.a="1" xattr.trusted.b="2" xattr.security.c="3"
file /g data="more" mode=0666 xattr.user.a="1" xattr.user.e="a longer value that the next file shares"
file /h data="more" mode=0666 xattr.user.x="a longer value that the next file shares"
fifo /p1 mode=0666 xattr.user.x="1" xattr.trusted.y="2"
fifo /p2 mode=0666 xattr.user.x="1" xattr.trusted.y="3"
symlink /l target=g xattr.trusted.link="l"
)";

// Uses the l forms of the calls, so a symlink's own attributes are read and not its target's. The
// list is a run of NUL-terminated names, "user.a\0user.e\0", so each step moves by the name's
// length plus one. If listing fails, n is -1 and the map is empty, the same result as for a file
// without attributes.
std::map<std::string, std::string> xattrs_of(const std::string& path) {
    std::map<std::string, std::string> found;
    char names[4096];
    ssize_t n = llistxattr(path.c_str(), names, sizeof names);
    for (ssize_t at = 0; n > 0 && at < n; at += static_cast<ssize_t>(strlen(names + at)) + 1) {
        char value[4096];
        // A failed read, such as a value longer than 4096 bytes, keeps the name with an empty
        // value.
        ssize_t v = lgetxattr(path.c_str(), names + at, value, sizeof value);
        found[names + at] = std::string(value, v > 0 ? static_cast<size_t>(v) : 0);
    }
    return found;
}

using attrs = std::map<std::string, std::string>;

struct Xattrs : ::testing::Test {
    void SetUp() override {
        e2e::open_to_all(tmp);
        testimg::write_image(testimg::parse_description(sample), image);
    }
    kit_test::temp_dir tmp;
    std::string image = tmp / "img";
    std::string dest = tmp / "out";
};

TEST_F(Xattrs, SuperuserGetsEveryNamespaceAndOneMessagePerReason) {
    // Linux lets a process set trusted. attributes only with CAP_SYS_ADMIN, so the expectations
    // below cannot hold for an ordinary user.
    if (!e2e::is_root()) GTEST_SKIP() << "needs the superuser";
    auto r = e2e::depack({"-n", "-d", dest, image});
    EXPECT_EQ(r.status, 0);
    // user. attributes are not allowed on fifos: reported once, for the first.
    EXPECT_EQ(r.err, "set_xattrs: failed to set xattr user.x on " + dest +
                         "/p1, because Operation not permitted\n");
    EXPECT_EQ(xattrs_of(dest + "/d"), (attrs{{"trusted.dir", "t"}, {"user.dir", "d"}}));
    EXPECT_EQ(xattrs_of(dest + "/d/f"), (attrs{{"security.c", "3"}, {"trusted.b", "2"}, {"user.a", "1"}}));
    EXPECT_EQ(xattrs_of(dest + "/g"), (attrs{{"user.a", "1"}, {"user.e", "a longer value that the next file shares"}}));
    // Stored out of line: the value is g's.
    EXPECT_EQ(xattrs_of(dest + "/h"), (attrs{{"user.x", "a longer value that the next file shares"}}));
    // The refused user.x does not stop the rest of the file's set: trusted.y is still written.
    EXPECT_EQ(xattrs_of(dest + "/p1"), (attrs{{"trusted.y", "2"}}));
    EXPECT_EQ(xattrs_of(dest + "/p2"), (attrs{{"trusted.y", "3"}}));
    // Set on the link itself; its target keeps only its own.
    EXPECT_EQ(xattrs_of(dest + "/l"), (attrs{{"trusted.link", "l"}}));
}

TEST_F(Xattrs, OrdinaryUserGetsOnlyUserAttributes) {
    auto r = e2e::depack({"-n", "-d", dest, image}, e2e::is_root());
    EXPECT_EQ(r.status, 0);
    // The fifo's user.x is the one message; trusted. and security. attributes are left out without
    // a word.
    EXPECT_EQ(r.err, "set_xattrs: failed to set xattr user.x on " + dest +
                         "/p1, because Operation not permitted\n");
    EXPECT_EQ(xattrs_of(dest + "/d"), (attrs{{"user.dir", "d"}}));
    EXPECT_EQ(xattrs_of(dest + "/d/f"), (attrs{{"user.a", "1"}}));
    // Nothing remains here: user.x is refused on a fifo and trusted.y is outside the allowed
    // namespace.
    EXPECT_EQ(xattrs_of(dest + "/p2"), attrs{});
    EXPECT_EQ(xattrs_of(dest + "/l"), attrs{});
}

TEST_F(Xattrs, NoXattrsSetsNone) {
    for (const char* option : {"-no-xattrs", "-no"}) {
        // Gives each spelling of the option its own directory, so the second run does not meet the
        // first one's files.
        std::string out = dest + option;
        auto r = e2e::depack({"-n", option, "-d", out, image});
        EXPECT_EQ(r.status, 0);
        // Silence shows that user.x was not even tried on the fifos, where it would have been
        // reported.
        EXPECT_EQ(r.err, "");
        for (const char* path : {"/d", "/d/f", "/g", "/h", "/p1", "/l"}) EXPECT_EQ(xattrs_of(out + path), attrs{}) << path;
    }
}

TEST_F(Xattrs, UnknownTypeIsReportedAndSkipped) {
    testimg::write_image(testimg::parse_description("version 4.0\nfile /f data=\"x\" xattr.unknown.odd=\"1\" "
                                                    "xattr.user.fine=\"2\"\n"),
                         image);
    auto r = e2e::depack({"-n", "-d", dest, image});
    EXPECT_EQ(r.status, 0);
    // The message gives the name without its namespace prefix, and the attribute after it,
    // user.fine, is still set.
    EXPECT_EQ(r.err, "read_xattrs: attribute odd of xattr id 0 has the unknown type 5, skipping it\n");
    EXPECT_EQ(xattrs_of(dest + "/f"), (attrs{{"user.fine", "2"}}));
    // The listing does not read attributes.
    r = e2e::depack({"-lls", image});
    EXPECT_EQ(r.err, "");
}

TEST(XattrNamespaces, OrdinaryUserSetsOnlyUser) {
    EXPECT_TRUE(xattr_namespace_allowed(SQUASHFS_XATTR_USER, false));
    EXPECT_FALSE(xattr_namespace_allowed(SQUASHFS_XATTR_TRUSTED, false));
    EXPECT_FALSE(xattr_namespace_allowed(SQUASHFS_XATTR_SECURITY, false));
    for (unsigned type : {SQUASHFS_XATTR_USER, SQUASHFS_XATTR_TRUSTED, SQUASHFS_XATTR_SECURITY})
        EXPECT_TRUE(xattr_namespace_allowed(type, true));
}

}  // namespace
