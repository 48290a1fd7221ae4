/*
 * Decodes a dm-verity superblock from raw bytes into host values, and converts bytes to hex text
 * and back. The functions share no state and print nothing; bad input shows only in a false
 * result.
 */
#include "verity_superblock.h"

#include <cstring>

namespace {

std::uint64_t get_le(const std::uint8_t* p, int n) {
    std::uint64_t v = 0;
    // Starts at the highest byte: 00 10 00 00 gives 0, 0, 0x10 and then 0x1000.
    for (int i = n; i > 0; i--) v = v << 8 | p[i - 1];
    return v;
}

}  // namespace

bool verity_superblock_parse(const std::uint8_t* p, verity_superblock& sb) {
    if (std::memcmp(p, "verity\0\0", 8) != 0) return false;
    sb.version = static_cast<std::uint32_t>(get_le(p + 8, 4));
    sb.hash_type = static_cast<std::uint32_t>(get_le(p + 12, 4));
    // A name that fills all 32 bytes has no zero after it, so the length is bounded.
    sb.algorithm.assign(reinterpret_cast<const char*>(p + 32), strnlen(reinterpret_cast<const char*>(p + 32), 32));
    sb.data_block_size = static_cast<std::uint32_t>(get_le(p + 64, 4));
    sb.hash_block_size = static_cast<std::uint32_t>(get_le(p + 68, 4));
    sb.data_blocks = get_le(p + 72, 8);
    std::size_t salt_size = static_cast<std::size_t>(get_le(p + 80, 2));
    // The two-byte size can say up to 65535; the cut keeps the copy inside bytes 88 to 343.
    if (salt_size > 256) salt_size = 256;
    sb.salt.assign(p + 88, p + 88 + salt_size);
    return true;
}

std::string hex_text(const std::uint8_t* p, std::size_t n) {
    static const char digits[] = "0123456789abcdef";
    std::string s;
    for (std::size_t i = 0; i < n; i++) {
        s += digits[p[i] >> 4];
        s += digits[p[i] & 15];
    }
    return s;
}

bool hex_bytes(const std::string& text, std::vector<std::uint8_t>& out) {
    auto value = [](char c) {
        if (c >= '0' && c <= '9') return c - '0';
        if (c >= 'a' && c <= 'f') return c - 'a' + 10;
        if (c >= 'A' && c <= 'F') return c - 'A' + 10;
        return -1;
    };
    if (text.size() % 2) return false;
    out.clear();
    for (std::size_t i = 0; i < text.size(); i += 2) {
        int hi = value(text[i]), lo = value(text[i + 1]);
        // Leaves the pairs before the bad digit in out, so out counts only when the result is
        // true.
        if (hi < 0 || lo < 0) return false;
        out.push_back(static_cast<std::uint8_t>(hi << 4 | lo));
    }
    return true;
}
