// sealimg -sign-root and -verify -root-signature: the signature openssl cms
// accepts for the hex root hash with the certificate, and refuses for
// another root hash, a changed signature or another certificate; the keys
// the kernel takes and those it does not.
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cstdio>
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

// Signs the root hash of a small verity image with sealimg, then has openssl cms, sealimg's own
// -verify and, where the machine allows it, the kernel judge the signature. The fixture builds two
// images once for the whole suite, and every test reads them through the shared directory. Each
// test adds its own certificates and signatures there under distinct names, so the images must
// stay unchanged. Where openssl or veritysetup is absent nothing is built, and the per-test setup
// skips before a test body can touch the directory.
std::string pattern(std::size_t n, int seed) {
    std::string s(n, '\0');
    // Without the last term the bytes would repeat every 256, and all 4096-byte blocks would be
    // equal since 4096 * 41 is a multiple of 256. Adding i / 4091 shifts the values a little
    // earlier in each block.
    for (std::size_t i = 0; i < n; i++) s[i] = static_cast<char>(i * 41 + seed + i / 4091);
    return s;
}

struct signer {
    const char* name;
    std::vector<std::string> newkey;  // openssl req -newkey and its options
    std::string what;                 // how -sign-root names the key
};

// The directory and the image keys are static because gtest makes a new fixture object for each
// test, while the images are built only once.
class SealimgRootSignature : public ::testing::Test {
protected:
    static void SetUpTestSuite() {
        // Leaves dir null. SetUp tests the same two strings and skips, so no test body
        // dereferences it, and deleting null in TearDownTestSuite does nothing.
        if (std::string(OPENSSL).empty() || std::string(VERITYSETUP).empty()) return;
        dir = new kit_test::temp_dir;
        // These keys belong to the image itself: the build takes both files and -verify takes the
        // modulus. They are unrelated to the certificates that sign the root hash.
        keys = make_keys(*dir / "keys", 128);
        // One image, and another one with a different root hash.
        for (const std::string name : {"a", "b"}) {
            // The first letter of the name is the seed, 97 for a and 98 for b, so the two file
            // systems differ in every byte. The salt below is the same for both, which leaves the
            // data as the cause of the different root hashes.
            write_file(*dir / (name + ".fs"), pattern(4096 * 300, name[0]));
            // Has to run before the build: it writes the .hash and .table files that the next
            // command reads.
            auto h = kit_test::run({SEALIMG_BIN, "-hash", *dir / (name + ".fs"), *dir / (name + ".hash"),
                                    *dir / (name + ".table"), "-salt", "0123"});
            auto b = kit_test::run({SEALIMG_BIN, *dir / (name + ".fs"), *dir / (name + ".hash"),
                                    *dir / (name + ".vrty"), *dir / (name + ".table"), keys.modulus_file,
                                    keys.privkey_file});
            // Only prints what the tools said and lets the suite go on, so that the cause stands
            // in the log above the failures of the tests that need the image.
            if (h.status != 0 || b.status != 0) std::fprintf(stderr, "%s%s", h.err.c_str(), b.err.c_str());
        }
    }
    static void TearDownTestSuite() { delete dir; }
    // A skip here ends the test before its body runs, which is what keeps the helpers below from
    // using a null dir.
    void SetUp() override {
        if (std::string(OPENSSL).empty()) GTEST_SKIP() << "openssl is not installed";
        if (std::string(VERITYSETUP).empty()) GTEST_SKIP() << "veritysetup is not installed";
    }
    // A self-signed certificate and its unencrypted key, as name.crt and
    // name.key; `extra` goes to openssl req.
    static void certificate(const std::string& name, const std::vector<std::string>& newkey,
                            const std::vector<std::string>& extra = {}) {
        std::vector<std::string> argv{OPENSSL, "req", "-x509"};
        argv.insert(argv.end(), newkey.begin(), newkey.end());
        // The subject carries the name too, so certificates made under different names have
        // different subjects.
        argv.insert(argv.end(), {"-keyout", key(name), "-out", crt(name), "-subj", "/CN=" + name, "-days", "30"});
        argv.insert(argv.end(), extra.begin(), extra.end());
        auto r = kit_test::run(argv);
        // A failed ASSERT returns from this helper only, not from the calling test, which carries
        // on without the files. This is also why the helper returns void.
        ASSERT_EQ(r.status, 0) << r.err;
    }
    static std::string crt(const std::string& name) { return *dir / (name + ".crt"); }
    static std::string key(const std::string& name) { return *dir / (name + ".key"); }
    static std::string image(const char* name = "a") { return *dir / (std::string(name) + ".vrty"); }
    // The root hash of an image as its table file has it: the 11th value.
    static std::string root(const char* name = "a") {
        const std::string t = read_file(*dir / (std::string(name) + ".table"));
        // Takes the 64 characters after the last space: the hex form of a 32-byte hash. The fixed
        // count leaves out a newline that may follow the digits.
        return t.substr(t.rfind(' ') + 1, 64);
    }
    // Signs image a in every case; tests that need a mismatch bring in image b at verification.
    // The result is returned unchecked, so the caller has to look at the status.
    kit_test::run_result sign(const std::string& name, const std::string& sig) {
        return kit_test::run({SEALIMG_BIN, "-sign-root", image(), crt(name), key(name), sig});
    }
    kit_test::run_result openssl_verify(const std::string& sig, const std::string& content, const std::string& ca) {
        // The signature does not carry the content, so it is handed over in a file, rewritten on
        // each call. With -binary openssl takes the bytes as they are instead of converting line
        // ends. The self-signed certificate serves as its own CA, and -purpose any lifts the
        // demand for an e-mail signing certificate.
        write_file(*dir / "content", content);
        return kit_test::run({OPENSSL, "cms", "-verify", "-binary", "-inform", "DER", "-in", sig, "-content",
                              *dir / "content", "-CAfile", ca, "-purpose", "any", "-out", "/dev/null"});
    }
    // Checks the image against the modulus and the root hash signature against the certificate in
    // one run.
    kit_test::run_result verify(const std::string& img, const std::string& sig, const std::string& cert) {
        return kit_test::run({SEALIMG_BIN, "-verify", img, keys.modulus_file, "-root-signature", sig, cert});
    }

    static kit_test::temp_dir* dir;
    static key_pair keys;
};

kit_test::temp_dir* SealimgRootSignature::dir;
key_pair SealimgRootSignature::keys;

}  // namespace

TEST_F(SealimgRootSignature, AcceptedForItsRootHashAndCertificateOnly) {
    const signer signers[] = {
        {"rsa2048", {"-newkey", "rsa:2048", "-nodes"}, "a 2048-bit RSA key"},
        {"rsa4096", {"-newkey", "rsa:4096", "-nodes"}, "a 4096-bit RSA key"},
        {"p256", {"-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:P-256", "-nodes"},
         "an ECDSA key on curve prime256v1"},
        {"p384", {"-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:P-384", "-nodes"},
         "an ECDSA key on curve secp384r1"},
    };
    // A valid certificate that signs nothing here. It is made once, before the loop, and stands in
    // as the wrong certificate for all four keys.
    certificate("other", {"-newkey", "rsa:2048", "-nodes"});
    for (const signer& s : signers) {
        SCOPED_TRACE(s.name);
        certificate(s.name, s.newkey);
        const std::string sig = *dir / (std::string(s.name) + ".p7s");
        auto r = sign(s.name, sig);
        ASSERT_EQ(r.status, 0) << r.err;
        EXPECT_EQ(r.err, "");
        // The whole output is compared, so the wording of the key description, taken from the row,
        // is part of what the test fixes.
        EXPECT_EQ(r.out, "Root hash " + root() + " of " + image() + " signed with " + s.what +
                             ".\nRoot hash signature " + sig + " written.\n");

        // The hex root hash, as the kernel is handed it, is the signed content.
        auto o = openssl_verify(sig, root(), crt(s.name));
        EXPECT_EQ(o.status, 0) << o.err;
        auto v = verify(image(), sig, crt(s.name));
        EXPECT_EQ(v.status, 0) << v.err;
        EXPECT_EQ(v.out, "Root hash signature " + sig + " of " + image() + " verified with certificate " +
                             crt(s.name) + ".\nVRTY image " + image() + " verified.\n");
        // The signer's certificate is in it, and no signed attributes.
        auto p = kit_test::run({OPENSSL, "cms", "-cmsout", "-print", "-inform", "DER", "-in", sig});
        EXPECT_NE(p.out.find("d.certificate:"), std::string::npos);
        // Matches openssl's printed layout including the line break and indentation. With no
        // signed attributes, the signature value covers the digest of the content directly.
        EXPECT_NE(p.out.find("signedAttrs:\n          <ABSENT>"), std::string::npos);

        // Refused: another root hash, another certificate, a changed byte.
        std::string other_root = root();
        // Always changes the digit and keeps the text 64 characters of valid hex: a 0 becomes 1,
        // anything else becomes 0. The refusal is then due to the value and not to a malformed
        // hash.
        other_root[7] = other_root[7] == '0' ? '1' : '0';
        EXPECT_NE(openssl_verify(sig, other_root, crt(s.name)).status, 0);
        // The content is right this time, but the signer's certificate does not lead to the CA
        // that is given.
        EXPECT_NE(openssl_verify(sig, root(), crt("other")).status, 0);
        const std::string refused_prefix = "Root hash signature " + sig + " does not sign the verity hash ";
        // Image b is sound in itself and only its root hash differs from the signed one. The empty
        // standard output shows that no success line for the image is printed either.
        v = verify(image("b"), sig, crt(s.name));
        EXPECT_EQ(v.status, 1);
        EXPECT_EQ(v.out, "");
        EXPECT_TRUE(v.err.starts_with(refused_prefix + root("b") + " of " + image("b") + " with certificate " +
                                      crt(s.name) + ": "))
            << v.err;
        v = verify(image(), sig, crt("other"));
        EXPECT_EQ(v.status, 1);
        EXPECT_TRUE(v.err.starts_with(refused_prefix + root() + " of " + image() + " with certificate " + crt("other")))
            << v.err;
        std::string bytes = read_file(sig);
        // XOR with a single bit can never leave the byte as it was, and the lengths in the DER
        // encoding stay right. This step comes last in the loop because it overwrites the good
        // signature that the checks above need.
        bytes.back() = static_cast<char>(bytes.back() ^ 0x10);  // in the signature value
        write_file(sig, bytes);
        EXPECT_NE(openssl_verify(sig, root(), crt(s.name)).status, 0);
        v = verify(image(), sig, crt(s.name));
        EXPECT_EQ(v.status, 1);
        EXPECT_TRUE(v.err.starts_with(refused_prefix)) << v.err;
    }
}

TEST_F(SealimgRootSignature, KeysTheKernelDoesNotTakeAreRefused) {
    // An acceptable pair, used by the cases that must fail for a reason other than the kind of
    // key.
    certificate("rsa2048", {"-newkey", "rsa:2048", "-nodes"});
    certificate("rsa1024", {"-newkey", "rsa:1024", "-nodes"});
    certificate("k256", {"-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:secp256k1", "-nodes"});
    certificate("ed25519", {"-newkey", "ed25519", "-nodes"});
    // The same key under a passphrase.
    auto e = kit_test::run({OPENSSL, "pkey", "-in", key("rsa2048"), "-aes128", "-passout", "pass:secret", "-out",
                            key("encrypted")});
    ASSERT_EQ(e.status, 0) << e.err;
    // The common end of the three messages about unsuitable keys, so that those cases differ only
    // in how the key is described.
    const std::string allowed = "; root hashes are signed with RSA keys of 2048 to 4096 bits or ECDSA keys on P-256 "
                                "or P-384.\n";
    const std::string sig = *dir / "refused.p7s";
    struct Case {
        const char* name;
        std::string cert, key, err;
        bool prefix_only = false;  // libcrypto's reason follows
        std::string out = "";      // the signature's path, when not `sig`
    };
    const std::string unloadable = " cannot be loaded (no passphrase is asked for; a token URI needs its provider): ";
    // Each row spoils one thing. The mismatch row pairs the 1024-bit certificate with the good
    // 2048-bit key, and the message must be about the mismatch. The row that names the image as
    // output must be refused before anything is written there. In the sums, / binds tighter than
    // +, so the path is joined first and then put into the message.
    const Case cases[] = {
        {"RSA of 1024 bits", crt("rsa1024"), key("rsa1024"), "Private key " + key("rsa1024") +
                                                                   " is a 1024-bit RSA key" + allowed},
        {"another curve", crt("k256"), key("k256"), "Private key " + key("k256") +
                                                        " is an ECDSA key on curve secp256k1" + allowed},
        {"EdDSA", crt("ed25519"), key("ed25519"), "Private key " + key("ed25519") + " is a key of type ED25519" +
                                                      allowed},
        {"key of another certificate", crt("rsa1024"), key("rsa2048"),
         "Private key " + key("rsa2048") + " is not the key of certificate " + crt("rsa1024") + ".\n"},
        {"encrypted key", crt("rsa2048"), key("encrypted"),
         "Private key " + key("encrypted") + unloadable, true},
        {"no key", crt("rsa2048"), *dir / "none.key",
         "Private key " + *dir / "none.key" + unloadable, true},
        {"no certificate", *dir / "none.crt", key("rsa2048"),
         "Failed to open certificate " + *dir / "none.crt" + ": No such file or directory\n"},
        {"signature over the image", crt("rsa2048"), key("rsa2048"),
         "Root hash signature " + image() + " is the same file as " + image() + ".\n", false, image()},
        {"a key for a certificate", key("rsa2048"), key("rsa2048"),
         "Certificate " + key("rsa2048") + " holds no PEM certificate: ", true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // Read anew for each case, so that a change to the image is blamed on the case that made
        // it.
        const std::string before = read_file(image());
        auto r = kit_test::run({SEALIMG_BIN, "-sign-root", image(), c.cert, c.key, c.out.empty() ? sig : c.out});
        EXPECT_EQ(r.status, 1);
        EXPECT_EQ(r.out, "");
        if (c.prefix_only)
            EXPECT_TRUE(r.err.starts_with(c.err)) << r.err;
        else
            EXPECT_EQ(r.err, c.err);
        // A refused request must leave no signature file behind, not even an empty one.
        EXPECT_FALSE(file_exists(sig));
        // Compared inside EXPECT_TRUE so that a failure prints the short message and not two
        // binary images.
        EXPECT_TRUE(read_file(image()) == before) << "the image was changed";
    }
}

// The kernel itself checks the signature where the machine lets the test
// set up a verity target whose signature key it trusts.
TEST_F(SealimgRootSignature, KernelOpensTheVerityTargetWithTheSignature) {
    // This and the next probes skip instead of failing, since a missing device or module says
    // nothing about the signature.
    if (geteuid() != 0) GTEST_SKIP() << "device-mapper targets need root";
    struct stat st;
    if (stat("/dev/mapper/control", &st) != 0) GTEST_SKIP() << "no device-mapper (/dev/mapper/control)";
    if (stat("/sys/module/dm_verity", &st) != 0) GTEST_SKIP() << "the dm_verity module is not loaded";
    if (stat("/dev/loop-control", &st) != 0) GTEST_SKIP() << "no loop devices";
    certificate("kernel", {"-newkey", "rsa:2048", "-nodes"});
    ASSERT_EQ(kit_test::run({OPENSSL, "x509", "-in", crt("kernel"), "-outform", "DER", "-out", *dir / "kernel.der"})
                  .status,
              0);
    // The kernel takes only keys that its built-in keys vouch for; a
    // self-signed test key reaches the secondary keyring only where the
    // kernel was built to allow it.
    auto k = kit_test::run(
        {"/bin/sh", "-c", "keyctl padd asymmetric sealimg-test %:.secondary_trusted_keys < " + *dir / "kernel.der"});
    // The shell also returns non-zero when keyctl is not installed, so that case ends in a skip
    // too.
    if (k.status != 0) GTEST_SKIP() << "the kernel does not trust the test certificate: " << k.err;
    const std::string sig = *dir / "kernel.p7s";
    // Signed before the loop devices are attached: a failed ASSERT leaves the test at once and
    // would skip the detaching at the end.
    ASSERT_EQ(sign("kernel", sig).status, 0);
    auto data = kit_test::run({"losetup", "-f", "--show", "-r", *dir / "a.fs"});
    auto hash = kit_test::run({"losetup", "-f", "--show", "-r", *dir / "a.hash"});
    // losetup prints the device it chose, followed by a newline that must not become part of the
    // argument.
    const std::string data_dev = data.out.substr(0, data.out.find('\n'));
    const std::string hash_dev = hash.out.substr(0, hash.out.find('\n'));
    auto open = kit_test::run(
        {VERITYSETUP, "open", data_dev, "sealimg-test", hash_dev, root(), "--root-hash-signature", sig});
    // EXPECT and not ASSERT, so that a refused target still reaches the commands that detach the
    // loop devices.
    EXPECT_EQ(open.status, 0) << open.err;
    if (open.status == 0) {
        // Reading the whole device makes dm-verity check every data block against the hash tree,
        // beyond the signature check at opening.
        EXPECT_TRUE(read_file("/dev/mapper/sealimg-test") == read_file(*dir / "a.fs"));
        kit_test::run({VERITYSETUP, "close", "sealimg-test"});
    }
    // The target holds both loop devices while it is open, so it has to be closed before this.
    kit_test::run({"losetup", "-d", data_dev});
    kit_test::run({"losetup", "-d", hash_dev});
}
