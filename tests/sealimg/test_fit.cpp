// The build run against a hash image that starts with a verity superblock:
// a table that contradicts it is refused, value by value, and the image is
// not written.
#include <unistd.h>

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "files.h"
#include "run.h"
#include "support.h"

using namespace sealimg_test;
using kit_test::file_exists;
using kit_test::read_file;
using kit_test::write_file;

namespace {

// Returns the rest of the line after the first `name`, without the blanks or tabs that lead up to
// the value. A `name` that does not occur gives an empty string. On a last line with no newline
// the count wraps to a huge number, which substr cuts to the end of `out`.
std::string field(const std::string& out, const std::string& name) {
    const std::size_t at = out.find(name);
    if (at == std::string::npos) return "";
    std::size_t start = out.find_first_not_of(" \t", at + name.size());
    return out.substr(start, out.find('\n', start) - start);
}

// The 1600 sectors of 512 bytes are 200 blocks of 4096 bytes. Tests with other sizes, block sizes
// and superblock formats use the same fixed start of the line and expect it to sign, so just the
// four parameters decide whether a table fits here.
std::string table_line(const std::string& depth, const std::string& alg, const std::string& sectors,
                       const std::string& root) {
    return "0 1600 verity 1 /dev/a /dev/b 4096 " + depth + " " + alg + " " + sectors + " " + root + "\n";
}

class SealimgFit : public ::testing::Test {
protected:
    // One key pair serves the whole suite. The directory is on the heap so that it lives from here
    // to TearDownTestSuite, while `dir` is new for each test.
    static void SetUpTestSuite() {
        key_dir = new kit_test::temp_dir;
        keys = make_keys(*key_dir / "keys", 128);
    }
    static void TearDownTestSuite() { delete key_dir; }
    void SetUp() override {
        // VERITYSETUP is a string set at build time, empty when there is no such tool. A skip in
        // SetUp keeps the test body from running, so format() can count on a program to start.
        if (std::string(VERITYSETUP).empty()) GTEST_SKIP() << "veritysetup is not installed";
    }

    // fs.img of `blocks` 4096-byte blocks and its hash.img; the root hash.
    std::string format(std::size_t blocks, const std::vector<std::string>& options = {}) {
        std::string fs(blocks * 4096, '\0');
        // i * 7 alone repeats every 256 bytes, which would make all blocks alike and let a hash
        // stored for the wrong block pass. i / 4096 adds the block number: byte 0 of block 1 is 1,
        // not 0. The bytes wrap at 256, so block 256 equals block 0 again.
        for (std::size_t i = 0; i < fs.size(); i++) fs[i] = static_cast<char>(i * 7 + i / 4096);
        write_file(fs_img(), fs);
        // Tests call format() several times in one directory; starting with no file keeps the tail
        // of a longer image from an earlier case out of the new one.
        unlink(hash_img().c_str());
        std::vector<std::string> argv{VERITYSETUP, "format", fs_img(), hash_img()};
        argv.insert(argv.end(), options.begin(), options.end());
        auto v = kit_test::run(argv);
        // ASSERT_EQ needs a function that returns void, so a failed format is recorded here and
        // the test goes on with whatever root hash the output holds.
        EXPECT_EQ(v.status, 0) << v.err;
        return field(v.out, "Root hash:");
    }
    // Leaves the table at the path that misfit() names, and writes it anew for each run. The
    // images are used as they stand, so format() or a test's own writes must come first.
    kit_test::run_result seal(const std::string& table) {
        write_file(dir / "table", table);
        return kit_test::run({SEALIMG_BIN, fs_img(), hash_img(), out(), dir / "table", keys.modulus_file,
                              keys.privkey_file});
    }
    // The message for one value of the table that does not fit.
    std::string misfit(const std::string& what, const std::string& verb, const std::string& given,
                       const std::string& fits) {
        // `verb` is a parameter because "hash sectors" is plural and takes "do", while the other
        // values take "does".
        return "The " + what + " " + given + " of table file " + dir / "table" + " " + verb + " not fit hash image " +
               hash_img() + ", which needs " + fits + ".\n";
    }
    // Overwrites bytes in place: as many are taken out as are put in, so the length of the image
    // and the offsets of later fields stay the same. The patch must lie within the image, or
    // replace would lengthen it or throw.
    void patch_hash(std::size_t offset, const std::string& bytes) {
        std::string h = read_file(hash_img());
        h.replace(offset, bytes.size(), bytes);
        write_file(hash_img(), h);
    }
    std::string fs_img() const { return dir / "fs.img"; }
    std::string hash_img() const { return dir / "hash.img"; }
    std::string out() const { return dir / "out.vrty"; }

    kit_test::temp_dir dir;
    static kit_test::temp_dir* key_dir;
    static key_pair keys;
};

kit_test::temp_dir* SealimgFit::key_dir;
key_pair SealimgFit::keys;

}  // namespace

// 200 data blocks: two levels, a superblock block and three hash blocks,
// 32 sectors.
TEST_F(SealimgFit, TableValuesThatContradictTheHashImageAreNamed) {
    // A 4096-byte hash block holds 128 hashes of 32 bytes, so 200 data blocks need two blocks on
    // the lower level and one above them. With the superblock that is 4 blocks of 8 sectors.
    const std::string root = format(200);
    std::string other_root = root;
    // The new digit differs from the old one and is still hexadecimal, so the hash passes the
    // check of its digits and fails on its value.
    other_root[0] = other_root[0] == '0' ? '1' : '0';
    std::string upper = root;
    for (char& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    const std::string table = dir / "table";
    struct Case {
        const char* name;
        std::string table, err;
    };
    // The first case expects two messages, depth before sectors: the run goes on after the first
    // misfit. With sha1 the 64-digit root also has the wrong length, hence the second message
    // there. Depth 258 is 2 modulo 256, so a depth cut to one byte before the comparison would
    // wrongly fit.
    const Case cases[] = {
        {"depth and hash sectors", table_line("7", "sha256", "99", root),
         misfit("hash tree depth", "does", "7", "2") + misfit("hash sectors", "do", "99", "32")},
        {"algorithm", table_line("2", "sha1", "32", root),
         misfit("hash algorithm", "does", "sha1", "sha256") + "The verity hash " + root + " of table file " + table +
             " is not 40 hexadecimal digits, as sha1 needs.\n"},
        {"root hash", table_line("2", "sha256", "32", other_root), misfit("verity hash", "does", other_root, root)},
        {"root hash of another length", table_line("2", "sha256", "32", root.substr(2)),
         "The verity hash " + root.substr(2) + " of table file " + table +
             " is not 64 hexadecimal digits, as sha256 needs.\n"},
        {"depth text beyond its byte", table_line("258", "sha256", "32", root),
         misfit("hash tree depth", "does", "258", "2")},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto r = seal(c.table);
        EXPECT_EQ(r.status, 1);
        EXPECT_EQ(r.err, c.err);
        // The refusal has to come before the signing step, not merely before the image is written.
        EXPECT_EQ(r.out.find("Signing"), std::string::npos);
        // This holds only while no run of this test has succeeded, so the tables that fit have to
        // come after this loop.
        EXPECT_FALSE(file_exists(out()));
    }
    // The values that fit sign, a root in upper case too.
    for (const std::string& r : {root, upper}) {
        // "02" fits a depth of 2, so the depth is compared as a number, not as text.
        auto s = seal(table_line("02", "sha256", "32", r));
        EXPECT_EQ(s.status, 0) << s.err;
        EXPECT_EQ(s.err, "");
    }
}

// Tree shapes whose depth, size or root hash are worked out differently.
TEST_F(SealimgFit, EveryTreeShapeHasItsOwnFit) {
    struct Case {
        const char* name;
        std::size_t blocks;
        std::vector<std::string> options;
        std::string depth, sectors;
    };
    // Sectors count the superblock's block too. 300 blocks need 3 + 1 hash blocks, with the
    // superblock 5 * 8 = 40. The small blocks case has the same 300 * 4096 bytes, which are 1200
    // data blocks of 1024; a 512-byte hash block holds 16 hashes, so the levels have 75, 5 and 1
    // blocks, and 81 + 1 blocks of one sector make 82. A sha1 hash of 20 bytes takes a 32-byte
    // slot, so it needs as many blocks as sha256. 16385 is one block more than two levels can
    // cover (128 * 128).
    const Case cases[] = {
        // One data block: no hash level, the root is the block's hash.
        {"one data block", 1, {}, "0", "8"},
        {"one hash block", 128, {}, "1", "16"},
        {"three levels", 16385, {"--salt", "-"}, "3", "1064"},  // 8 + 8 * (129 + 2 + 1)
        // Format 0 puts the salt after the block.
        {"format 0", 300, {"--format", "0", "--salt", "00ff"}, "2", "40"},
        {"small blocks", 300, {"--data-block-size", "1024", "--hash-block-size", "512"}, "3", "82"},
        {"sha1", 300, {"--hash", "sha1"}, "2", "40"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const std::string root = format(c.blocks, c.options);
        const std::string& sectors = c.sectors;
        // The algorithm goes by the case's name, so a new case with another --hash option needs a
        // change here as well.
        const std::string alg = std::string(c.name) == "sha1" ? "sha1" : "sha256";
        auto r = seal(table_line(c.depth, alg, sectors, root));
        EXPECT_EQ(r.status, 0) << r.err;
        EXPECT_EQ(r.err, "");
        // One level more is refused, with the depth that fits.
        r = seal(table_line(std::to_string(std::stoi(c.depth) + 1), alg, sectors, root));
        // The output of the successful run is still there, so this part checks the status and
        // message but not that the image is missing.
        EXPECT_EQ(r.status, 1);
        EXPECT_EQ(r.err, misfit("hash tree depth", "does", std::to_string(std::stoi(c.depth) + 1), c.depth));
    }
}

TEST_F(SealimgFit, HashImageThatContradictsItselfOrTheFileSystemImage) {
    const std::string root = format(200);
    const std::string table = table_line("2", "sha256", "32", root);
    // Every case is cut and patched from these copies, so the damage of one case does not carry
    // over to the next.
    const std::string good_hash = read_file(hash_img()), good_fs = read_file(fs_img());
    struct Case {
        const char* name;
        std::size_t fs_size, hash_size;
        std::size_t patch_at;
        std::string patch, err;
    };
    // An empty patch means the case only shortens a file. 199 * 4096 + 100 bytes end inside the
    // last of the 200 blocks, and the hash image lacks just one byte of its 4 * 4096. The salt
    // size at offset 80 is little-endian: bytes 01 02 are 0x0201, or 513. "nohash" is as long as
    // "sha256", so it replaces the whole name at offset 32.
    const Case cases[] = {
        {"file system image too short", 199 * 4096 + 100, good_hash.size(), 0, "",
         "The verity superblock of hash image " + hash_img() + " covers 200 data blocks of 4096 bytes, more than the " +
             std::to_string(199 * 4096 + 100) + " bytes of file system image " + fs_img() + ".\n"},
        {"hash image too short", good_fs.size(), good_hash.size() - 1, 0, "",
         "Hash image " + hash_img() + " holds " + std::to_string(good_hash.size() - 1) +
             " bytes, too few for the 16384 bytes of its superblock and hash tree.\n"},
        {"damaged signature", good_fs.size(), good_hash.size(), 2, "X",
         "The verity superblock of hash image " + hash_img() + " is damaged: its signature is not \"verity\".\n"},
        {"damaged version", good_fs.size(), good_hash.size(), 8, "\x03",
         "The verity superblock of hash image " + hash_img() + " is damaged: its version is 3, not 1.\n"},
        {"damaged salt size", good_fs.size(), good_hash.size(), 80, std::string("\x01\x02", 2),
         "The verity superblock of hash image " + hash_img() + " is damaged: its salt size 513 is more than 256.\n"},
        {"unknown algorithm", good_fs.size(), good_hash.size(), 32, "nohash",
         "The verity superblock of hash image " + hash_img() +
             " names hash algorithm nohash, which sealimg cannot compute.\n"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        write_file(fs_img(), good_fs.substr(0, c.fs_size));
        write_file(hash_img(), good_hash.substr(0, c.hash_size));
        // The patch has to follow the two writes, since patch_hash() reads the image back from
        // disk.
        if (!c.patch.empty()) patch_hash(c.patch_at, c.patch);
        auto r = seal(table);
        EXPECT_EQ(r.status, 1);
        EXPECT_EQ(r.err, c.err);
        EXPECT_FALSE(file_exists(out()));
    }
}

// -table writes the table that fits; the build run and veritysetup take it.
TEST_F(SealimgFit, TableFormWritesTheTableThatFits) {
    struct Case {
        const char* name;
        std::size_t blocks;
        std::vector<std::string> options;
        std::string line;  // less the root hash
    };
    // The second number is the data size in sectors: 8 for each 4096-byte block, so 200 blocks
    // give 1600. With --data-blocks 150 it is 1200, which shows that it comes from the superblock
    // and not from the file's size. Small blocks leave 2400 unchanged, as the same bytes are only
    // divided differently.
    const Case cases[] = {
        {"one data block", 1, {}, "0 8 verity 1 /dev/data /dev/hash 4096 0 sha256 8 "},
        {"two levels", 200, {"--salt", "0123"}, "0 1600 verity 1 /dev/data /dev/hash 4096 2 sha256 32 "},
        {"part of the image", 200, {"--data-blocks", "150"}, "0 1200 verity 1 /dev/data /dev/hash 4096 2 sha256 32 "},
        {"format 0", 300, {"--format", "0"}, "0 2400 verity 0 /dev/data /dev/hash 4096 2 sha256 40 "},
        {"small blocks", 300, {"--data-block-size", "1024", "--hash-block-size", "512"},
         "0 2400 verity 1 /dev/data /dev/hash 1024 3 sha256 82 "},
        {"sha1", 300, {"--hash", "sha1"}, "0 2400 verity 1 /dev/data /dev/hash 4096 2 sha1 40 "},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const std::string root = format(c.blocks, c.options);
        auto t = kit_test::run({SEALIMG_BIN, "-table", fs_img(), hash_img(), root, dir / "table"});
        // The build and verify steps below read this table, so nothing after a failure here would
        // mean anything.
        ASSERT_EQ(t.status, 0) << t.err;
        EXPECT_EQ(t.err, "");
        const std::string line = c.line + root + "\n";
        EXPECT_EQ(t.out, line + "Table file " + dir / "table" + " written.\n");
        EXPECT_EQ(read_file(dir / "table"), line);

        auto r = kit_test::run({SEALIMG_BIN, fs_img(), hash_img(), out(), dir / "table", keys.modulus_file,
                                keys.privkey_file});
        EXPECT_EQ(r.status, 0) << r.err;
        EXPECT_EQ(r.err, "");
        // veritysetup checks the images with the table's root hash and block
        // size (its 11th and 7th values).
        const std::string block_size = line.substr(line.find("/dev/hash ") + 10, 4);
        // The root hash follows the last space, and its known length leaves out the newline. The
        // four characters taken for the block size are enough because every case uses 4096 or
        // 1024.
        const std::string table_root = line.substr(line.rfind(' ') + 1, root.size());
        auto v = kit_test::run(
            {VERITYSETUP, "verify", fs_img(), hash_img(), table_root, "--data-block-size", block_size});
        EXPECT_EQ(v.status, 0) << v.err;
    }
}

TEST_F(SealimgFit, TableFormRefusesWhatDoesNotFit) {
    const std::string root = format(200);
    std::string other_root = root;
    // Whichever digit stands there, the result is a different but valid one, so this hash fails on
    // its value and not on its form.
    other_root[5] = other_root[5] == 'a' ? 'b' : 'a';
    const std::string digits = " for hash image " + hash_img() + " is not 64 hexadecimal digits, as sha256 needs.\n";
    struct Case {
        const char* name;
        std::string root, err;
    };
    // The second hash has 63 digits; the third has 64 characters, one of them no hex digit. Both
    // get the same message, which covers length and digits together.
    const Case cases[] = {
        {"another root hash", other_root,
         "Root hash " + other_root + " does not fit hash image " + hash_img() + ", which needs " + root + ".\n"},
        {"too short", root.substr(1), "Root hash " + root.substr(1) + digits},
        {"not hexadecimal", "x" + root.substr(1), "Root hash x" + root.substr(1) + digits},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto t = kit_test::run({SEALIMG_BIN, "-table", fs_img(), hash_img(), c.root, dir / "table"});
        EXPECT_EQ(t.status, 1);
        EXPECT_EQ(t.out, "");
        EXPECT_EQ(t.err, c.err);
        // `dir` is new for this test and no -table run has succeeded yet, so a table file here
        // could only come from the refused run.
        EXPECT_FALSE(file_exists(dir / "table"));
    }
    // The root hash fits this time, so the run gets as far as opening the table file, in a
    // directory that does not exist.
    auto t = kit_test::run({SEALIMG_BIN, "-table", fs_img(), hash_img(), root, dir / "no/table"});
    EXPECT_EQ(t.status, 1);
    EXPECT_EQ(t.err, "Failed to open table file " + dir / "no/table" + ": No such file or directory\n");

    // The new hash image holds the tree alone. `root` still belongs to the former image, but the
    // expected message is the one about the superblock, so that check comes first.
    format(200, {"--no-superblock"});
    t = kit_test::run({SEALIMG_BIN, "-table", fs_img(), hash_img(), root, dir / "table"});
    EXPECT_EQ(t.status, 1);
    EXPECT_EQ(t.err, "Hash image " + hash_img() + " has no verity superblock to make the table from.\n");
    // -table takes four arguments; these are one too few and one too many.
    for (std::size_t n : {3, 5}) {
        std::vector<std::string> argv{SEALIMG_BIN, "-table"};
        for (std::size_t i = 0; i < n; i++) argv.push_back(dir / "x");
        t = kit_test::run(argv);
        EXPECT_EQ(t.status, 1);
        // rfind with position 0 can match only at the very start, so the usage text must be the
        // first thing printed.
        EXPECT_EQ(t.err.rfind("Usage:\n", 0), 0u) << t.err;
    }
}
