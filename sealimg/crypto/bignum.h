// Unsigned multi-precision integers stored as 8-bit digits: storage,
// comparison, the bit-serial steps of long division, products and
// remainders. Products and remainders are computed on machine words; their
// results, storage lengths included, are those of the digit-by-digit
// methods described with each operation.
//
// A number owns its digits; byte i weighs 256^i. `len` is the storage length,
// not the size of the value: zero bytes at the top are allowed and only
// bignum_trim drops them.
//
// Ownership follows the numbers: an in-place operation takes its first number
// by value (the caller moves it in) and hands it back on success. On failure
// it returns null and the number is gone, so the caller's reference can never
// be released twice. Operations that create a number return it or null.
#pragma once

#include <cstdint>
#include <memory>

struct bignum {
    std::unique_ptr<std::uint8_t[]> data;  // `len` digits, least significant first
    std::uint32_t len = 0;
};

// Releases the digits and the record; null is accepted and ignored.
void bignum_free(bignum* a);

struct bignum_deleter {
    void operator()(bignum* a) const { bignum_free(a); }
};
using bignum_ptr = std::unique_ptr<bignum, bignum_deleter>;

// n digits, all zero; null when memory runs out.
bignum_ptr bignum_new(std::uint32_t n);
// Same `len`, same digits.
bignum_ptr bignum_clone(const bignum& a);
std::uint32_t bignum_length(const bignum& a);

// a takes the value of the n bytes read most significant first; `len` ends as
// the larger of its old value and n.
bignum_ptr bignum_from_bytes(bignum_ptr a, const std::uint8_t* bytes, std::uint32_t n);
// Writes all `len` digits, most significant first (leading zeros included);
// returns `len`.
std::uint32_t bignum_to_bytes(const bignum& a, std::uint8_t* out);

// `len` becomes n: new top bytes are zero, dropped top bytes cut the value.
bignum_ptr bignum_resize(bignum_ptr a, std::uint32_t n);
// Drops the zero bytes at the top; a trimmed zero is one zero byte.
bignum_ptr bignum_trim(bignum_ptr a);

// 1, 0 or -1 as a > b, a = b, a < b by value, whatever their lengths.
int bignum_compare(const bignum& a, const bignum& b);

// a - b; fails (null) when b > a. `len` does not change.
bignum_ptr bignum_sub(bignum_ptr a, const bignum& b);
// 2a + bit; grows by one byte when a carry is left.
bignum_ptr bignum_shl1(bignum_ptr a, int bit);
// a × b, trimmed (a zero keeps one digit). b may be a itself.
bignum_ptr bignum_mul(bignum_ptr a, const bignum& b);

// Binary long division: q = n div d, r = n mod d; returns 1, or 0 after
// releasing q and r (both set to null) when d is zero or memory runs out.
// Only q and r change.
int bignum_divmod(const bignum& n, const bignum& d, bignum_ptr& q, bignum_ptr& r);
// x mod m; x keeps its `len`. Fails (null) when m is zero.
bignum_ptr bignum_mod(bignum_ptr x, const bignum& m);
