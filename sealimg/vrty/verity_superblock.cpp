#include "sealimg/vrty/verity_superblock.h"

#include <algorithm>
#include <cstdio>
#include <cstring>

#include "common/bytes.h"

void verity_superblock_store(const verity_superblock& sb, const std::uint8_t* uuid, std::uint8_t* p) {
    std::memset(p, 0, VERITY_SUPERBLOCK_LEN);
    std::memcpy(p, "verity", 6);
    store_le32(p + 8, sb.version);
    store_le32(p + 12, sb.hash_type);
    std::memcpy(p + 16, uuid, 16);
    std::memcpy(p + 32, sb.algorithm.data(), std::min<std::size_t>(sb.algorithm.size(), 32));
    store_le32(p + 64, sb.data_block_size);
    store_le32(p + 68, sb.hash_block_size);
    store_le64(p + 72, sb.data_blocks);
    const std::size_t salt_size = std::min<std::size_t>(sb.salt.size(), 256);
    store_le16(p + 80, static_cast<std::uint16_t>(salt_size));
    if (salt_size) std::memcpy(p + 88, sb.salt.data(), salt_size);
}

bool verity_superblock_parse(const std::uint8_t* p, verity_superblock& sb) {
    if (std::memcmp(p, "verity\0\0", 8) != 0) return false;
    sb.version = load_le32(p + 8);
    sb.hash_type = load_le32(p + 12);
    sb.algorithm.assign(reinterpret_cast<const char*>(p + 32), strnlen(reinterpret_cast<const char*>(p + 32), 32));
    sb.data_block_size = load_le32(p + 64);
    sb.hash_block_size = load_le32(p + 68);
    sb.data_blocks = load_le64(p + 72);
    std::size_t salt_size = std::size_t{load_le16(p + 80)};
    if (salt_size > 256) salt_size = 256;
    sb.salt.assign(p + 88, p + 88 + salt_size);
    return true;
}

bool verity_block_size_usable(std::uint32_t size) {
    return size >= 512 && size <= (1u << 20) && (size & (size - 1)) == 0;
}

superblock_kind verity_superblock_probe(const std::uint8_t* p, verity_superblock& sb) {
    static const std::uint8_t signature[8] = {'v', 'e', 'r', 'i', 't', 'y', 0, 0};
    int signature_bytes = 0;
    for (int i = 0; i < 8; i++) signature_bytes += p[i] == signature[i];
    const bool signed_ok = signature_bytes == 8;
    // Decode the fields whatever the signature, to judge them.
    std::uint8_t copy[VERITY_SUPERBLOCK_LEN];
    std::memcpy(copy, p, sizeof copy);
    std::memcpy(copy, signature, sizeof signature);
    verity_superblock_parse(copy, sb);
    const std::size_t salt_size = std::size_t{load_le16(p + 80)};
    const std::size_t name_len = strnlen(reinterpret_cast<const char*>(p + 32), 32);
    bool name_ok = name_len > 0 && name_len < 32;
    for (std::size_t i = 0; i < name_len; i++) name_ok = name_ok && p[32 + i] > 0x20 && p[32 + i] < 0x7f;

    std::string damage;
    char text[160];
    if (sb.version != 1) {
        std::snprintf(text, sizeof text, "its version is %u, not 1", sb.version);
        damage = text;
    } else if (sb.hash_type > 1) {
        std::snprintf(text, sizeof text, "its format version is %u, not 0 or 1", sb.hash_type);
        damage = text;
    } else if (!name_ok) {
        damage = "its hash algorithm name is not a name";
    } else if (!verity_block_size_usable(sb.data_block_size) || !verity_block_size_usable(sb.hash_block_size)) {
        std::snprintf(text, sizeof text, "its block sizes %u and %u are not powers of two from 512 to 1048576",
                      sb.data_block_size, sb.hash_block_size);
        damage = text;
    } else if (salt_size > 256) {
        std::snprintf(text, sizeof text, "its salt size %zu is more than 256", salt_size);
        damage = text;
    } else if (sb.data_blocks == 0) {
        damage = "it covers no data blocks";
    }
    if (signed_ok) {
        sb.damage = damage;
        return damage.empty() ? superblock_kind::valid : superblock_kind::damaged;
    }
    // Most of the signature, or every other field as a superblock has it.
    if (signature_bytes >= 6 || damage.empty()) {
        sb.damage = "its signature is not \"verity\"";
        return superblock_kind::damaged;
    }
    sb = verity_superblock{};
    return superblock_kind::absent;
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
        if (hi < 0 || lo < 0) return false;
        out.push_back(static_cast<std::uint8_t>(hi << 4 | lo));
    }
    return true;
}
