// Images of versions 1.0, 2.0 and 2.1 in both byte orders, reported,
// listed and extracted like version-3 images. Legacy inodes carry no inode
// number, so hard links come out as copies;
// symbolic links, devices, fifos and sockets carry the image's mkfs_time.
#include <gtest/gtest.h>
#include <grp.h>
#include <pwd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <map>
#include <string>
#include <vector>

#include "depack/extract/walk/listing.h"
#include "test_e2e_every_kind.h"
#include "test_e2e_extract_tree.h"

using namespace depack;

namespace {

using testimg::entry_type;
using e2e::expect_lines;

// sample() sets no mkfs_time of its own, so this has to equal the one the parsed spec already
// carries; as_extracted() and StatReport both compare against it.
constexpr uint32_t mkfs = 1600000000;

const std::string every_kind = e2e::every_kind("");

struct image_kind {
    int major, minor;
    testimg::byte_order order;
};

// Serves as the suite's parameter name, where gtest takes only letters, digits and underscores:
// hence no dot, and {2, 1, big} becomes "v21_big".
std::string label(const image_kind& k) {
    return "v" + std::to_string(k.major) + std::to_string(k.minor) +
           (k.order == testimg::byte_order::big ? "_big" : "_little");
}

const image_kind every_version[] = {
    {1, 0, testimg::byte_order::little}, {1, 0, testimg::byte_order::big},
    {2, 0, testimg::byte_order::little}, {2, 0, testimg::byte_order::big},
    {2, 1, testimg::byte_order::little}, {2, 1, testimg::byte_order::big},
};

// The sample, with enough owners that version-1 uid indexes need the high
// part kept in the type field (up to 47) and, for fifos, in the extra byte
// (48 and 49); their gids equal their uids (stored as "same as the uid").
testimg::image_spec sample(const image_kind& k) {
    testimg::image_spec spec = testimg::parse_description(every_kind);
    spec.major = k.major;
    spec.minor = k.minor;
    spec.order = k.order;
    spec.entries.push_back(testimg::make_dir("/ids", 0755, 0, 0, 1500002000));
    // The uids run from 2000 to 2043. Four other uids occur in the sample, which makes 48 with
    // these and 50 with the two fifos, the count StatReport checks; another bound here would move
    // the fifos off indexes 48 and 49.
    for (uint32_t n = 0; n < 44; n++) {
        char name[16];
        snprintf(name, sizeof name, "/ids/f%02u", n);
        spec.entries.push_back(testimg::make_file(name, "owner " + std::to_string(n) + "\n", 0640, 2000 + n,
                                                  2000 + n, 1500002000 + n));
    }
    for (uint32_t n = 0; n < 2; n++) {
        testimg::entry fifo = testimg::make_fifo("/ids/p" + std::to_string(n));
        fifo.uid = fifo.gid = 3000 + n;
        fifo.mode = 0604;
        spec.entries.push_back(fifo);
    }
    return spec;
}

// Stands first in the expected stderr, ahead of the line about the socket, because the superblock
// is read before anything is extracted.
std::string notice(const image_kind& k, const std::string& image) { return e2e::endian_notice(k.order, image); }

// What a legacy image gives back: every hard link a copy of its target
// under its own path, and mkfs_time on everything but directories and
// regular files.
testimg::image_spec as_extracted(const testimg::image_spec& spec) {
    // Links are resolved before the loop, so that a link to a device or fifo is judged by its
    // target's type and gets the same time as its target.
    testimg::image_spec out = e2e::links_as_copies(spec);
    for (testimg::entry& e : out.entries)
        if (e.type != entry_type::directory && e.type != entry_type::file) e.mtime = mkfs;
    return out;
}

std::string to_write(const testimg::image_spec& spec) { return e2e::to_write(spec, e2e::hard_links::copied); }

std::string summary(const testimg::image_spec& spec) { return e2e::summary(spec, e2e::hard_links::copied); }


class Legacy : public ::testing::TestWithParam<image_kind> {
protected:
    // Times are printed in the local zone, by ctime() in StatReport too, so the zone is pinned
    // before each test body runs; the final 1 replaces a TZ that is already set.
    void SetUp() override { setenv("TZ", "UTC", 1); }
};

TEST_P(Legacy, ExtractsEveryKindAsTheSuperuser) {
    // Making device nodes and giving files to the sample's uids takes root's rights; without them
    // the extracted tree could not match.
    if (!e2e::is_root()) GTEST_SKIP() << "needs the superuser";
    kit_test::temp_dir tmp;
    testimg::image_spec spec = sample(GetParam());
    std::string image = tmp / "img";
    testimg::write_image(spec, image);
    std::string dest = tmp / "out";

    auto r = e2e::depack({"-n", "-p", "2", "-d", dest, image});
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.out, "Parallel depack: Using 2 processors\n" + to_write(spec) + summary(spec));
    // A socket is not recreated: it costs one line on stderr, while the exit status stays 0. Both
    // streams are compared whole, so a further message fails the test.
    EXPECT_EQ(r.err, notice(GetParam(), image) + "create_inode: socket " + dest + "/dev/log ignored\n");
    testimg::image_spec expected = as_extracted(spec);
    e2e::check_tree(expected, dest, true);
    // Copies, not links: no inode number is ever met twice.
    struct stat first, second;
    ASSERT_EQ(lstat((dest + "/bin/su").c_str(), &first), 0);
    ASSERT_EQ(lstat((dest + "/bin/su2").c_str(), &second), 0);
    // Both names exist at once in one file system, so different inode numbers prove two separate
    // files; the link count of 1 also rules out a further name elsewhere.
    EXPECT_NE(first.st_ino, second.st_ino);
    EXPECT_EQ(first.st_nlink, 1u);
}

TEST_P(Legacy, LongListingShowsEveryEntry) {
    kit_test::temp_dir tmp;
    testimg::image_spec spec = sample(GetParam());
    testimg::layout where;
    std::string image = tmp / "img";
    testimg::write_image(spec, image, &where);

    // The last argument is the working directory. No -d is given, so an extraction by mistake
    // would land in squashfs-root under tmp, where the final check looks for it.
    auto r = kit_test::run({DEPACK_BIN, "-p", "1", "-lls", image}, "", tmp.path());
    EXPECT_EQ(r.status, 0);
    std::string expected = "Parallel depack: Using 1 processor\n" + to_write(spec);
    // Appends the listing to `expected`. It gets the spec as extracted because the listing, too,
    // shows mkfs_time on special files and hard links as copies.
    expect_lines(as_extracted(spec), where, "/", "squashfs-root", expected);
    EXPECT_EQ(r.out, expected);
    EXPECT_EQ(r.err, notice(GetParam(), image));
    EXPECT_FALSE(kit_test::file_exists(tmp / "squashfs-root"));
}

// The superblock report: version 1 has no fragment lines, whatever its
// flags say, and always reports duplicates as removed.
TEST_P(Legacy, StatReport) {
    const image_kind& k = GetParam();
    kit_test::temp_dir tmp;
    testimg::image_spec spec = sample(k);
    spec.opts.check_data = true;
    testimg::layout where;
    std::string image = tmp / "img";
    testimg::write_image(spec, image, &where);

    auto r = kit_test::run({DEPACK_BIN, "-stat", image});
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.err, notice(k, image));
    time_t made = mkfs;
    char size[100];
    snprintf(size, sizeof size, "Filesystem size %.2f Kbytes (%.2f Mbytes)\n", where.bytes_used / 1024.0,
             where.bytes_used / 1048576.0);
    std::string fragments =
        k.major == 1 ? "Fragments are not supported by the filesystem\nDuplicates are removed\n"
                     : "Fragments are present in the filesystem\nAlways_use_fragments option is not specified\n"
                       "Duplicates are not removed\n";
    // ctime() ends its text with a newline, so none is added after it. The block size is written
    // out as 4096, so the sample has to keep that size.
    EXPECT_EQ(r.out, "Found a valid " + std::string(k.order == testimg::byte_order::big ? "big" : "little") +
                         " endian SQUASHFS " + std::to_string(k.major) + ":" + std::to_string(k.minor) +
                         " superblock on " + image + ".\n" + "Creation or last append time " + ctime(&made) +
                         "Filesystem is not exportable via NFS\nInodes are compressed\nData is compressed\n" +
                         (k.major == 1 ? "" : "Fragments are compressed\n") +
                         "Check data is present in the filesystem\n" + fragments + size + "Block size 4096\n" +
                         (k.major == 1 ? "" : "Number of fragments " + std::to_string(where.fragment_count) + "\n") +
                         "Number of inodes " + std::to_string(where.inode_count) + "\nNumber of uids " +
                         std::to_string(where.uids.size()) + "\nNumber of gids " +
                         std::to_string(where.gids.size()) + "\n");
    EXPECT_EQ(where.uids.size(), 50u);  // the fifos' uid indexes 48 and 49 are in use
}

INSTANTIATE_TEST_SUITE_P(Versions, Legacy, ::testing::ValuesIn(every_version),
                         [](const testing::TestParamInfo<image_kind>& p) { return label(p.param); });

// Version-1 reports ignore the fragment and duplicate flags; version 2
// follows them.
TEST(LegacyStat, FlagsThatVersion1DoesNotHave) {
    kit_test::temp_dir tmp;
    for (int major : {1, 2}) {
        testimg::image_spec spec;
        spec.major = major;
        spec.minor = 0;
        spec.opts.block_size = 4096;
        spec.opts.fragments = false;
        // Version 1 gets false here and must still report duplicates as removed, so that line
        // cannot come from the option; version 2 gets true, and its line has to agree.
        spec.opts.duplicates_removed = major == 2;
        spec.entries.push_back(testimg::make_file("/f", "x"));
        spec.dmg.superblock.push_back({"flags", major == 1 ? 0x18u : 0x50u});
        std::string image = tmp / ("img" + std::to_string(major));
        testimg::write_image(spec, image);
        auto r = kit_test::run({DEPACK_BIN, "-stat", image});
        EXPECT_EQ(r.status, 0);
        if (major == 1) {
            // Searched for as one string, the lines must be adjacent and in this order:
            // "Filesystem size" right after the duplicates line leaves no room for an
            // Always_use_fragments line.
            EXPECT_NE(r.out.find("Check data is not present in the filesystem\n"
                                 "Fragments are not supported by the filesystem\nDuplicates are removed\n"
                                 "Filesystem size "),
                      std::string::npos)
                << r.out;
            EXPECT_EQ(r.out.find("Number of fragments"), std::string::npos);
        } else {
            // Without fragments, version 2 also drops the "Fragments are compressed" line, which
            // StatReport expects between these first two; "Number of fragments" stays and shows 0.
            EXPECT_NE(r.out.find("Data is compressed\nCheck data is not present in the filesystem\n"
                                 "Fragments are not present in the filesystem\n"
                                 "Always_use_fragments option is not specified\nDuplicates are removed\n"),
                      std::string::npos)
                << r.out;
            EXPECT_NE(r.out.find("Number of fragments 0\n"), std::string::npos);
        }
    }
}

// More than 1024 fragments: the version-2 table spans several metadata
// blocks; every file's tail comes back from its own fragment.
TEST(LegacyFragments, ManyFragmentsExtract) {
    for (testimg::byte_order order : {testimg::byte_order::little, testimg::byte_order::big}) {
        kit_test::temp_dir tmp;
        testimg::image_spec spec;
        spec.major = 2;
        spec.minor = 0;
        spec.order = order;
        spec.opts.block_size = 4096;
        spec.entries.push_back(testimg::make_dir("/", 0755));
        // Sizes run from 3000 to 3006 bytes, less than a block, so each file is all tail, and two
        // tails (at least 6000 bytes) cannot share a 4096-byte fragment block: 1100 files need
        // 1100 fragments. The seed n makes the contents differ, so a tail taken from the wrong
        // fragment shows up in check_tree().
        for (int n = 0; n < 1100; n++) {
            testimg::entry e = testimg::make_generated_file("/f" + std::to_string(n), testimg::fill_kind::random,
                                                            3000 + n % 7, n);
            spec.entries.push_back(e);
        }
        testimg::layout where;
        testimg::write_image(spec, tmp / "img", &where);
        // A version-2 fragment entry takes 8 bytes and a metadata block holds 8192, so 1024
        // entries fill one block and 1100 reach 76 entries into a second. Should the tails ever be
        // packed together, this stops the test from passing without crossing that border.
        ASSERT_GT(where.fragment_count, 1024u);
        auto r = e2e::depack({"-n", "-d", tmp / "out", tmp / "img"});
        EXPECT_EQ(r.status, 0);
        // No -p is given, so the processor line depends on the host; the output is searched, not
        // compared whole.
        EXPECT_NE(r.out.find("created 1100 files\n"), std::string::npos) << r.out;
        e2e::check_tree(spec, tmp / "out", e2e::is_root());
    }
}

}  // namespace
