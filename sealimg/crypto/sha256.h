// SHA-256 over a byte stream, fed in pieces of any size.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <memory>

struct sha256_state {
    std::uint32_t h[8];           // intermediate hash value
    std::uint8_t block[64];       // bytes of the current, incomplete block
    std::uint32_t block_len;      // bytes held in `block`, 0 to 64
    std::uint64_t bit_count;      // message bits taken in so far
};

using sha256_hash = std::array<std::uint8_t, 32>;

void sha256_free(sha256_state* state);

struct sha256_deleter {
    void operator()(sha256_state* s) const { sha256_free(s); }
};
using sha256_ptr = std::unique_ptr<sha256_state, sha256_deleter>;

// A fresh state; null when memory runs out.
sha256_ptr sha256_new();
// Puts a state that the caller holds into its starting form.
void sha256_init(sha256_state& state);
// Takes in len more message bytes (0 changes nothing).
void sha256_update(sha256_state& state, const std::uint8_t* data, std::size_t len);
// Pads, compresses the last block(s) and returns the 32-byte digest, or null
// when memory runs out. The state is spent afterwards.
std::unique_ptr<sha256_hash> sha256_final(sha256_state& state);
// As sha256_final, into the caller's 32 bytes; allocates nothing.
void sha256_finish(sha256_state& state, std::uint8_t* out);
// sha256_update followed by sha256_final.
std::unique_ptr<sha256_hash> sha256_digest(sha256_state& state, const std::uint8_t* data,
                                           std::size_t len);
