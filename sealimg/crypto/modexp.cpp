// Modular exponentiation on machine words: Montgomery multiplication for an
// odd modulus (every RSA modulus), products with long division for an even
// one, and a fixed window of 4 bits. Which squarings and multiplications run
// depends on the lengths of the numbers only, never on the exponent's bits:
// every window multiplies (by the one for a zero window), and the table
// entry is picked by reading all of them under a mask.
//
// The result is the value and storage length of the left-to-right
// square-and-multiply on 8-bit digits with a full reduction after every
// product: there each product is trimmed and its reduction keeps that
// length, so the result has the length of the last product. For e = 2h + b
// with h = e div 2 and bit b, that product is (base^h mod m)^2 when b is 0,
// and (base^2h mod m) × base, with base unreduced, when b is 1 (just base
// when h is 0). An exponent of 0 makes no product: the value 1 in the
// 2 × len(base) + 1 digits of the start.
#include "sealimg/crypto/modexp.h"

#include <algorithm>

#include "sealimg/crypto/limbs.h"
#include "sealimg/crypto/limbs_alloc.h"

namespace {

constexpr unsigned WINDOW = 4;
constexpr std::uint32_t TABLE = 1u << WINDOW;

// All ones when c is 1, zero when it is 0.
limb mask_of(limb c) { return 0 - c; }

// out = a when c is 1, b when it is 0, for n limbs.
void select(limb* out, limb c, const limb* a, const limb* b, std::uint32_t n) {
    const limb mask = mask_of(c);
    for (std::uint32_t i = 0; i < n; i++) out[i] = (a[i] & mask) | (b[i] & ~mask);
}

// Products modulo m in the form that suits m: Montgomery form for an odd
// m, plain residues for an even one.
struct residues {
    const limb* m;
    std::uint32_t k;  // limbs of m, the top one not zero
    bool odd;
    montgomery ctx;
    limb* t;        // 2k limbs for a Montgomery product or square
    limb* product;  // 2k limbs for a plain product
    limb* work;     // room for long division

    void mul(limb* out, const limb* a, const limb* b) const {
        if (odd) {
            montgomery_mul(ctx, out, a, b, t);
        } else {
            limbs_mul(product, a, k, b, k);
            limbs_rem(out, product, 2 * k, m, k, work);
        }
    }
    void sqr(limb* out, const limb* a) const {
        if (odd)
            montgomery_sqr(ctx, out, a, t);
        else
            mul(out, a, a);
    }
};

// Bit i of the exponent's half h = e div 2, that is bit i + 1 of e; 0
// beyond e's digits.
limb half_bit(const bignum& e, std::uint32_t i) {
    const std::uint64_t pos = std::uint64_t(i) + 1;
    if (pos / 8 >= e.len) return 0;
    return (e.data[static_cast<std::size_t>(pos / 8)] >> (pos % 8)) & 1;
}

}  // namespace

bignum_ptr bignum_modexp(const bignum& base, const bignum& e, const bignum& m) {
    std::uint8_t any = 0, any_above_bit0 = 0;
    for (std::uint32_t i = 0; i < e.len; i++) {
        any |= e.data[i];
        any_above_bit0 |= i ? e.data[i] : static_cast<std::uint8_t>(e.data[i] & 0xfe);
    }
    if (!any) {  // no product at all: 1, unreduced
        bignum_ptr r = bignum_new(2 * base.len + 1);
        if (r) r->data[0] = 1;
        return r;
    }

    const std::uint32_t km = limbs_for(m.len), nb = limbs_for(base.len);
    // Room for everything below, sized by m's storage: k, the limbs m's
    // value needs, is at most km.
    const std::uint32_t big = std::max(2 * km + 1, km + nb);
    const std::uint32_t total =
        km + nb + (TABLE + 8) * km + (2 * km + 2) + 2 * big + std::max(nb, 2 * km + 1) + km + 1;
    limb_array room = new_limbs(total);
    if (!room) return nullptr;
    limb* p = room.get();
    auto carve = [&p](std::uint32_t n) {
        limb* q = p;
        p += n;
        return q;
    };
    limb* lm = carve(km);
    limbs_load(lm, km, m.data.get(), m.len);
    const std::uint32_t k = limbs_used(lm, km);
    if (k == 0) return nullptr;  // reduction by zero
    limb* lbase = carve(nb);
    limbs_load(lbase, nb, base.data.get(), base.len);
    limb* table = carve(TABLE * k);
    limb* acc = carve(k);
    limb* pick = carve(k);
    limb* square = carve(k);
    limb* odd = carve(k);
    limb* one_plain = carve(k);
    limb* r2 = carve(k);
    limb* value_even = carve(k);
    limb* value_odd = carve(k);
    limb* t = carve(2 * k + 2);
    limb* wide = carve(big);
    limb* wide2 = carve(big);
    limb* work = carve(std::max(nb, 2 * k + 1) + k + 1);

    residues ops{lm, k, (lm[0] & 1) != 0, {}, t, wide, work};
    for (std::uint32_t i = 0; i < k; i++) one_plain[i] = i == 0;
    limb* x = table + k;  // base mod m, then in the residues' form
    limbs_rem(x, lbase, nb, lm, k, work);
    if (ops.odd) {
        ops.ctx = montgomery_for(lm, k);
        // R^2 mod m brings numbers into Montgomery form; R mod m is one.
        for (std::uint32_t i = 0; i < 2 * k; i++) wide[i] = 0;
        wide[2 * k] = 1;
        limbs_rem(r2, wide, 2 * k + 1, lm, k, work);
        ops.mul(table, r2, one_plain);
        ops.mul(x, x, r2);
    } else {
        limbs_rem(table, one_plain, k, lm, k, work);  // 1 mod m
    }
    for (std::uint32_t i = 2; i < TABLE; i++) ops.mul(table + i * k, table + (i - 1) * k, x);

    // acc = x^h over the bits of h = e div 2, WINDOW bits at a time from
    // the top; h has 8 × len(e) - 1 bits.
    const std::uint64_t bits = std::uint64_t(e.len) * 8 - 1;
    const std::uint32_t windows = static_cast<std::uint32_t>((bits + WINDOW - 1) / WINDOW);
    for (std::uint32_t i = 0; i < k; i++) acc[i] = table[i];
    for (std::uint32_t w = windows; w-- > 0;) {
        if (w + 1 != windows)
            for (unsigned s = 0; s < WINDOW; s++) ops.sqr(acc, acc);
        limb index = 0;
        for (unsigned b = 0; b < WINDOW; b++) index |= half_bit(e, w * WINDOW + b) << b;
        for (std::uint32_t i = 0; i < k; i++) pick[i] = 0;
        for (std::uint32_t entry = 0; entry < TABLE; entry++) {
            const limb mask = mask_of(static_cast<limb>(entry == index));
            for (std::uint32_t i = 0; i < k; i++) pick[i] |= table[entry * k + i] & mask;
        }
        ops.mul(acc, acc, pick);
    }

    // x^2h and x^(2h+1), and back to plain residues.
    ops.sqr(square, acc);
    ops.mul(odd, square, x);
    if (ops.odd) {
        ops.mul(value_even, square, one_plain);
        ops.mul(value_odd, odd, one_plain);
        ops.mul(acc, acc, one_plain);
    } else {
        for (std::uint32_t i = 0; i < k; i++) value_even[i] = square[i], value_odd[i] = odd[i];
    }

    // The last product of the digit-wise method, for the length only.
    const limb last_bit = e.data[0] & 1;
    limbs_mul(wide, acc, k, acc, k);  // (x^h mod m)^2
    // (x^2h mod m) × base; for h = 0 the factor is the unreduced 1.
    const limb h_zero = static_cast<limb>(any_above_bit0 == 0);
    const limb m_is_one = static_cast<limb>(k == 1 && lm[0] == 1);
    value_even[0] |= h_zero & m_is_one;
    limbs_mul(wide2, value_even, k, lbase, nb);
    value_even[0] &= ~(h_zero & m_is_one);
    const std::uint32_t len_even = limbs_digit_count(wide, 2 * k);
    const std::uint32_t len_odd = limbs_digit_count(wide2, k + nb);
    const limb len_mask = mask_of(last_bit);
    const std::uint32_t len = std::max(
        static_cast<std::uint32_t>((len_odd & len_mask) | (len_even & ~len_mask)), std::uint32_t{1});

    select(acc, last_bit, value_odd, value_even, k);
    bignum_ptr r = bignum_new(len);
    if (!r) return nullptr;
    limbs_store(r->data.get(), len, acc, k);
    return r;
}
