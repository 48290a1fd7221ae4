// The dm-verity superblock that may start a hash image: 512 bytes, numbers
// little-endian.
//   0  8   signature "verity" and two zero bytes
//   8  4   superblock version (1)
//   12 4   hash type: 1 hashes the salt before the block, 0 after it
//   16 16  uuid
//   32 32  hash algorithm name, zero-filled
//   64 4   data block size      68 4  hash block size
//   72 8   data blocks          80 2  salt size
//   88 256 salt
// The hash tree follows at the next hash block boundary.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

constexpr std::size_t VERITY_SUPERBLOCK_LEN = 512;

enum class superblock_kind { absent, valid, damaged };

struct verity_superblock {
    std::uint32_t version = 0;
    std::uint32_t hash_type = 0;
    std::string algorithm;
    std::uint32_t data_block_size = 0;
    std::uint32_t hash_block_size = 0;
    std::uint64_t data_blocks = 0;
    std::vector<std::uint8_t> salt;
    std::string damage;  // for a damaged superblock: what is wrong with it
};

// The 512 bytes of sb with `uuid` (16 bytes) at p; sb.salt holds at most
// 256 bytes.
void verity_superblock_store(const verity_superblock& sb, const std::uint8_t* uuid, std::uint8_t* p);

// False when the 512 bytes at p do not start with the signature. A salt
// size past the salt field is cut to the field.
bool verity_superblock_parse(const std::uint8_t* p, verity_superblock& sb);

// Tells a hash image without a superblock from one whose superblock is
// damaged: the signature is there but a field is out of its range, or the
// signature is damaged but the fields around it are those of a superblock
// (hash tree bytes never look like that). For a damaged one sb.damage
// says what is wrong ("its version is 3, not 1").
superblock_kind verity_superblock_probe(const std::uint8_t* p, verity_superblock& sb);

// True for a block size the hash tree can have: a power of two from 512
// to 1048576 bytes.
bool verity_block_size_usable(std::uint32_t size);

// Lower-case hex of n bytes.
std::string hex_text(const std::uint8_t* p, std::size_t n);
// The bytes of hex text (an even number of digits, either case); false
// for anything else.
bool hex_bytes(const std::string& text, std::vector<std::uint8_t>& out);
