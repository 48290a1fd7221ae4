// Machine-word arithmetic under the multi-precision numbers: unsigned
// integers as arrays of limbs, least significant first, with a fixed count
// given by the caller. Limbs are 64 bits where the compiler has a 128-bit
// product, 32 bits with 64-bit products elsewhere (32-bit builds).
// Nothing here allocates; callers pass the room.
#pragma once

#include <cstdint>

#if defined(__SIZEOF_INT128__)
using limb = std::uint64_t;
using dlimb = unsigned __int128;
#else
using limb = std::uint32_t;
using dlimb = std::uint64_t;
#endif
constexpr unsigned LIMB_BITS = sizeof(limb) * 8;
constexpr unsigned LIMB_BYTES = sizeof(limb);

// Limbs that hold `bytes` digits.
constexpr std::uint32_t limbs_for(std::uint32_t bytes) { return (bytes + LIMB_BYTES - 1) / LIMB_BYTES; }

// out[0..n) from `len` digits (least significant first), zero above them.
void limbs_load(limb* out, std::uint32_t n, const std::uint8_t* digits, std::uint32_t len);
// Writes the low `len` digits of a[0..n), zeros where a has none.
void limbs_store(std::uint8_t* digits, std::uint32_t len, const limb* a, std::uint32_t n);
// Limbs up to the highest non-zero one (0 for zero).
std::uint32_t limbs_used(const limb* a, std::uint32_t n);
// Digits up to the highest non-zero one (0 for zero).
std::uint32_t limbs_digit_count(const limb* a, std::uint32_t n);

// out[0..na+nb) = a × b; out must not overlap a or b.
void limbs_mul(limb* out, const limb* a, std::uint32_t na, const limb* b, std::uint32_t nb);

// r[0..nv) = u mod v, by long division on limbs. v[nv-1] must not be zero.
// work holds nu + nv + 1 limbs. r may be u.
void limbs_rem(limb* r, const limb* u, std::uint32_t nu, const limb* v, std::uint32_t nv, limb* work);

// Montgomery arithmetic modulo an odd m of k limbs, R = 2^(k × LIMB_BITS).
struct montgomery {
    const limb* m;
    std::uint32_t k;
    limb m_inv;  // -m^-1 mod 2^LIMB_BITS
};
montgomery montgomery_for(const limb* m, std::uint32_t k);
// out = a × b × R^-1 mod m for a < m and b < R: the product, then a
// reduction that clears one limb per round and subtracts m once more under
// a mask. The same operations run whatever the values. t holds 2k limbs;
// out may be a or b.
void montgomery_mul(const montgomery& ctx, limb* out, const limb* a, const limb* b, limb* t);
// out = a^2 × R^-1 mod m for a < m, with about half the products.
void montgomery_sqr(const montgomery& ctx, limb* out, const limb* a, limb* t);
