// SHA-256 against the standard's vectors, its block boundaries and every way
// of splitting the message into updates.
#include <gtest/gtest.h>

#include <algorithm>
#include <random>
#include <string>
#include <vector>

#include "sealimg/crypto/sha256.h"
#include "sealimg/crypto/sha256_blocks.h"
#include "support.h"

using namespace sealimg_test;

namespace {

// Hashes messages through both routes of the hash interface and compares hex text with known
// digests. The one-shot route goes through digest_of, while the streaming tests feed a state with
// updates and close it with one final call. Each message starts from its own new state. The same
// expected digests are used on both routes, so a fault in the buffering between updates shows up
// as a difference from the one-shot result.
std::string digest_of(const std::string& m) {
    sha256_ptr s = sha256_new();
    auto d = sha256_digest(*s, reinterpret_cast<const std::uint8_t*>(m.data()), m.size());
    return hex(bytes(d->begin(), d->end()));
}

// Bytes i*7+3, so that every length has its own contents.
std::string pattern(std::size_t n) {
    std::string m(n, '\0');
    // The cast keeps the low 8 bits: i = 36 gives 255 and i = 37 gives 262, stored as 6. As 7 is
    // odd, the contents repeat only after 256 bytes, so four blocks in a row differ.
    for (std::size_t i = 0; i < n; i++) m[i] = static_cast<char>(i * 7 + 3);
    return m;
}

}  // namespace

TEST(Sha256, StandardVectors) {
    EXPECT_EQ(digest_of(""), "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855");
    EXPECT_EQ(digest_of("abc"), "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
    // 56 bytes: with the 0x80 byte and the 8-byte length that makes 65, one more than a block
    // holds.
    EXPECT_EQ(digest_of("abcdbcdecdefdefgefghfghighijhijkijkljklmklmnlmnomnopnopq"),
              "248d6a61d20638b8e5c026930c3e6039a33ce45964ff2167f6ecedd419db06c1");
    // 1000000 is 15625 * 64, so the padding gets a block of its own.
    EXPECT_EQ(digest_of(std::string(1000000, 'a')),
              "cdc76e5c9914fb9281a1c7e284d73e67f1809a48a497200e046d39ccc7112cd0");
}

TEST(Sha256, BlockBoundaries) {
    // 55 bytes fit one final block; 56 to 63 need another; 103 is the
    // signed header: one full block and 39 bytes.
    const std::pair<std::size_t, const char*> cases[] = {
        {55, "e7313d333c272e639f790978283f9eb392e843d0f29b7016828bb1daa4aac70b"},
        {56, "4324d65f3c103567f5589c710bc08f8523f929a9272e3af36fc968e52abc6c27"},
        {63, "81c80242132f230c3bd41b3e63bbcff16107339549214a99614ff26664625055"},
        {64, "39e3d7b6b5d075d37d053ad89b24b41bef4f3c29760c84447cab3f3be1882241"},
        {103, "9313cf73a730ac07b74d681e6a73eec8a1593f4e3ae7557ddd77b44c980e0571"},
        {1000, "1e9bc38cbf860b9ec31918b065f9b52476c549a782e0e7990bed8ce3868d2371"},
    };
    for (const auto& [n, want] : cases) EXPECT_EQ(digest_of(pattern(n)), want) << n << " bytes";
}

TEST(Sha256, AnySplitOfUpdatesGivesTheSameDigest) {
    const std::string m = pattern(1000);
    const std::string want = "1e9bc38cbf860b9ec31918b065f9b52476c549a782e0e7990bed8ce3868d2371";
    const auto* p = reinterpret_cast<const std::uint8_t*>(m.data());
    auto finish = [](sha256_state& s) {
        auto d = sha256_final(s);
        return hex(bytes(d->begin(), d->end()));
    };
    // Every split point into two updates, with an empty update in between.
    for (std::size_t cut = 0; cut <= m.size(); cut++) {
        sha256_ptr s = sha256_new();
        sha256_update(*s, p, cut);
        sha256_update(*s, p + cut, 0);
        sha256_update(*s, p + cut, m.size() - cut);
        ASSERT_EQ(finish(*s), want) << "split at " << cut;
    }
    // Byte by byte, and random piece sizes.
    sha256_ptr s = sha256_new();
    for (std::size_t i = 0; i < m.size(); i++) sha256_update(*s, p + i, 1);
    EXPECT_EQ(finish(*s), want);
    std::mt19937 rng(7);
    for (int round = 0; round < 200; round++) {
        sha256_ptr t = sha256_new();
        std::size_t at = 0;
        while (at < m.size()) {
            // Pieces run from 0 to 149 bytes: an empty one leaves `at` where it is, and one of 128
            // or more spans at least two blocks' worth.
            std::size_t piece = std::min<std::size_t>(rng() % 150, m.size() - at);
            sha256_update(*t, p + at, piece);
            at += piece;
        }
        ASSERT_EQ(finish(*t), want) << "round " << round;
    }
}

TEST(Sha256, MillionBytesInOddPieces) {
    const std::string m(1000000, 'a');
    const auto* p = reinterpret_cast<const std::uint8_t*>(m.data());
    sha256_ptr s = sha256_new();
    std::size_t at = 0, piece = 1;
    while (at < m.size()) {
        std::size_t n = std::min(piece, m.size() - at);
        sha256_update(*s, p + at, n);
        at += n;
        // Gives 1, 4, 13, 40, 121, 364, 96 and so on, within 1 to 997; the + 1 keeps a piece from
        // being 0, which would stall the loop.
        piece = piece * 3 % 997 + 1;
    }
    auto d = sha256_final(*s);
    EXPECT_EQ(hex(bytes(d->begin(), d->end())), "cdc76e5c9914fb9281a1c7e284d73e67f1809a48a497200e046d39ccc7112cd0");
}

// The padded one-block message "abc" through the portable compression: the
// standard's digest, whichever form sha256_update uses on this processor.
TEST(Sha256Blocks, PortableFormGivesTheStandardDigest) {
    std::uint8_t block[64] = {'a', 'b', 'c', 0x80};
    block[63] = 24;  // bits
    std::uint32_t h[8] = {0x6a09e667, 0xbb67ae85, 0x3c6ef372, 0xa54ff53a,
                          0x510e527f, 0x9b05688c, 0x1f83d9ab, 0x5be0cd19};
    sha256_blocks_portable(h, block, 1);
    const std::uint32_t want[8] = {0xba7816bf, 0x8f01cfea, 0x414140de, 0x5dae2223,
                                   0xb00361a3, 0x96177a9c, 0xb410ff61, 0xf20015ad};
    EXPECT_TRUE(std::equal(h, h + 8, want));
}

// The processor's SHA instructions against the portable code: random
// states, random bytes, every block count up to 40, and whole messages of
// many lengths through sha256_update.
TEST(Sha256Blocks, AcceleratedFormAgreesWithThePortableOne) {
    const sha256_blocks_fn fast = sha256_blocks_accelerated();
    if (!fast) GTEST_SKIP() << "this processor has no SHA instructions";
    EXPECT_EQ(sha256_blocks_best(), fast);
    std::mt19937 rng(28);
    std::vector<std::uint8_t> data(64 * 40);
    for (int round = 0; round < 50; round++) {
        for (auto& b : data) b = static_cast<std::uint8_t>(rng());
        for (std::size_t blocks = 0; blocks <= 40; blocks++) {
            std::uint32_t a[8], b[8];
            for (int i = 0; i < 8; i++) a[i] = b[i] = static_cast<std::uint32_t>(rng());
            sha256_blocks_portable(a, data.data(), blocks);
            fast(b, data.data(), blocks);
            ASSERT_TRUE(std::equal(a, a + 8, b)) << "round " << round << ", " << blocks << " blocks";
        }
    }
    // Whole digests: the accelerated form is what sha256_update uses here.
    for (std::size_t n = 0; n < 64 * 40; n += 1 + n / 7) {
        std::uint32_t h[8] = {0x6a09e667, 0xbb67ae85, 0x3c6ef372, 0xa54ff53a,
                              0x510e527f, 0x9b05688c, 0x1f83d9ab, 0x5be0cd19};
        // The message padded by hand and compressed by the portable code.
        std::vector<std::uint8_t> padded(data.begin(), data.begin() + static_cast<std::ptrdiff_t>(n));
        padded.push_back(0x80);
        while (padded.size() % 64 != 56) padded.push_back(0);
        for (int i = 7; i >= 0; i--) padded.push_back(static_cast<std::uint8_t>((std::uint64_t{n} * 8) >> (8 * i)));
        sha256_blocks_portable(h, padded.data(), padded.size() / 64);
        bytes want;
        for (std::uint32_t w : h)
            for (int i = 3; i >= 0; i--) want.push_back(static_cast<std::uint8_t>(w >> (8 * i)));
        sha256_ptr s = sha256_new();
        auto d = sha256_digest(*s, data.data(), n);
        ASSERT_EQ(hex(bytes(d->begin(), d->end())), hex(want)) << n << " bytes";
    }
}
