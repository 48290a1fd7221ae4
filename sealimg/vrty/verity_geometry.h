// The shape of a dm-verity hash tree: how many levels it has over a number
// of data blocks and where they lie in the hash image. A hash block holds
// the largest power of two of digests that fits; each level hashes the one
// below, up to a level of one block. One data block needs no level: its
// hash is the root. With a superblock the levels start at the first hash
// block after it, the top level first.
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

struct verity_geometry {
    std::vector<std::uint64_t> level_blocks;  // blocks per level, the lowest first
    std::uint64_t digests_per_block = 0;
    std::uint64_t tree_offset = 0;  // bytes from the start of the hash image
    std::uint64_t tree_blocks = 0;
    std::uint64_t image_bytes = 0;  // superblock area and tree
    std::size_t levels() const { return level_blocks.size(); }
};

// digest_size must be at least 1 and at most hash_block_size.
verity_geometry verity_geometry_of(std::uint64_t data_blocks, std::uint32_t hash_block_size,
                                   std::size_t digest_size, bool superblock);
