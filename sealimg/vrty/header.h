// The signed image header: a 231-byte record of unaligned big-endian fields
// at the head of a 4096-byte header area, then the file system image padded
// to whole 4096-byte blocks, then the hash image, unpadded.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <memory>

constexpr std::size_t VRTY_RSAKEY_LEN = 128;  // modulus, private exponent, signature
constexpr std::size_t VRTY_HEADER_LEN = 231;
constexpr std::uint32_t VRTY_SECTOR = 512;
constexpr std::uint32_t VRTY_BLOCK = 4096;
constexpr std::uint32_t VRTY_HEADER_SECTORS = 8;
constexpr std::uint8_t VRTY_VERSION = 2;

// Field offsets and sizes.
constexpr std::size_t VRTY_OFF_MAGIC = 0;             // 4 letters "VRTY"
constexpr std::size_t VRTY_OFF_VERSION = 4;           // 1 byte
constexpr std::size_t VRTY_OFF_HEADER_SECTORS = 5;    // be32
constexpr std::size_t VRTY_OFF_FS_SECTORS = 9;        // be32
constexpr std::size_t VRTY_OFF_HASH_DEPTH = 13;       // 1 byte
constexpr std::size_t VRTY_OFF_HASH_ALGORITHM = 14;   // text
constexpr std::size_t VRTY_HASH_ALGORITHM_LEN = 16;
constexpr std::size_t VRTY_OFF_HASH_IMAGE_SECTORS = 30;  // be32
constexpr std::size_t VRTY_OFF_HASH_SECTORS = 34;     // be32, two's complement
constexpr std::size_t VRTY_OFF_VERITY_HASH = 38;      // text
constexpr std::size_t VRTY_VERITY_HASH_LEN = 65;
constexpr std::size_t VRTY_OFF_SIGNATURE = 103;       // 128 bytes, big-endian
constexpr std::size_t VRTY_SIGNED_LEN = VRTY_OFF_SIGNATURE;  // bytes 0 to 102 are signed

static_assert(VRTY_OFF_HASH_ALGORITHM + VRTY_HASH_ALGORITHM_LEN == VRTY_OFF_HASH_IMAGE_SECTORS);
static_assert(VRTY_OFF_VERITY_HASH + VRTY_VERITY_HASH_LEN == VRTY_OFF_SIGNATURE);
static_assert(VRTY_OFF_SIGNATURE + VRTY_RSAKEY_LEN == VRTY_HEADER_LEN);

using vrty_header = std::array<std::uint8_t, VRTY_HEADER_LEN>;


// A new zeroed header filled from the run's values, or null when memory runs
// out. The texts are copied; a text longer than its field is cut to the field
// (the caller refuses such texts before it gets here).
std::unique_ptr<vrty_header> vrty_header_build(std::int32_t fs_size, std::int32_t hash_image_size,
                                               std::int32_t hash_sectors, const char* verity_hash,
                                               const char* hash_depth_text, const char* hash_algorithm);

// Writes the whole header area at fd's current position: 4096 bytes, or -1
// when a write fails (errno is left for the caller's report).
long vrty_header_write(int fd, const vrty_header& header);

// fs_sectors × 512: the file system region's length, padding included.
std::int32_t vrty_header_fs_bytes(const vrty_header& header);
