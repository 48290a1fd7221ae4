// Multi-precision arithmetic: values and storage lengths of every result.
#include <gtest/gtest.h>

#include "sealimg/crypto/bignum.h"
#include "sealimg/crypto/modexp.h"
#include "sealimg/crypto/rsa.h"
#include "support.h"

using namespace sealimg_test;

// Fixes what the big-number functions return, mostly through tables of operands written as bytes
// with the lowest one first. Comparing digits() checks the storage length along with the value, so
// zero bytes on top count, while to_hex() comparisons look at the value alone. Subtraction,
// shifting, multiplication and reduction take over their first operand and hand back the result,
// or an empty pointer on failure. Division fills two numbers supplied by the caller instead and
// reports success as 1.
TEST(BignumCompare, ComparesValuesWhateverTheLength) {
    struct Case {
        bytes a, b;
        int want;
    };
    const Case cases[] = {
        {{0x05, 0x00}, {0x05}, 0},           // zero top byte changes nothing
        {{}, {0x00, 0x00}, 0},               // empty and zero
        {{0x00, 0x01}, {0xff}, 1},           // a non-zero byte the other lacks
        {{0xff}, {0x00, 0x00, 0x01}, -1},
        {{0x01, 0x02}, {0x02, 0x02}, -1},    // decided at the lowest byte
        {{0x09, 0x03}, {0xff, 0x02, 0x00}, 1},
        {bytes(20, 0x00), bytes(9, 0x00), 0},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(bignum_compare(*num(c.a), *num(c.b)), c.want) << hex(c.a) << " vs " << hex(c.b);
        // Swapping the operands must flip the sign and leave 0 as it is, so each row also tests
        // the opposite direction.
        EXPECT_EQ(bignum_compare(*num(c.b), *num(c.a)), -c.want) << hex(c.b) << " vs " << hex(c.a);
    }
}

TEST(BignumSub, SubtractsInPlaceKeepingTheLength) {
    struct Case {
        bytes a, b, want;
    };
    // The result keeps the length of a even when its top byte becomes zero: 0x0100 - 0x01 = 0xff
    // is stored as ff 00, not as a single byte.
    const Case cases[] = {
        {{0x07}, {0x05}, {0x02}},
        {{0x00, 0x01}, {0x01}, {0xff, 0x00}},
        {{0x07}, {0x05, 0x00, 0x00}, {0x02}},  // b longer, but only by zeros
        {{0x05, 0x05}, {0x05, 0x05}, {0x00, 0x00}},
        // Borrow across eight-digit groups.
        {{0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1}, {1},
         {0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0}},
        {{0, 0, 0, 0, 0, 0, 0, 0, 1, 0}, {1, 0, 0, 0, 0, 0, 0, 0, 0},
         {0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0, 0}},
    };
    for (const auto& c : cases) {
        bignum_ptr r = bignum_sub(num(c.a), *num(c.b));
        // Has to be an ASSERT, as the next line dereferences the result.
        ASSERT_TRUE(r) << hex(c.a) << " - " << hex(c.b);
        EXPECT_EQ(digits(*r), c.want) << hex(c.a) << " - " << hex(c.b);
    }
}

TEST(BignumSub, FailsWhenTheDifferenceWouldBeNegative) {
    EXPECT_FALSE(bignum_sub(num({0x05}), *num({0x07})));
    // Here b is 0x0105 = 261, larger than 7 although its low byte is smaller.
    EXPECT_FALSE(bignum_sub(num({0x07}), *num({0x05, 0x01})));  // b's extra byte is not zero
    // The storage of a is longer than b, but its value is 0: the borrow passes the first eight
    // bytes and the ninth and finds nothing to take from.
    EXPECT_FALSE(bignum_sub(num(bytes(9, 0)), *num({1})));
}

TEST(BignumShl1, DoublesAndAddsTheBitGrowingOnCarry) {
    struct Case {
        bytes a;
        int bit;
        bytes want;
    };
    // Storage grows by one byte only when a bit is carried out: 2 * 0x80 + 1 = 0x101 needs two
    // bytes, while 2 * 0x40 = 0x80 stays in one. An empty number stays empty for bit 0 and gets
    // its first byte for bit 1. The last row is 2 * (2^128 - 1) + 1 = 2^129 - 1.
    const Case cases[] = {
        {{0x80}, 1, {0x01, 0x01}},
        {{0x40}, 0, {0x80}},
        {{}, 1, {0x01}},
        {{}, 0, {}},
        {{0, 0, 0, 0, 0, 0, 0, 0x80, 0}, 0, {0, 0, 0, 0, 0, 0, 0, 0, 1}},  // carry between groups
        {bytes(16, 0xff), 1, {0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff,
                              0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0x01}},
    };
    for (const auto& c : cases) {
        bignum_ptr r = bignum_shl1(num(c.a), c.bit);
        ASSERT_TRUE(r);
        EXPECT_EQ(digits(*r), c.want) << hex(c.a) << " bit " << c.bit;
    }
}

TEST(BignumMul, MultipliesAndTrims) {
    struct Case {
        bytes a, b, want;
    };
    // Unlike subtraction, the product is trimmed to its significant bytes, whatever the operand
    // lengths, and a zero product keeps exactly one byte. In the last row 0x80 sits at index 9, so
    // twice that is 2^80, a 1 at index 10.
    const Case cases[] = {
        {{0xff}, {0xff}, {0x01, 0xfe}},               // grows to 2 bytes: 0xfe01
        {{0x03, 0x00, 0x00, 0x00}, {0x02}, {0x06}},   // trimmed after the product
        {{0x12, 0x34}, {0x00, 0x00}, {0x00}},         // zero keeps one byte
        {{}, {0x05}, {0x00}},
        // Zero products skipped: the first non-zero one lands far past the end.
        {{0x02}, {0, 0, 0, 0, 0, 0, 0, 0, 0, 0x80}, {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0x01}},
    };
    for (const auto& c : cases) {
        bignum_ptr r = bignum_mul(num(c.a), *num(c.b));
        ASSERT_TRUE(r);
        EXPECT_EQ(digits(*r), c.want) << hex(c.a) << " x " << hex(c.b);
    }
    // (2^64 - 1)^2 = 2^128 - 2^65 + 1
    bignum_ptr r = bignum_mul(from_hex("ffffffffffffffff"), *from_hex("ffffffffffffffff"));
    EXPECT_EQ(to_hex(*r), "fffffffffffffffe0000000000000001");
    // Two 8-byte factors fill all 16 bytes, so there is nothing to trim.
    EXPECT_EQ(bignum_length(*r), 16u);
}

// The storage doubles while a carry runs past its end: from 1 byte to 32
// here before the final trim to 17. Each doubling reads the old length and
// moves the number into the resize in one statement, where the order of the
// two is not fixed by the language.
TEST(BignumMul, GrowsByRepeatedDoublingWhenACarryRunsPastTheEnd) {
    bignum_ptr r = bignum_mul(num({0xff}), *num(bytes(16, 0xff)));
    ASSERT_TRUE(r);
    // The product is 255 * 2^128 - 255, that is 0xfe in byte 16 above 2^128 - 255, whose bytes are
    // ff except for the lowest, 01.
    bytes want(17, 0xff);
    want[0] = 0x01;
    want[16] = 0xfe;
    EXPECT_EQ(digits(*r), want);  // 0xff * (2^128 - 1) = 0xfe ff..ff 01
}

TEST(BignumMul, SquaresWhenBothFactorsAreTheSameNumber) {
    bignum_ptr a = from_hex("fedcba9876543210ff");
    // Taken before the move, after which a is empty. Both arguments then name one object, so the
    // multiplication must not overwrite or release its first operand while it still reads the
    // second. The expected value comes from two separate copies.
    bignum* same = a.get();
    bignum_ptr r = bignum_mul(std::move(a), *same);
    EXPECT_EQ(to_hex(*r), to_hex(*bignum_mul(from_hex("fedcba9876543210ff"), *from_hex("fedcba9876543210ff"))));
}

TEST(BignumDivmod, DividesAndKeepsTheOutputLengths) {
    // Outputs longer than needed are filled with zeros and not shortened: 100 / 7 = 14 remainder
    // 2, each in four bytes.
    bignum_ptr q = bignum_new(4), r = bignum_new(4);
    ASSERT_EQ(bignum_divmod(*num({100, 0, 0}), *num({7}), q, r), 1);
    EXPECT_EQ(digits(*q), (bytes{14, 0, 0, 0}));
    EXPECT_EQ(digits(*r), (bytes{2, 0, 0, 0}));
}

TEST(BignumDivmod, GrowsEmptyOutputsOneByteAtATime) {
    bignum_ptr q = bignum_new(0), r = bignum_new(0);
    ASSERT_EQ(bignum_divmod(*num({100}), *num({7}), q, r), 1);
    EXPECT_EQ(digits(*q), (bytes{14}));
    EXPECT_EQ(digits(*r), (bytes{2}));
    // 0x1ff / 0x100: the doubled remainder 0x1ff overflows one byte.
    q = bignum_new(1);
    r = bignum_new(1);
    ASSERT_EQ(bignum_divmod(*num({0xff, 0x01}), *num({0x00, 0x01}), q, r), 1);
    EXPECT_EQ(digits(*q), (bytes{0x01}));
    // The remainder needed a second byte for the interim value 0x1ff. It keeps that byte after
    // 0x100 is subtracted, which is why 0xff comes back with a zero on top.
    EXPECT_EQ(digits(*r), (bytes{0xff, 0x00}));
}

TEST(BignumDivmod, LargeQuotientAndRemainder) {
    // 2^200 + 12345 divided by 10^20 + 39.
    bignum_ptr n = from_hex("100000000000000000000000000000000000000000000003039");
    bignum_ptr d = from_hex("56bc75e2d63100027");
    bignum_ptr q = bignum_new(1), r = bignum_new(1);
    ASSERT_EQ(bignum_divmod(*n, *d, q, r), 1);
    EXPECT_EQ(to_hex(*q), "2f394219248446b94e8046c59282d4a79c");
    EXPECT_EQ(to_hex(*r), "2e046be2643daa775");
    // The rule of every division: the remainder is smaller than the divisor.
    EXPECT_EQ(bignum_compare(*r, *d), -1);
}

TEST(BignumDivmod, FailsOnAZeroDivisorAndReleasesBothOutputs) {
    // Zero is tried as an empty number, as one byte and as twelve, so the check has to go by value
    // and not by length.
    for (const bytes& zero : {bytes{}, bytes{0}, bytes(12, 0)}) {
        bignum_ptr q = bignum_new(2), r = bignum_new(2);
        EXPECT_EQ(bignum_divmod(*num({9, 9}), *num(zero), q, r), 0);
        // Both outputs were allocated by the caller, yet are empty after a failure, so a caller
        // must not use them once 0 is returned.
        EXPECT_FALSE(q);
        EXPECT_FALSE(r);
    }
}

TEST(BignumMod, ReducesInPlaceKeepingTheLength) {
    bignum_ptr x = bignum_mod(num({100, 0, 0, 0, 0, 0, 0, 0}), *num({7}));
    ASSERT_TRUE(x);
    // The remainder stays in the eight bytes of x, unlike a product, which is trimmed.
    EXPECT_EQ(digits(*x), (bytes{2, 0, 0, 0, 0, 0, 0, 0}));
    EXPECT_FALSE(bignum_mod(num({100}), *num({0, 0})));
}

TEST(BignumModexp, SmallCasesAndTheLengthOfOne) {
    // 3^5 = 243 = 34 * 7 + 5.
    EXPECT_EQ(to_hex(*bignum_modexp(*num({3}), *num({5}), *num({7}))), "5");
    // Exponent 1 still reduces a base above the modulus: 10 mod 7 = 3.
    EXPECT_EQ(to_hex(*bignum_modexp(*num({10}), *num({1}), *num({7}))), "3");
    EXPECT_EQ(to_hex(*bignum_modexp(*num({2}), *num({10, 0, 0, 0}), *num({0xe8, 0x03}))), "18");  // 1024 mod 1000
    // Exponent 0: the value 1, not reduced, in 2 × len(base) + 1 bytes.
    for (const bytes& e : {bytes{}, bytes{0}, bytes{0, 0, 0}}) {
        bignum_ptr r = bignum_modexp(*num({3, 0, 0, 0}), *num(e), *num({7}));
        ASSERT_TRUE(r);
        // The base has four bytes, zeros included, so the length is 2 * 4 + 1 = 9.
        EXPECT_EQ(digits(*r), (bytes{1, 0, 0, 0, 0, 0, 0, 0, 0}));
    }
    EXPECT_FALSE(bignum_modexp(*num({3}), *num({5}), *num({0})));
}

TEST(BignumModexp, MatchesAKnown1024BitResult) {
    std::string b, e, m = "ff";
    // Sixteen repeats of 16 hex digits make 256 digits, or 1024 bits. The modulus reaches the same
    // size as 2 + 31 * 8 + 6 digits, and its leading ff puts it above the base.
    for (int i = 0; i < 16; i++) b += "0123456789abcdef", e += "fedcba9876543210";
    for (int i = 0; i < 31; i++) m += "1b2c3d4e";
    m += "123457";
    bignum_ptr r = rsa_private(*from_hex(b), *from_hex(e), *from_hex(m));
    ASSERT_TRUE(r);
    EXPECT_EQ(to_hex(*r),
              "144fa2a383e2276aa760832cf060d645aff61a9e0386defd215605ec06d6a89b5e8f50ee4c7982f19cfe484b8038999d"
              "ccad7422e003da5f23dba1b71588ffee2deb778900a582dd856afe329e5311f593753fe848be2398cd58ac61952438cb1c"
              "735954af005b5f15a15a2a972a822c7d4c95a447e3f6f8e01a477c1fe28a09");
}

TEST(BignumBytes, FromBytesKeepsTheLargerLengthAndClearsTheTop) {
    bytes in(32);
    for (int i = 0; i < 32; i++) in[i] = static_cast<std::uint8_t>(i + 1);
    // The input has its highest byte first and the number its lowest, so the last input byte, 32,
    // lands in data[0].
    bignum_ptr a = bignum_from_bytes(bignum_new(128), in.data(), 32);
    ASSERT_EQ(bignum_length(*a), 128u);
    for (int i = 0; i < 32; i++) EXPECT_EQ(a->data[i], 32 - i);
    for (int i = 32; i < 128; i++) EXPECT_EQ(a->data[i], 0);

    a = bignum_from_bytes(num({9, 9, 9, 9}), in.data(), 2);  // old digits above are cleared
    EXPECT_EQ(digits(*a), (bytes{2, 1, 0, 0}));
    // Three input bytes do not fit the one byte of storage, so here the number grows.
    a = bignum_from_bytes(num({9}), in.data(), 3);
    EXPECT_EQ(digits(*a), (bytes{3, 2, 1}));
}

TEST(BignumBytes, ToBytesWritesEveryDigitLeadingZerosFirst) {
    bignum_ptr a = bignum_new(128);
    a->data[0] = 0x34;
    a->data[1] = 0x12;
    std::uint8_t out[128];
    // The length returned is that of the storage, not of the value, so the buffer must hold all
    // 128 bytes. The value 0x1234 ends up in the last two.
    ASSERT_EQ(bignum_to_bytes(*a, out), 128u);
    for (int i = 0; i < 126; i++) EXPECT_EQ(out[i], 0);
    EXPECT_EQ(out[126], 0x12);
    EXPECT_EQ(out[127], 0x34);
}

TEST(BignumLength, ResizeTrimAndClone) {
    EXPECT_EQ(digits(*bignum_resize(num({1, 2}), 4)), (bytes{1, 2, 0, 0}));
    EXPECT_EQ(digits(*bignum_resize(num({1, 2, 3}), 2)), (bytes{1, 2}));  // cut to the low bytes
    EXPECT_EQ(digits(*bignum_trim(num({5, 0, 0}))), (bytes{5}));
    EXPECT_EQ(digits(*bignum_trim(num(bytes(6, 0)))), (bytes{0}));  // a trimmed zero is one byte
    EXPECT_EQ(digits(*bignum_trim(num({}))), (bytes{0}));
    // Only zeros at the top are trimmed; a zero at the bottom is part of the value, here 0x0700.
    EXPECT_EQ(digits(*bignum_trim(num({0, 7}))), (bytes{0, 7}));
    bignum_ptr a = num({0, 1, 0});
    EXPECT_EQ(digits(*bignum_clone(*a)), digits(*a));
    EXPECT_EQ(digits(*bignum_new(3)), (bytes{0, 0, 0}));
    // Freeing a null pointer has to be harmless.
    bignum_free(nullptr);
}
