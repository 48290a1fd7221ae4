// depack on a firmware file: images of every version inside random bytes,
// vendor headers and false magic words, listed with -scan, found with
// -offset auto and read with -offset N; and the refusals of -offset.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <functional>
#include <map>
#include <string>
#include <vector>

#include "test_e2e_extract_tree.h"

namespace {

// One row of the version table. It is filled by position, so the order of the members counts. Rows
// before 4.0 leave the last two at their defaults, and scan_line takes a null compression_name to
// mean that the line names no compressor.
struct version {
    int major, minor;
    testimg::byte_order order;
    testimg::compressor compression = testimg::compressor::gzip;  // 4.0 names it
    const char* compression_name = nullptr;
};

// Gives, for example, "3.1 big". Besides naming the trace, the text goes into /etc/motd of the
// image, so two versions never extract to the same tree and reading the wrong image shows in a
// snapshot.
std::string label(const version& v) {
    return std::to_string(v.major) + "." + std::to_string(v.minor) +
           (v.order == testimg::byte_order::big ? " big" : " little");
}

// The small tree put into the images. All times and seeds are fixed. /bin and /run have no entry
// of their own, yet they come out as directories, which is why an extraction makes 8 entries from
// the 6 described here.
testimg::image_spec tree(const version& v) {
    testimg::image_spec spec;
    spec.major = v.major;
    spec.minor = v.minor;
    spec.order = v.order;
    spec.opts.compression = v.compression;
    spec.opts.block_size = 4096;
    spec.opts.mkfs_time = 1262304000;
    spec.entries.push_back(testimg::make_dir("/etc", 0755, 0, 0, 1262304001));
    spec.entries.push_back(testimg::make_file("/etc/motd", "version " + label(v) + "\n", 0644, 0, 0, 1262304002));
    // 3 * 4096 + 100 = 12388 bytes: three full blocks and a tail of 100 bytes, so both whole
    // blocks and a short end are read at the offset.
    testimg::entry tool = testimg::make_generated_file("/bin/tool", testimg::fill_kind::mixed, 3 * 4096 + 100, 9);
    tool.mode = 0755;
    tool.mtime = 1262304003;
    spec.entries.push_back(tool);
    spec.entries.push_back(testimg::make_symlink("/sbin", "bin"));
    spec.entries.push_back(testimg::make_hardlink("/etc/motd.old", "/etc/motd"));
    spec.entries.push_back(testimg::make_fifo("/run/pipe"));
    return spec;
}

// Bytes from a fixed sequence, so that every run sees the same file.
std::string random_bytes(size_t n, uint64_t seed) {
    std::string s(n, '\0');
    for (char& c : s) {
        // A linear congruential step that wraps modulo 2^64. The top byte is taken because the low
        // bits of such a sequence repeat after short periods. Seed 1 gives 7806831264735756412,
        // whose top byte is 0x6c.
        seed = seed * 6364136223846793005ull + 1442695040888963407ull;
        c = static_cast<char>(seed >> 56);
    }
    return s;
}

// Lower case without leading zeros, the form depack prints: 333 becomes 0x14d. The longest result
// is 18 characters and the terminator, well within the buffer.
std::string hex(uint64_t n) {
    char text[32];
    snprintf(text, sizeof text, "0x%llx", static_cast<unsigned long long>(n));
    return text;
}

// The line -offset auto adds to standard error, with the position in both bases: 1001 gives
// "offset 1001 (0x3e9)".
std::string found_message(uint64_t at) {
    return "Found a squashfs image at offset " + std::to_string(at) + " (" + hex(at) + ")\n";
}

// The expectation is that of a little-endian host, for which the big-endian images are the foreign
// ones. `name` is the file given on the command line, so for an image inside the firmware it is
// the firmware's path.
std::string notice(const version& v, const std::string& name) {
    return v.order == testimg::byte_order::big ? "Reading a different endian SQUASHFS filesystem on " + name + "\n"
                                               : "";
}

// What the tests need to know of one image in the firmware. The numbers come from the writer's
// layout, not from depack, so they can serve as expected values.
struct placed {
    version v;
    std::string image;  // the bare image file
    uint64_t offset = 0;
    uint64_t bytes_used = 0;
    uint32_t inodes = 0;
};

// A firmware file: a vendor header, a kernel-like stretch of random bytes
// holding false magic words (one with nonsense after it, one a real
// superblock whose bytes_used runs past the end of the file), then an image
// of each version in both byte orders, each after an odd number of random
// bytes, then a random tail.
class Firmware : public testing::Test {
protected:
    // Runs once for the suite, since making the images is the costly part. The tests share the
    // result and must leave it as it is.
    static void SetUpTestSuite() {
        dir_ = new kit_test::temp_dir;
        fw_ = *dir_ / "firmware.bin";
        // The order is the order in the file and in images_, and tests pick images by position: 0
        // is 1.0 little, 7 is 3.0 big. A new row belongs at the end, or those indexes must change
        // too.
        const version versions[] = {
            {1, 0, testimg::byte_order::little}, {1, 0, testimg::byte_order::big},
            {2, 0, testimg::byte_order::little}, {2, 0, testimg::byte_order::big},
            {2, 1, testimg::byte_order::little}, {2, 1, testimg::byte_order::big},
            {3, 0, testimg::byte_order::little}, {3, 0, testimg::byte_order::big},
            {3, 1, testimg::byte_order::little}, {3, 1, testimg::byte_order::big},
            {4, 0, testimg::byte_order::little, testimg::compressor::xz, "xz"},
            {4, 0, testimg::byte_order::big, testimg::compressor::gzip, "gzip"},
        };
        std::string file = "FWIMAGE\x01 vendor update 4.2.1 board rev C";
        file.resize(64, ' ');
        file += random_bytes(3001, 1);
        // Noted before the bytes are appended, as for the other positions. Here it is 64 + 3001 =
        // 3065.
        hsqs_nonsense_ = file.size();
        file += "hsqs" + random_bytes(200, 2);
        // A complete 3.1 image in which one superblock field is changed, so the size check is the
        // one thing that can turn it down. 1 << 40 is the 1099511627776 that the refusal message
        // quotes.
        testimg::image_spec too_long = tree({3, 1, testimg::byte_order::little});
        too_long.dmg.superblock.push_back({"bytes_used", 1ull << 40});
        too_long_ = file.size();
        file += testimg::make_image(too_long);
        // The false magic word of the other byte order: a little-endian superblock starts with
        // "hsqs", a big-endian one with "sqsh".
        file += "sqsh" + random_bytes(61, 3);
        int k = 0;
        for (const version& v : versions) {
            placed p;
            p.v = v;
            testimg::layout where;
            std::string image = testimg::make_image(tree(v), &where);
            p.image = *dir_ / ("bare" + std::to_string(k));
            kit_test::write_file(p.image, image);
            // 38 * k is even, so the gap stays odd: 1001, 1039 and so on up to 1419 bytes. The
            // seeds 10 + k differ from those of the other stretches.
            file += random_bytes(1001 + 38 * k, 10 + k);
            // After the gap and before the image is appended, so this is the position of the
            // image's first byte.
            p.offset = file.size();
            p.bytes_used = where.bytes_used;
            p.inodes = where.inode_count;
            file += image;
            images_.push_back(p);
            k++;
        }
        file += random_bytes(513, 4);
        // The refusal tests need the exact length: it is quoted in their messages and is itself
        // one of the offsets tried.
        size_ = file.size();
        kit_test::write_file(fw_, file);
    }
    static void TearDownTestSuite() {
        delete dir_;
        // Without this a repeated run of the suite in the same process would append a second set
        // of images to the first, with offsets in a file that is gone.
        images_.clear();
    }

    static kit_test::temp_dir* dir_;
    static std::string fw_;
    static std::vector<placed> images_;
    static uint64_t hsqs_nonsense_, too_long_, size_;
};

kit_test::temp_dir* Firmware::dir_;
std::string Firmware::fw_;
std::vector<placed> Firmware::images_;
uint64_t Firmware::hsqs_nonsense_, Firmware::too_long_, Firmware::size_;

// What an extraction made: every entry under `dir` with its kind, mode,
// owner, size, time and a digest of its contents (or its link target).
std::map<std::string, std::string> snapshot(const std::string& dir, const std::string& below = "") {
    std::map<std::string, std::string> out;
    DIR* d = opendir((dir + below).c_str());
    if (d == nullptr) return out;
    while (dirent* e = readdir(d)) {
        std::string name = e->d_name;
        if (name == "." || name == "..") continue;
        std::string rel = below + "/" + name, path = dir + rel;
        struct stat st;
        // lstat, so that a symbolic link is described itself: /sbin must be seen as a link and not
        // as a second /bin.
        if (lstat(path.c_str(), &st) != 0) continue;
        std::string what = std::to_string(st.st_mode) + " " + std::to_string(st.st_uid) + ":" +
                           std::to_string(st.st_gid) + " " + std::to_string(st.st_size) + " ";
        // A symbolic link keeps the time it was made at.
        if (!S_ISLNK(st.st_mode)) what += std::to_string(st.st_mtime) + " ";
        // Only regular files are opened; reading the fifo /run/pipe would wait for a writer. The
        // digest is compared within this process and never stored, which is all std::hash is good
        // for.
        if (S_ISREG(st.st_mode)) what += std::to_string(std::hash<std::string>{}(kit_test::read_file(path)));
        if (S_ISLNK(st.st_mode)) {
            char target[256];
            ssize_t n = readlink(path.c_str(), target, sizeof target);
            // readlink puts no terminator, so the length comes from its result; a failure, -1,
            // gives an empty target.
            what += std::string(target, n > 0 ? n : 0);
        }
        out[rel] = what;
        if (S_ISDIR(st.st_mode)) {
            // `dir` stays the same and only `rel` grows, which keeps the keys relative to the top:
            // the second level adds "/etc/motd", not "/motd".
            auto inner = snapshot(dir, rel);
            out.insert(inner.begin(), inner.end());
        }
    }
    closedir(d);
    return out;
}

// The line -scan should print for one image. The compressor part drops out for versions 1 to 3,
// where compression_name is null.
std::string scan_line(const placed& p) {
    return "offset " + std::to_string(p.offset) + " (" + hex(p.offset) + "): " +
           (p.v.order == testimg::byte_order::big ? "big" : "little") + " endian squashfs " +
           std::to_string(p.v.major) + "." + std::to_string(p.v.minor) + ", " +
           (p.v.compression_name ? std::string(p.v.compression_name) + " compressed, " : "") +
           std::to_string(p.bytes_used) +
           " bytes used, " + std::to_string(p.inodes) + " inodes\n";
}

TEST_F(Firmware, ScanListsExactlyTheRealImages) {
    // The superblock claiming a terabyte is sound otherwise: an image cut
    // short, listed first and named so.
    std::string want = "offset " + std::to_string(too_long_) + " (" + hex(too_long_) +
                       "): little endian squashfs 3.1, 1099511627776 bytes used, 8 inodes, cut short: " +
                       std::to_string(size_ - too_long_) + " of its bytes are present\n";
    for (const placed& p : images_) want += scan_line(p);
    for (const char* option : {"-scan", "-sc"}) {
        auto r = e2e::depack({option, fw_});
        EXPECT_EQ(r.status, 0);
        EXPECT_EQ(r.out, want);
        EXPECT_EQ(r.err, "");
    }
}

TEST_F(Firmware, AutoExtractsTheFirstRealImage) {
    kit_test::temp_dir out;
    const placed& first = images_[0];
    auto bare = e2e::depack({"-n", "-p", "2", "-d", out / "bare", first.image});
    auto r = e2e::depack({"-n", "-p", "2", "-o", "auto", "-d", out / "found", fw_});
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.out, bare.out);
    EXPECT_EQ(r.err, found_message(first.offset) + notice(first.v, fw_));
    auto made = snapshot(out / "found");
    EXPECT_EQ(made.size(), 8u);  // etc, bin, run and what they hold
    EXPECT_EQ(made, snapshot(out / "bare"));
}

TEST_F(Firmware, EveryImageAtItsOffsetExtractsAsTheBareImage) {
    kit_test::temp_dir out;
    int k = 0;
    for (const placed& p : images_) {
        SCOPED_TRACE(label(p.v));
        std::string n = std::to_string(k++);
        // The offset in decimal and in hexadecimal, by turns.
        std::string at = k % 2 ? std::to_string(p.offset) : hex(p.offset);
        auto bare = e2e::depack({"-n", "-p", "2", "-d", out / ("bare" + n), p.image});
        ASSERT_EQ(bare.status, 0);
        auto r = e2e::depack({"-n", "-p", "2", "-offset", at, "-d", out / ("at" + n), fw_});
        EXPECT_EQ(r.status, 0);
        EXPECT_EQ(r.out, bare.out);
        EXPECT_EQ(r.err, notice(p.v, fw_));
        EXPECT_EQ(snapshot(out / ("at" + n)), snapshot(out / ("bare" + n)));
    }
}

TEST_F(Firmware, StatAtAnOffsetReportsTheImage) {
    const placed& p = images_[7];  // 3.0 big
    auto bare = e2e::depack({"-stat", p.image});
    auto r = e2e::depack({"-stat", "-o", std::to_string(p.offset), fw_});
    EXPECT_EQ(r.status, 0);
    std::string want = bare.out;
    // The report names the file it read, the one expected difference. If the bare report did not
    // hold the path, find would give npos and replace would throw, which fails the test.
    want.replace(want.find(p.image), p.image.size(), fw_);
    EXPECT_EQ(r.out, want);
}

TEST_F(Firmware, OffsetsThatHoldNoUsableImageAreRefusedBeforeAnythingIsCreated) {
    kit_test::temp_dir out;
    const std::string dest = out / "dest";
    const std::string me = DEPACK_BIN;
    const std::string size = std::to_string(size_);
    // Where no superblock is, the first whole image is named.
    const std::string first = std::to_string(images_.front().offset);
    const std::string elsewhere = "a squashfs image starts at offset " + first + " (" +
                                  hex(images_.front().offset) + "): use -o " + first + " or -o auto\n";
    struct refusal {
        std::vector<std::string> args;
        std::string err;
    };
    const refusal cases[] = {
        {{"-o"}, me + ": -offset missing offset\n"},
        {{"-o", "abc", fw_}, me + ": -offset abc is not a number of bytes or auto\n"},
        {{"-o", "", fw_}, me + ": -offset  is not a number of bytes or auto\n"},
        {{"-o", "12x", fw_}, me + ": -offset 12x is not a number of bytes or auto\n"},
        {{"-offset", "-12", fw_}, me + ": -offset -12 is negative\n"},
        {{"-o", "99999999999999999999", fw_}, me + ": -offset 99999999999999999999 is too large\n"},
        {{"-o", "8589934592G", fw_}, me + ": -offset 8589934592G is too large\n"},
        {{"-o", "1G", fw_},
         me + ": -offset 1073741824 (0x40000000) lies past the end of " + fw_ + " (" + size + " bytes)\n"},
        {{"-o", std::to_string(size_ + 1), fw_},
         me + ": -offset " + std::to_string(size_ + 1) + " (" + hex(size_ + 1) + ") lies past the end of " + fw_ +
             " (" + size + " bytes)\n"},
        {{"-o", size, fw_}, "Can't find a SQUASHFS superblock on " + fw_ + "\n" + elsewhere},
        {{"-o", "1", fw_}, "Can't find a SQUASHFS superblock on " + fw_ + "\n" + elsewhere},
        {{"-o", std::to_string(too_long_), fw_},
         "Filesystem on " + fw_ + " at offset " + std::to_string(too_long_) + " (" + hex(too_long_) +
             ") is cut short: it needs 1099511627776 bytes, but only " + std::to_string(size_ - too_long_) +
             " bytes follow the offset\n"},
    };
    for (const refusal& c : cases) {
        SCOPED_TRACE(testing::PrintToString(c.args));
        std::vector<std::string> args{"-d", dest};
        args.insert(args.end(), c.args.begin(), c.args.end());
        auto r = e2e::depack(args);
        EXPECT_EQ(r.status, 1);
        EXPECT_EQ(r.err, c.err);
        EXPECT_EQ(r.out, "");
        EXPECT_FALSE(kit_test::file_exists(dest));
    }
    // A magic word followed by nonsense is read as it stands and refused.
    auto r = e2e::depack({"-d", dest, "-o", std::to_string(hsqs_nonsense_), fw_});
    EXPECT_EQ(r.status, 1);
    EXPECT_NE(r.err.find("Filesystem on " + fw_), std::string::npos) << r.err;
    EXPECT_FALSE(kit_test::file_exists(dest));
}

// A 4.0 superblock of an image of `bytes_used` bytes with its tables in
// order, whole integers in the given byte order.
std::string super_4(bool big, uint16_t compression, uint64_t bytes_used) {
    std::string b(96, '\0');
    // Stores the low byte last for big-endian and first for little-endian: put(28, 2, 4) sets
    // b[29] to 4 in the one case and b[28] in the other.
    auto put = [&](size_t at, int bytes, uint64_t v) {
        for (int i = 0; i < bytes; i++) b[at + (big ? bytes - 1 - i : i)] = char(v >> (8 * i));
    };
    put(0, 4, 0x73717368);
    put(4, 4, 7);            // inode_count
    put(12, 4, 131072);      // block_size
    put(20, 2, compression);
    // Must agree with block_size: 1 << 17 = 131072.
    put(22, 2, 17);          // block_log
    put(28, 2, 4);           // major
    put(48, 8, bytes_used - 20);  // id table
    put(56, 8, ~0ull);       // no xattrs
    put(64, 8, 200);         // inode table
    put(72, 8, 300);         // directory table
    put(80, 8, bytes_used - 40);  // fragment table
    put(88, 8, ~0ull);       // no export table
    put(40, 8, bytes_used);
    return b;
}

TEST(FirmwareWith40, ScanNamesTheCompressor) {
    kit_test::temp_dir dir;
    std::string fw = dir / "fw";
    std::string file = random_bytes(333, 7);
    // The filler completes the stated bytes_used exactly, so the second superblock follows at 333
    // + 1000 = 1333. Compression id 6 is reported as zstd, and id 4 below as xz. The second image
    // ends with the file, which still counts as fitting.
    file += super_4(true, 6, 1000) + random_bytes(1000 - 96, 8);
    file += super_4(false, 4, 4096) + random_bytes(4096 - 96, 9);
    kit_test::write_file(fw, file);
    auto r = e2e::depack({"-scan", fw});
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.out,
              "offset 333 (0x14d): big endian squashfs 4.0, zstd compressed, 1000 bytes used, 7 inodes\n"
              "offset 1333 (0x535): little endian squashfs 4.0, xz compressed, 4096 bytes used, 7 inodes\n");
    EXPECT_EQ(r.err, "");
}

// Where a 4.0 directory table ends is told by the first positions the other
// tables' indexes hold: they too are read at the offset. The bytes before
// the image hold, at the fragment index's image position, the position of
// the directory table's second block, which would cut the table short.
TEST(FirmwareWith40, TheTablesAfterTheDirectoryTableAreReadAtTheOffset) {
    kit_test::temp_dir dir;
    for (auto order : {testimg::byte_order::little, testimg::byte_order::big}) {
        version v{4, 0, order, testimg::compressor::gzip, "gzip"};
        SCOPED_TRACE(label(v));
        testimg::image_spec spec = tree(v);
        spec.opts.metadata_block_size = 64;  // listings over several blocks
        testimg::layout where;
        std::string image = testimg::make_image(spec, &where);
        // The trap needs a fragment index to misread and a second directory block to point at;
        // without either the test would pass and prove nothing.
        ASSERT_NE(where.fragment_table_start, ~0ull);
        ASSERT_GE(where.directory_blocks.size(), 2u);
        // Long enough to hold the 8 bytes at the fragment index's position, which a read that
        // ignored the offset would take. The further 123 bytes keep the image from starting right
        // after them.
        std::string before(where.fragment_table_start + 8 + 123, '\0');
        uint64_t inside = where.directory_blocks[1];
        // Written in the image's own byte order, so that a misplaced read would find a plausible
        // position and not a wild one.
        for (int i = 0; i < 8; i++)
            before[where.fragment_table_start + (order == testimg::byte_order::big ? 7 - i : i)] =
                char(inside >> (8 * i));
        std::string n = order == testimg::byte_order::big ? "big" : "little";
        // Both byte orders share one temporary directory, so the names carry the order to keep the
        // runs apart.
        std::string bare = dir / ("bare-" + n), fw = dir / ("fw-" + n);
        kit_test::write_file(bare, image);
        kit_test::write_file(fw, before + image);
        auto want = e2e::depack({"-n", "-p", "2", "-d", dir / ("from-bare-" + n), bare});
        ASSERT_EQ(want.status, 0);
        auto r = e2e::depack({"-n", "-p", "2", "-o", std::to_string(before.size()), "-d", dir / ("from-fw-" + n), fw});
        EXPECT_EQ(r.status, 0);
        EXPECT_EQ(r.out, want.out);
        EXPECT_EQ(snapshot(dir / ("from-fw-" + n)), snapshot(dir / ("from-bare-" + n)));
    }
}

// A 4.0 image without fragments or an export table: its absent tables
// are no tables out of order.
TEST(FirmwareWith40, AnImageWithoutOptionalTablesIsReadAtItsOffset) {
    kit_test::temp_dir dir;
    testimg::image_spec spec = tree({4, 0, testimg::byte_order::little, testimg::compressor::zstd, "zstd"});
    spec.opts.fragments = false;
    std::string image = testimg::make_image(spec);
    std::string before = random_bytes(1001, 11);
    kit_test::write_file(dir / "bare", image);
    // Bytes after the image as well, so its end must come from the superblock and not from the end
    // of the file.
    kit_test::write_file(dir / "fw", before + image + random_bytes(99, 12));
    auto want = e2e::depack({"-n", "-p", "2", "-d", dir / "from-bare", dir / "bare"});
    ASSERT_EQ(want.status, 0);
    auto r = e2e::depack({"-n", "-p", "2", "-o", "1001", "-d", dir / "from-fw", dir / "fw"});
    EXPECT_EQ(r.status, 0);
    // A little-endian image brings no notice with a file name in it, so both runs must give the
    // same standard error to the letter.
    EXPECT_EQ(r.err, want.err);
    EXPECT_EQ(r.out, want.out);
    EXPECT_EQ(snapshot(dir / "from-fw"), snapshot(dir / "from-bare"));
    auto found = e2e::depack({"-n", "-p", "2", "-o", "auto", "-d", dir / "found", dir / "fw"});
    EXPECT_EQ(found.status, 0);
    EXPECT_EQ(found.err, found_message(1001) + want.err);
    EXPECT_EQ(snapshot(dir / "found"), snapshot(dir / "from-bare"));
}

TEST(FirmwareWithoutImage, ScanAndAutoFindNothing) {
    kit_test::temp_dir dir;
    std::string fw = dir / "blob";
    kit_test::write_file(fw, random_bytes(999, 5) + "hsqs" + random_bytes(300, 6));
    auto scan = e2e::depack({"-scan", fw});
    EXPECT_EQ(scan.status, 1);
    EXPECT_EQ(scan.out, "");
    EXPECT_EQ(scan.err, "No squashfs image found in " + fw + "\n");
    auto r = e2e::depack({"-o", "auto", "-d", dir / "dest", fw});
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(r.err, "Can't find a SQUASHFS superblock on " + fw + "\n");
    r = e2e::depack({"-d", dir / "dest", fw});
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.err, "Can't find a SQUASHFS superblock on " + fw + "\n");  // and no hint
    EXPECT_FALSE(kit_test::file_exists(dir / "dest"));
    kit_test::write_file(dir / "empty", "");
    auto empty = e2e::depack({"-scan", dir / "empty"});
    EXPECT_EQ(empty.status, 1);
    EXPECT_EQ(empty.err, "No squashfs image found in " + dir / "empty" + "\n");
}

// A dump that ends one byte early: -scan lists it as cut short, -o auto
// names it when the file holds no whole image, -o at its offset and -stat
// say the same.
TEST(FirmwareWithoutImage, AnImageCutShortIsNamedSo) {
    kit_test::temp_dir dir;
    std::string fw = dir / "blob";
    testimg::image_spec cut = tree({3, 1, testimg::byte_order::big});
    std::string image = testimg::make_image(cut);
    kit_test::write_file(fw, random_bytes(999, 5) + "hsqs" + random_bytes(300, 6) +
                                 image.substr(0, image.size() - 1));
    const std::string at = "1303 (0x517)", needs = std::to_string(image.size()),
                      has = std::to_string(image.size() - 1);
    auto scan = e2e::depack({"-scan", fw});
    EXPECT_EQ(scan.status, 0);
    EXPECT_EQ(scan.out, "offset " + at + ": big endian squashfs 3.1, " + needs + " bytes used, 8 inodes, cut short: " +
                            has + " of its bytes are present\n");
    const std::string message = "Filesystem on " + fw + " at offset " + at + " is cut short: it needs " + needs +
                                " bytes, but only " + has + " bytes follow the offset\n";
    for (const char* offset : {"auto", "1303"}) {
        for (const char* what : {"-stat", "-n"}) {
            auto r = e2e::depack({what, "-o", offset, "-d", dir / "dest", fw});
            EXPECT_EQ(r.status, 1) << offset;
            EXPECT_EQ(r.out, "");
            // At the offset the superblock is read first; auto names it from the search.
            std::string notice = offset[0] == 'a' ? "" : e2e::endian_notice(testimg::byte_order::big, fw);
            EXPECT_EQ(r.err, notice + message) << offset << " " << what;
        }
    }
    EXPECT_FALSE(kit_test::file_exists(dir / "dest"));
}

}  // namespace
