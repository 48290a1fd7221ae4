// SHA-256: initial values, round constants, message schedule and
// compression of the hash standard, with the usual length padding.
#include "sealimg/crypto/sha256.h"

#include <algorithm>
#include <cstring>
#include <new>

#include "common/bytes.h"
#include "sealimg/crypto/sha256_blocks.h"

namespace {

constexpr std::uint32_t initial_h[8] = {
    0x6a09e667, 0xbb67ae85, 0x3c6ef372, 0xa54ff53a, 0x510e527f, 0x9b05688c, 0x1f83d9ab, 0x5be0cd19,
};

// n must lie in 1 to 31, because shifting a 32-bit word by 32 is undefined.
constexpr std::uint32_t rotr(std::uint32_t x, int n) { return (x >> n) | (x << (32 - n)); }

void compress_one(std::uint32_t h[8], const std::uint8_t* block) {
    std::uint32_t w[64];
    for (int t = 0; t < 16; t++) w[t] = load_be32(block + 4 * t);
    // Each word draws on four earlier ones: w[16] comes from w[0], w[1], w[9] and w[14].
    for (int t = 16; t < 64; t++) {
        std::uint32_t s0 = rotr(w[t - 15], 7) ^ rotr(w[t - 15], 18) ^ (w[t - 15] >> 3);
        std::uint32_t s1 = rotr(w[t - 2], 17) ^ rotr(w[t - 2], 19) ^ (w[t - 2] >> 10);
        w[t] = w[t - 16] + s0 + w[t - 7] + s1;
    }
    std::uint32_t a = h[0], b = h[1], c = h[2], d = h[3], e = h[4], f = h[5], g = h[6], hh = h[7];
    for (int t = 0; t < 64; t++) {
        std::uint32_t t1 = hh + (rotr(e, 6) ^ rotr(e, 11) ^ rotr(e, 25)) + ((e & f) ^ (~e & g)) +
                           sha256_round_constants[t] + w[t];
        std::uint32_t t2 = (rotr(a, 2) ^ rotr(a, 13) ^ rotr(a, 22)) + ((a & b) ^ (a & c) ^ (b & c));
        // The words move down starting from hh, so each is copied before it is overwritten; e
        // takes d + t1 before d becomes c.
        hh = g;
        g = f;
        f = e;
        e = d + t1;
        d = c;
        c = b;
        b = a;
        a = t1 + t2;
    }
    h[0] += a;
    h[1] += b;
    h[2] += c;
    h[3] += d;
    h[4] += e;
    h[5] += f;
    h[6] += g;
    h[7] += hh;
}

void compress(std::uint32_t h[8], const std::uint8_t* data, std::size_t blocks = 1) {
    // Initialised on the first call only, so the choice is made once and later calls just go
    // through the pointer.
    static const sha256_blocks_fn best = sha256_blocks_best();
    best(h, data, blocks);
}

}  // namespace

void sha256_blocks_portable(std::uint32_t h[8], const std::uint8_t* data, std::size_t blocks) {
    for (; blocks > 0; blocks--, data += 64) compress_one(h, data);
}

sha256_blocks_fn sha256_blocks_best() {
    const sha256_blocks_fn fast = sha256_blocks_accelerated();
    return fast ? fast : sha256_blocks_portable;
}

void sha256_free(sha256_state* state) { delete state; }

sha256_ptr sha256_new() {
    // new leaves the fields unset here; sha256_init gives them their values.
    sha256_ptr s(new (std::nothrow) sha256_state);
    if (!s) return nullptr;
    sha256_init(*s);
    return s;
}

void sha256_init(sha256_state& s) {
    std::memcpy(s.h, initial_h, sizeof s.h);
    std::memset(s.block, 0, sizeof s.block);
    s.block_len = 0;
    s.bit_count = 0;
}

void sha256_update(sha256_state& s, const std::uint8_t* data, std::size_t len) {
    if (len == 0) return;
    // Wraps modulo 2^64, which matches the 64-bit length field that sha256_finish writes.
    s.bit_count += static_cast<std::uint64_t>(len) * 8;
    // First complete a partly filled block.
    if (s.block_len > 0) {
        // With 60 bytes held and 10 arriving, 4 complete the block and 6 go on to the code below.
        std::size_t take = std::min<std::size_t>(64 - s.block_len, len);
        std::memcpy(s.block + s.block_len, data, take);
        s.block_len += static_cast<std::uint32_t>(take);  // at most 64
        data += take;
        len -= take;
        if (s.block_len < 64) return;
        compress(s.h, s.block);
        s.block_len = 0;
    }
    // Then whole blocks straight from the input; the rest waits in `block`.
    const std::size_t whole = len / 64;
    if (whole) compress(s.h, data, whole);
    data += whole * 64;
    len -= whole * 64;
    if (len) std::memcpy(s.block, data, len);
    // Staying below 64 leaves sha256_finish room for its 0x80 byte.
    s.block_len = static_cast<std::uint32_t>(len);  // below 64
}

void sha256_finish(sha256_state& s, std::uint8_t* out) {
    s.block[s.block_len++] = 0x80;
    // The length needs the last 8 bytes of a block. A tail of 55 bytes becomes 56 with the marker
    // and fits in one block; a tail of 56 becomes 57, so this block is zero-filled and compressed,
    // and the length goes into a second one.
    if (s.block_len > 56) {
        std::memset(s.block + s.block_len, 0, 64 - s.block_len);
        compress(s.h, s.block);
        s.block_len = 0;
    }
    std::memset(s.block + s.block_len, 0, 56 - s.block_len);
    // Most significant byte first: i = 0 shifts by 56, i = 7 by 0.
    for (int i = 0; i < 8; i++) s.block[56 + i] = static_cast<std::uint8_t>(s.bit_count >> (56 - 8 * i));
    compress(s.h, s.block);
    s.block_len = 64;
    for (int i = 0; i < 8; i++) store_be32(out + 4 * i, s.h[i]);
}

std::unique_ptr<sha256_hash> sha256_final(sha256_state& s) {
    // Allocated before the state is touched, so after a null result the same state can still be
    // finished.
    std::unique_ptr<sha256_hash> out(new (std::nothrow) sha256_hash);
    if (!out) return nullptr;
    sha256_finish(s, out->data());
    return out;
}

std::unique_ptr<sha256_hash> sha256_digest(sha256_state& s, const std::uint8_t* data, std::size_t len) {
    // The data is taken in even if the result is then null, so a retry must call sha256_final
    // alone.
    sha256_update(s, data, len);
    return sha256_final(s);
}
