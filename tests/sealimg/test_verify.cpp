// sealimg -show and -verify on images whose hash regions veritysetup made:
// exact messages and statuses, and veritysetup's own verdict on the same
// regions.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <bit>
#include <string>
#include <vector>

#include "files.h"
#include "run.h"
#include "sealimg/crypto/bignum.h"
#include "sealimg/vrty/header.h"
#include "sealimg/vrty/sign.h"
#include "support.h"

using namespace sealimg_test;
using kit_test::read_file;
using kit_test::write_file;

namespace {

// Builds sealed images from generated file systems, runs the sealimg program on them and compares
// its exit status and text. make_image() takes the path from file system to veritysetup's hash
// image, then to a table with the root hash, then to the signed image. Tests then read, damage or
// cut that one image file and run -show or -verify on it. An image is laid out as a 4096-byte
// header area, the file system region and the hash region, and the expected byte positions follow
// from that.
std::string pattern(std::size_t n, int seed) {
    std::string s(n, '\0');
    // i * 29 alone repeats every 256 bytes and would make all blocks equal. With i / 4093 block 1
    // starts one higher than block 0. Blocks 0 and 256 start alike, but as 4093 is not 4096 the
    // next step falls at another place in each, so they differ as well.
    for (std::size_t i = 0; i < n; i++) s[i] = static_cast<char>(i * 29 + seed + i / 4093);
    return s;
}

// Takes the first place where the name occurs, skips blanks and returns the rest of that line, or
// an empty string if the name is absent. The colon in names such as "salt:" ties the match to the
// label.
std::string field(const std::string& out, const std::string& name) {
    const std::size_t at = out.find(name);
    if (at == std::string::npos) return "";
    std::size_t start = out.find_first_not_of(" \t", at + name.size());
    return out.substr(start, out.find('\n', start) - start);
}

class SealimgVerify : public ::testing::Test {
protected:
    static void SetUpTestSuite() {
        key_dir = new kit_test::temp_dir;
        keys = make_keys(*key_dir / "keys", 128);
        other = make_keys(*key_dir / "other", 128);
    }
    static void TearDownTestSuite() { delete key_dir; }
    void SetUp() override {
        // Skipping in SetUp keeps the test body from running, so no test has to ask for the tool
        // itself.
        if (std::string(VERITYSETUP).empty()) GTEST_SKIP() << "veritysetup is not installed";
    }

    // A file system image of `blocks` blocks, its hash image from
    // veritysetup with `options`, signed with the table that fits it.
    std::string make_image(std::size_t blocks, const std::vector<std::string>& options = {},
                           const std::string& alg = "sha256") {
        fs = pattern(blocks * 4096, static_cast<int>(blocks));
        write_file(dir / "fs.img", fs);
        unlink((dir / "hash.img").c_str());  // veritysetup writes over a file without shortening it
        std::vector<std::string> argv{VERITYSETUP, "format", dir / "fs.img", dir / "hash.img"};
        argv.insert(argv.end(), options.begin(), options.end());
        auto v = kit_test::run(argv);
        EXPECT_EQ(v.status, 0) << v.err;
        root = field(v.out, "Root hash:");
        const std::uint64_t data_blocks = std::stoull(field(v.out, "Data blocks:"));
        const std::uint64_t per_block = std::stoull(field(v.out, "Hash block size:")) / 32;
        // The levels of the tree as the kernel counts them.
        int depth = 0;
        while (((data_blocks - 1) >> (std::countr_zero(per_block) * depth)) != 0) depth++;
        const std::size_t hash_size = read_file(dir / "hash.img").size();
        write_file(dir / "table", "0 8 verity 1 /dev/a /dev/b 4096 " + std::to_string(depth) + " " + alg + " " +
                                      std::to_string(hash_size / 512) + " " + root + "\n");
        auto r = kit_test::run({SEALIMG_BIN, dir / "fs.img", dir / "hash.img", image(), dir / "table",
                                keys.modulus_file, keys.privkey_file});
        EXPECT_EQ(r.status, 0) << r.err;
        return image();
    }
    kit_test::run_result verify(const std::string& path, std::vector<std::string> extra = {}) {
        std::vector<std::string> argv{SEALIMG_BIN, "-verify", path, keys.modulus_file};
        argv.insert(argv.end(), extra.begin(), extra.end());
        return kit_test::run(argv);
    }
    void flip(std::size_t offset, int bit = 0) {
        std::string img = read_file(image());
        img[offset] = static_cast<char>(img[offset] ^ (1 << bit));
        write_file(image(), img);
    }
    std::string image() const { return dir / "out.vrty"; }
    std::string verified() const { return "VRTY image " + image() + " verified.\n"; }

    kit_test::temp_dir dir;
    std::string fs, root;
    static kit_test::temp_dir* key_dir;
    static key_pair keys, other;
};

kit_test::temp_dir* SealimgVerify::key_dir;
key_pair SealimgVerify::keys, SealimgVerify::other;

}  // namespace

TEST_F(SealimgVerify, ImagesOfSeveralTreeShapesShowAndVerify) {
    struct Case {
        std::size_t blocks;
        std::vector<std::string> options;
        std::size_t data_block_size = 4096;
        const char* format = "1";
    };
    const Case cases[] = {
        {1, {}},                        // no hash block: the root is the block's hash
        {128, {}},                      // one full hash block
        {300, {}},                      // two levels
        {300, {"--salt", "00112233aabb"}},
        {300, {"--format", "0", "--salt", "00ff"}, 4096, "0"},  // the salt after the block
        {20000, {"--salt", "-"}},        // three levels, no salt
        // Other block sizes: the tree starts at the first hash block after
        // the superblock.
        {300, {"--data-block-size", "1024", "--hash-block-size", "512"}, 1024},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.blocks);
        make_image(c.blocks, c.options);
        auto s = kit_test::run({SEALIMG_BIN, "-show", image()});
        EXPECT_EQ(s.status, 0) << s.err;
        EXPECT_EQ(s.err, "");
        EXPECT_EQ(field(s.out, "verity hash:"), root);
        EXPECT_EQ(field(s.out, "file system sectors:"), std::to_string(c.blocks * 8));
        EXPECT_EQ(field(s.out, "format version:"), c.format);
        EXPECT_EQ(field(s.out, "data blocks:"), std::to_string(c.blocks * 4096 / c.data_block_size));
        EXPECT_EQ(field(s.out, "data block size:"), std::to_string(c.data_block_size));
        if (c.options.size() == 2 && c.options[0] == "--salt") {
            EXPECT_EQ(field(s.out, "salt:"), c.options[1]);
        }
        EXPECT_NE(s.out.find("file size matches the header\n"), std::string::npos);

        auto v = verify(image(), {"-tree"});
        EXPECT_EQ(v.status, 0) << v.err;
        EXPECT_EQ(v.out, verified());
        EXPECT_EQ(v.err, "");

        // veritysetup agrees on the regions cut back out of the image.
        const std::string img = read_file(image());
        write_file(dir / "fs-region", img.substr(4096, fs.size()));
        write_file(dir / "hash-region", img.substr(4096 + fs.size()));
        auto check = kit_test::run({VERITYSETUP, "verify", dir / "fs-region", dir / "hash-region", root});
        EXPECT_EQ(check.status, 0) << check.err;
    }
}

TEST_F(SealimgVerify, DamageIsNamed) {
    make_image(300, {"--salt", "5a17"});  // a fixed root, so the flipped digit below stays hexadecimal
    const std::string good = read_file(image());
    const std::size_t hash_at = 4096 + 300 * 4096;
    const std::string sig_msg = "The signature of " + image() + " does not match its header with this key.\n";
    std::string flipped_root = root;
    flipped_root[22] = static_cast<char>(flipped_root[22] ^ 1);
    struct Case {
        const char* name;
        std::size_t offset;
        std::string err;
    };
    const Case cases[] = {
        {"signature", 200, sig_msg},
        {"version", 4, "VRTY image " + image() + " has version 3, not 2.\n" + sig_msg},
        {"hash depth", 13, sig_msg},
        {"hash algorithm", 20,
         sig_msg + "Hash algorithm sha256\x01 of the header of " + image() + " is not supported; only sha256 is.\n"},
        {"hash sectors", 37, sig_msg},
        // Another root: the top hash block, sound, no longer matches it.
        {"verity hash", 60,
         sig_msg + "The verity hash " + flipped_root + " of the header of " + image() +
             " does not match its top hash block at byte " + std::to_string(hash_at + 4096) + ".\n"},
        // The top block itself: its hash and its first entry.
        {"top hash block", hash_at + 4096 + 5,
         "Hash block 0 of level 1 at byte " + std::to_string(hash_at + 4096) + " of " + image() +
             " does not match its hash; 2 of 4 hash blocks do not match.\n"},
        {"superblock signature", hash_at + 1,
         "The verity superblock of " + image() + " is damaged: its signature is not \"verity\".\n"},
        {"superblock version", hash_at + 8,
         "The verity superblock of " + image() + " is damaged: its version is 0, not 1.\n"},
        {"data block", 4096 + 7 * 4096 + 100,
         "Data block 7 at byte 32768 of " + image() + " does not match its hash; 1 of 300 data blocks do not match.\n"},
        {"lowest hash block", hash_at + 3 * 4096 + 5,
         "Hash block 1 of level 0 at byte " + std::to_string(hash_at + 3 * 4096) + " of " + image() +
             " does not match its hash; 1 of 4 hash blocks do not match.\n"},
        {"header padding", 3000,
         "The header area of " + image() + " is not zero after the header: byte 3000 is not zero.\n"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        write_file(image(), good);
        flip(c.offset);
        auto v = verify(image(), {"-tree"});
        EXPECT_EQ(v.status, 1);
        EXPECT_EQ(v.out, "");
        EXPECT_EQ(v.err, c.err);
    }
    // Sizes in the header that no longer match the file.
    for (std::size_t offset : {std::size_t(8), std::size_t(11), std::size_t(32)}) {
        write_file(image(), good);
        flip(offset, 4);
        auto v = verify(image(), {"-tree"});
        EXPECT_EQ(v.status, 1);
        EXPECT_NE(v.err.find("bytes; its header gives"), std::string::npos) << v.err;
        EXPECT_NE(v.err.find(sig_msg), std::string::npos) << v.err;
        EXPECT_EQ(kit_test::run({SEALIMG_BIN, "-show", image()}).status, 1);
    }
}

TEST_F(SealimgVerify, TruncatedFileWrongKeyAndExponent) {
    make_image(128);
    const std::string good = read_file(image());
    write_file(image(), good.substr(0, good.size() - 4096));
    auto v = verify(image(), {"-tree"});
    EXPECT_EQ(v.status, 1);
    EXPECT_EQ(v.err, "VRTY image " + image() + " is " + std::to_string(good.size() - 4096) +
                         " bytes; its header gives " + std::to_string(good.size() - 4095) + " to " +
                         std::to_string(good.size()) + " bytes.\n");
    auto s = kit_test::run({SEALIMG_BIN, "-show", image()});
    EXPECT_EQ(s.status, 1);
    EXPECT_EQ(s.err, v.err);

    write_file(image(), good);
    const std::string sig_msg = "The signature of " + image() + " does not match its header with this key.\n";
    v = kit_test::run({SEALIMG_BIN, "-verify", image(), other.modulus_file});
    EXPECT_EQ(v.status, 1);
    EXPECT_EQ(v.err, sig_msg);
    v = verify(image(), {"-e", "3"});
    EXPECT_EQ(v.status, 1);
    EXPECT_EQ(v.err, sig_msg);
    v = verify(image(), {"-e", "65537"});
    EXPECT_EQ(v.status, 0) << v.err;
    // One level: the top block is the lowest, checked against the data.
    std::string other_root = good;
    other_root[60] = good[60] == '0' ? '1' : '0';
    write_file(image(), other_root);
    v = verify(image(), {"-tree"});
    EXPECT_EQ(v.status, 1);
    EXPECT_EQ(v.err, sig_msg + "The verity hash " + other_root.substr(38, 64) + " of the header of " + image() +
                         " does not match its top hash block at byte " + std::to_string(4096 + 129 * 4096) + ".\n");
    write_file(image(), good);
    v = verify(image(), {"-e", "12x"});
    EXPECT_EQ(v.status, 1);
    EXPECT_EQ(v.err, "Exponent 12x for RSA key modulus file " + keys.modulus_file + " is not a decimal number.\n");
}

// Exponent 1 would make any image whose signature field holds its own
// digest verify: anyone could sign. Only a real public exponent is taken.
TEST_F(SealimgVerify, OnlyARealPublicExponentIsTaken) {
    make_image(8);
    std::string img = read_file(image());
    write_file(dir / "signed", img.substr(0, 103));
    auto digest = kit_test::run({PYTHON3, "-c",
                                 "import hashlib,sys; sys.stdout.write(hashlib.sha256(open(sys.argv[1],'rb').read())"
                                 ".hexdigest())",
                                 dir / "signed"});
    ASSERT_EQ(digest.status, 0) << digest.err;
    std::string forged;
    for (std::size_t i = 0; i < 64; i += 2) forged += static_cast<char>(std::stoi(digest.out.substr(i, 2), nullptr, 16));
    img.replace(103, 128, std::string(96, '\0') + forged);
    write_file(image(), img);
    const std::string why = " is not a public exponent of RSA key modulus file " + keys.modulus_file +
                            ": it must be odd, at least 3 and below the modulus.\n";
    // 2^128 + 1: above the 128-bit test modulus.
    for (const std::string e : {"1", "0", "2", "4", "340282366920938463463374607431768211457"}) {
        SCOPED_TRACE(e);
        auto v = verify(image(), {"-e", e});
        EXPECT_EQ(v.status, 1);
        EXPECT_EQ(v.out, "");
        EXPECT_EQ(v.err, "Exponent " + e + why);
    }
    auto v = verify(image(), {"-e", "3"});
    EXPECT_EQ(v.status, 1);
    EXPECT_EQ(v.err, "The signature of " + image() + " does not match its header with this key.\n");
    // Without a key file the message names the built-in modulus.
    v = kit_test::run({SEALIMG_BIN, "-verify", image(), "-e", "1"});
    EXPECT_EQ(v.status, 1);
    EXPECT_EQ(v.err, "Exponent 1 is not a public exponent of the built-in modulus: it must be odd, at least 3 and "
                     "below the modulus.\n");
}

TEST_F(SealimgVerify, HashRegionWithoutSuperblockNeedsTheSalt) {
    make_image(300, {"--no-superblock", "--salt", "0badc0de"});
    auto v = verify(image(), {"-tree"});
    EXPECT_EQ(v.status, 1);
    EXPECT_EQ(v.err, "The hash region of " + image() + " has no verity superblock; give its salt with -salt.\n");
    v = verify(image(), {"-tree", "-salt", "0badc0de"});
    EXPECT_EQ(v.status, 0) << v.err;
    EXPECT_EQ(v.out, verified());
    v = verify(image(), {"-tree", "-salt", "0badc0df"});
    EXPECT_EQ(v.status, 1);
    EXPECT_NE(v.err.find("Hash block 0 of level 1"), std::string::npos) << v.err;
    v = verify(image(), {"-salt", "zz", "-tree"});
    EXPECT_EQ(v.status, 1);
    EXPECT_EQ(v.err, "Salt zz given for " + image() + " is not hexadecimal.\n");
    auto s = kit_test::run({SEALIMG_BIN, "-show", image()});
    EXPECT_EQ(s.status, 0);
    EXPECT_NE(s.out.find("verity superblock:   none\n"), std::string::npos);
}

TEST_F(SealimgVerify, UnknownAlgorithmIsRefused) {
    make_image(8, {"--hash", "sha1"}, "sha1");
    auto v = verify(image(), {"-tree"});
    EXPECT_EQ(v.status, 1);
    EXPECT_EQ(v.err, "Hash algorithm sha1 of the header of " + image() + " is not supported; only sha256 is.\n");
    EXPECT_EQ(verify(image()).status, 0);  // without -tree the tree is not read
}

TEST_F(SealimgVerify, FilesThatAreNoImages) {
    write_file(dir / "empty", "");
    write_file(dir / "text", std::string(5000, 'x'));
    struct Case {
        std::string path, err;
    };
    const Case cases[] = {
        {dir / "empty", dir / "empty" + " is not a VRTY image: 0 bytes are too few for a header.\n"},
        {dir / "text", dir / "text" + " is not a VRTY image: it does not start with VRTY.\n"},
        {dir.path(), "Failed to read VRTY image " + dir.path() + ": Is a directory\n"},
        {dir / "none", "Failed to open VRTY image " + dir / "none" + ": No such file or directory\n"},
    };
    for (const auto& c : cases) {
        for (const char* form : {"-show", "-verify"}) {
            SCOPED_TRACE(c.path + " " + form);
            auto r = kit_test::run({SEALIMG_BIN, form, c.path});
            EXPECT_EQ(r.status, 1);
            EXPECT_EQ(r.err, c.err);
        }
    }
    for (const std::vector<std::string>& args :
         {std::vector<std::string>{"-show"}, {"-show", "a", "b"}, {"-verify"}, {"-verify", "a", "-e"},
          {"-verify", "a", "b", "c"}}) {
        std::vector<std::string> argv{SEALIMG_BIN};
        argv.insert(argv.end(), args.begin(), args.end());
        auto r = kit_test::run(argv);
        EXPECT_EQ(r.status, 1);
        EXPECT_EQ(r.err.rfind("Usage:\n", 0), 0u) << r.err;
    }
}

// Bytes of the region that the tree leaves out must be zero padding.
TEST_F(SealimgVerify, RegionBytesOutsideTheTreeMustBeZero) {
    make_image(300, {"--data-blocks", "299"});
    const std::size_t covered = 299 * 4096;
    // The message names the first byte that is not zero, and the pattern may hold zeros, so the
    // place is searched for and not taken to be `covered`.
    const std::size_t first = fs.find_first_not_of('\0', covered);
    ASSERT_NE(first, std::string::npos);
    const std::string err = "The file system region of " + image() + " is not zero after the " +
                            std::to_string(covered) + " bytes its hash tree covers: byte " +
                            std::to_string(4096 + first) + " is not zero.\n";
    // The leftover bytes are checked with and without -tree: neither the signature nor the tree
    // covers them, so nothing else would notice a change there.
    for (const std::vector<std::string>& extra : {std::vector<std::string>{}, {"-tree"}}) {
        auto v = verify(image(), extra);
        EXPECT_EQ(v.status, 1);
        EXPECT_EQ(v.err, err);
    }
    // Zero bytes there verify.
    std::string img = read_file(image());
    // Block 299 is outside the tree, so clearing it breaks no hash and the image verifies again.
    img.replace(4096 + covered, 4096, std::string(4096, '\0'));
    write_file(image(), img);
    EXPECT_EQ(verify(image(), {"-tree"}).out, verified());
}

// A file system region of 2 GiB puts the hash region past 2^31: positions
// are 64-bit in every build. The region is a hole, so nothing large is
// written; the header is signed here with the small key.
TEST_F(SealimgVerify, PositionsPast2GiB) {
    // 0x7fffffff is one byte short of 2 GiB and is rounded up to whole blocks, so the hash region
    // starts at 4096 + 2^31. The root "00" matches no data, which does not matter as long as -tree
    // is not given.
    auto header = vrty_header_build(0x7fffffff, 4096, 8, "00", "1", "sha256");
    ASSERT_TRUE(header);
    auto number = [](const bytes& file) {
        bytes msb(file.rbegin(), file.rend());
        return bignum_from_bytes(bignum_new(VRTY_RSAKEY_LEN), msb.data(), static_cast<std::uint32_t>(msb.size()));
    };
    ASSERT_EQ(vrty_header_sign(*header, *number(keys.privkey), *number(keys.modulus)), 0);
    const std::uint64_t hash_at = 4096 + (std::uint64_t(1) << 31);
    {
        int fd = open(image().c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
        ASSERT_GE(fd, 0);
        ASSERT_EQ(pwrite(fd, header->data(), header->size(), 0), static_cast<ssize_t>(header->size()));
        const std::string hash(4096, 'h');
        // Writing past the end leaves a hole that reads as zeros and makes the file hash_at + 4096
        // bytes long, the size the header calls for.
        ASSERT_EQ(pwrite(fd, hash.data(), hash.size(), static_cast<off_t>(hash_at)), 4096);
        close(fd);
    }
    auto s = kit_test::run({SEALIMG_BIN, "-show", image()});
    EXPECT_EQ(s.status, 0) << s.err;
    // The last position is inclusive, hence + 4095 for a region of 4096 bytes. A position cut to
    // 32 signed bits would come out negative here.
    EXPECT_EQ(field(s.out, "hash region"), "bytes " + std::to_string(hash_at) + " to " +
                                               std::to_string(hash_at + 4095) + " (4096 bytes)");
    EXPECT_EQ(field(s.out, "file size:"), std::to_string(hash_at + 4096) + " bytes");
    // No -tree here: the region is filled with 'h' and holds no hash tree. What is tested is the
    // signature and the sizes.
    auto v = verify(image());
    EXPECT_EQ(v.status, 0) << v.err;
    EXPECT_EQ(v.out, verified());
}
