// Building and writing the signed image header.
#include "sealimg/vrty/header.h"

#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <new>

#include "common/bytes.h"
#include "common/write_all.h"
#include "sealimg/vrty/decimal.h"

namespace {

// The header area's padding, written from one block that lives as long as
// the process.
const std::uint8_t zero_block[VRTY_BLOCK] = {};

// Sectors of a region of `size` bytes rounded up to whole blocks.
std::uint32_t block_sectors(std::int32_t size) {
    std::uint32_t bytes = size > 0 ? static_cast<std::uint32_t>(size) : 0;
    std::uint32_t blocks = bytes / VRTY_BLOCK + (bytes % VRTY_BLOCK != 0);
    return blocks * (VRTY_BLOCK / VRTY_SECTOR);
}

// Copies at most `field` bytes of text; the zeros already there fill the rest.
void put_text(std::uint8_t* dst, const char* text, std::size_t field) {
    std::memcpy(dst, text, strnlen(text, field));
}

}  // namespace

std::unique_ptr<vrty_header> vrty_header_build(std::int32_t fs_size, std::int32_t hash_image_size,
                                               std::int32_t hash_sectors, const char* verity_hash,
                                               const char* hash_depth_text, const char* hash_algorithm) {
    std::unique_ptr<vrty_header> h(new (std::nothrow) vrty_header());
    if (!h) return nullptr;
    std::uint8_t* b = h->data();
    std::memcpy(b + VRTY_OFF_MAGIC, "VRTY", 4);
    b[VRTY_OFF_VERSION] = VRTY_VERSION;
    store_be32(b + VRTY_OFF_HEADER_SECTORS, VRTY_HEADER_SECTORS);
    store_be32(b + VRTY_OFF_FS_SECTORS, block_sectors(fs_size));
    store_be32(b + VRTY_OFF_HASH_IMAGE_SECTORS, block_sectors(hash_image_size));
    store_be32(b + VRTY_OFF_HASH_SECTORS, static_cast<std::uint32_t>(hash_sectors));
    b[VRTY_OFF_HASH_DEPTH] = static_cast<std::uint8_t>(decimal_to_i32(hash_depth_text));
    put_text(b + VRTY_OFF_HASH_ALGORITHM, hash_algorithm, VRTY_HASH_ALGORITHM_LEN);
    put_text(b + VRTY_OFF_VERITY_HASH, verity_hash, VRTY_VERITY_HASH_LEN);
    // The signature field stays zero until the header is signed.
    return h;
}

long vrty_header_write(int fd, const vrty_header& header) {
    if (!write_all(fd, header.data(), header.size())) return -1;
    std::size_t area = std::size_t(load_be32(header.data() + VRTY_OFF_HEADER_SECTORS)) * VRTY_SECTOR;
    std::size_t total = header.size();
    while (total < area) {
        std::size_t n = std::min(area - total, sizeof zero_block);
        if (!write_all(fd, zero_block, n)) return -1;
        total += n;
    }
    return static_cast<long>(total);
}

std::int32_t vrty_header_fs_bytes(const vrty_header& header) {
    return static_cast<std::int32_t>(load_be32(header.data() + VRTY_OFF_FS_SECTORS) * VRTY_SECTOR);
}
