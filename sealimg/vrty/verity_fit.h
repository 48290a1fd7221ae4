// What a hash image that starts with a dm-verity superblock requires of the
// table that goes with it: the superblock's hash algorithm, the depth and
// size in sectors of the tree it describes over the file system image,
// and the root hash, which is the hash of the top hash block (of the one
// data block, for a tree without levels). The build run refuses a table
// that contradicts it; -table writes the table from it.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

#include "sealimg/vrty/table.h"
#include "sealimg/vrty/verity_superblock.h"

struct verity_fit {
    verity_superblock sb;
    std::size_t digest_size = 0;
    std::size_t depth = 0;  // levels of the hash tree
    std::uint64_t hash_sectors = 0;
    std::string root;  // lower-case hexadecimal
};

// Bytes of a digest of the named algorithm; 0 for a name sealimg cannot
// compute.
std::size_t verity_digest_size(const std::string& algorithm);

// Reads the superblock of `hash_image` and the block the root hash covers.
// 1 when the hash image has no superblock (nothing to go by); 0 with `fit`
// filled; -1 after a message when the superblock is damaged or names an
// algorithm sealimg cannot compute, its data blocks do not fit in the
// `fs_size` bytes of `fs_image`, the hash image is too short for its tree,
// or a read fails.
int verity_fit_read(const char* fs_image, std::uint64_t fs_size, const char* hash_image, verity_fit& fit);

// The table's values against `fit` (null: no superblock, so only the root
// hash's length against the table's algorithm, when sealimg knows it). One
// message on standard error per value that does not fit, naming the
// table's value and the one that fits; returns how many.
int verity_fit_check_table(const vrty_table& table, const char* table_file, const char* hash_image,
                           const verity_fit* fit);
