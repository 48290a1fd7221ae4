// depack -stat: the superblock report of images made by our writer, in
// both byte orders, printed before any thread starts.
#include <gtest/gtest.h>

#include <cstdio>
#include <ctime>
#include <string>

#include "files.h"
#include "run.h"
#include "testimg.h"

namespace {

const std::string depack = DEPACK_BIN;

// `text` must hold two floating-point conversions, for `a` and `b` in that order. A result over
// 199 characters would be cut.
std::string format(const char* text, double a, double b)
{
    char line[200];
    snprintf(line, sizeof line, text, a, b);
    return line;
}

// The report our reading of the superblock fields should give.
std::string expected_report(const testimg::image_spec& spec, const testimg::layout& where,
                            const std::string& name)
{
    // The flags are those the writer put into the superblock, not the options in the spec, so the
    // report is held against what is really in the file.
    auto yes = [&](unsigned flag) { return (where.flags & flag) != 0; };
    time_t made = spec.opts.mkfs_time;
    std::string r;
    r += "Found a valid " + std::string(spec.order == testimg::byte_order::big ? "big" : "little") +
         " endian SQUASHFS " + std::to_string(spec.major) + ":" + std::to_string(spec.minor) +
         " superblock on " + name + ".\n";
    // ctime ends its text with a newline, so none is added. It gives local time, which agrees with
    // depack's because the child process has the same time zone settings.
    r += std::string("Creation or last append time ") + ctime(&made);
    r += std::string("Filesystem is ") + (yes(0x80) ? "" : "not ") + "exportable via NFS\n";
    r += std::string("Inodes are ") + (yes(0x01) ? "un" : "") + "compressed\n";
    r += std::string("Data is ") + (yes(0x02) ? "un" : "") + "compressed\n";
    // Whether fragments are compressed is stated only if there are any: with 0x10 set this line is
    // missing and just the "not present" line below remains.
    if (!yes(0x10))
        r += std::string("Fragments are ") + (yes(0x08) ? "un" : "") + "compressed\n";
    r += std::string("Check data is ") + (yes(0x04) ? "" : "not ") + "present in the filesystem\n";
    r += std::string("Fragments are ") + (yes(0x10) ? "not " : "") + "present in the filesystem\n";
    r += std::string("Always_use_fragments option is ") + (yes(0x20) ? "" : "not ") + "specified\n";
    r += std::string("Duplicates are ") + (yes(0x40) ? "" : "not ") + "removed\n";
    // Both figures come from the bytes in use: 1536 bytes would read "1.50 Kbytes (0.00 Mbytes)".
    r += format("Filesystem size %.2f Kbytes (%.2f Mbytes)\n", where.bytes_used / 1024.0,
                where.bytes_used / 1048576.0);
    r += "Block size " + std::to_string(where.block_size) + "\n";
    r += "Number of fragments " + std::to_string(where.fragment_count) + "\n";
    r += "Number of inodes " + std::to_string(where.inode_count) + "\n";
    r += "Number of uids " + std::to_string(where.uids.size()) + "\n";
    r += "Number of gids " + std::to_string(where.gids.size()) + "\n";
    return r;
}

// The major version is left at its default, and the caller sets the minor one where it matters.
// The second owner, 1000:100, gives the uid and gid lines more than root to count.
testimg::image_spec sample(testimg::byte_order order)
{
    testimg::image_spec spec;
    spec.order = order;
    spec.opts.mkfs_time = 1234567890;
    spec.opts.block_size = 8192;
    spec.entries.push_back(testimg::make_dir("/etc", 0755, 0, 0));
    spec.entries.push_back(testimg::make_file("/etc/passwd", "root:x:0:0\n", 0644, 0, 0));
    // 20000 = 2 * 8192 + 3616: two full blocks and a tail that can go into a fragment.
    spec.entries.push_back(testimg::make_file("/home/u/notes", std::string(20000, 'n'), 0600, 1000, 100));
    spec.entries.push_back(testimg::make_symlink("/bin", "usr/bin"));
    return spec;
}

// `label` becomes part of the test's name, so it must be unique and made of letters, digits and
// underscores. `adjust` may be null for the default options; being a plain function pointer, it
// takes lambdas without captures only.
struct stat_case {
    const char* label;
    testimg::byte_order order;
    int minor;
    void (*adjust)(testimg::options&);
};

class StatReport : public ::testing::TestWithParam<stat_case> {};

TEST_P(StatReport, MatchesTheSuperblock)
{
    const stat_case& c = GetParam();
    kit_test::temp_dir dir;
    testimg::image_spec spec = sample(c.order);
    spec.minor = c.minor;
    if (c.adjust)
        c.adjust(spec.opts);
    testimg::layout where;
    std::string image = dir / "image.sqsh";
    // Written after the minor version and the options are set, and before the report is built,
    // because `where` is filled here.
    testimg::write_image(spec, image, &where);

    // Both spellings of the option must give the same report, down to the file name.
    for (const char* form : {"-stat", "-s"}) {
        // Selection names and other options do not matter; nothing is created.
        auto r = kit_test::run({depack, "-d", dir / "out", form, image, "etc"});
        EXPECT_EQ(r.status, 0);
        EXPECT_EQ(r.out, expected_report(spec, where, image));
        std::string notice = c.order == testimg::byte_order::big
                                 ? "Reading a different endian SQUASHFS filesystem on " + image + "\n"
                                 : "";
        // No thread has started: no terminal-size message, no processor line.
        EXPECT_EQ(r.err, notice);
        EXPECT_FALSE(kit_test::file_exists(dir / "out"));
    }
}

// Together the three adjusted cases switch on the options behind all eight flag bits that
// expected_report looks at, and the plain cases show them off. Minor version 0 appears in both
// byte orders.
INSTANTIATE_TEST_SUITE_P(
    ByteOrdersAndFlags, StatReport,
    ::testing::Values(
        stat_case{"little", testimg::byte_order::little, 1, nullptr},
        stat_case{"big", testimg::byte_order::big, 1, nullptr},
        stat_case{"big30", testimg::byte_order::big, 0, nullptr},
        stat_case{"uncompressed", testimg::byte_order::little, 1,
                  [](testimg::options& o) {
                      o.uncompressed_inodes = o.uncompressed_data = o.uncompressed_fragments = true;
                      o.check_data = true;
                  }},
        stat_case{"nofragments", testimg::byte_order::big, 1,
                  [](testimg::options& o) {
                      // Without fragments the line on their compression must vanish. The two
                      // options below are those behind the "removed" and "exportable" lines.
                      o.fragments = false;
                      o.duplicates_removed = true;
                      o.exportable = true;
                  }},
        stat_case{"always", testimg::byte_order::little, 0,
                  [](testimg::options& o) { o.always_use_fragments = true; }}),
    [](const testing::TestParamInfo<stat_case>& p) { return std::string(p.param.label); });

TEST(Stat, RefusedImagesEndWithStatusOne)
{
    kit_test::temp_dir dir;
    testimg::image_spec spec = sample(testimg::byte_order::little);
    // Changes the minor version in the superblock of an otherwise sound image to 2, so the version
    // is the sole reason for the refusal.
    spec.dmg.superblock.push_back({"minor", 2});
    testimg::write_image(spec, dir / "v32");
    auto r = kit_test::run({depack, "-stat", dir / "v32"});
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(r.err, "Filesystem on " + (dir / "v32") +
                         " is (3:2), which is a later filesystem version than I support!\n");

    // 200 bytes are enough for a whole superblock, so it is the missing magic word that is
    // reported and not a short read.
    kit_test::write_file(dir / "junk", std::string(200, 'x'));
    r = kit_test::run({depack, "-s", dir / "junk"});
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.err, "Can't find a SQUASHFS superblock on " + (dir / "junk") + "\n");
}

}  // namespace
