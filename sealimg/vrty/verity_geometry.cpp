#include "sealimg/vrty/verity_geometry.h"

#include "sealimg/vrty/verity_superblock.h"

verity_geometry verity_geometry_of(std::uint64_t data_blocks, std::uint32_t hash_block_size,
                                   std::size_t digest_size, bool superblock) {
    verity_geometry g;
    g.digests_per_block = 1;
    while (g.digests_per_block * 2 * digest_size <= hash_block_size) g.digests_per_block *= 2;
    for (std::uint64_t count = data_blocks; count > 1;) {
        count = (count + g.digests_per_block - 1) / g.digests_per_block;
        g.level_blocks.push_back(count);
        g.tree_blocks += count;
    }
    if (superblock) g.tree_offset = (VERITY_SUPERBLOCK_LEN + hash_block_size - 1) / hash_block_size * hash_block_size;
    g.image_bytes = g.tree_offset + g.tree_blocks * hash_block_size;
    return g;
}
