/*
 * Computes on little-endian byte vectors in the plainest way, so that results can be checked
 * against faster arithmetic. modexp alternates mul and mod; mod hands its work to divmod, which is
 * built from compare, shl1 and sub. Leading zero digits are allowed and do not change a value, but
 * lengths are part of the result, so where a function trims or grows its storage matters.
 */
#include "reference_bignum.h"

namespace reference {

int compare(const number& a, const number& b) {
    const number& longer = a.size() > b.size() ? a : b;
    const std::size_t shared = a.size() < b.size() ? a.size() : b.size();
    // Digits beyond the shared length decide only when nonzero: {5, 0} equals {5}.
    for (std::size_t i = shared; i < longer.size(); i++)
        if (longer[i]) return &longer == &a ? 1 : -1;
    for (std::size_t i = shared; i > 0; i--)
        if (a[i - 1] != b[i - 1]) return a[i - 1] > b[i - 1] ? 1 : -1;
    return 0;
}

std::optional<number> sub(number a, const number& b) {
    unsigned borrow = 0;
    for (std::size_t i = 0; i < a.size(); i++) {
        // t can reach 256 (255 plus a borrow). Then the digit stays as it was and the borrow is
        // passed on, which is right modulo 256.
        unsigned t = (i < b.size() ? b[i] : 0u) + borrow;
        borrow = a[i] < t;
        a[i] = static_cast<std::uint8_t>(a[i] - t);
    }
    if (borrow) return std::nullopt;
    // Digits of b above a's length were not subtracted, so a nonzero one means b is larger.
    for (std::size_t i = a.size(); i < b.size(); i++)
        if (b[i]) return std::nullopt;
    return a;
}

number shl1(number a, int bit) {
    unsigned carry = static_cast<unsigned>(bit);
    for (auto& digit : a) {
        unsigned v = 2u * digit + carry;
        digit = static_cast<std::uint8_t>(v);
        carry = v >> 8;
    }
    // The carry is at most 1, since 2 * 255 + 1 = 511 and 511 >> 8 = 1.
    if (carry) a.push_back(1);
    return a;
}

number trim(number a) {
    while (!a.empty() && a.back() == 0) a.pop_back();
    if (a.empty()) a.push_back(0);
    return a;
}

number mul(number a, const number& b) {
    // a becomes the result, so its digits are saved before being cleared.
    const number scratch = a;
    for (auto& digit : a) digit = 0;
    for (std::size_t i = 0; i < scratch.size(); i++) {
        for (std::size_t j = 0; j < b.size(); j++) {
            unsigned p = unsigned(scratch[i]) * b[j];
            // Adds the product at position i + j and carries upward until nothing is left. The
            // largest sum, 255 + 255 * 255 = 65280, fits easily.
            for (std::size_t k = i + j; p; k++) {
                while (k >= a.size()) a.resize(2 * a.size());
                unsigned v = a[k] + p;
                a[k] = static_cast<std::uint8_t>(v);
                p = v >> 8;
            }
        }
    }
    return trim(a);
}

bool divmod(const number& n, const number& d, number& q, number& r) {
    if (compare(d, {}) == 0) return false;
    for (auto& digit : q) digit = 0;
    for (auto& digit : r) digit = 0;
    // Brings down one bit of n at a time, highest first. For 13 / 5 the remainder runs 1, 3, 6 - 5
    // = 1, 3 and the quotient ends as binary 10, which is 2.
    for (std::size_t pos = n.size() * 8; pos-- > 0;) {
        r = shl1(r, (n[pos / 8] >> (pos % 8)) & 1);
        if (compare(d, r) <= 0) {
            q = shl1(q, 1);
            r = *sub(r, d);
        } else {
            q = shl1(q, 0);
        }
    }
    return true;
}

std::optional<number> mod(number x, const number& m) {
    number q(x.size());
    // x receives the remainder, so divmod needs a separate copy of the dividend.
    const number n = x;
    if (!divmod(n, m, q, x)) return std::nullopt;
    return x;
}

std::optional<number> modexp(const number& base, const number& e, const number& m) {
    number r(2 * base.size() + 1);
    r[0] = 1;
    // Squaring is skipped until the first set bit, while r is still 1. For e = 5 (binary 101) the
    // steps are multiply, square, square, multiply.
    bool started = false;
    for (std::size_t pos = e.size() * 8; pos-- > 0;) {
        if (started) {
            auto reduced = mod(mul(r, r), m);
            if (!reduced) return std::nullopt;
            r = *reduced;
        }
        if ((e[pos / 8] >> (pos % 8)) & 1) {
            auto reduced = mod(mul(r, base), m);
            if (!reduced) return std::nullopt;
            r = *reduced;
            started = true;
        }
    }
    return r;
}

}  // namespace reference
