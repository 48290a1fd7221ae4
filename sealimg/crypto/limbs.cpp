// Limb arithmetic: loading digits, schoolbook products, long division and
// Montgomery multiplication and squaring.
#include "sealimg/crypto/limbs.h"

#include <bit>

void limbs_load(limb* out, std::uint32_t n, const std::uint8_t* digits, std::uint32_t len) {
    for (std::uint32_t i = 0; i < n; i++) out[i] = 0;
    for (std::uint32_t i = 0; i < len && i / LIMB_BYTES < n; i++)
        out[i / LIMB_BYTES] |= static_cast<limb>(digits[i]) << (8 * (i % LIMB_BYTES));
}

void limbs_store(std::uint8_t* digits, std::uint32_t len, const limb* a, std::uint32_t n) {
    for (std::uint32_t i = 0; i < len; i++)
        digits[i] = i / LIMB_BYTES < n ? static_cast<std::uint8_t>(a[i / LIMB_BYTES] >> (8 * (i % LIMB_BYTES))) : 0;
}

std::uint32_t limbs_used(const limb* a, std::uint32_t n) {
    while (n > 0 && a[n - 1] == 0) n--;
    return n;
}

std::uint32_t limbs_digit_count(const limb* a, std::uint32_t n) {
    n = limbs_used(a, n);
    if (n == 0) return 0;
    const unsigned top_bits = LIMB_BITS - static_cast<unsigned>(std::countl_zero(a[n - 1]));
    return (n - 1) * LIMB_BYTES + (top_bits + 7) / 8;
}

void limbs_mul(limb* out, const limb* a, std::uint32_t na, const limb* b, std::uint32_t nb) {
    for (std::uint32_t i = 0; i < na + nb; i++) out[i] = 0;
    for (std::uint32_t i = 0; i < na; i++) {
        limb carry = 0;
        for (std::uint32_t j = 0; j < nb; j++) {
            dlimb s = static_cast<dlimb>(a[i]) * b[j] + out[i + j] + carry;
            out[i + j] = static_cast<limb>(s);
            carry = static_cast<limb>(s >> LIMB_BITS);
        }
        out[i + nb] = carry;
    }
}

namespace {

// d = x - y - borrow on one limb; returns the new borrow.
limb sub_borrow(limb x, limb y, limb borrow, limb& d) {
    const limb d1 = x - y;
    d = d1 - borrow;
    return static_cast<limb>(x < y) | static_cast<limb>(d1 < borrow);
}

}  // namespace

// Long division with normalised divisor: each quotient limb is estimated
// from the top two limbs of the running remainder and the top limb of the
// divisor, corrected with the divisor's second limb, and in the rare case
// that is still one too large, the divisor is added back once.
void limbs_rem(limb* r, const limb* u, std::uint32_t nu, const limb* v, std::uint32_t nv, limb* work) {
    nu = limbs_used(u, nu);
    if (nu < nv) {
        for (std::uint32_t i = 0; i < nv; i++) r[i] = i < nu ? u[i] : 0;
        return;
    }
    if (nv == 1) {
        dlimb rem = 0;
        for (std::uint32_t i = nu; i > 0; i--) rem = ((rem << LIMB_BITS) | u[i - 1]) % v[0];
        r[0] = static_cast<limb>(rem);
        return;
    }
    limb* un = work;           // nu + 1 limbs: u shifted
    limb* vn = work + nu + 1;  // nv limbs: v shifted, top bit set
    const unsigned s = static_cast<unsigned>(std::countl_zero(v[nv - 1]));
    auto high_bits = [s](limb x) { return s ? x >> (LIMB_BITS - s) : limb(0); };
    for (std::uint32_t i = nv - 1; i > 0; i--) vn[i] = (v[i] << s) | high_bits(v[i - 1]);
    vn[0] = v[0] << s;
    un[nu] = high_bits(u[nu - 1]);
    for (std::uint32_t i = nu - 1; i > 0; i--) un[i] = (u[i] << s) | high_bits(u[i - 1]);
    un[0] = u[0] << s;

    const dlimb base = static_cast<dlimb>(1) << LIMB_BITS;
    for (std::uint32_t j = nu - nv + 1; j-- > 0;) {
        const dlimb top = (static_cast<dlimb>(un[j + nv]) << LIMB_BITS) | un[j + nv - 1];
        dlimb qhat = top / vn[nv - 1];
        dlimb rhat = top % vn[nv - 1];
        while (qhat >= base || qhat * vn[nv - 2] > ((rhat << LIMB_BITS) | un[j + nv - 2])) {
            qhat--;
            rhat += vn[nv - 1];
            if (rhat >= base) break;
        }
        const limb q = static_cast<limb>(qhat);
        limb carry = 0, borrow = 0;
        for (std::uint32_t i = 0; i < nv; i++) {
            const dlimb p = static_cast<dlimb>(q) * vn[i] + carry;
            carry = static_cast<limb>(p >> LIMB_BITS);
            borrow = sub_borrow(un[i + j], static_cast<limb>(p), borrow, un[i + j]);
        }
        borrow = sub_borrow(un[j + nv], carry, borrow, un[j + nv]);
        if (borrow) {
            limb c = 0;
            for (std::uint32_t i = 0; i < nv; i++) {
                const dlimb sum = static_cast<dlimb>(un[i + j]) + vn[i] + c;
                un[i + j] = static_cast<limb>(sum);
                c = static_cast<limb>(sum >> LIMB_BITS);
            }
            un[j + nv] += c;
        }
    }
    for (std::uint32_t i = 0; i + 1 < nv; i++) r[i] = (un[i] >> s) | (s ? un[i + 1] << (LIMB_BITS - s) : 0);
    r[nv - 1] = un[nv - 1] >> s;
}

montgomery montgomery_for(const limb* m, std::uint32_t k) {
    // Newton's iteration for the inverse modulo 2^LIMB_BITS: m[0] is its own
    // inverse to 3 bits, and each step doubles the bits that are right.
    limb x = m[0];
    for (int i = 0; i < 6; i++) x *= 2 - m[0] * x;
    return montgomery{m, k, static_cast<limb>(0 - x)};
}

namespace {

// out[0..k) = t × R^-1 mod m for t[0..2k) below m × R, destroying t. The
// carry out of each round waits in `extra` for the next, so every round
// runs the same steps.
void montgomery_reduce(const montgomery& ctx, limb* out, limb* t) {
    const std::uint32_t k = ctx.k;
    const limb* m = ctx.m;
    limb extra = 0;
    for (std::uint32_t i = 0; i < k; i++) {
        const limb q = t[i] * ctx.m_inv;
        limb c = 0;
        for (std::uint32_t j = 0; j < k; j++) {
            const dlimb s = static_cast<dlimb>(q) * m[j] + t[i + j] + c;
            t[i + j] = static_cast<limb>(s);
            c = static_cast<limb>(s >> LIMB_BITS);
        }
        const dlimb s = static_cast<dlimb>(t[i + k]) + c + extra;
        t[i + k] = static_cast<limb>(s);
        extra = static_cast<limb>(s >> LIMB_BITS);
    }
    limb borrow = 0;
    for (std::uint32_t j = 0; j < k; j++) borrow = sub_borrow(t[k + j], m[j], borrow, out[j]);
    limb ignored;
    borrow = sub_borrow(extra, 0, borrow, ignored);
    const limb keep_t = 0 - borrow;  // all ones when t < m
    for (std::uint32_t j = 0; j < k; j++) out[j] = (t[k + j] & keep_t) | (out[j] & ~keep_t);
}

}  // namespace

// The square takes each product of two different limbs once and doubles
// the sum, then adds the squares of the limbs: about half the products of
// a general multiplication.
void montgomery_sqr(const montgomery& ctx, limb* out, const limb* a, limb* t) {
    const std::uint32_t k = ctx.k;
    for (std::uint32_t i = 0; i < 2 * k; i++) t[i] = 0;
    for (std::uint32_t i = 0; i + 1 < k; i++) {
        limb c = 0;
        for (std::uint32_t j = i + 1; j < k; j++) {
            const dlimb s = static_cast<dlimb>(a[i]) * a[j] + t[i + j] + c;
            t[i + j] = static_cast<limb>(s);
            c = static_cast<limb>(s >> LIMB_BITS);
        }
        t[i + k] = c;
    }
    limb top = 0;
    for (std::uint32_t i = 0; i < 2 * k; i++) {
        const limb v = t[i];
        t[i] = (v << 1) | top;
        top = v >> (LIMB_BITS - 1);
    }
    limb c = 0;
    for (std::uint32_t i = 0; i < k; i++) {
        const dlimb p = static_cast<dlimb>(a[i]) * a[i];
        dlimb s = static_cast<dlimb>(t[2 * i]) + static_cast<limb>(p) + c;
        t[2 * i] = static_cast<limb>(s);
        c = static_cast<limb>(s >> LIMB_BITS);
        s = static_cast<dlimb>(t[2 * i + 1]) + static_cast<limb>(p >> LIMB_BITS) + c;
        t[2 * i + 1] = static_cast<limb>(s);
        c = static_cast<limb>(s >> LIMB_BITS);
    }
    montgomery_reduce(ctx, out, t);
}

void montgomery_mul(const montgomery& ctx, limb* out, const limb* a, const limb* b, limb* t) {
    limbs_mul(t, a, ctx.k, b, ctx.k);
    montgomery_reduce(ctx, out, t);
}
