// The salted SHA-256 of many blocks at once, for the hash tree: the blocks
// of one level are independent, so they are hashed on several threads.
// Each thread takes the next piece of a few MiB in file order, reads it
// with one pread and hashes its blocks, so the reads stay large and close
// to sequential while all threads work.
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

#include "sealimg/crypto/sha256.h"

constexpr std::size_t VERITY_DIGEST_LEN = 32;

// SHA-256 of a block with the salt before it (format version 1) or after
// it (version 0). The state after a leading salt is worked out once.
struct salted_sha256 {
    sha256_state start{};
    std::vector<std::uint8_t> salt;
    bool salt_first = true;

    salted_sha256(const std::vector<std::uint8_t>& salt, bool salt_first);
    void operator()(const std::uint8_t* block, std::size_t n, std::uint8_t* out) const;
};

// Where a read of the blocks failed: errno (0 when the file ended first)
// and the bytes asked for.
struct block_read_failure {
    int error = 0;
    std::uint64_t at = 0, end = 0;
};

// Hashes `count` blocks of `block_size` bytes that start at `offset` of
// `fd` into out (32 bytes per block, in block order), on up to `threads`
// threads. False when a read fails or the file ends early, with the first
// such failure in `failure`; out is then incomplete. False with
// failure.error ENOMEM when the read buffers cannot be had.
bool hash_file_blocks(int fd, std::uint64_t offset, std::uint64_t count, std::uint32_t block_size,
                      const salted_sha256& hash, std::uint8_t* out, int threads, block_read_failure& failure);

// The same over blocks held in memory.
void hash_memory_blocks(const std::uint8_t* data, std::uint64_t count, std::uint32_t block_size,
                        const salted_sha256& hash, std::uint8_t* out, int threads);
