// Resolving an ARM (A32) B or BL whose target lies in its own section.
#pragma once

#include <cstdint>
#include <optional>

// The word of branch instruction W at section offset P once it jumps to
// symbol value S, with the addend taken from W's own offset field. Empty
// when the branch must be left to the module loader: W is no A32 B/BL, the
// target is a Thumb function, or the distance does not fit the branch.
std::optional<uint32_t> fix_branch(uint32_t W, uint32_t S, uint32_t P);
