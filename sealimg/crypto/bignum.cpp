// Multi-precision numbers: storage, comparison, the bit-serial steps of
// long division, and products and remainders on machine words.
#include "sealimg/crypto/bignum.h"

#include <algorithm>
#include <bit>
#include <cstring>
#include <new>
#include <utility>

#include "sealimg/crypto/limbs.h"
#include "sealimg/crypto/limbs_alloc.h"

namespace {

// A zeroed digit array, or null when memory runs out.
std::unique_ptr<std::uint8_t[]> new_digits(std::uint32_t n) {
    return std::unique_ptr<std::uint8_t[]>(new (std::nothrow) std::uint8_t[n]());
}

// True when the n bytes at p are all zero; eight at a time.
bool zero_range(const std::uint8_t* p, std::uint32_t n) {
    std::uint32_t i = 0;
    for (; i + 8 <= n; i += 8) {
        std::uint64_t w;
        std::memcpy(&w, p + i, 8);
        if (w) return false;
    }
    for (; i < n; i++)
        if (p[i]) return false;
    return true;
}

void clear(bignum& a) {
    if (a.len) std::memset(a.data.get(), 0, a.len);
}

// Gives a the value of v[0..n) in a new digit array of the value's digits
// (one for zero); null (a released) when memory runs out.
bignum_ptr set_trimmed(bignum_ptr a, const limb* v, std::uint32_t n) {
    const std::uint32_t count = std::max(limbs_digit_count(v, n), std::uint32_t{1});
    auto digits = new_digits(count);
    if (!digits) return nullptr;
    limbs_store(digits.get(), count, v, n);
    a->data = std::move(digits);
    a->len = count;
    return a;
}

}  // namespace

void bignum_free(bignum* a) { delete a; }

bignum_ptr bignum_new(std::uint32_t n) {
    bignum_ptr a(new (std::nothrow) bignum);
    if (!a) return nullptr;
    a->data = new_digits(n);
    if (!a->data) return nullptr;
    a->len = n;
    return a;
}

bignum_ptr bignum_clone(const bignum& a) {
    bignum_ptr c = bignum_new(a.len);
    if (c && a.len) std::memcpy(c->data.get(), a.data.get(), a.len);
    return c;
}

std::uint32_t bignum_length(const bignum& a) { return a.len; }

bignum_ptr bignum_resize(bignum_ptr a, std::uint32_t n) {
    if (n == a->len) return a;
    auto digits = new_digits(n);
    if (!digits) return nullptr;
    std::uint32_t keep = std::min(n, a->len);
    if (keep) std::memcpy(digits.get(), a->data.get(), keep);
    a->data = std::move(digits);
    a->len = n;
    return a;
}

bignum_ptr bignum_trim(bignum_ptr a) {
    if (a->len && a->data[a->len - 1] != 0) return a;
    std::uint32_t n = a->len;
    while (n > 0 && a->data[n - 1] == 0) n--;
    return bignum_resize(std::move(a), n ? n : 1);
}

bignum_ptr bignum_from_bytes(bignum_ptr a, const std::uint8_t* bytes, std::uint32_t n) {
    if (a->len < n) {
        a = bignum_resize(std::move(a), n);
        if (!a) return nullptr;
    }
    for (std::uint32_t i = 0; i < n; i++) a->data[i] = bytes[n - 1 - i];
    for (std::uint32_t i = n; i < a->len; i++) a->data[i] = 0;
    return a;
}

std::uint32_t bignum_to_bytes(const bignum& a, std::uint8_t* out) {
    for (std::uint32_t k = 0; k < a.len; k++) out[k] = a.data[a.len - 1 - k];
    return a.len;
}

int bignum_compare(const bignum& a, const bignum& b) {
    std::uint32_t shared = std::min(a.len, b.len);
    // A non-zero byte where the other number has none decides at once.
    const bignum& longer = a.len > b.len ? a : b;
    if (!zero_range(longer.data.get() + shared, longer.len - shared)) return &longer == &a ? 1 : -1;
    for (std::uint32_t i = shared; i > 0; i--)
        if (a.data[i - 1] != b.data[i - 1]) return a.data[i - 1] > b.data[i - 1] ? 1 : -1;
    return 0;
}

bignum_ptr bignum_sub(bignum_ptr a, const bignum& b) {
    std::uint8_t* d = a->data.get();
    const std::uint32_t n = a->len;
    const std::uint32_t shared = std::min(n, b.len);
    std::uint64_t borrow = 0;
    std::uint32_t i = 0;
    // Eight digits at a time where a machine word holds them in order.
    if constexpr (std::endian::native == std::endian::little) {
        for (; i + 8 <= shared; i += 8) {
            std::uint64_t x, y;
            std::memcpy(&x, d + i, 8);
            std::memcpy(&y, b.data.get() + i, 8);
            std::uint64_t diff = x - y - borrow;
            borrow = (x < y) || (x - y < borrow);
            std::memcpy(d + i, &diff, 8);
        }
    }
    for (; i < n; i++) {
        if (i >= b.len && borrow == 0) break;  // the rest of a stays as it is
        unsigned t = (i < b.len ? b.data[i] : 0u) + static_cast<unsigned>(borrow);
        borrow = d[i] < t;
        d[i] = static_cast<std::uint8_t>(d[i] - t);
    }
    if (borrow) return nullptr;
    for (std::uint32_t j = n; j < b.len; j++)
        if (b.data[j] != 0) return nullptr;
    return a;
}

bignum_ptr bignum_shl1(bignum_ptr a, int bit) {
    std::uint8_t* d = a->data.get();
    const std::uint32_t n = a->len;
    std::uint64_t carry = static_cast<std::uint64_t>(bit & 1);
    std::uint32_t i = 0;
    // Eight digits at a time where a machine word holds them in order; the
    // value is the same as digit by digit.
    if constexpr (std::endian::native == std::endian::little) {
        for (; i + 8 <= n; i += 8) {
            std::uint64_t w;
            std::memcpy(&w, d + i, 8);
            std::uint64_t shifted = (w << 1) | carry;
            carry = w >> 63;
            std::memcpy(d + i, &shifted, 8);
        }
    }
    for (; i < n; i++) {
        unsigned v = 2u * d[i] + static_cast<unsigned>(carry);
        d[i] = static_cast<std::uint8_t>(v);
        carry = v >> 8;
    }
    if (carry) {
        a = bignum_resize(std::move(a), n + 1);
        if (!a) return nullptr;
        a->data[n] = 1;
    }
    return a;
}

bignum_ptr bignum_mul(bignum_ptr a, const bignum& b) {
    // Both factors are loaded before a changes, so a square given as a × a
    // needs no copy.
    const std::uint32_t na = limbs_for(a->len), nb = limbs_for(b.len);
    limb_array room = new_limbs(2 * (na + nb));
    if (!room) return nullptr;
    limb* la = room.get();
    limb* lb = la + na;
    limb* product = lb + nb;
    limbs_load(la, na, a->data.get(), a->len);
    limbs_load(lb, nb, b.data.get(), b.len);
    limbs_mul(product, la, na, lb, nb);
    // The product is trimmed: a zero keeps one digit.
    return set_trimmed(std::move(a), product, na + nb);
}

int bignum_divmod(const bignum& n, const bignum& d, bignum_ptr& q, bignum_ptr& r) {
    auto fail = [&] {
        q.reset();
        r.reset();
        return 0;
    };
    if (!q || !r || d.len == 0 || zero_range(d.data.get(), d.len)) return fail();
    clear(*r);
    clear(*q);

    // While r and q are zero, a zero bit of n leaves both as they are, so the
    // walk starts at the highest set bit.
    auto bit_of_n = [&n](std::int64_t pos) { return (n.data[static_cast<std::size_t>(pos / 8)] >> (pos % 8)) & 1; };
    std::int64_t top = static_cast<std::int64_t>(n.len) * 8 - 1;
    while (top >= 0 && !bit_of_n(top)) top--;
    for (std::int64_t pos = top; pos >= 0; pos--) {
        int bit = bit_of_n(pos);
        r = bignum_shl1(std::move(r), bit);
        if (!r) return fail();
        if (bignum_compare(d, *r) <= 0) {
            q = bignum_shl1(std::move(q), 1);
            if (!q) return fail();
            r = bignum_sub(std::move(r), d);
            if (!r) return fail();
        } else {
            q = bignum_shl1(std::move(q), 0);
            if (!q) return fail();
        }
    }
    return 1;
}

bignum_ptr bignum_mod(bignum_ptr x, const bignum& m) {
    const std::uint32_t nm_all = limbs_for(m.len), nx = limbs_for(x->len);
    limb_array room = new_limbs(nm_all + nx + nm_all + nx + nm_all + 1);
    if (!room) return nullptr;
    limb* lm = room.get();
    limbs_load(lm, nm_all, m.data.get(), m.len);
    const std::uint32_t nm = limbs_used(lm, nm_all);
    if (nm == 0) return nullptr;  // division by zero
    limb* lx = lm + nm_all;
    limb* rest = lx + nx;
    limbs_load(lx, nx, x->data.get(), x->len);
    limbs_rem(rest, lx, nx, lm, nm, rest + nm_all);
    // The remainder is below x, so x's digits hold it and x keeps its length.
    limbs_store(x->data.get(), x->len, rest, nm);
    return x;
}
