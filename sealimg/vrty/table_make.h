// sealimg -table fs_image hash_image root_hash table_file: writes the table
// line that fits a hash image with a verity superblock, checked against the
// root hash that the hash image was made with.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

#include "sealimg/vrty/verity_superblock.h"

// 0 after the line and "Table file NAME written." on standard output; 1
// after a message on standard error.
int vrty_table_make(const char* fs_image, const char* hash_image, const char* root_hash, const char* table_file);

// The table line for a tree of `depth` levels whose superblock and levels
// take `hash_sectors` sectors, with its root hash (hex), newline included:
// start, length in sectors, target, format version, the two devices (names
// for the reader; sealimg uses none of the first seven values), data block
// size; then depth, algorithm, hash sectors and root hash.
std::string verity_table_line(const verity_superblock& sb, std::size_t depth, std::uint64_t hash_sectors,
                              const std::string& root);

// Writes `line` as table file `path`. 0, or 1 after a message.
int verity_table_write(const char* path, const std::string& line);
