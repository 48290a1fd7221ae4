// The machine-word arithmetic against the digit-by-digit reference, over
// random numbers of every size from 0 to 300 bytes: values and storage
// lengths of every result, and the same failures.
#include <gtest/gtest.h>

#include <random>

#include "reference_bignum.h"
#include "sealimg/crypto/bignum.h"
#include "sealimg/crypto/modexp.h"
#include "support.h"

using namespace sealimg_test;

namespace {

// Feeds the same random operands to the big-number functions and to a plain reference, and
// requires equal digits, equal storage lengths and failure in the same cases. The generators below
// make the operands, and the check functions run both sides and describe the operands when they
// differ. One generator with a fixed seed serves all tests, so the operands of a test depend on
// what was drawn before it: running it alone gives other numbers than a full run.
std::mt19937 rng(20261222);

// Returns 0 to n - 1. For n = 0 the upper bound n - 1 would wrap to the largest 32-bit value, so 0
// is returned without a draw.
std::uint32_t below(std::uint32_t n) { return n ? std::uniform_int_distribution<std::uint32_t>(0, n - 1)(rng) : 0; }

// A value of `size` significant digits (the top one not zero) in storage
// with 0 to 3 more zero digits on top, or none when `exact`.
bytes random_number(std::uint32_t size, bool exact = false) {
    bytes d(size);
    for (auto& digit : d) digit = static_cast<std::uint8_t>(below(256));
    // 1 + below(255) lies in 1 to 255, which makes the number exactly `size` digits long in value.
    if (size) d[size - 1] = static_cast<std::uint8_t>(1 + below(255));
    if (!exact) d.resize(size + below(4), 0);
    return d;
}

// Zero, one and all-ones values of a size, beside random ones.
bytes shaped_number(std::uint32_t size, int shape) {
    // Callers pass size modulo a small number, so the special shapes recur through all sizes. With
    // size % 7, for instance, sizes 7, 8 and 9 give zero, one and all ones, and 10 to 13 are
    // random.
    switch (shape) {
    case 0: return bytes(size, 0);
    case 1: {
        // The value one needs a digit, so size 0 gives a single byte here.
        bytes d(size ? size : 1, 0);
        d[0] = 1;
        return d;
    }
    case 2: return bytes(size, 0xff);
    default: return random_number(size);
    }
}

// Digits are stored lowest first and reversed here, so that the message reads as an ordinary hex
// number.
std::string describe(const bytes& d) { return std::to_string(d.size()) + " digits " + hex(bytes(d.rbegin(), d.rend())); }

void expect_same(const bignum_ptr& got, const std::optional<reference::number>& want, const std::string& what) {
    // Compares success before value: both sides must fail or both succeed, and only then may the
    // result be dereferenced.
    ASSERT_EQ(bool(got), want.has_value()) << what;
    if (got) {
        EXPECT_EQ(digits(*got), *want) << what;
    }
}

void check_mul(const bytes& a, const bytes& b) {
    expect_same(bignum_mul(num(a), *num(b)), reference::mul(a, b), describe(a) + " x " + describe(b));
}

void check_mod(const bytes& x, const bytes& m) {
    expect_same(bignum_mod(num(x), *num(m)), reference::mod(x, m), describe(x) + " mod " + describe(m));
}

void check_divmod(const bytes& n, const bytes& d, std::uint32_t q_len, std::uint32_t r_len) {
    bignum_ptr q = bignum_new(q_len), r = bignum_new(r_len);
    // The reference starts from outputs of the same lengths, because the final lengths depend on
    // the initial ones.
    reference::number rq(q_len), rr(r_len);
    const bool want = reference::divmod(n, d, rq, rr);
    const std::string what = describe(n) + " / " + describe(d);
    ASSERT_EQ(bignum_divmod(*num(n), *num(d), q, r), want ? 1 : 0) << what;
    // After a failure there are no output digits to compare.
    if (!want) return;
    EXPECT_EQ(digits(*q), rq) << what;
    EXPECT_EQ(digits(*r), rr) << what;
}

void check_modexp(const bytes& base, const bytes& e, const bytes& m) {
    expect_same(bignum_modexp(*num(base), *num(e), *num(m)), reference::modexp(base, e, m),
                describe(base) + " ^ " + describe(e) + " mod " + describe(m));
}

}  // namespace

TEST(ArithmeticAgainstReference, ProductsOfEverySize) {
    for (std::uint32_t size = 0; size <= 300; size++) {
        const bytes a = shaped_number(size, static_cast<int>(size % 7));
        check_mul(a, random_number(below(301)));
        // Equal values in separate storage; the aliased call further down passes one object as
        // both operands.
        check_mul(a, a);  // equal operands
        check_mul(random_number(below(9)), a);
        bignum_ptr same = num(a);
        bignum* alias = same.get();
        expect_same(bignum_mul(std::move(same), *alias), reference::mul(a, a), "square of " + describe(a));
    }
}

TEST(ArithmeticAgainstReference, RemaindersOfEverySize) {
    for (std::uint32_t size = 0; size <= 300; size++) {
        const bytes x = shaped_number(size, static_cast<int>(size % 5));
        check_mod(x, random_number(1 + below(size + 8)));  // smaller and larger moduli
        check_mod(x, random_number(1 + below(9)));
        // Gives 0, except where x itself is zero and both sides must fail.
        check_mod(x, x);
        check_mod(x, shaped_number(below(4), 1));           // one
        check_mod(x, bytes(below(4), 0));                   // zero: fails
        bytes just_above = x;
        // A 1 above the top digit adds 256^length, so this modulus exceeds x and x must come back
        // unchanged.
        just_above.push_back(1);
        check_mod(x, just_above);
    }
}

TEST(ArithmeticAgainstReference, DivisionOfEverySizeKeepsTheOutputLengths) {
    for (std::uint32_t size = 0; size <= 300; size++) {
        const bytes n = shaped_number(size, static_cast<int>(size % 5));
        // The output lengths range from 0 to size + 3, so some outputs have to grow and others
        // keep spare zeros.
        check_divmod(n, random_number(1 + below(size + 4)), below(size + 4), below(size + 4));
        check_divmod(n, random_number(1 + below(4)), 0, 0);  // outputs that must grow
        check_divmod(n, n, below(3), below(3));
        // The divisor is zero in 0, 1 or 2 bytes, so this must fail for each dividend.
        check_divmod(n, bytes(below(3), 0), 2, 2);
    }
}

TEST(ArithmeticAgainstReference, PowersOfEverySizeOfBaseAndModulus) {
    for (std::uint32_t size = 0; size <= 300; size++) {
        const bytes base = shaped_number(size, static_cast<int>(size % 6));
        // At most two significant digits, which keeps the cost of the powers down while base and
        // modulus grow to 300.
        const bytes e = random_number(1 + below(2));
        // Moduli of every size, odd and even, smaller and larger than the base.
        bytes m = random_number(size ? size : 1);
        // Odd sizes get an odd modulus and even sizes an even one.
        m[0] = static_cast<std::uint8_t>(size % 2 ? m[0] | 1 : m[0] & 0xfe);
        check_modexp(base, bytes{static_cast<std::uint8_t>(1 + below(7))}, m);
        bytes small = random_number(1 + below(12));
        check_modexp(base, e, small);
        // Flipping the lowest bit can turn a modulus of 1 into 0; then both sides have to refuse
        // it.
        small[0] ^= 1;  // the other parity
        check_modexp(base, e, small);
    }
}

TEST(ArithmeticAgainstReference, PowersWithExponentsOfEverySize) {
    for (std::uint32_t size = 0; size <= 300; size++) {
        const bytes e = shaped_number(size, static_cast<int>(size % 5));
        // Base and modulus have at most nine significant digits, since the exponent alone grows to
        // 300 bytes here.
        const bytes base = random_number(below(10));
        bytes m = random_number(1 + below(9));
        check_modexp(base, e, m);
        m[0] ^= 1;
        check_modexp(base, e, m);
    }
}

TEST(ArithmeticAgainstReference, PowersAtTheEdges) {
    const bytes m_odd = random_number(20, true), m_even = shaped_number(20, 2);
    bytes m_even2 = m_odd;
    // Clearing the lowest bit makes this modulus even, whatever was drawn.
    m_even2[0] &= 0xfe;
    // Besides the 20-digit moduli come 1 with and without zeros on top, 2, and zero both as two
    // bytes and as an empty number.
    for (const bytes& m : {m_odd, m_even, m_even2, bytes{1}, bytes{1, 0, 0}, bytes{2}, bytes{0, 0}, bytes{}}) {
        SCOPED_TRACE(describe(m));
        // The modulus itself is among the bases, a value that reduces to 0.
        for (const bytes& base : {bytes{}, bytes{0}, bytes{1}, bytes{2, 0, 0}, random_number(20), random_number(45),
                                  m, shaped_number(20, 2)}) {
            for (const bytes& e : {bytes{}, bytes{0, 0}, bytes{1}, bytes{1, 0, 0, 0}, bytes{2}, bytes{3},
                                   bytes{0x80}, random_number(3), random_number(9)})
                check_modexp(base, e, m);
        }
    }
}

TEST(ArithmeticAgainstReference, FullSizeKey) {
    // The modulus and the exponent are exact, so both have 128 digits with a non-zero top one.
    bytes m = random_number(128, true), e = random_number(128, true), base = random_number(32);
    m[0] |= 1;
    base.resize(128, 0);  // the digest in 128 digits, as the signature holds it
    check_modexp(base, e, m);
}
