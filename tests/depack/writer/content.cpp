// Generated file contents: zeros, random bytes, text-like words, or a mix
// that changes kind every 32 KiB (random, text, half text and half random,
// now and then zeros), so that blocks of one file compress differently.
#include "content.h"

#include <algorithm>
#include <stdexcept>

namespace testimg {

// Produces any byte range of a file from its description, without holding the file in memory.
// Generated kinds are made in chunks whose bytes depend only on the seed, the fill and the chunk's
// index, so overlapping or out-of-order reads agree. Literal and sparse contents take their data
// from the bytes given instead.
static const uint64_t chunk_size = 4096;
// A whole multiple of chunk_size, so a chunk never spans two regions.
static const uint64_t mix_region = 32768;

// Scatters nearby inputs, such as successive chunk indexes, over the full 64 bits. It relies on
// unsigned overflow wrapping.
static uint64_t mix64(uint64_t x) {
    x += 0x9E3779B97F4A7C15ull;
    x = (x ^ (x >> 30)) * 0xBF58476D1CE4E5B9ull;
    x = (x ^ (x >> 27)) * 0x94D049BB133111EBull;
    return x ^ (x >> 31);
}

static void random_bytes(uint64_t state, char* out, size_t n) {
    for (size_t i = 0; i < n; i += 8) {
        uint64_t v = mix64(state + i);
        // Low byte first by shifting, so the output is the same on any host byte order.
        for (size_t k = 0; k < 8 && i + k < n; k++) out[i + k] = static_cast<char>(v >> (8 * k));
    }
}

static void text_bytes(uint64_t state, char* out, size_t n) {
    static const char* const words[] = {"block", "image", "kernel", "module", "table", "inode",
                                        "the", "of", "data", "file", "and", "firmware", "entry",
                                        "listing", "fragment", "device", "root", "build", "to", "a"};
    size_t i = 0;
    uint64_t r = state;
    while (i < n) {
        r = mix64(r);
        // 20 is the number of words and must change with the list.
        const char* w = words[r % 20];
        for (; *w && i < n; w++) out[i++] = *w;
        // Uses the high bits so that the separator does not follow from the word chosen; about one
        // in eleven is a newline.
        if (i < n) out[i++] = (r >> 32) % 11 == 0 ? '\n' : ' ';
    }
}

// Fills one whole chunk of generated contents.
static void make_chunk(const content& c, uint64_t index, char* out) {
    uint64_t state = mix64(c.seed * 0x100000001B3ull + index);
    fill_kind kind = c.fill;
    bool half = false;
    if (kind == fill_kind::mixed) {
        // Chunks 0 to 7 all give region 0 and share one pick; chunk 8 starts region 1.
        uint64_t pick = mix64(c.seed ^ mix64(index * chunk_size / mix_region)) % 8;
        kind = pick < 3 ? fill_kind::random : pick < 5 ? fill_kind::text : pick < 7 ? fill_kind::text
                                                                                    : fill_kind::zeros;
        half = pick == 5 || pick == 6;
    }
    switch (kind) {
    case fill_kind::zeros:
        std::fill(out, out + chunk_size, '\0');
        break;
    case fill_kind::random:
        random_bytes(state, out, chunk_size);
        break;
    default:
        text_bytes(state, out, chunk_size);
        // Overwrites the second 2048 bytes of every chunk in such a region, so text and random
        // data alternate within it.
        if (half) random_bytes(state, out + chunk_size / 2, chunk_size / 2);
        break;
    }
}

bool content_zeros(const content& c, uint64_t offset, uint64_t length) {
    if (c.fill == fill_kind::zeros) return true;
    if (c.fill != fill_kind::sparse) return false;
    // True when the range misses the data: with 10 bytes at 100, a range from 110 on is zeros and
    // one from 109 is not.
    return c.bytes.empty() || offset + length <= c.at || offset >= c.at + c.bytes.size();
}

uint64_t content_size(const content& c) { return c.fill == fill_kind::literal ? c.bytes.size() : c.size; }

void content_range(const content& c, uint64_t offset, size_t length, std::string& out) {
    if (offset + length > content_size(c)) throw std::logic_error("content range past the end");
    if (c.fill == fill_kind::literal) {
        out.assign(c.bytes, offset, length);
        return;
    }
    out.resize(length);
    if (c.fill == fill_kind::zeros || c.fill == fill_kind::sparse) {
        std::fill(out.begin(), out.end(), '\0');
        // Beyond saving work, the check guarantees an overlap, so first is below last. With 10
        // bytes at 100, reading 20 from 105 copies data bytes 5 to 9 to the start of out.
        if (c.fill == fill_kind::sparse && !content_zeros(c, offset, length)) {
            // The part of the data that lies in the range.
            uint64_t first = std::max(offset, c.at), last = std::min(offset + length, c.at + c.bytes.size());
            std::copy(c.bytes.begin() + static_cast<ptrdiff_t>(first - c.at),
                      c.bytes.begin() + static_cast<ptrdiff_t>(last - c.at), out.begin() + static_cast<ptrdiff_t>(first - offset));
        }
        return;
    }
    char chunk[chunk_size];
    size_t done = 0;
    while (done < length) {
        uint64_t at = offset + done;
        uint64_t index = at / chunk_size;
        size_t skip = at % chunk_size;
        // Reading 4000 bytes from 5000 takes 3192 from chunk 1 after skipping 904, then 808 from
        // chunk 2.
        size_t n = std::min<size_t>(chunk_size - skip, length - done);
        // Made whole even for a few bytes, since text can only be generated from the chunk's
        // start.
        make_chunk(c, index, chunk);
        std::copy(chunk + skip, chunk + skip + n, out.begin() + done);
        done += n;
    }
}

std::string file_bytes(const content& data) {
    std::string out;
    content_range(data, 0, content_size(data), out);
    return out;
}

}  // namespace testimg
