// The branch fix on its own: where the rewritten branch lands, and which
// branches are left to the module loader.
#include <gtest/gtest.h>

#include "modpare/arm_branch.h"

namespace {

// An expected value of nullopt means that fix_branch must decline the word, not that it returns it
// unchanged.
struct fix_case {
    const char* what;
    uint32_t W, S, P;
    std::optional<uint32_t> expected;
};

TEST(FixBranch, ResolvesOrKeepsEachKind) {
    // The new offset field is (S + A - P) / 4, where A is the old field, sign-extended, times 4.
    // In the first case A is -8, so 0x100 - 8 - 0x10 = 0xE8, and 0xE8 / 4 = 0x3A. The byte
    // distance must lie from -0x2000000 to 0x1FFFFFC, which the farthest cases hit exactly and the
    // next two miss by one word.
    const fix_case cases[] = {
        {"BL, addend -8 (the worked example)", 0xEBFFFFFE, 0x100, 0x10, 0xEB00003A},
        {"B keeps its opcode", 0xEAFFFFFE, 0x100, 0x14, 0xEA000039},
        {"conditional BL keeps its condition", 0x0BFFFFFE, 0x100, 0x18, 0x0B000038},
        {"backwards", 0x1AFFFFFE, 0x0, 0x2C, 0x1AFFFFF3},
        {"addend other than -8", 0xEB000001, 0x20, 0x0, 0xEB000009},
        {"farthest forward", 0xEBFFFFFE, 0x1FFFFFC + 8, 0x0, 0xEB7FFFFF},
        {"farthest backward", 0xEBFFFFFE, 0x0, 0x2000000 - 8, 0xEB800000},
        {"one word too far forward", 0xEBFFFFFE, 0x2000000 + 8, 0x0, std::nullopt},
        {"one word too far backward", 0xEBFFFFFE, 0x0, 0x2000000 - 4, std::nullopt},
        {"Thumb target", 0xEBFFFFFE, 0x105, 0x10, std::nullopt},
        {"target not word aligned", 0xEBFFFFFE, 0x102, 0x10, std::nullopt},
        {"BLX (condition 1111)", 0xFAFFFFFE, 0x100, 0x10, std::nullopt},
        {"not a branch", 0xE1A00000, 0x100, 0x10, std::nullopt},
    };
    for (const fix_case& c : cases) {
        std::optional<uint32_t> got = fix_branch(c.W, c.S, c.P);
        EXPECT_EQ(got.has_value(), c.expected.has_value()) << c.what;
        if (got && c.expected) {
            EXPECT_EQ(*got, *c.expected) << std::hex << c.what << " got " << *got;
        }
    }
}

// Whatever is rewritten lands where the loader would have put it:
// P + 8 + imm24 * 4 == S + A + 8 for the loader's A = imm24_old * 4.
TEST(FixBranch, RewrittenBranchLandsOnTheTarget) {
    for (uint32_t P : {0u, 0x40u, 0x1000u, 0x1FFF000u})
        for (uint32_t S : {0u, 0x80u, 0x1234u * 4, 0x1FFFF00u})
            for (uint32_t W : {0xEBFFFFFEu, 0xEA000010u, 0x5BFFFF00u}) {
                std::optional<uint32_t> got = fix_branch(W, S, P);
                // The left shift drops the condition and opcode byte, and the arithmetic right
                // shift by 6 extends the sign and leaves the field times 4: 0xEBFFFFFE becomes
                // 0xFFFFFE00, then -8.
                int64_t A = int64_t(int32_t(W << 8) >> 6);
                int64_t lands_loader = int64_t(S) + A + 8;
                if (!got) {
                    // Every S and P here is word aligned and no W has condition 1111, so distance
                    // is the only accepted reason for declining.
                    int64_t D = lands_loader - 8 - P;
                    EXPECT_TRUE(D < -(int64_t(1) << 25) || D >= (int64_t(1) << 25));
                    continue;
                }
                int64_t imm = int64_t(int32_t(*got << 8) >> 8);
                EXPECT_EQ(int64_t(P) + 8 + imm * 4, lands_loader) << std::hex << W << " " << S << " " << P;
                // Condition and opcode must survive, since only the low 24 bits may change.
                EXPECT_EQ(*got >> 24, W >> 24);
            }
}

}  // namespace
