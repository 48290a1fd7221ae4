// 4.0 images of every compressor the build has, in both byte orders:
// extracted, listed and selected like version-3 images and compared entry
// by entry with their description, with their extended attributes read
// back; the -stat report; compressors and ids the build cannot inflate;
// blocks that inflate past their limit.
#include <gtest/gtest.h>
#include <sys/xattr.h>

#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <map>
#include <set>
#include <string>
#include <vector>

#include "blocks.h"
#include "test_e2e_every_kind.h"
#include "test_e2e_extract_tree.h"

namespace {

using testimg::compressor;
using testimg::entry_type;

// 4.0 adds attributes, the extended form of every inode type, a device
// number past 16 bits and a time past 2038.
const std::string every_kind = e2e::every_kind("version 4.0\n", {
    {"/", R"(xattr.user.root="top")"},
    {"/etc", R"(xattr.trusted.level="secret")"},
    {"/etc/passwd", R"(xattr.user.mime="text/plain; charset=utf-8" xattr.security.label="system_u:object_r:etc_t")"},
    {"/etc/shadow", R"(xattr.user.mime="text/plain; charset=utf-8")"},
    {"/bin", "extended=1"},
    {"/bin/sh", "", {R"(symlink /bin/ext target=sh mtime=1500000560 extended=1 xattr.security.label="link")"}},
    {"/exact", "extended=1"},
    {"/dev/initctl", "", {R"(fifo /dev/xfifo mode=0600 mtime=1500001210 extended=1 xattr.trusted.t="fifo")"}},
    {"/dev/console", "", {"chardev /dev/wide major=300 minor=70000 mode=0600 mtime=1500001310 extended=1"}},
    {"/dev/log", "", {"socket /dev/xlog mtime=1500001510 extended=1", "dir /many mode=0755 mtime=1500001600",
                      R"(file /late data="after 2038" mtime=3000000000)"}},
});

// One parameter of the Image4 suite: label() turns it into the test's name and sample() into the
// image under test.
struct image_kind {
    compressor comp;
    testimg::byte_order order;
};

// The enumerator's numeric value is the index, so the table has to keep the order of
// testimg::compressor. Value 0 maps to an empty name, and a new enumerator needs an entry here or
// the lookup runs past the array.
const char* name_of(compressor c) {
    static const char* const names[] = {"", "gzip", "lzma", "lzo", "xz", "lz4", "zstd", "mixed"};
    return names[static_cast<int>(c)];
}

// {gzip, big} becomes "gzip_big". Google Test accepts only letters, digits and underscores here,
// and the names within a suite must be unique.
std::string label(const testing::TestParamInfo<image_kind>& info) {
    return std::string(name_of(info.param.comp)) + (info.param.order == testimg::byte_order::big ? "_big" : "_little");
}

// Six compressors in two byte orders give 12 parameters. A compressor that the build lacks is
// listed all the same, so that its tests show up as skipped by SetUp instead of vanishing.
std::vector<image_kind> every_compressor() {
    std::vector<image_kind> kinds;
    for (compressor c : {compressor::gzip, compressor::lzma, compressor::lzo, compressor::xz, compressor::lz4,
                         compressor::zstd})
        for (auto order : {testimg::byte_order::little, testimg::byte_order::big}) kinds.push_back({c, order});
    return kinds;
}

// The sample: every inode type in its basic and extended form, hard links,
// holes, a directory whose listing needs an index, a value stored out of
// line (the shared mime type) and one that spans metadata blocks.
testimg::image_spec sample(const image_kind& k) {
    // Parsed afresh on each call, so the entries and attributes added below never reach the shared
    // every_kind text or another test's sample.
    testimg::image_spec spec = testimg::parse_description(every_kind);
    spec.order = k.order;
    spec.opts.compression = k.comp;
    // A directory run holds at most 256 entries, so 300 files need at least two. Each name is 34
    // bytes long, which makes 10200 bytes of names alone, more than one 8 KiB metadata block. The
    // directory /many itself comes from every_kind.
    for (int n = 0; n < 300; n++) {
        char name[64];
        snprintf(name, sizeof name, "/many/a-rather-long-file-name-number-%03d", n);
        spec.entries.push_back(testimg::make_file(name, "n" + std::to_string(n), 0644, 0, 0, 1500001700));
        // Enough attributes that sets and values cross metadata blocks.
        spec.entries.back().xattrs.push_back({"user.n", std::string(40, 'a' + n % 26) + std::to_string(n)});
    }
    // The value is 3003 bytes long. Its distinct ending makes a value that was cut short or joined
    // wrongly compare unequal, which a plain run of one letter would show by length alone.
    for (testimg::entry& e : spec.entries)
        if (e.path == "/big") e.xattrs.push_back({"user.long", std::string(3000, 'v') + "end"});
    return spec;
}

std::string notice(const image_kind& k, const std::string& image) { return e2e::endian_notice(k.order, image); }

using e2e::kind_of;

// This and summary() fix the hard-link mode to linked, in keeping with the link count of 2 that
// the extraction test expects on /bin/su2.
std::string to_write(const testimg::image_spec& spec) { return e2e::to_write(spec, e2e::hard_links::linked); }

std::string summary(const testimg::image_spec& spec) { return e2e::summary(spec, e2e::hard_links::linked); }

// The lines a long listing shows: a hard link as its target under its own path.
testimg::image_spec as_listed(const testimg::image_spec& spec) { return e2e::links_as_copies(spec); }

// The attributes of one extracted entry, by name, never following a link.
std::map<std::string, std::string> read_xattrs(const std::string& path) {
    std::map<std::string, std::string> found;
    // Linux limits both the name list and a single value to 64 KiB, so neither buffer needs a
    // first call to ask for the size.
    char names[65536];
    ssize_t n = llistxattr(path.c_str(), names, sizeof names);
    // The names lie back to back, each ended by a NUL. For "user.a" and "user.b" n is 14 and at
    // takes the values 0, 7 and 14. On an error n is -1, the loop does not run and the map stays
    // empty.
    for (ssize_t at = 0; n > 0 && at < n; at += static_cast<ssize_t>(strlen(names + at)) + 1) {
        std::string value(65536, '\0');
        ssize_t v = lgetxattr(path.c_str(), names + at, value.data(), value.size());
        // Cuts the buffer down to the bytes read, keeping any NUL inside the value. A failed read
        // leaves an empty value under the name, so the name still takes part in the comparison.
        value.resize(v > 0 ? static_cast<size_t>(v) : 0);
        found[names + at] = value;
    }
    return found;
}

// Every entry carries exactly its described attributes of the namespaces
// the run may set.
void check_xattrs(const testimg::image_spec& spec, const std::string& dest, bool root) {
    for (const testimg::entry& e : spec.entries) {
        // A hard link has no attributes of its own in the description; they are those of the entry
        // it leads to, and so is the type tested next.
        const testimg::entry& k = kind_of(spec, e);
        // Sockets are not extracted at all (see sockets_ignored), and creating device nodes takes
        // the superuser. Without this test the loop would look for attributes on paths that do not
        // exist.
        if (k.type == entry_type::socket || (!root && (k.type == entry_type::block_device ||
                                                       k.type == entry_type::char_device)))
            continue;
        std::map<std::string, std::string> want;
        // rfind with position 0 tests for a prefix. An ordinary user is expected to get user.mime
        // but not trusted.level or security.label.
        for (const testimg::xattr_entry& x : k.xattrs)
            if (root || x.name.rfind("user.", 0) == 0) want[x.name] = x.value;
        // The root entry is the destination directory itself. Other paths begin with a slash, so
        // they can be appended as they are.
        std::string path = e.path == "/" ? dest : dest + e.path;
        // Comparing whole maps catches an attribute too many as well as a missing or altered one.
        EXPECT_EQ(read_xattrs(path), want) << path;
    }
}

// Each test gets its own temporary directory and a freshly written image, so a test may extract
// next to the image without disturbing the others. SetUp leaves the description in spec and the
// positions and counts of the written image in where, and the tests derive their expected output
// from these two.
class Image4 : public ::testing::TestWithParam<image_kind> {
protected:
    void SetUp() override {
        // Has to come before write_image, which needs the compressor to build the image. A skip in
        // SetUp also keeps the test body from running.
        if (!testimg::compressor_built(GetParam().comp)) GTEST_SKIP() << "built without " << name_of(GetParam().comp);
        // Programs started later inherit the environment, so times formatted here and in their
        // output use one time zone.
        setenv("TZ", "UTC", 1);
        spec = sample(GetParam());
        image = tmp / "img";
        testimg::write_image(spec, image, &where);
    }
    kit_test::temp_dir tmp;
    testimg::image_spec spec;
    testimg::layout where;
    std::string image;
};

// The lines follow the order in which the run meets the two sockets, log before xlog. Another
// socket in every_kind needs its line here.
std::string sockets_ignored(const std::string& dest) {
    return "create_inode: socket " + dest + "/dev/log ignored\ncreate_inode: socket " + dest + "/dev/xlog ignored\n";
}

TEST_P(Image4, ExtractsEveryKindWithItsXattrsAsTheSuperuser) {
    if (!e2e::is_root()) GTEST_SKIP() << "needs the superuser";
    std::string dest = tmp / "out";
    auto r = e2e::depack({"-n", "-p", "3", "-d", dest, image});
    EXPECT_EQ(r.status, 0);
    // Standard output is compared as a whole, so an unexpected extra line fails the test as surely
    // as a missing one.
    EXPECT_EQ(r.out, "Parallel depack: Using 3 processors\n" + to_write(spec) + summary(spec));
    EXPECT_EQ(r.err, notice(GetParam(), image) + sockets_ignored(dest));
    e2e::check_tree(spec, dest, true);
    check_xattrs(spec, dest, true);
    struct stat st;
    ASSERT_EQ(lstat((dest + "/bin/su2").c_str(), &st), 0);
    // Two names on one inode show that /bin/su2 was made as a hard link; a copy with the same
    // contents would have a count of 1.
    EXPECT_EQ(st.st_nlink, 2u);
}

TEST_P(Image4, ListingsShowEveryEntry) {
    std::string expected = "Parallel depack: Using 1 processor\n" + to_write(spec);
    e2e::expect_lines(as_listed(spec), where, "/", "squashfs-root", expected);
    // No -d is given, so the paths start with the default squashfs-root. The run's working
    // directory is the temporary one, which is where the check below looks for that directory.
    auto r = kit_test::run({DEPACK_BIN, "-p", "1", "-lls", image}, "", tmp.path());
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.out, expected);
    EXPECT_EQ(r.err, notice(GetParam(), image));
    EXPECT_FALSE(kit_test::file_exists(tmp / "squashfs-root"));

    // The short listing names the same paths in the same order.
    std::string names;
    // The header ends with an empty line, and the listing starts two characters after the first
    // "\n\n". Every listing line ends in a newline, so end is always found and at moves to the
    // start of the next line.
    for (size_t at = expected.find("\n\n") + 2; at < expected.size();) {
        size_t end = expected.find('\n', at);
        std::string line = expected.substr(at, end - at);
        size_t path = line.find(" squashfs-root");
        std::string shown = line.substr(path + 1);
        // A line ending in " squashfs-root/bin/ext -> sh" yields "squashfs-root/bin/ext". Without
        // an arrow find returns npos and substr keeps the whole rest.
        names += shown.substr(0, shown.find(" -> ")) + "\n";
        at = end + 1;
    }
    r = kit_test::run({DEPACK_BIN, "-p", "1", "-ls", image}, "", tmp.path());
    EXPECT_EQ(r.out, "Parallel depack: Using 1 processor\n" + to_write(spec) + names);

    // -linfo and -info print the same lines while they extract.
    if (!e2e::is_root()) return;
    // This run creates squashfs-root. The -info run after it extracts into the same directory and
    // therefore needs -f, so the two cannot change places as they stand.
    r = kit_test::run({DEPACK_BIN, "-p", "1", "-linfo", image}, "", tmp.path());
    EXPECT_EQ(r.out, expected + summary(spec));
    r = kit_test::run({DEPACK_BIN, "-p", "1", "-f", "-info", image}, "", tmp.path());
    EXPECT_EQ(r.out, "Parallel depack: Using 1 processor\n" + to_write(spec) + names + summary(spec));
}

TEST_P(Image4, SelectionExtractsOnlyWhatItNames) {
    std::string dest = tmp / "out";
    // One name comes without a leading slash and one with a slash and a wildcard, so both ways of
    // naming a path are covered.
    auto r = e2e::depack({"-n", "-p", "2", "-d", dest, image, "etc", "/bin/s*"});
    EXPECT_EQ(r.status, 0);
    // No socket lines are expected, because /dev is not selected.
    EXPECT_EQ(r.err, notice(GetParam(), image));
    testimg::image_spec chosen;
    // The expected tree also holds / and /bin, which have to exist as parents of what was
    // selected.
    for (const testimg::entry& e : spec.entries)
        if (e.path == "/" || e.path.rfind("/etc", 0) == 0 || e.path == "/bin" || e.path.rfind("/bin/s", 0) == 0)
            chosen.entries.push_back(e);
    // /bin/su2 is the first path of its inode in this run: a file, not a link.
    for (testimg::entry& e : chosen.entries)
        if (e.path == "/bin/su2") {
            // Looked up in the full spec, since the path it links to is not among the chosen
            // entries. The assignment replaces the path too, so it is set again afterwards.
            e = kind_of(spec, e);
            e.path = "/bin/su2";
        }
    e2e::check_tree(chosen, dest, e2e::is_root());
}

// Tests get names such as Compressors/Image4.ListingsShowEveryEntry/lz4_little, which can be used
// to run a single combination.
INSTANTIATE_TEST_SUITE_P(Compressors, Image4, ::testing::ValuesIn(every_compressor()), label);

// ctime ends its text with a newline, so none is added here. The time has to equal the mkfs_time
// of the image described.
std::string stat_head(const std::string& image, const char* order) {
    time_t made = 1600000000;
    return std::string("Found a valid ") + order + " endian SQUASHFS 4:0 superblock on " + image +
           ".\nCreation or last append time " + ctime(&made);
}

// 12288 bytes print as "12.00 Kbytes (0.01 Mbytes)". The floating-point divisors keep the
// fractions that an integer division would drop.
std::string size_line(uint64_t bytes) {
    char line[100];
    snprintf(line, sizeof line, "Filesystem size %.2f Kbytes (%.2f Mbytes)\n", bytes / 1024.0, bytes / 1048576.0);
    return line;
}

TEST(Stat4, ReportsCompressionXattrsAndIds) {
    kit_test::temp_dir tmp;
    testimg::image_spec spec = sample({compressor::gzip, testimg::byte_order::big});
    testimg::layout where;
    std::string image = tmp / "img";
    testimg::write_image(spec, image, &where);
    auto r = kit_test::run({DEPACK_BIN, "-stat", image});
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.err, "Reading a different endian SQUASHFS filesystem on " + image + "\n");
    EXPECT_EQ(r.out, stat_head(image, "big") +
                         "Compression gzip\n"
                         "Filesystem is not exportable via NFS\n"
                         "Inodes are compressed\n"
                         "Data is compressed\n"
                         "Fragments are compressed\n"
                         "Fragments are present in the filesystem\n"
                         "Always_use_fragments option is not specified\n"
                         "Duplicates are not removed\n"
                         "Xattrs are compressed\n"
                         "Xattrs are stored\n" +
                         size_line(where.bytes_used) + "Block size 4096\nNumber of fragments " +
                         std::to_string(where.fragment_count) + "\nNumber of inodes " +
                         std::to_string(where.inode_count) + "\nNumber of ids " + std::to_string(where.uids.size()) +
                         "\n");

    // Without xattrs only the "stored" line remains.
    testimg::image_spec plain = testimg::parse_description(
        "version 4.0\nblock_size 8192\nmkfs_time 1600000000\noption uncompressed_inodes uncompressed_data "
        "no_fragments exportable\nfile /a data=\"x\" uid=7\n");
    plain.opts.compression = compressor::gzip;
    // Overwrites the first image and refills where, so the size line below belongs to the second
    // one.
    testimg::write_image(plain, image, &where);
    r = kit_test::run({DEPACK_BIN, "-s", image});
    // The two inodes are the root directory and /a. The two ids are the uid 7 of /a and the one
    // that the remaining owners and groups share.
    EXPECT_EQ(r.out, stat_head(image, "little") +
                         "Compression gzip\n"
                         "Filesystem is exportable via NFS\n"
                         "Inodes are uncompressed\n"
                         "Data is uncompressed\n"
                         "Fragments are not present in the filesystem\n"
                         "Always_use_fragments option is not specified\n"
                         "Duplicates are not removed\n"
                         "Xattrs are not stored\n" +
                         size_line(where.bytes_used) + "Block size 8192\nNumber of fragments 0\n"
                         "Number of inodes 2\nNumber of ids 2\n");
    // The extracted image is the same.
    r = e2e::depack({"-n", "-d", tmp / "out", image});
    EXPECT_EQ(r.status, 0);
    e2e::check_tree(plain, tmp / "out", e2e::is_root());
}

// Refused at start, with status 1, before anything is read or created.
TEST(Refusals4, UnknownCompressionAndLz4Options) {
    kit_test::temp_dir tmp;
    std::string image = tmp / "img";
    struct refusal {
        const char* what;
        std::string description;
        std::string err;
    };
    std::vector<refusal> cases = {
        {"compression id 9", "version 4.0\nsuper compression=9\nfile /a data=\"x\"\n",
         "Filesystem on " + image + " uses an unknown compression id 9\n"},
        {"compression id 0", "version 4.0\nsuper compression=0\nfile /a data=\"x\"\n",
         "Filesystem on " + image + " uses an unknown compression id 0\n"},
        {"4.1", "version 4.0\nsuper minor=1\n",
         "Filesystem on " + image + " is (4:1), which is a later filesystem version than I support!\n"},
        {"no ids", "version 4.0\nsuper id_count=0\n",
         "Filesystem on " + image + " claims 0 ids with their index at "},
    };
    // The writer can produce this image only with lz4 built in. Offset 98 lies behind the 96-byte
    // superblock and the two-byte length word of the options block, so the patch sets the options'
    // version to 2, stored little-endian.
    if (testimg::compressor_built(compressor::lz4))
        cases.push_back({"lz4 options version 2", "version 4.0\ncompression lz4\npatch 98 02000000\nfile /a data=\"x\"\n",
                         "Filesystem on " + image + " has lz4 compressor options of version 2; only version 1 is known\n"});
    for (const refusal& c : cases) {
        SCOPED_TRACE(c.what);
        testimg::write_image(testimg::parse_description(c.description), image);
        // The refusal must not depend on whether the run was to report or to list.
        for (const char* mode : {"-stat", "-ls"}) {
            auto r = e2e::depack({mode, "-d", tmp / "out", image});
            EXPECT_EQ(r.status, 1);
            // Not even the line with the number of processors appears, so the image was refused
            // before that point.
            EXPECT_EQ(r.out, "");
            // Only the beginning is compared, as the "no ids" message goes on with a position. If
            // the output is shorter than expected, substr returns what there is and the comparison
            // fails.
            EXPECT_EQ(r.err.substr(0, c.err.size()), c.err);
        }
        EXPECT_FALSE(kit_test::file_exists(tmp / "out"));
    }
}

// A data block that inflates to more than the block size is a damaged
// block: its file is skipped with the compressor's message, the rest is
// extracted.
TEST(Damage4, BlockInflatingPastItsLimitSkipsItsFile) {
    struct variant {
        int major, minor;
        compressor comp;
        std::string message;
    };
    // The prefix of the message is the library's name, which for gzip is zlib. The last case takes
    // LZMA through a version 3.1 image as well.
    std::vector<variant> variants = {
        {4, 0, compressor::gzip, "zlib::uncompress failed, not enough room in output buffer\n"},
        {4, 0, compressor::lzma, "lzma::uncompress failed, not enough room in output buffer\n"},
        {4, 0, compressor::lzo, "lzo::uncompress failed, not enough room in output buffer\n"},
        {4, 0, compressor::xz, "xz::uncompress failed, not enough room in output buffer\n"},
        {4, 0, compressor::lz4, "lz4::uncompress failed, not enough room in output buffer\n"},
        {4, 0, compressor::zstd, "zstd::uncompress failed, not enough room in output buffer\n"},
        {3, 1, compressor::lzma, "lzma::uncompress failed, not enough room in output buffer\n"},
    };
    for (const variant& v : variants) {
        // A continue, because GTEST_SKIP would end the whole test and drop the variants that
        // remain.
        if (!testimg::compressor_built(v.comp)) continue;
        SCOPED_TRACE(std::string(name_of(v.comp)) + " " + std::to_string(v.major));
        kit_test::temp_dir tmp;
        // /bad is exactly one full block, so its overlong stream has no room to spare. /good takes
        // two full blocks and a tail of 808 bytes, and shows that later files still come out
        // whole.
        testimg::image_spec spec = testimg::parse_description(
            "block_size 4096\nfile /bad fill=text size=4096 seed=1 overlong=100\nfile /good fill=text size=9000 seed=2\n");
        spec.major = v.major;
        spec.minor = v.minor;
        spec.opts.compression = v.comp;
        std::string image = tmp / "img";
        testimg::write_image(spec, image);
        std::string dest = tmp / "out";
        auto r = e2e::depack({"-n", "-p", "1", "-d", dest, image});
        // A damaged data block costs its file but does not turn the exit status into a failure.
        EXPECT_EQ(r.status, 0);
        EXPECT_EQ(r.err, v.message + "Failed to write " + dest + "/bad, skipping\n");
        EXPECT_FALSE(kit_test::file_exists(dest + "/bad"));
        EXPECT_EQ(kit_test::read_file(dest + "/good"), testimg::file_bytes(spec.entries[1].data));
    }
}

// Versions 1 to 3: blocks that are LZMA alone streams instead of zlib, in
// every block or mixed block by block, are inflated as LZMA.
TEST(LegacyLzma, EveryBlockOrSomeBlocksLzma) {
    // One check serves both loops, since the mixed images contain LZMA blocks too.
    if (!testimg::compressor_built(compressor::lzma)) GTEST_SKIP() << "built without lzma";
    for (compressor c : {compressor::lzma, compressor::mixed})
        for (auto [major, minor] : {std::pair{3, 1}, std::pair{3, 0}, std::pair{2, 1}, std::pair{1, 0}}) {
            SCOPED_TRACE(std::string(name_of(c)) + " " + std::to_string(major) + "." + std::to_string(minor));
            kit_test::temp_dir tmp;
            // With 4096-byte blocks /etc/a has 12 full blocks and 848 bytes over, and /etc/b has 7
            // and 1328 over, so a mixed image has enough data blocks to switch between the two
            // formats within one file.
            testimg::image_spec spec = testimg::parse_description(R"(
block_size 4096
dir /etc mtime=100
file /etc/a fill=text size=50000 seed=1 mtime=200
file /etc/b fill=mixed size=30000 seed=2 mtime=300
file /c data="short" mtime=400
dir /d mtime=500
)");
            spec.major = major;
            spec.minor = minor;
            spec.opts.compression = c;
            spec.opts.metadata_block_size = 100;  // many metadata blocks, of both kinds when mixed
            std::string image = tmp / "img";
            testimg::write_image(spec, image);
            auto r = e2e::depack({"-n", "-d", tmp / "out", image});
            EXPECT_EQ(r.status, 0);
            // Reading LZMA blocks in these versions calls for no option and prints no notice.
            EXPECT_EQ(r.err, "");
            e2e::check_tree(spec, tmp / "out", e2e::is_root());
        }
}

}  // namespace

namespace {

// Damaged 4.0 images: each damage trips one check; the run reports it and
// goes on (or, for the superblock, refuses the image).
TEST(Damage4, EachDamageIsReportedWhereItLies) {
    struct damage_case {
        const char* what;
        const char* lines;  // added to the description
        std::string err;    // part of standard error
        int status;
    };
    // The attribute on /f gives every image an xattr table to damage. /d/g is the witness: it is
    // read back after each run that is expected to go on.
    const char* base = "version 4.0\nblock_size 4096\nfile /f data=\"abc\" xattr.user.a=\"1\"\n"
                       "symlink /l target=f\ndir /d\nfile /d/g data=\"x\"\n";
    // Some numbers are chosen against a limit: a count of 300 and a name size of 400 exceed 256,
    // while a size of 100 is allowed but longer than the listing, so it trips the later check.
    // With /f and /bad the xattr id table has 2 entries, which puts id 7 outside. A block_log of
    // 13 means 8192 bytes, not 4096. The last three cases damage the superblock and expect status
    // 1.
    std::vector<damage_case> cases = {
        {"id index", "file /bad data=\"x\" inode.uid=99\n", "has id index 99, but the id table has 1 entries\n", 0},
        {"inode type", "fifo /bad inode.type=15\n", "Unknown inode type 15 in read_inode!\n", 0},
        {"symlink length", "symlink /bad target=x inode.symlink_size=70000\n",
         "has a target of 70000 bytes, more than 65535\n", 0},
        {"run count", "dir /bad header.count=300\nfile /bad/x data=\"1\"\n",
         "has a run of more than 256 entries or a name of more than 256 bytes\n", 0},
        {"name length", "dir /bad\nfile /bad/x data=\"1\" dirent.size=400\n",
         "has a run of more than 256 entries or a name of more than 256 bytes\n", 0},
        {"listing length", "dir /bad\nfile /bad/x data=\"1\" dirent.size=100\n", "runs past its end\n", 0},
        {"xattr id", "file /bad data=\"x\" xattr.user.b=\"2\" inode.xattr=7\n",
         "read_xattrs: xattr id 7 is outside the xattr id table of 2 entries\n", 0},
        {"xattr area", "metablock xattr 0 0x0000\n",
         "read_xattr_table: failed to read the xattr tables, extracting without xattrs\n", 0},
        {"xattr table position", "super xattr_id_table_start=0x7fffffffffff\n", " has its xattr id table at ", 1},
        {"id table position", "super id_table_start=0x7fffffffffff\n", " claims 1 ids with their index at ", 1},
        {"block log", "super block_log=13\n", "has block size 4096 with block_log 13", 1},
    };
    for (const damage_case& c : cases) {
        SCOPED_TRACE(c.what);
        kit_test::temp_dir tmp;
        std::string image = tmp / "img";
        testimg::write_image(testimg::parse_description(std::string(base) + c.lines), image);
        auto r = e2e::depack({"-n", "-p", "1", "-d", tmp / "out", image});
        EXPECT_EQ(r.status, c.status);
        // A search instead of a comparison, because the messages also contain paths and positions
        // that the cases leave out.
        EXPECT_NE(r.err.find(c.err), std::string::npos) << r.err;
        // A refused image leaves no tree to look into.
        if (c.status == 0) {
            EXPECT_EQ(kit_test::read_file(tmp / "out/d/g"), "x");
        }
    }
}

}  // namespace
