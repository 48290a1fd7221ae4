// The built program end to end: exact messages, exit statuses and bytes.
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cstdio>
#include <string>
#include <vector>

#include "common/bytes.h"
#include "files.h"
#include "run.h"
#include "sealimg/vrty/header.h"
#include "support.h"

using namespace sealimg_test;
using kit_test::file_exists;
using kit_test::read_file;
using kit_test::write_file;

namespace {

// The text repeats the program's path as it was started, so callers pass the same string they use
// as argv[0]. The spelling has to match the program's output byte for byte.
const std::string usage_for(const std::string& argv0) {
    return "Usage:\n  " + argv0 +
           " fs_image hash_image vrty_image table_file [public_key_file] [private_key_file]\n"
           "  " + argv0 + " fs_image hash_image vrty_image table_file [public_key_file] [private_key_file] -e exponent\n"
           "  " + argv0 + " -hash fs_image hash_image table_file [-salt hex|-salt random] [-block-size N]\n"
           "  " + argv0 + " -table fs_image hash_image root_hash table_file\n"
           "  " + argv0 + " -keygen public_key_file private_key_file\n"
           "  " + argv0 + " -import key.pem public_key_file private_key_file\n"
           "  " + argv0 + " -sign-root vrty_image cert.pem key.pem out.p7s\n"
           "  " + argv0 + " -show vrty_image\n"
           "  " + argv0 +
           " -verify vrty_image [public_key_file] [-e exponent] [-tree] [-salt hex] [-root-signature out.p7s "
           "cert.pem]\n\n"
           "Options:\n"
           "  fs_image\tfile system image\n"
           "  hash_image\tfile system verity hash image\n"
           "  vrty_image\tdestination VRTY file system image\n"
           "  table_file\thash depth/hash algrithm/master hash/hash_sectors\n"
           "  public_key_file\tRSA key modulus file path\n"
           "  private_key_file\tRSA private key exponent file path\n"
           "  -hash\twrite the dm-verity hash image of fs_image and its table_file, print the root hash\n"
           "  -table\twrite table_file from the verity superblock of hash_image and its root_hash\n"
           "  -keygen\tmake a 1024-bit RSA key pair with public exponent 65537 as key files\n"
           "  -import\tturn the 1024-bit RSA private key in key.pem into key files\n"
           "  -sign-root\twrite out.p7s, the PKCS#7 signature of the root hash of vrty_image for the kernel, "
           "with\n"
           "\tthe RSA (2048 to 4096 bits) or ECDSA (P-256, P-384) key.pem (or a key URI) of cert.pem\n"
           "  -show\tprint the header, the layout and the verity superblock of vrty_image\n"
           "  -verify\tcheck the header, the layout and the signature of vrty_image\n"
           "  -e exponent\tRSA public exponent in decimal (default 65537)\n"
           "  -root-signature\talso check the root hash signature out.p7s against cert.pem\n"
           "  -tree\talso check the file system region against its dm-verity hash tree\n"
           "  -salt hex\tsalt of a hash region without a verity superblock; with -hash the salt of\n"
           "\tthe new hash image: hex digits, - for none, or random (32 random bytes, the default)\n"
           "  -block-size N\tdata and hash block size of the new hash image (default 4096)\n\n";
}

// Has the 64 hexadecimal digits a sha256 table needs. Tests with quite different pattern images
// share it, so it is not the real root of their data.
const std::string root_hash = "d108ad78ff95f69ff3454e62a7fe98c005f3f95ac22f8a28cfd221b29d2ab186";

// The fixed part holds seven fields, so depth, algorithm, sectors and verity hash follow the 7th,
// 8th, 9th and 10th space. `end` lets a test leave out the final newline.
std::string table_line(const std::string& depth, const std::string& alg, const std::string& sectors,
                       const std::string& verity, const std::string& end = "\n") {
    return "0 2048 verity 1 /dev/sda1 /dev/sda2 4096 " + depth + " " + alg + " " + sectors + " " + verity + end;
}

// Takes the values as text because the program prints them as they stand in the table: "12abc" is
// echoed whole although it is stored as 12.
std::string table_echo(const std::string& depth, const std::string& alg, const std::string& sectors,
                       const std::string& verity) {
    return "hash tree depth: " + depth + "\nhash algrithm:   " + alg + "\nhash sectors:    " + sectors +
           "\nverity hash:     " + verity + "\n";
}

// The modulus notice and array, printed from a key file's bytes.
std::string modulus_echo(const bytes& key_file) {
    // Key files start with the least significant byte but the array is printed from the most
    // significant, hence the index 127 - i. Eight values go on a line, and the last one has no
    // comma and closes the array.
    std::string s = "RSA key modulus file exists, ignore original rsa_modulus array!!!\n"
                    "static uint8_t rsa_modulus[VRTY_RSAKEY_LEN] =\n{";
    char buf[16];
    for (int i = 0; i < 128; i++) {
        if (i % 8 == 0) s += "\n    ";
        std::snprintf(buf, sizeof buf, i < 127 ? "0x%02x, " : "0x%02x\n};\n", key_file[127 - i]);
        s += buf;
    }
    return s;
}

// Unlike for the modulus, only the notice is expected: the private exponent's bytes must not
// appear in the output.
const std::string privkey_echo = "RSA private key exponent file exists, ignore original rsa_privkey array!!!\n";

// What a successful run prints once the keys are settled. For a 10000-byte file system image the
// padding is 12288 - 10000 = 2288. The hash image line ends without a full stop, unlike the
// others.
std::string steps_echo(std::size_t fs, long padding, std::size_t hash, const std::string& out) {
    return "Signing VRTY header...OK.\nWriting VRTY header...4096B.\nWriting file system image..." +
           std::to_string(fs) + "B.\nWriting " + std::to_string(padding) + "B padding...OK.\nWriting hash image..." +
           std::to_string(hash) + "B\nVRTY disk image written to " + out + ".\n";
}

// 31 * i repeats every 256 bytes, so without i / 4099 all 4096-byte blocks would be alike and
// swapped blocks would go unseen. Different seeds keep the file system and hash images apart.
std::string pattern(std::size_t n, int seed) {
    std::string s(n, '\0');
    for (std::size_t i = 0; i < n; i++) s[i] = static_cast<char>(i * 31 + seed + i / 4099);
    return s;
}

// Rounds up to whole 4096-byte blocks: 0 stays 0, 1 and 4096 give 4096, 4097 gives 8192.
std::size_t round_block(std::size_t n) { return (n + 4095) / 4096 * 4096; }

// The header fields read with this lie at odd offsets such as 5 and 9, so they are put together
// from bytes. The caller must make sure that four bytes exist at `off`.
std::uint32_t be32(const std::string& img, std::size_t off) {
    return load_be32(reinterpret_cast<const std::uint8_t*>(img.data()) + off);
}

// Header area, padded file system region and unpadded hash image.
void expect_layout(const std::string& img, const std::string& fs, const std::string& hash) {
    const std::size_t region = round_block(fs.size());
    // The size is checked first because the substr calls below throw when an offset lies past the
    // end. A failed ASSERT leaves only this helper; the calling test goes on.
    ASSERT_EQ(img.size(), 4096 + region + hash.size());
    EXPECT_EQ(img.substr(0, 5), std::string("VRTY\x02"));
    EXPECT_EQ(be32(img, 5), 8u);
    // Region sizes are stored in 512-byte units: 10000 bytes of file system are padded to 12288,
    // stored as 24.
    EXPECT_EQ(be32(img, 9), region / 512);
    // The stored size is rounded up although the file is not padded: a 5000-byte hash image is
    // stored as 8192 / 512 = 16 while the output ends right after its 5000 bytes.
    EXPECT_EQ(be32(img, 30), round_block(hash.size()) / 512);
    // Everything in the header area from byte 231 on must be zero, so stale memory written there
    // would be caught.
    EXPECT_EQ(img.substr(231, 4096 - 231), std::string(4096 - 231, '\0'));
    EXPECT_EQ(img.substr(4096, fs.size()), fs);
    EXPECT_EQ(img.substr(4096 + fs.size(), region - fs.size()), std::string(region - fs.size(), '\0'));
    EXPECT_EQ(img.substr(4096 + region), hash);
}

// Runs the built program on inputs in a directory of the test's own, while one key pair serves the
// whole suite. seal() writes the three inputs and then runs; tests that prepare links, folders or
// damaged files themselves call run_paths() or run_to() directly.
class Sealimg : public ::testing::Test {
protected:
    static void SetUpTestSuite() {
        // Lives on the heap so that TearDownTestSuite can remove the directory once the last test
        // is done. It stays unused when the ctest setup has already made a pair named "keys" with
        // 128 bits.
        key_dir = new kit_test::temp_dir;
        // No test here depends on the key's size: a 128-bit modulus in the
        // 128-byte key files (its top 112 bytes zero) keeps the runs short.
        keys = make_keys(*key_dir / "keys", 128);
    }
    static void TearDownTestSuite() { delete key_dir; }

    void write_inputs(const std::string& fs, const std::string& hash, const std::string& table) {
        write_file(dir / "fs.img", fs);
        write_file(dir / "hash.img", hash);
        write_file(dir / "table", table);
    }
    // Writes the inputs and runs with the 4 paths and `extra` arguments.
    kit_test::run_result seal(const std::string& fs, const std::string& hash, const std::string& table,
                              const std::vector<std::string>& extra = {}) {
        write_inputs(fs, hash, table);
        return run_paths(extra);
    }
    kit_test::run_result run_paths(const std::vector<std::string>& extra = {}) { return run_to(out(), extra); }
    // The inputs as written, the signed image going to `output`.
    kit_test::run_result run_to(const std::string& output, const std::vector<std::string>& extra = {}) {
        // The order of the paths is part of the command line: file system image, hash image,
        // output, table. Key files and options in `extra` come after them.
        std::vector<std::string> argv{SEALIMG_BIN, dir / "fs.img", dir / "hash.img", output, dir / "table"};
        argv.insert(argv.end(), extra.begin(), extra.end());
        return kit_test::run(argv);
    }
    kit_test::run_result seal_with_keys(const std::string& fs, const std::string& hash, const std::string& table) {
        return seal(fs, hash, table, {keys.modulus_file, keys.privkey_file});
    }
    std::string out() const { return dir / "out.vrty"; }

    kit_test::temp_dir dir;
    static kit_test::temp_dir* key_dir;
    static key_pair keys;
};

kit_test::temp_dir* Sealimg::key_dir;
key_pair Sealimg::keys;

}  // namespace

TEST_F(Sealimg, WrongArgumentCountPrintsUsage) {
    const std::string a = dir / "arg";
    // Each list has a wrong number of arguments for its form, including an -e or -salt without its
    // value. All paths are the same name, which does not exist, so the one file check below covers
    // whichever argument would have been the output.
    for (const std::vector<std::string>& args : {std::vector<std::string>{}, {a, a, a}, {a, a, a, a, a, a, a},
                                                 {a, a, a, a, "-e"}, {a, a, a, a, "-e", "3", a, a, a},
                                                 {"-keygen", a}, {"-keygen", a, a, a}, {"-import", a, a},
                                                 {"-import", a, a, a, a}, {"-hash", a, a},
                                                 {"-hash", a, a, a, a}, {"-hash", a, a, a, "-salt"},
                                                 {"-sign-root", a, a, a}, {"-verify", a, "-root-signature", a}}) {
        SCOPED_TRACE(args.size());
        std::vector<std::string> argv{SEALIMG_BIN};
        argv.insert(argv.end(), args.begin(), args.end());
        auto r = kit_test::run(argv);
        EXPECT_EQ(r.status, 1);
        EXPECT_EQ(r.out, "");
        EXPECT_EQ(r.err, usage_for(SEALIMG_BIN));
        EXPECT_FALSE(file_exists(a));
    }
}

TEST_F(Sealimg, HelpAndVersion) {
    // The same text as for a wrong call, but asked for: it goes to standard output with status 0
    // instead of standard error with status 1.
    auto r = kit_test::run({SEALIMG_BIN, "--help"});
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.out, usage_for(SEALIMG_BIN));
    EXPECT_EQ(r.err, "");
    r = kit_test::run({SEALIMG_BIN, "--version"});
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.out, "sealimg (fwkit) 1.0.0\n");
    EXPECT_EQ(r.err, "");
}

// An option sealimg does not know is named on the line before the usage.
TEST_F(Sealimg, UnknownOptionIsNamed) {
    const std::string a = dir / "arg";
    struct Case {
        std::vector<std::string> args;
        std::string option;
    };
    // Options are known per form and only in full: -tree belongs to -verify and is unknown when
    // signing, -block does not stand for -block-size, and -version with one dash is not --version.
    const Case cases[] = {
        {{"-x"}, "-x"},
        {{"-version"}, "-version"},
        {{"--verbose", a, a, a}, "--verbose"},
        {{a, a, a, a, "-z"}, "-z"},
        {{a, a, a, a, a, "-e", "3", "-tree"}, "-tree"},
        {{"-verify", a, "-x"}, "-x"},
        {{"-hash", a, a, a, "-block"}, "-block"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.option);
        std::vector<std::string> argv{SEALIMG_BIN};
        argv.insert(argv.end(), c.args.begin(), c.args.end());
        auto r = kit_test::run(argv);
        EXPECT_EQ(r.status, 1);
        EXPECT_EQ(r.out, "");
        EXPECT_EQ(r.err, "sealimg: unknown option '" + c.option + "'\n" + usage_for(SEALIMG_BIN));
    }
}

TEST_F(Sealimg, SixArgumentsSignWithBothKeyFiles) {
    // Neither size is a multiple of 4096, so the padding after the file system and the missing
    // padding after the hash image both show in the layout.
    const std::string fs = pattern(10000, 1), hash = pattern(5000, 2);
    auto r = seal_with_keys(fs, hash, table_line("2", "sha256", "32", root_hash));
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.err, "");
    EXPECT_EQ(r.out, table_echo("2", "sha256", "32", root_hash) + modulus_echo(keys.modulus) + privkey_echo +
                         steps_echo(10000, 12288 - 10000, 5000, out()));
    const std::string img = read_file(out());
    expect_layout(img, fs, hash);
    // The depth is stored as a number in one byte, not as the digit '2' of the table.
    EXPECT_EQ(img[13], 2);
    // Names shorter than the 16-byte field are filled up with zero bytes: 6 letters and 10 zeros
    // here.
    EXPECT_EQ(img.substr(14, 16), std::string("sha256") + std::string(10, '\0'));
    EXPECT_EQ(be32(img, 34), 32u);
    // 64 digits and a closing zero byte fill the 65-byte field.
    EXPECT_EQ(img.substr(38, 65), root_hash + '\0');
    EXPECT_EQ(check_signature(out(), keys.modulus_file, keys.privkey_file), "ok\n");
}

// What the program must print on standard error whenever it signs with the built-in private
// exponent. It depends on how the program was built, and is empty when the built-in key is not a
// throwaway one.
const std::string throwaway_notice =
    DEFAULT_KEY_THROWAWAY ? "Signing with the built-in throwaway key, made when sealimg was built: the image is for "
                            "trying things out, not for release.\n"
                          : "";

TEST_F(Sealimg, FiveArgumentsReplaceOnlyTheModulus) {
    // The default private exponent with the default modulus from a file.
    auto r = seal(pattern(4096, 1), pattern(4096, 2), table_line("1", "sha256", "8", root_hash),
                  {DEFAULT_MODULUS_FILE});
    EXPECT_EQ(r.status, 0) << r.err;
    // A modulus file alone does not silence the notice, since the private exponent is still the
    // built-in one.
    EXPECT_EQ(r.err, throwaway_notice);
    const std::string m = read_file(DEFAULT_MODULUS_FILE);
    EXPECT_EQ(r.out, table_echo("1", "sha256", "8", root_hash) + modulus_echo(bytes(m.begin(), m.end())) +
                         steps_echo(4096, 0, 4096, out()));
    EXPECT_EQ(check_signature(out(), DEFAULT_MODULUS_FILE, DEFAULT_PRIVKEY_FILE), "ok\n");
}

TEST_F(Sealimg, FourArgumentsSignWithTheDefaultPair) {
    auto r = seal(pattern(100, 1), pattern(200, 2), table_line("1", "sha256", "8", root_hash));
    EXPECT_EQ(r.status, 0) << r.err;
    // No key files, so neither key notice nor the modulus array is expected between the table
    // values and the signing steps. 100 bytes need 4096 - 100 = 3996 bytes of padding.
    EXPECT_EQ(r.out, table_echo("1", "sha256", "8", root_hash) + steps_echo(100, 3996, 200, out()));
    EXPECT_EQ(r.err, throwaway_notice);
    EXPECT_EQ(check_signature(out(), DEFAULT_MODULUS_FILE, DEFAULT_PRIVKEY_FILE), "ok\n");
    // Key files, and the notice is gone.
    r = seal_with_keys(pattern(100, 1), pattern(200, 2), table_line("1", "sha256", "8", root_hash));
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.err, "");
}

// Signing is checked with the modulus and the public exponent; a key whose
// halves do not belong together signs nothing, and an existing image stays.
TEST_F(Sealimg, SignatureThatDoesNotVerifyIsRefused) {
    // A second pair of the same size, so that only the mismatch can make the signature fail. Its
    // different name keeps it from being the suite's own pair.
    const key_pair other = make_keys(dir / "other", 128);
    const std::string table = table_line("2", "sha256", "32", root_hash);
    const std::string mismatch = "The signature made with ";
    struct Case {
        const char* name;
        std::vector<std::string> extra;
        std::string err;
    };
    const Case cases[] = {
        {"modulus file, built-in private exponent", {keys.modulus_file},
         mismatch + "the built-in private exponent does not verify with RSA key modulus file " + keys.modulus_file +
             " and public exponent 65537: they do not belong together.\n"},
        {"halves of two pairs", {keys.modulus_file, other.privkey_file},
         mismatch + "RSA private key exponent file " + other.privkey_file + " does not verify with RSA key modulus file " +
             keys.modulus_file + " and public exponent 65537: they do not belong together.\n"},
        {"another public exponent", {keys.modulus_file, keys.privkey_file, "-e", "3"},
         mismatch + "RSA private key exponent file " + keys.privkey_file + " does not verify with RSA key modulus file " +
             keys.modulus_file + " and public exponent 3: they do not belong together.\n"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // First run with an existing output, which must keep its contents; after the unlink below,
        // the same run must not create one either.
        write_file(out(), "the old image");
        auto r = seal(pattern(5000, 1), pattern(300, 2), table, c.extra);
        EXPECT_EQ(r.status, 1);
        // Only the case with a single extra argument signs with the built-in exponent, so only
        // there does the throwaway notice come before the error.
        EXPECT_EQ(r.err, c.extra.size() == 1 ? throwaway_notice + c.err : c.err);
        // Cutting from the last "Signing" to the end of the output also proves that no writing
        // step followed.
        const std::size_t signing = r.out.rfind("Signing VRTY header...");
        ASSERT_NE(signing, std::string::npos) << r.out;
        EXPECT_EQ(r.out.substr(signing), "Signing VRTY header...");  // never "OK."
        EXPECT_EQ(read_file(out()), "the old image");
        unlink(out().c_str());
        r = run_paths(c.extra);
        EXPECT_EQ(r.status, 1);
        EXPECT_FALSE(file_exists(out()));
    }
    // The right exponent, given, signs.
    auto r = seal(pattern(5000, 1), pattern(300, 2), table, {keys.modulus_file, keys.privkey_file, "-e", "65537"});
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(check_signature(out(), keys.modulus_file, keys.privkey_file), "ok\n");
}

TEST_F(Sealimg, ExponentThatCannotBePublicIsRefusedBeforeSigning) {
    const std::string why = " is not a public exponent of RSA key modulus file " + keys.modulus_file +
                            ": it must be odd, at least 3 and below the modulus.\n";
    struct Case {
        std::string e, err;
    };
    // Each number breaks one of the rules: 1 is odd but below 3, 2 and 65536 are even, and the
    // long one is 2^128 + 1, odd but larger than any 128-bit modulus. The last two are not numbers
    // at all and get another message.
    const Case cases[] = {
        {"1", "Exponent 1" + why},
        {"2", "Exponent 2" + why},
        {"65536", "Exponent 65536" + why},
        // Above the 128-bit test modulus.
        {"340282366920938463463374607431768211457", "Exponent 340282366920938463463374607431768211457" + why},
        {"12x", "Exponent 12x for RSA key modulus file " + keys.modulus_file + " is not a decimal number.\n"},
        {"", "Exponent  for RSA key modulus file " + keys.modulus_file + " is not a decimal number.\n"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.e);
        auto r = seal(pattern(10, 1), pattern(10, 2), table_line("2", "sha256", "32", root_hash),
                      {keys.modulus_file, keys.privkey_file, "-e", c.e});
        EXPECT_EQ(r.status, 1);
        EXPECT_EQ(r.err, c.err);
        // The exponent is judged before the signing step is announced, unlike a mismatched pair,
        // which is found only by checking the finished signature.
        EXPECT_EQ(r.out.find("Signing"), std::string::npos);
        EXPECT_FALSE(file_exists(out()));
    }
}

TEST_F(Sealimg, RegionsForEveryFileSystemSize) {
    const std::string hash = pattern(5000, 9);
    // Sizes on both sides of the block limits: 0 gives an empty region with the hash image right
    // after the header area, 1 and 4097 need 4095 bytes of padding, and 4096 and 8192 need none.
    for (std::size_t size : {0, 1, 4096, 4097, 8192}) {
        SCOPED_TRACE(size);
        const std::string fs = pattern(size, 3);
        auto r = seal_with_keys(fs, hash, table_line("2", "sha256", "32", root_hash));
        ASSERT_EQ(r.status, 0) << r.err;
        EXPECT_NE(r.out.find("Writing " + std::to_string(round_block(size) - size) + "B padding...OK.\n"),
                  std::string::npos);
        expect_layout(read_file(out()), fs, hash);
    }
}

TEST_F(Sealimg, TableValuesAsPrintedAndStored) {
    struct Case {
        const char* name;
        std::string table;
        std::string depth, alg, sectors, verity;
        std::uint32_t stored_sectors;
        std::string err;  // empty: signed
    };
    // Sized so that the 256-byte limit falls inside the hash: 192 bytes of prefix and 23 up to the
    // tenth space leave 41. The last of those is dropped, so 40 digits remain, as many as a sha1
    // hash has.
    const std::string prefix(192, 'p');
    const std::string table_path = dir / "table";
    // The last character read is dropped whether or not it is a newline, so the first case loses
    // its extra "f" and is left with 64 digits. Everything after the tenth space belongs to the
    // hash, spaces included. Sectors -5 are stored as 2^32 - 5, which is 0xfffffffb.
    const Case cases[] = {
        {"no final newline", table_line("2", "sha256", "32", root_hash + "f", ""), "2", "sha256", "32", root_hash,
         32, ""},
        {"more than 10 spaces", table_line("2", "sha256", "32", "ab cd ef"), "2", "sha256", "32", "ab cd ef", 32,
         "The verity hash ab cd ef of table file " + table_path + " is not 64 hexadecimal digits, as sha256 needs.\n"},
        {"12abc converts to 12", table_line("2", "sha256", "12abc", root_hash), "2", "sha256", "12abc", root_hash,
         12, ""},
        {"negative hash sectors", table_line("2", "sha256", "-5", root_hash), "2", "sha256", "-5", root_hash,
         0xfffffffb, ""},
        // Only 256 bytes are read: the 256th is dropped as the line's end.
        {"only the first 256 bytes", prefix + " 2 3 4 5 6 7 3 sha1 16 " + root_hash + "\n", "3", "sha1", "16",
         root_hash.substr(0, 40), 16, ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // The cases share one directory, so an image signed by an earlier case would make the
        // check that nothing was written fail.
        unlink(out().c_str());
        auto r = seal_with_keys(pattern(10, 1), pattern(10, 2), c.table);
        // Compares only what comes before the key notices. When these are missing, find gives npos
        // and the whole output is compared.
        EXPECT_EQ(r.out.substr(0, r.out.find("RSA key")), table_echo(c.depth, c.alg, c.sectors, c.verity));
        EXPECT_EQ(r.err, c.err);
        if (!c.err.empty()) {
            EXPECT_EQ(r.status, 1);
            EXPECT_FALSE(file_exists(out()));
            continue;
        }
        ASSERT_EQ(r.status, 0) << r.err;
        const std::string img = read_file(out());
        EXPECT_EQ(be32(img, 34), c.stored_sectors);
        // One byte more than the text, to see that a shorter hash such as the 40 digits of sha1 is
        // ended by a zero byte.
        EXPECT_EQ(img.substr(38, c.verity.size() + 1), c.verity + '\0');
    }
}

TEST_F(Sealimg, ZeroHashSectorsReportedAfterBothImagesWereMeasured) {
    // All three convert to 0, "abc" because it has no digits at all. The echo still shows the text
    // of the table while the error shows the number.
    for (const char* sectors : {"0", "abc", "-0"}) {
        SCOPED_TRACE(sectors);
        const std::string table = table_line("2", "sha256", sectors, root_hash);
        auto r = seal_with_keys(pattern(10, 1), pattern(10, 2), table);
        EXPECT_EQ(r.status, 1);
        EXPECT_EQ(r.err, "Hash sectors 0 must be non-zero\n");
        EXPECT_EQ(r.out, table_echo("2", "sha256", sectors, root_hash) + modulus_echo(keys.modulus) + privkey_echo);
        EXPECT_FALSE(file_exists(out()));

        // Taking the inputs away one by one shows the order of the checks. The sectors are still
        // 0, yet the missing hash image is reported; with both images gone, the file system image
        // is named first.
        unlink((dir / "hash.img").c_str());
        r = run_paths();
        EXPECT_EQ(r.status, 1);
        EXPECT_EQ(r.err, "Could not stat hash image " + dir / "hash.img" + "\n");
        unlink((dir / "fs.img").c_str());
        r = run_paths();
        EXPECT_EQ(r.status, 1);
        EXPECT_EQ(r.err, "Could not stat file system image " + dir / "fs.img" + "\n");
        EXPECT_FALSE(file_exists(out()));
    }
}

TEST_F(Sealimg, UnusableTableFileStopsBeforeAnythingIsWritten) {
    struct Case {
        const char* name;
        std::string table;  // empty name below: no file at all
        std::string err;
    };
    const std::string table_path = dir / "table";
    // The order matters: "missing" has to run before any case has made the table file. The names
    // also choose the setup in the loop. The last line has ten fields, which makes 9 spaces, one
    // short of reaching a verity hash.
    const Case cases[] = {
        {"missing", "", "Failed to open table file " + table_path + ": No such file or directory\n"},
        {"a folder", "", "Failed to read table file " + table_path + ": Is a directory\n"},
        {"empty", "", "Table file " + table_path + " holds fewer than 10 spaces.\n"},
        {"9 spaces", "0 2048 verity 1 /dev/a /dev/b 4096 2 sha256 32\n",
         "Table file " + table_path + " holds fewer than 10 spaces.\n"},
    };
    write_file(dir / "fs.img", pattern(10, 1));
    write_file(dir / "hash.img", pattern(10, 2));
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        std::string name = c.name;
        if (name == "a folder")
            mkdir(table_path.c_str(), 0755);
        else if (name != "missing")
            write_file(table_path, c.table);
        auto r = run_paths();
        EXPECT_EQ(r.status, 1);
        // Not even the table values are echoed, so the table is rejected before the first output.
        EXPECT_EQ(r.out, "");
        EXPECT_EQ(r.err, c.err);
        EXPECT_FALSE(file_exists(out()));
        // The next case writes a regular file at this path, which a folder left there would
        // prevent.
        if (name == "a folder") rmdir(table_path.c_str());
    }
}

TEST_F(Sealimg, TextsLongerThanTheirFieldsAreRefused) {
    // Both fill their fields to the last byte, 16 and 65, leaving no room for a closing zero byte.
    // With sha256 a 65-digit hash would be refused for its digit count; this made-up algorithm
    // name does not lead to that check.
    const std::string alg16 = "abcdefghijklmnop", hash65 = root_hash + "f";
    auto r = seal_with_keys(pattern(10, 1), pattern(10, 2), table_line("2", alg16, "32", hash65));
    ASSERT_EQ(r.status, 0) << r.err;
    const std::string img = read_file(out());
    EXPECT_EQ(img.substr(14, 16), alg16);
    EXPECT_EQ(img.substr(38, 65), hash65);
    EXPECT_EQ(check_signature(out(), keys.modulus_file, keys.privkey_file), "ok\n");
    // Removed so that the file checks after the two refused runs speak about those runs.
    unlink(out().c_str());

    r = seal_with_keys(pattern(10, 1), pattern(10, 2), table_line("2", alg16 + "q", "32", root_hash));
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.err, "Hash algorithm " + alg16 + "q of table file " + dir / "table" + " is longer than 16 bytes.\n");
    // Nothing follows the table values: the length is checked before the key files are read, or
    // their notices would be here.
    EXPECT_EQ(r.out, table_echo("2", alg16 + "q", "32", root_hash));
    EXPECT_FALSE(file_exists(out()));

    // 66 digits are wrong for sha256 as well as too long for the field. The message expected is
    // the one about the length, so that check comes first.
    r = seal_with_keys(pattern(10, 1), pattern(10, 2), table_line("2", "sha256", "32", hash65 + "0"));
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.err, "Verity hash " + hash65 + "0 of table file " + dir / "table" + " is longer than 65 bytes.\n");
    EXPECT_FALSE(file_exists(out()));
}

TEST_F(Sealimg, UnusableKeyFileStopsBeforeSigning) {
    write_file(dir / "short", std::string(100, 'k'));
    // A key file with anything after its 128 bytes, a text key for one, is
    // not a key file.
    write_file(dir / "long", std::string(keys.privkey.begin(), keys.privkey.end()) + "\n");
    struct Case {
        std::vector<std::string> keys;
        std::string err;
    };
    // A modulus file is read before the private exponent file: with the long file given for both,
    // the modulus is the one named. The later cases pair a good modulus with a bad exponent file
    // to reach the second read.
    const Case cases[] = {
        {{dir / "none"}, "Failed to open RSA key modulus file " + dir / "none" + ": No such file or directory\n"},
        {{dir / "short"}, "RSA key modulus file " + dir / "short" + " holds 100 bytes, not 128.\n"},
        {{dir / "long", dir / "long"}, "RSA key modulus file " + dir / "long" + " holds more than 128 bytes.\n"},
        {{keys.modulus_file, dir / "none"},
         "Failed to open RSA private key exponent file " + dir / "none" + ": No such file or directory\n"},
        {{keys.modulus_file, dir / "short"},
         "RSA private key exponent file " + dir / "short" + " holds 100 bytes, not 128.\n"},
        {{keys.modulus_file, dir / "long"},
         "RSA private key exponent file " + dir / "long" + " holds more than 128 bytes.\n"},
        {{dir.path()}, "Failed to read RSA key modulus file " + dir.path() + ": Is a directory\n"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.err);
        // The images and the table are good in every case, which leaves the key files as the only
        // reason to stop.
        auto r = seal(pattern(10, 1), pattern(10, 2), table_line("2", "sha256", "32", root_hash), c.keys);
        EXPECT_EQ(r.status, 1);
        EXPECT_EQ(r.err, c.err);
        EXPECT_EQ(r.out.find("Signing"), std::string::npos);
        EXPECT_FALSE(file_exists(out()));
    }
}

TEST_F(Sealimg, ExistingOutputIsTruncatedAndKeepsItsPermissions) {
    // Much longer than the new image, so that a tail left behind would show in the size. Mode 0600
    // differs from the 0644 a new file is asked to have, which shows that the old mode is kept.
    write_file(out(), std::string(100000, 'x'));
    chmod(out().c_str(), 0600);
    auto r = seal_with_keys(pattern(10, 1), pattern(10, 2), table_line("2", "sha256", "32", root_hash));
    ASSERT_EQ(r.status, 0) << r.err;
    struct stat st;
    ASSERT_EQ(stat(out().c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 07777, 0600u);
    // Header area, one padded block for the 10-byte file system and the 10 bytes of the hash
    // image: 8202 in all.
    EXPECT_EQ(st.st_size, 4096 + 4096 + 10);
}

TEST_F(Sealimg, NewOutputIsCreatedWithMode0644LessTheMask) {
    // umask can be read only by setting it, so the old value is put back at once. The child
    // process inherits it, and the expected mode is worked out from it.
    mode_t mask = umask(0);
    umask(mask);
    auto r = seal_with_keys(pattern(10, 1), pattern(10, 2), table_line("2", "sha256", "32", root_hash));
    ASSERT_EQ(r.status, 0) << r.err;
    struct stat st;
    ASSERT_EQ(stat(out().c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 07777, 0644u & ~mask);
}

TEST_F(Sealimg, OutputThatCannotBeOpenedFailsAfterSigning) {
    write_inputs(pattern(10, 1), pattern(10, 2), table_line("2", "sha256", "32", root_hash));
    // The parent directories do not exist, so creating the file fails. The output ends with "OK.",
    // which shows that the image is opened only once the signature is made and checked.
    auto r = run_to(dir / "no/such/out");
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.err, throwaway_notice + "Failed to open VRTY image file: No such file or directory\n");
    EXPECT_EQ(r.out, table_echo("2", "sha256", "32", root_hash) + "Signing VRTY header...OK.\n");
}

// An output naming an input (directly or through a link) is refused before
// it is truncated, so the input survives.
TEST_F(Sealimg, OutputThatIsAnInputIsRefused) {
    const std::string fs = pattern(5000, 4), hash = pattern(300, 5);
    write_inputs(fs, hash, table_line("2", "sha256", "32", root_hash));
    symlink((dir / "hash.img").c_str(), (dir / "link").c_str());
    for (const std::string& target : {dir / "fs.img", dir / "link"}) {
        // The message must name the input by the path given on the command line, even when the
        // output reached the same file through the link.
        const std::string input = target == dir / "link" ? dir / "hash.img" : dir / "fs.img";
        auto r = run_to(target);
        EXPECT_EQ(r.status, 1);
        EXPECT_EQ(r.err, throwaway_notice + "VRTY image " + target + " is the same file as " + input + ".\n");
        EXPECT_EQ(r.out, table_echo("2", "sha256", "32", root_hash) + "Signing VRTY header...OK.\n");
    }
    // The essential check: had the output been opened with truncation before the comparison, these
    // inputs would be empty or overwritten by now.
    EXPECT_EQ(read_file(dir / "fs.img"), fs);
    EXPECT_EQ(read_file(dir / "hash.img"), hash);
}

TEST_F(Sealimg, ImagesBehindSymbolicLinksAreFollowed) {
    const std::string fs = pattern(5000, 4), hash = pattern(300, 5);
    write_file(dir / "real-fs", fs);
    write_file(dir / "real-hash", hash);
    // The sizes must come from the files the links lead to. Measuring the links themselves would
    // give the length of the path text and a wrong region, which expect_layout would report.
    symlink((dir / "real-fs").c_str(), (dir / "fs.img").c_str());
    symlink((dir / "real-hash").c_str(), (dir / "hash.img").c_str());
    write_file(dir / "table", table_line("2", "sha256", "32", root_hash));
    auto r = run_paths({keys.modulus_file, keys.privkey_file});
    ASSERT_EQ(r.status, 0) << r.err;
    expect_layout(read_file(out()), fs, hash);
}

TEST_F(Sealimg, FileSystemImageThatCannotBeReadFails) {
    // A folder can be measured and opened, so the run gets past the earlier checks and fails only
    // at the first read, after the header has been written.
    mkdir((dir / "fs.img").c_str(), 0755);
    write_file(dir / "hash.img", pattern(10, 2));
    write_file(dir / "table", table_line("2", "sha256", "32", root_hash));
    auto r = run_paths();
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.err, throwaway_notice + "Failed to read file system image: Is a directory\n");
    EXPECT_EQ(read_file(out()).size(), 4096u);  // the header area stays written
}

TEST_F(Sealimg, SignsARealVerityHashImage) {
    if (std::string(VERITYSETUP).empty()) GTEST_SKIP() << "veritysetup is not installed";
    // 2 MiB is 512 blocks of 4096 bytes. With 128 sha256 digests of 32 bytes in a block, the tree
    // has 4 blocks and then 1, hence the depth of 2 in the table below.
    const std::string fs = pattern(2 << 20, 6);
    write_file(dir / "fs.img", fs);
    auto v = kit_test::run({VERITYSETUP, "format", dir / "fs.img", dir / "hash.img"});
    ASSERT_EQ(v.status, 0) << v.err;
    const std::size_t at = v.out.find("Root hash:");
    ASSERT_NE(at, std::string::npos) << v.out;
    // Skips the 10 characters of "Root hash:"; the next line drops the blanks that line up the
    // columns and keeps the 64 digits.
    std::string root = v.out.substr(at + 10);
    root = root.substr(root.find_first_not_of(" \t"), 64);
    const std::string hash = read_file(dir / "hash.img");
    write_file(dir / "table", table_line("2", "sha256", std::to_string(hash.size() / 512), root));

    auto r = run_paths({keys.modulus_file, keys.privkey_file});
    ASSERT_EQ(r.status, 0) << r.err;
    const std::string img = read_file(out());
    expect_layout(img, fs, hash);
    EXPECT_EQ(img.substr(38, 65), root + '\0');
    EXPECT_EQ(check_signature(out(), keys.modulus_file, keys.privkey_file), "ok\n");

    // The two regions cut back out of the image still verify.
    write_file(dir / "fs-region", img.substr(4096, fs.size()));
    // The hash region starts right after the file system only because 2 MiB is a whole number of
    // blocks. Other sizes would need the padding added to this offset.
    write_file(dir / "hash-region", img.substr(4096 + fs.size()));
    auto check = kit_test::run({VERITYSETUP, "verify", dir / "fs-region", dir / "hash-region", root});
    EXPECT_EQ(check.status, 0) << check.out << check.err;
}

// Outputs past 2 GiB and past 4 GiB, from sparse inputs whose holes stay
// holes in the output, so that they cost no disk.
TEST_F(Sealimg, OutputsPastTwoAndFourGiB) {
    const std::string head = "first bytes", tail = "last bytes";
    struct sizes {
        std::int64_t fs, hash;
    };
    // First case: the region is rounded up to 2^31 - 4096, so the hash image starts exactly at
    // offset 2^31, one past the largest signed 32-bit value, though each input is smaller. Second
    // case: 4096 + 2^31 + 2^31 - 1 gives 2^32 + 4095 bytes, just past 4 GiB. Both need one byte of
    // padding.
    for (sizes c : {sizes{2147483647LL - 4096, 4096}, sizes{2147483647LL, 2147483647LL}}) {
        SCOPED_TRACE(c.fs);
        std::uint64_t region = (std::uint64_t(c.fs) + 4095) / 4096 * 4096;
        for (const auto& [name, size] : {std::pair{"fs.img", c.fs}, std::pair{"hash.img", c.hash}}) {
            write_file(dir / name, head);
            // Extending the file leaves a hole between the head and the end. Stopping short by the
            // length of the tail makes the append below bring the file to exactly `size` bytes.
            ASSERT_EQ(truncate((dir / name).c_str(), size - std::int64_t(tail.size())), 0);
            FILE* f = std::fopen((dir / name).c_str(), "ab");
            ASSERT_NE(f, nullptr);
            std::fputs(tail.c_str(), f);
            std::fclose(f);
        }
        write_file(dir / "table", table_line("2", "sha256", "32", root_hash));
        auto r = run_paths();
        ASSERT_EQ(r.status, 0) << r.err;
        EXPECT_EQ(r.out, table_echo("2", "sha256", "32", root_hash) +
                             steps_echo(std::size_t(c.fs), long(region - std::uint64_t(c.fs)), std::size_t(c.hash), out()));
        struct stat st;
        ASSERT_EQ(stat(out().c_str(), &st), 0);
        EXPECT_EQ(std::uint64_t(st.st_size), 4096 + region + std::uint64_t(c.hash));
        // st_blocks counts 512-byte units whatever the file system's block size is. Less than 64
        // MiB for an output of over 2 GiB is possible only if the holes were kept.
        EXPECT_LT(std::uint64_t(st.st_blocks) * 512, std::uint64_t{64} << 20) << "holes were written as data";
        // Both images' first and last bytes where they belong.
        FILE* f = std::fopen(out().c_str(), "rb");
        ASSERT_NE(f, nullptr);
        // Reads n bytes at an offset. It uses fseeko with off_t, as the offsets may not fit in a
        // long, and EXPECT instead of ASSERT, because an ASSERT cannot be used in a function that
        // returns a value.
        auto at = [&](std::uint64_t offset, std::size_t n) {
            std::string b(n, '\0');
            EXPECT_EQ(fseeko(f, off_t(offset), SEEK_SET), 0);
            EXPECT_EQ(std::fread(b.data(), 1, n, f), n);
            return b;
        };
        EXPECT_EQ(at(4096, head.size()), head);
        // The file system's tail ends where the data ends, before the padding byte, whereas the
        // hash image's head is looked for after it, at the rounded region size.
        EXPECT_EQ(at(4096 + std::uint64_t(c.fs) - tail.size(), tail.size()), tail);
        EXPECT_EQ(at(4096 + region, head.size()), head);
        EXPECT_EQ(at(4096 + region + std::uint64_t(c.hash) - tail.size(), tail.size()), tail);
        std::fclose(f);
    }
}
