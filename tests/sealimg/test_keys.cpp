// Key files made by sealimg -keygen and converted by sealimg -import: they
// sign, the signature verifies with sealimg and with openssl, and an
// imported key signs as the same key converted another way.
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cctype>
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

// Runs the sealimg program on a small sample and checks the key files it makes, the images signed
// with them and its exact messages. The fixture writes the two images and the table into a
// temporary directory; a test then makes or imports a key pair, signs through sign and compares
// the result. openssl acts as the independent side: it makes the keys to import, prints their
// numbers for key_file_from_text and recovers a digest from a signature. The refusal tests also
// check that no half-made pair is left on disk.
const std::string root_hash = "d108ad78ff95f69ff3454e62a7fe98c005f3f95ac22f8a28cfd221b29d2ab186";

// The number printed in hex byte pairs under `name:` by `openssl rsa
// -text`, as a key file (128 bytes, least significant first).
std::string key_file_from_text(const std::string& text, const std::string& name) {
    // The newline ahead and the colon and newline behind match a label that stands alone on its
    // line. Without such a label the result is an empty string, and the caller writes an empty key
    // file.
    std::size_t at = text.find("\n" + name + ":\n");
    if (at == std::string::npos) return "";
    std::string hex;
    // The 3 skips the newline, colon and newline around the name. The loop ends at the first
    // character of another kind; that works because the labels openssl prints next, publicExponent
    // and prime1, start with p, which is not a hex digit.
    for (std::size_t i = at + name.size() + 3; i < text.size() && (text[i] == ' ' || text[i] == '\n' ||
                                                                    std::isxdigit(static_cast<unsigned char>(text[i])) ||
                                                                    text[i] == ':');
         i++)
        if (std::isxdigit(static_cast<unsigned char>(text[i]))) hex += text[i];
    std::string be;
    for (std::size_t i = 0; i + 1 < hex.size(); i += 2) be += static_cast<char>(std::stoi(hex.substr(i, 2), nullptr, 16));
    while (be.size() > 128 && be[0] == '\0') be.erase(0, 1);
    // openssl prints 00 ahead of a number whose top bit is set, so 129 bytes come down to 128
    // above. A shorter exponent gains zeros at its most significant end, which the reversal below
    // turns into the end of the file.
    be.insert(0, 128 - be.size(), '\0');
    return std::string(be.rbegin(), be.rend());
}

class SealimgKeys : public ::testing::Test {
protected:
    // GTEST_SKIP here also keeps the test body from running. The sample contents are fixed, so
    // that images signed with two key files can be compared byte for byte.
    void SetUp() override {
        if (std::string(OPENSSL).empty()) GTEST_SKIP() << "openssl is not installed";
        write_file(dir / "fs.img", std::string(5000, 'f'));
        write_file(dir / "hash.img", std::string(300, 'h'));
        write_file(dir / "table", "0 8 verity 1 /dev/a /dev/b 4096 1 sha256 8 " + root_hash + "\n");
    }
    kit_test::run_result sealimg(const std::vector<std::string>& args) {
        std::vector<std::string> argv{SEALIMG_BIN};
        argv.insert(argv.end(), args.begin(), args.end());
        return kit_test::run(argv);
    }
    kit_test::run_result openssl(const std::vector<std::string>& args) {
        std::vector<std::string> argv{OPENSSL};
        argv.insert(argv.end(), args.begin(), args.end());
        return kit_test::run(argv);
    }
    // Signs the sample with the key files into `image`; the status.
    int sign(const std::string& image, const std::string& mod, const std::string& priv,
             const std::vector<std::string>& extra = {}) {
        // Arguments go by position: both input images, the output, the table, then the modulus
        // before the private exponent. Options such as -e 3 come last.
        std::vector<std::string> args{dir / "fs.img", dir / "hash.img", image, dir / "table", mod, priv};
        args.insert(args.end(), extra.begin(), extra.end());
        auto r = sealimg(args);
        EXPECT_EQ(r.err, "");
        return r.status;
    }
    // e is text because it goes into the message as it is: "3" gives "Public exponent 3: give -e 3
    // to sign and to verify."
    std::string written(const std::string& mod, const std::string& priv, const std::string& e = "65537") {
        return "RSA key modulus file " + mod + " written.\nRSA private key exponent file " + priv + " written.\n" +
               (e == "65537" ? "Public exponent 65537.\n" : "Public exponent " + e + ": give -e " + e +
                                                                " to sign and to verify.\n");
    }

    kit_test::temp_dir dir;
};

}  // namespace

TEST_F(SealimgKeys, GeneratedPairSignsAndOpensslVerifies) {
    const std::string mod = dir / "mod.bin", priv = dir / "priv.bin";
    auto r = sealimg({"-keygen", mod, priv});
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.out, written(mod, priv));
    EXPECT_EQ(r.err, "");
    const std::string m = read_file(mod), d = read_file(priv);
    ASSERT_EQ(m.size(), 128u);
    ASSERT_EQ(d.size(), 128u);
    // Key files are least significant byte first, so m[127] holds the top bits and m[0] the
    // lowest.
    EXPECT_GE(static_cast<unsigned char>(m[127]), 0x80) << "the modulus has all 1024 bits";
    EXPECT_EQ(m[0] & 1, 1) << "the modulus is odd";
    struct stat st;
    ASSERT_EQ(stat(priv.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0600u);
    // umask returns the old mask only by setting a new one, so it is set to 0 and put back at
    // once. A new file's mode loses the mask bits: 0644 under a mask of 027 becomes 0640.
    mode_t mask = umask(0);
    umask(mask);
    ASSERT_EQ(stat(mod.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0644u & ~mask);

    ASSERT_EQ(sign(dir / "out.vrty", mod, priv), 0);
    EXPECT_EQ(check_signature(dir / "out.vrty", mod, priv), "ok\n");
    auto v = sealimg({"-verify", dir / "out.vrty", mod});
    EXPECT_EQ(v.status, 0) << v.err;

    // openssl, from the modulus and 65537 alone: the signature raised to e
    // is the digest of header bytes 0 to 102, zero-filled to 128 bytes.
    std::string hex_n = hex(std::string(m.rbegin(), m.rend()));
    write_file(dir / "pub.conf", "asn1=SEQUENCE:key\n[key]\nn=INTEGER:0x" + hex_n + "\ne=INTEGER:65537\n");
    // Builds the DER of a bare RSA public key, a sequence of n and e; the next command rewraps it
    // as the PEM public key that pkeyutl reads.
    auto a = openssl({"asn1parse", "-genconf", dir / "pub.conf", "-out", dir / "pub.der", "-noout"});
    ASSERT_EQ(a.status, 0) << a.err;
    a = openssl({"rsa", "-RSAPublicKey_in", "-inform", "DER", "-in", dir / "pub.der", "-pubout", "-out",
                 dir / "pub.pem"});
    ASSERT_EQ(a.status, 0) << a.err;
    const std::string img = read_file(dir / "out.vrty");
    // The signed part is the first 103 bytes, and the 128-byte signature starts right behind it.
    write_file(dir / "signed", img.substr(0, 103));
    write_file(dir / "sig", img.substr(103, 128));
    // With no padding removed, openssl returns the whole 128-byte result, so the zeros ahead of
    // the digest are checked too: 96 + 32 = 128.
    a = openssl({"pkeyutl", "-verifyrecover", "-pubin", "-inkey", dir / "pub.pem", "-pkeyopt",
                 "rsa_padding_mode:none", "-in", dir / "sig", "-out", dir / "recovered"});
    ASSERT_EQ(a.status, 0) << a.err;
    auto digest = openssl({"dgst", "-sha256", "-binary", "-out", dir / "digest", dir / "signed"});
    ASSERT_EQ(digest.status, 0) << digest.err;
    EXPECT_EQ(hex(read_file(dir / "recovered")), hex(std::string(96, '\0') + read_file(dir / "digest")));

    // Two runs make two different pairs.
    ASSERT_EQ(sealimg({"-keygen", dir / "mod2", dir / "priv2"}).status, 0);
    EXPECT_NE(read_file(dir / "mod2"), m);
}

TEST_F(SealimgKeys, KeysAreNeverWrittenOver) {
    const std::string mod = dir / "mod.bin", priv = dir / "priv.bin";
    write_file(priv, "an old private key");
    auto r = sealimg({"-keygen", mod, priv});
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(r.err, "RSA private key exponent file " + priv + " exists already; sealimg does not write over a key.\n");
    EXPECT_EQ(read_file(priv), "an old private key");
    EXPECT_FALSE(file_exists(mod)) << "half a pair was left behind";

    // Swaps the roles. The private key file has to go first, or its own refusal could hide the one
    // for the modulus.
    unlink(priv.c_str());
    write_file(mod, "an old modulus");
    r = sealimg({"-keygen", mod, priv});
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.err, "RSA key modulus file " + mod + " exists already; sealimg does not write over a key.\n");
    EXPECT_FALSE(file_exists(priv));

    // Neither file exists here, but the second cannot be created; the modulus file must not stay
    // behind without its partner.
    r = sealimg({"-keygen", dir / "new-mod", dir / "no/priv"});
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.err, "Failed to create RSA private key exponent file " + dir / "no/priv" + ": No such file or directory\n");
    EXPECT_FALSE(file_exists(dir / "new-mod"));
}

// The same key as openssl prints its numbers gives the same signed image.
TEST_F(SealimgKeys, ImportedKeySignsAsTheKeyConvertedAnotherWay) {
    ASSERT_EQ(openssl({"genrsa", "-out", dir / "key.pem", "1024"}).status, 0);
    auto text = openssl({"rsa", "-in", dir / "key.pem", "-noout", "-text"});
    ASSERT_EQ(text.status, 0) << text.err;
    write_file(dir / "other-mod", key_file_from_text(text.out, "modulus"));
    write_file(dir / "other-priv", key_file_from_text(text.out, "privateExponent"));
    // This image is the reference. The padding holds nothing random, so the same key over the same
    // inputs must give the same bytes.
    ASSERT_EQ(sign(dir / "other.vrty", dir / "other-mod", dir / "other-priv"), 0);

    // The PKCS #8 form genrsa writes and the traditional RSA form.
    ASSERT_EQ(openssl({"rsa", "-in", dir / "key.pem", "-traditional", "-out", dir / "trad.pem"}).status, 0);
    for (const std::string& pem : {dir / "key.pem", dir / "trad.pem"}) {
        SCOPED_TRACE(pem);
        const std::string mod = pem + ".mod", priv = pem + ".priv";
        auto r = sealimg({"-import", pem, mod, priv});
        ASSERT_EQ(r.status, 0) << r.err;
        EXPECT_EQ(r.out, written(mod, priv));
        // The modulus files are compared directly, the private exponents through the signatures
        // they make below.
        EXPECT_EQ(read_file(mod), read_file(dir / "other-mod"));
        struct stat st;
        ASSERT_EQ(stat(priv.c_str(), &st), 0);
        EXPECT_EQ(st.st_mode & 0777, 0600u);
        ASSERT_EQ(sign(pem + ".vrty", mod, priv), 0);
        EXPECT_EQ(read_file(pem + ".vrty"), read_file(dir / "other.vrty"));
    }
}

TEST_F(SealimgKeys, ImportTakesOnlyUnencryptedRsa1024Keys) {
    ASSERT_EQ(openssl({"genrsa", "-out", dir / "big.pem", "2048"}).status, 0);
    ASSERT_EQ(openssl({"genpkey", "-algorithm", "EC", "-pkeyopt", "ec_paramgen_curve:P-256", "-out", dir / "ec.pem"})
                  .status,
              0);
    ASSERT_EQ(openssl({"genrsa", "-aes128", "-passout", "pass:secret", "-out", dir / "locked.pem", "1024"}).status, 0);
    write_file(dir / "text", "no key here\n");
    const std::string unreadable = " holds no private key that sealimg can read (an encrypted key must be decrypted "
                                   "first).\n";
    struct Case {
        std::string pem, err;
    };
    const Case cases[] = {
        {dir / "big.pem", "PEM key file " + dir / "big.pem" +
                              " holds a 2048-bit RSA key; sealimg signs with 1024-bit keys only.\n"},
        {dir / "ec.pem", "PEM key file " + dir / "ec.pem" + " holds a EC key, not an RSA key.\n"},
        {dir / "locked.pem", "PEM key file " + dir / "locked.pem" + unreadable},
        {dir / "text", "PEM key file " + dir / "text" + unreadable},
        {dir / "none", "Failed to open PEM key file " + dir / "none" + ": No such file or directory\n"},
    };
    // The cases can share the names mod and priv because a refused import must leave neither file.
    for (const auto& c : cases) {
        SCOPED_TRACE(c.pem);
        auto r = sealimg({"-import", c.pem, dir / "mod", dir / "priv"});
        EXPECT_EQ(r.status, 1);
        EXPECT_EQ(r.out, "");
        EXPECT_EQ(r.err, c.err);
        EXPECT_FALSE(file_exists(dir / "mod"));
        EXPECT_FALSE(file_exists(dir / "priv"));
    }
}

// A key with another public exponent is converted and named; signing
// with it needs that exponent.
TEST_F(SealimgKeys, ImportedKeyWithExponent3) {
    ASSERT_EQ(openssl({"genrsa", "-3", "-out", dir / "e3.pem", "1024"}).status, 0);
    auto r = sealimg({"-import", dir / "e3.pem", dir / "mod", dir / "priv"});
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.out, written(dir / "mod", dir / "priv", "3"));
    EXPECT_EQ(sign(dir / "out.vrty", dir / "mod", dir / "priv", {"-e", "3"}), 0);
    // Verifying raises the signature to the public exponent, so it needs the one that belongs to
    // the key: 3 here, not 65537.
    EXPECT_EQ(sealimg({"-verify", dir / "out.vrty", dir / "mod", "-e", "3"}).status, 0);
}
