// The header signature, checked with our own arithmetic and independently.
#include <gtest/gtest.h>

#include <string>

#include "files.h"
#include "sealimg/crypto/bignum.h"
#include "sealimg/vrty/header.h"
#include "sealimg/vrty/sign.h"
#include "support.h"

using namespace sealimg_test;
using ::testing::internal::CaptureStderr;
using ::testing::internal::GetCapturedStderr;

namespace {

// Numbers in the arrays' order (most significant first) from key file bytes.
bignum_ptr key_number(const bytes& file) {
    // The key file holds the least significant byte first, so reading it backwards gives the order
    // bignum_from_bytes is handed.
    bytes msb(file.rbegin(), file.rend());
    return bignum_from_bytes(bignum_new(VRTY_RSAKEY_LEN), msb.data(), static_cast<std::uint32_t>(msb.size()));
}

// The key pairs are made once for the suite and only read by the tests, while each test builds and
// signs its own header. The directory holds the key files that check() passes on, so it has to
// outlive the last test.
class VrtyHeaderSign : public ::testing::Test {
protected:
    static void SetUpTestSuite() {
        dir = new kit_test::temp_dir;
        full = make_keys(*dir / "full", 1024);
        small = make_keys(*dir / "small", 1000);  // modulus with a zero top byte
        quick = make_keys(*dir / "quick", 128);   // for tests blind to the key's size
    }
    static void TearDownTestSuite() { delete dir; }

    static std::unique_ptr<vrty_header> header() {
        return vrty_header_build(1 << 20, 16384, 32,
                                 "d108ad78ff95f69ff3454e62a7fe98c005f3f95ac22f8a28cfd221b29d2ab186", "2", "sha256");
    }
    // Takes the header by value: the signature goes into the copy, and the caller can sign the
    // same header again from the same start.
    static bytes sign(vrty_header h, const key_pair& k) {
        EXPECT_EQ(vrty_header_sign(h, *key_number(k.privkey), *key_number(k.modulus)), 0);
        return bytes(h.begin() + VRTY_OFF_SIGNATURE, h.end());
    }
    // The independent check of a signed header written out as an image.
    static std::string check(const vrty_header& h, const key_pair& k) {
        std::string path = *dir / "image";
        // The image is the header alone, with no regions behind it, and each call overwrites the
        // previous one.
        kit_test::write_file(path, std::string(h.begin(), h.end()));
        return check_signature(path, k.modulus_file, k.privkey_file);
    }

    static kit_test::temp_dir* dir;
    static key_pair full, small, quick;
};

kit_test::temp_dir* VrtyHeaderSign::dir;
key_pair VrtyHeaderSign::full, VrtyHeaderSign::small, VrtyHeaderSign::quick;

}  // namespace

TEST_F(VrtyHeaderSign, SignatureVerifiesIndependently) {
    auto h = header();
    const vrty_header before = *h;
    ASSERT_EQ(vrty_header_sign(*h, *key_number(full.privkey), *key_number(full.modulus)), 0);
    EXPECT_TRUE(std::equal(h->begin(), h->begin() + VRTY_OFF_SIGNATURE, before.begin()));  // nothing else changed
    EXPECT_EQ(check(*h, full), "ok\n");
}

TEST_F(VrtyHeaderSign, DeterministicAndBlindToTheSignatureField) {
    auto h = header();
    const bytes first = sign(*h, quick);
    EXPECT_EQ(sign(*h, quick), first);
    vrty_header other = *h;
    // Fills the field with the low byte of each offset. If the old field went into the digest,
    // this signature would differ from the first.
    for (std::size_t i = VRTY_OFF_SIGNATURE; i < VRTY_HEADER_LEN; i++) other[i] = static_cast<std::uint8_t>(i);
    EXPECT_EQ(sign(other, quick), first);
}

TEST_F(VrtyHeaderSign, EverySignedByteChangesTheSignature) {
    auto h = header();
    const bytes first = sign(*h, quick);
    // Offsets 0 and 102 are the two ends of the 103 signed bytes, so a range that is one byte
    // short at either end is caught.
    for (std::size_t off : {0, 4, 5, 9, 13, 14, 29, 30, 34, 38, 101, 102}) {
        vrty_header changed = *h;
        changed[off] ^= 0x01;
        EXPECT_NE(sign(changed, quick), first) << "offset " << off;
    }
}

TEST_F(VrtyHeaderSign, ShortSignatureIsLeftFilledTo128Bytes) {
    auto h = header();
    // A signature is below its modulus, so with 1000 bits it has at most 125 of the 128 bytes. The
    // field is most significant byte first: without zeros on the left the same digits would read
    // as a larger number.
    ASSERT_EQ(vrty_header_sign(*h, *key_number(small.privkey), *key_number(small.modulus)), 0);
    EXPECT_EQ(h->at(VRTY_OFF_SIGNATURE), 0);  // a 1000-bit value has a zero top byte
    EXPECT_EQ(check(*h, small), "ok\n");
}

TEST_F(VrtyHeaderSign, ZeroModulusFailsAndLeavesTheHeaderUnchanged) {
    auto h = header();
    const vrty_header before = *h;
    CaptureStderr();
    // A number with no byte set serves as the modulus 0, by which nothing can be reduced.
    EXPECT_EQ(vrty_header_sign(*h, *key_number(full.privkey), *bignum_new(VRTY_RSAKEY_LEN)), -1);
    EXPECT_EQ(GetCapturedStderr(), "RSA-2048 signature failure.\n");
    EXPECT_EQ(*h, before);
}

TEST_F(VrtyHeaderSign, OverlongResultIsRefused) {
    // Exponent 5 with a modulus far above 2^1024: digest^5 has about 160 bytes.
    bignum_ptr modulus = bignum_new(200);
    // Index 199 is the top byte, so the modulus is 256^199, or 2^1592. A 32-byte digest to the 5th
    // power stays below 2^1280 and is never reduced.
    modulus->data[199] = 1;
    auto h = header();
    const vrty_header before = *h;
    CaptureStderr();
    EXPECT_EQ(vrty_header_sign(*h, *num({5}), *modulus), -1);
    const std::string err = GetCapturedStderr();
    // 5 * 32 bytes give 160 at most; a digest below about 2^254.4 has a 5th power under 2^1272,
    // which fits 159.
    EXPECT_TRUE(err == "Computed RSA-2048 signature length 159B is larger than 128B.\n" ||
                err == "Computed RSA-2048 signature length 160B is larger than 128B.\n")
        << err;
    EXPECT_EQ(*h, before);
}
