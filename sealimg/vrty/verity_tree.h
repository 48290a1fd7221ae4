// Checking the file system region of a signed image against the dm-verity
// hash tree in its hash region, in one sequential pass. Each data block is
// hashed (SHA-256 of the block with the salt) and compared with its entry
// in the lowest level; each stored hash block is hashed and compared with its
// entry one level up, the top block with the root hash. Levels are stored
// top first; a tree over one data block has no levels and its root is that
// block's hash. The data blocks below a lowest-level block that fails its
// own check are not judged: its entries cannot be trusted. The blocks are
// hashed on every usable processor. Memory: the data blocks' hashes, and
// the stored blocks of one level with those of the level above.
#pragma once

#include <cstdint>
#include <vector>

#include "sealimg/vrty/image.h"

struct verity_tree_params {
    std::vector<std::uint8_t> salt;
    bool salt_first = true;  // format version 1; version 0 hashes it after the block
    std::uint32_t data_block_size = 4096;
    std::uint32_t hash_block_size = 4096;
    std::uint64_t data_blocks = 0;
    std::uint64_t tree_offset = 0;  // from the start of the hash region
};

// Messages on standard error, one per failed check; returns how many
// failed (a read that fails counts as one). When only the top block's hash
// differs from the root and its entries match the level below, the root
// of the header is named as what does not match.
int verity_tree_check(const vrty_image& img, const verity_tree_params& p, const std::uint8_t* root);

// The bytes of the file system region after the first `covered` must be
// zero: the padding after the file system image, where no hash protects
// them. 0, or 1 after a message naming the first byte that is not.
int verity_check_padding(const vrty_image& img, std::uint64_t covered);
