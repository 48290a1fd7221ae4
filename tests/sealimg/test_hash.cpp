// sealimg -hash: the hash image is byte for byte the one veritysetup format
// makes with the same salt and uuid, veritysetup verify accepts it, and the
// table file it writes takes the build form and -verify -tree through.
#include <sched.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cstdio>
#include <string>
#include <vector>

#include "common/bytes.h"
#include "files.h"
#include "run.h"
#include "support.h"

using namespace sealimg_test;
using kit_test::file_exists;
using kit_test::read_file;
using kit_test::write_file;

namespace {

std::string field(const std::string& out, const std::string& name) {
    const std::size_t at = out.find(name);
    // A missing label gives an empty root hash, so the test fails at its comparisons with the real
    // output in view.
    if (at == std::string::npos) return "";
    std::size_t start = out.find_first_not_of(" \t", at + name.size());
    return out.substr(start, out.find('\n', start) - start);
}

// i * 37 runs through all 256 byte values before it repeats. i / 1021 shifts the run at steps that
// do not line up with any block size, so neighbouring blocks differ. `seed` gives each test or
// case its own data.
std::string pattern(std::size_t n, int seed) {
    std::string s(n, '\0');
    for (std::size_t i = 0; i < n; i++) s[i] = static_cast<char>(i * 37 + seed + i / 1021);
    return s;
}

// The salt (hex, "-" for none) and uuid of a hash image's superblock.
std::string salt_of(const std::string& hash) {
    // The salt's length is a 16-bit little-endian number at offset 80 and its bytes start at 88.
    // The image must hold at least the superblock, as nothing is checked here.
    const std::size_t n = load_le16(reinterpret_cast<const std::uint8_t*>(hash.data()) + 80);
    return n ? sealimg_test::hex(hash.substr(88, n)) : "-";
}
std::string uuid_of(const std::string& hash) {
    // The 16 bytes at offset 16 become 32 hex digits, grouped 8-4-4-4-12 in the order they are
    // stored, which is the text form that veritysetup's --uuid option takes.
    const std::string h = sealimg_test::hex(hash.substr(16, 16));
    return h.substr(0, 8) + "-" + h.substr(8, 4) + "-" + h.substr(12, 4) + "-" + h.substr(16, 4) + "-" + h.substr(20);
}

class SealimgHash : public ::testing::Test {
protected:
    static void SetUpTestSuite() {
        key_dir = new kit_test::temp_dir;
        // Only the tests that build and verify a signed image use the keys, and they only read
        // them, so one pair made before the first test is enough.
        keys = make_keys(*key_dir / "keys", 128);
    }
    static void TearDownTestSuite() { delete key_dir; }
    void SetUp() override {
        if (std::string(VERITYSETUP).empty()) GTEST_SKIP() << "veritysetup is not installed";
    }
    // Options go after the three paths. Each call overwrites the hash image and the table, so a
    // test that compares two runs must read the first result before it starts the second.
    kit_test::run_result hash(std::vector<std::string> extra = {}) {
        std::vector<std::string> argv{SEALIMG_BIN, "-hash", fs_img(), hash_img(), table()};
        argv.insert(argv.end(), extra.begin(), extra.end());
        return kit_test::run(argv);
    }
    // What -hash prints for a run that made `line`.
    std::string echo(std::size_t blocks, std::uint32_t block_size, const std::string& salt, const std::string& line) {
        // `line` must end in a 64-digit root hash and a newline: the digits after its last space
        // are printed again as the root hash. This fits sha256 and no shorter hash.
        return "Hash image " + hash_img() + " written: " + std::to_string(blocks) + " data blocks of " +
               std::to_string(block_size) + " bytes, salt " + salt + ".\n" + line + "Table file " + table() +
               " written.\nRoot hash: " + line.substr(line.rfind(' ') + 1, 64) + "\n";
    }
    std::string fs_img() const { return dir / "fs.img"; }
    std::string hash_img() const { return dir / "hash.img"; }
    std::string table() const { return dir / "table"; }
    std::string out() const { return dir / "out.vrty"; }

    kit_test::temp_dir dir;
    static kit_test::temp_dir* key_dir;
    static key_pair keys;
};

kit_test::temp_dir* SealimgHash::key_dir;
key_pair SealimgHash::keys;

}  // namespace

TEST_F(SealimgHash, SameBytesAsVeritysetupForEveryTreeShape) {
    // 256 bytes, 512 hex digits, are the most a superblock holds; one byte more is refused in
    // RefusedInputsAreNamed.
    const std::string longest_salt = sealimg_test::hex(pattern(256, 1));
    struct Case {
        const char* name;
        std::size_t blocks;
        std::uint32_t block_size;
        std::vector<std::string> options;
        std::string depth, sectors;
    };
    // The sizes sit at the edges where a level is added. A 4096-byte block holds 128 hashes, so
    // 128 data blocks need one level and 129 need two. A 1024-byte block holds 32: 1025 data
    // blocks need 33 + 2 + 1 hash blocks, and with the superblock 37 blocks of 2 sectors make 74.
    const Case cases[] = {
        {"one block: the root is its hash", 1, 4096, {"-salt", "00112233"}, "0", "8"},
        {"a full hash block of hashes", 128, 4096, {}, "1", "16"},
        {"two levels, no salt", 129, 4096, {"-salt", "-"}, "2", "32"},
        {"three levels, the longest salt", 16385, 4096, {"-salt", longest_salt}, "3", "1064"},
        {"1024-byte blocks, one", 1, 1024, {"-block-size", "1024", "-salt", "random"}, "0", "2"},
        {"1024-byte blocks, a full hash block", 32, 1024, {"-block-size", "1024", "-salt", "AB"}, "1", "4"},
        {"1024-byte blocks, three levels", 1025, 1024, {"-block-size", "1024"}, "3", "74"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        write_file(fs_img(), pattern(c.blocks * c.block_size, static_cast<int>(c.blocks)));
        auto r = hash(c.options);
        ASSERT_EQ(r.status, 0) << r.err;
        EXPECT_EQ(r.err, "");
        const std::string ours = read_file(hash_img());
        const std::string salt = salt_of(ours);
        // A given salt is kept (in lower case); without one it is 32 random bytes.
        const bool given = c.options.size() >= 2 && c.options[c.options.size() - 2] == "-salt" &&
                           c.options.back() != "random";
        // `given` looks at the last two options only, so a case that sets a salt must put -salt at
        // the end. "AB" has to come back as "ab", and "-" stays as it is.
        if (given) {
            std::string want = c.options.back();
            for (char& ch : want) ch = static_cast<char>(std::tolower(static_cast<unsigned char>(ch)));
            EXPECT_EQ(salt, want);
        } else {
            EXPECT_EQ(salt.size(), 64u);
        }

        const std::string bs = std::to_string(c.block_size);
        // The cases differ in size, from 1064 sectors down to 2, so a left-over image could add
        // old bytes to the end of a smaller one.
        unlink((dir / "vs.img").c_str());
        // veritysetup would choose its own salt and uuid, and the images could then never be
        // equal. Both are therefore read back from the image under test.
        auto v = kit_test::run({VERITYSETUP, "format", fs_img(), dir / "vs.img", "--salt", salt, "--uuid",
                                uuid_of(ours), "--data-block-size", bs, "--hash-block-size", bs});
        ASSERT_EQ(v.status, 0) << v.err;
        const std::string root = field(v.out, "Root hash:");
        // EXPECT_TRUE on the comparison keeps a failure from printing two whole binary images.
        EXPECT_TRUE(read_file(dir / "vs.img") == ours) << "the hash images differ";
        // The line is built from the root hash that veritysetup printed, so the two checks below
        // also compare the root hash of -hash with an independent one.
        const std::string line = "0 " + std::to_string(c.blocks * c.block_size / 512) + " verity 1 /dev/data "
                                 "/dev/hash " + bs + " " + c.depth + " sha256 " + c.sectors + " " + root + "\n";
        EXPECT_EQ(r.out, echo(c.blocks, c.block_size, salt, line));
        EXPECT_EQ(read_file(table()), line);
        // The image ends right after the tree: 1064 sectors are 544768 bytes.
        EXPECT_EQ(ours.size(), std::stoul(c.sectors) * 512);
        // No block size is passed: veritysetup takes it from the superblock, which tests that part
        // of the image too.
        auto check = kit_test::run({VERITYSETUP, "verify", fs_img(), hash_img(), root});
        EXPECT_EQ(check.status, 0) << check.err;
    }
}

TEST_F(SealimgHash, RandomSaltDiffersFromRunToRun) {
    write_file(fs_img(), pattern(4096 * 3, 3));
    ASSERT_EQ(hash().status, 0);
    // This has to be read before the second run, which writes to the same path. Two equal salts of
    // 32 random bytes are too unlikely to matter.
    const std::string first = salt_of(read_file(hash_img()));
    ASSERT_EQ(hash().status, 0);
    EXPECT_NE(salt_of(read_file(hash_img())), first);
}

// The pieces of the image go to several threads; one processor gives the
// same bytes, and -verify -tree gives the same verdict.
TEST_F(SealimgHash, SameBytesOnOneProcessorAsOnAll) {
    write_file(fs_img(), pattern(4096 * 3000, 5));
    ASSERT_EQ(hash({"-salt", "5a5a"}).status, 0);
    // Kept in memory because the run on one processor overwrites the file.
    const std::string all = read_file(hash_img());
    cpu_set_t set, one;
    ASSERT_EQ(sched_getaffinity(0, sizeof set, &set), 0);
    CPU_ZERO(&one);
    // Takes the first processor this process may use. Processor 0 can be outside the allowed set,
    // in a container for example, and then sched_setaffinity would fail.
    for (int i = 0; i < CPU_SETSIZE; i++)
        if (CPU_ISSET(i, &set)) {
            CPU_SET(i, &one);
            break;
        }
    ASSERT_EQ(sched_setaffinity(0, sizeof one, &one), 0);  // the children inherit it
    auto r = hash({"-salt", "5a5a"});
    auto b = kit_test::run({SEALIMG_BIN, fs_img(), hash_img(), out(), table(), keys.modulus_file, keys.privkey_file});
    auto v = kit_test::run({SEALIMG_BIN, "-verify", out(), keys.modulus_file, "-tree"});
    // The old set is put back before any result is checked, so the tests that follow in this
    // process are not held to one processor. This is also why the three runs above have no ASSERT
    // between them.
    sched_setaffinity(0, sizeof set, &set);
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_TRUE(read_file(hash_img()) == all);
    EXPECT_EQ(b.status, 0) << b.err;
    EXPECT_EQ(v.status, 0) << v.err;
}

// -hash, then the build form with its table, then -verify -tree: a data
// block changed afterwards is found.
TEST_F(SealimgHash, HashThenBuildThenVerifyTree) {
    struct Case {
        const char* name;
        std::size_t bytes;
        std::vector<std::string> options;
        std::size_t flip;  // a byte of the file system image
        std::string block;
    };
    // `flip` counts from the start of the file system image, while the message counts from the
    // start of the signed image, where the region begins at byte 4096. Block 2999 is thus at 4096
    // + 2999 * 4096 = 12288000. In the second case byte 3000 lies in block 2 of 1024 bytes, at
    // 4096 + 2048 = 6144.
    const Case cases[] = {
        // 3000 blocks span several pieces; the change is in the last one.
        {"4096-byte blocks", 4096 * 3000, {}, 4096 * 2999 + 17, "Data block 2999 at byte 12288000"},
        // 5 KiB: the region is padded to 8 KiB, and the padding is checked.
        {"1024-byte blocks", 5120, {"-block-size", "1024"}, 3000, "Data block 2 at byte 6144"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        std::string fs = pattern(c.bytes, 9);
        write_file(fs_img(), fs);
        ASSERT_EQ(hash(c.options).status, 0);
        auto b = kit_test::run({SEALIMG_BIN, fs_img(), hash_img(), out(), table(), keys.modulus_file,
                                keys.privkey_file});
        ASSERT_EQ(b.status, 0) << b.err;
        auto v = kit_test::run({SEALIMG_BIN, "-verify", out(), keys.modulus_file, "-tree"});
        EXPECT_EQ(v.status, 0) << v.err;
        EXPECT_EQ(v.out, "VRTY image " + out() + " verified.\n");

        std::string img = read_file(out());
        // One changed bit is enough, and the 4096 skips what stands before the region. The hash
        // tree stays untouched, so exactly one data block fails.
        img[4096 + c.flip] = static_cast<char>(img[4096 + c.flip] ^ 1);
        write_file(out(), img);
        v = kit_test::run({SEALIMG_BIN, "-verify", out(), keys.modulus_file, "-tree"});
        EXPECT_EQ(v.status, 1);
        EXPECT_EQ(v.out, "");
        // The total counts data blocks without the padding: 5120 bytes are 5 blocks of 1024,
        // although the region takes 8 KiB.
        const std::size_t blocks = c.bytes / (c.options.empty() ? 4096 : 1024);
        EXPECT_EQ(v.err, c.block + " of " + out() + " does not match its hash; 1 of " + std::to_string(blocks) +
                             " data blocks do not match.\n");
    }
}

TEST_F(SealimgHash, RefusedInputsAreNamed) {
    // Its directory does not exist, so this path can be neither read nor created. It serves as
    // input and as output in the cases below.
    const std::string missing = dir / "missing/file";
    struct Case {
        const char* name;
        std::string fs;
        std::vector<std::string> args;  // after -hash
        std::string err;
    };
    const std::string f = fs_img(), h = hash_img(), t = table();
    // 514 digits are 257 bytes, one more than fits. The number of digits is even, so the length is
    // the only thing wrong.
    const std::string long_salt(514, 'a');
    // Each case passes its own paths and so cannot use hash(). An empty image is refused although
    // 0 is a multiple of 4096. 2097152 is a power of two, but twice the upper limit. In the last
    // two cases an output path is the input itself, and the run must notice before it opens that
    // path for writing.
    const Case cases[] = {
        {"partial block", std::string(5000, 'x'), {f, h, t},
         "File system image " + f + " holds 5000 bytes, not a whole number of 4096-byte blocks.\n"},
        {"empty", "", {f, h, t},
         "File system image " + f + " holds 0 bytes, not a whole number of 4096-byte blocks.\n"},
        {"missing", "", {missing, h, t},
         "Failed to open file system image " + missing + ": No such file or directory\n"},
        {"salt not hex", std::string(4096, 'x'), {f, h, t, "-salt", "xyz"},
         "Salt xyz is not hexadecimal; give hex digits, - for no salt, or random.\n"},
        {"salt too long", std::string(4096, 'x'), {f, h, t, "-salt", long_salt},
         "Salt " + long_salt + " is 257 bytes, more than the 256 a verity superblock holds.\n"},
        {"block size not a power of two", std::string(4096, 'x'), {f, h, t, "-block-size", "3000"},
         "Block size 3000 is not a power of two from 512 to 1048576.\n"},
        {"block size too large", std::string(4096, 'x'), {f, h, t, "-block-size", "2097152"},
         "Block size 2097152 is not a power of two from 512 to 1048576.\n"},
        {"block size with a unit", std::string(4096, 'x'), {f, h, t, "-block-size", "4k"},
         "Block size 4k is not a power of two from 512 to 1048576.\n"},
        {"hash image cannot be made", std::string(4096, 'x'), {f, missing, t},
         "Failed to open hash image " + missing + ": No such file or directory\n"},
        {"table file cannot be made", std::string(4096, 'x'), {f, h, missing},
         "Failed to open table file " + missing + ": No such file or directory\n"},
        {"hash image over the file system image", std::string(4096, 'x'), {f, f, t},
         "Hash image " + f + " is the same file as " + f + ".\n"},
        {"table file over the file system image", std::string(4096, 'x'), {f, h, f},
         "Table file " + f + " is the same file as " + f + ".\n"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        write_file(f, c.fs);
        std::vector<std::string> argv{SEALIMG_BIN, "-hash"};
        argv.insert(argv.end(), c.args.begin(), c.args.end());
        auto r = kit_test::run(argv);
        EXPECT_EQ(r.status, 1);
        EXPECT_EQ(r.out, "");
        EXPECT_EQ(r.err, c.err);
        // This matters most where an output names the input: opening it for writing would already
        // have emptied it.
        EXPECT_EQ(read_file(f), c.fs) << "the file system image was changed";
        EXPECT_FALSE(file_exists(t));
        // A run that fails at the table file may have made the hash image by then; the next case
        // should start without one.
        unlink(h.c_str());
    }
}

// A file system image just below the build form's 2 GiB, sparse but for its
// first and last bytes: positions past 2^31 in the hash pass and, in the
// signed image, for -verify -tree, also in a 32-bit build.
TEST_F(SealimgHash, RegionOfAlmostTwoGiB) {
    // The shift is done in 64 bits, as 2^31 does not fit a signed 32-bit integer. The result is
    // 524287 blocks of 4096 bytes.
    const std::uint64_t size = (std::uint64_t{1} << 31) - 4096;
    write_file(fs_img(), "first bytes");
    // truncate lengthens the file with a hole that reads as zeros and leaves room for the 10
    // characters of "last bytes". Append mode then puts them at the end, which makes the file
    // exactly `size` bytes.
    ASSERT_EQ(truncate(fs_img().c_str(), static_cast<off_t>(size - 10)), 0);
    FILE* f = std::fopen(fs_img().c_str(), "ab");
    ASSERT_NE(f, nullptr);
    std::fputs("last bytes", f);
    // Closing writes out the buffered text; the run below would otherwise see a file 10 bytes
    // short.
    std::fclose(f);
    auto r = hash({"-salt", "c0ffee"});
    ASSERT_EQ(r.status, 0) << r.err;
    const std::string ours = read_file(hash_img());
    unlink((dir / "vs.img").c_str());
    auto v = kit_test::run({VERITYSETUP, "format", fs_img(), dir / "vs.img", "--salt", "c0ffee", "--uuid",
                            uuid_of(ours)});
    ASSERT_EQ(v.status, 0) << v.err;
    EXPECT_TRUE(read_file(dir / "vs.img") == ours) << "the hash images differ";
    EXPECT_NE(r.out.find("Root hash: " + field(v.out, "Root hash:") + "\n"), std::string::npos) << r.out;
    unlink((dir / "vs.img").c_str());

    auto b = kit_test::run({SEALIMG_BIN, fs_img(), hash_img(), out(), table(), keys.modulus_file, keys.privkey_file});
    ASSERT_EQ(b.status, 0) << b.err;
    // The region starts at byte 4096 of the signed image, so it ends at exactly 2^31 and whatever
    // follows it has offsets that a signed 32-bit integer cannot hold.
    auto t = kit_test::run({SEALIMG_BIN, "-verify", out(), keys.modulus_file, "-tree"});
    EXPECT_EQ(t.status, 0) << t.err;
    EXPECT_EQ(t.out, "VRTY image " + out() + " verified.\n");
}
