// The dm-verity table file: its first 256 bytes, divided at single spaces.
// The values are cut in place in the text:
//   between the 7th and 8th space   hash tree depth
//   between the 8th and 9th space   hash algorithm
//   between the 9th and 10th space  hash sectors
//   after the 10th space            verity hash, less the text's last
//                                   character (the line's newline)
#pragma once

#include <cstddef>
#include <memory>

constexpr std::size_t VRTY_TABLE_LEN = 256;

struct vrty_table {
    // The bytes read plus one zero byte, so every value is terminated.
    std::unique_ptr<char[]> text;
    const char* hash_depth = nullptr;
    const char* hash_algorithm = nullptr;
    const char* hash_sectors = nullptr;
    const char* verity_hash = nullptr;
};

// Cuts the four values out of text[0..n) (text[n] must be writable and
// zero). False when the text has fewer than 10 spaces.
bool vrty_table_cut(char* text, std::size_t n, vrty_table& table);

// Obtains the text buffer, reads the start of `path` and cuts the values.
// 0 on success; -1 after a message on standard error.
int vrty_table_read(const char* path, vrty_table& table);
