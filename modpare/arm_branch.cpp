#include "modpare/arm_branch.h"

namespace {

uint32_t bits(uint32_t val, int hi, int lo) { return (val >> lo) & ((1u << (hi - lo + 1)) - 1); }

int64_t sign_extend(uint64_t val, int n) {
    uint64_t sign = uint64_t(1) << (n - 1);
    return int64_t((val & ((sign << 1) - 1)) ^ sign) - int64_t(sign);
}

// B and BL with a condition: bits 27..25 are 101. Condition 1111 is BLX,
// which switches to Thumb state and must not be rewritten as a plain branch.
bool is_arm_branch(uint32_t W) { return bits(W, 27, 25) == 0b101 && bits(W, 31, 28) != 0xF; }

}  // namespace

std::optional<uint32_t> fix_branch(uint32_t W, uint32_t S, uint32_t P) {
    // A Thumb target (bit 0 of S) needs a BLX or a veneer from the loader.
    if (!is_arm_branch(W) || (S & 1)) return std::nullopt;
    int64_t A = sign_extend(uint64_t(bits(W, 23, 0)) << 2, 26);
    int64_t D = int64_t(S) + A - int64_t(P);
    // imm24 holds a signed 26-bit, word-aligned distance.
    if (D < -(int64_t(1) << 25) || D >= (int64_t(1) << 25) || (D & 3)) return std::nullopt;
    return (W & 0xFF000000u) | bits(uint32_t(D), 25, 2);
}
