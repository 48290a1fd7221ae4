// Trying the framings of a compressed block in a bounded order.
#include "depack/format/framing.h"

#include <zlib.h>

#include <cstddef>
#include <cstdint>

#include "common/bytes.h"
#include "depack/format/compressor.h"
#include "depack/format/compressors.h"
#include "depack/format/inflate_zlib.h"

namespace depack {

const framing_order legacy_framings = {
    {framing::zlib, framing::lzma_alone, framing::lzma_5byte, framing::lzma_raw}, 4, 2};
const framing_order legacy_76_framings = {
    {framing::lzma_raw, framing::zlib, framing::lzma_alone, framing::lzma_5byte}, 4, 1};
const framing_order gzip_framings = {
    {framing::zlib, framing::lzma_alone, framing::lzma_5byte, framing::lzma_raw}, 4, 1};
const framing_order lzma_framings = {
    {framing::lzma_alone, framing::lzma_5byte, framing::lzma_raw, framing::zlib}, 3, 1};

namespace {

// The properties byte of a headerless stream: lc 3, lp 0, pb 2.
constexpr unsigned RAW_PROPERTIES = 3 + 9 * 0 + 45 * 2;

constexpr bool lzma_built =
#ifdef DEPACK_HAVE_LZMA
    true;
#else
    false;
#endif

// RFC 1950: deflate method with a window of at most 32 KiB, and the first
// two bytes as a big-endian number a multiple of 31.
bool zlib_header(const unsigned char* in, int length) {
    return length >= 2 && (in[0] & 0x0F) == 8 && (in[0] >> 4) <= 7 && ((in[0] << 8) | in[1]) % 31 == 0;
}

// Properties byte, dictionary size, a 64-bit size that is unknown (all
// ones) or below 2^32, and the raw stream's first byte, always 0. A size
// above the block's limit still passes, so that an overlong block is
// reported as one.
bool lzma_alone_header(const unsigned char* in, int length) {
    if (length < 14 || in[0] >= 225 || in[13] != 0) return false;
    uint64_t size = load_le64(in + 5);
    return size == ~uint64_t{0} || size >> 32 == 0;
}

// A dictionary size as LZMA encoders write it: 2^n or 3 * 2^n from 4 KiB
// on, a whole number of MiB, or all ones. A raw stream's second to fifth
// bytes are range-coded data and almost never look like one, so a raw
// stream whose sixth byte happens to be 0 is not taken for a 5-byte header
// (decoded with the wrong properties, it may even yield the right length).
bool plausible_dictionary(uint32_t size) {
    if (size == 0xFFFFFFFF) return true;
    if (size < 4096) return false;
    if (size % (1u << 20) == 0) return true;
    uint32_t odd = size >> __builtin_ctz(size);
    return odd == 1 || odd == 3;
}

// Properties byte and a plausible dictionary size, then the raw stream's
// first byte.
bool lzma_5byte_header(const unsigned char* in, int length) {
    if (length < 6 || in[0] >= 225 || in[5] != 0) return false;
    return plausible_dictionary(load_le32(in + 1));
}

// A raw stream's first byte.
bool lzma_raw_start(const unsigned char* in, int length) { return length >= 1 && in[0] == 0; }

const char* framing_name(framing kind) {
    switch (kind) {
    case framing::zlib: return "zlib";
    case framing::lzma_alone: return "lzma";
    case framing::lzma_5byte: return "lzma-5byte";
    case framing::lzma_raw: return "lzma-raw";
    }
    return "";
}

// One trial, without a message: the bytes produced, or -1 with *code set
// (zlib's status, or an lzma_fault).
int decode(framing kind, const unsigned char* in, int length, unsigned char* out, int room, int expected,
           int* code) {
    if (kind == framing::zlib) {
        size_t produced;
        *code = inflate_zlib(in, static_cast<size_t>(length), out, static_cast<size_t>(room), &produced);
        return *code == Z_OK ? static_cast<int>(produced) : -1;
    }
#ifdef DEPACK_HAVE_LZMA
    lzma_fault fault = lzma_fault::damaged;
    int produced = kind == framing::lzma_alone ? decode_lzma_alone(in, length, out, room, &fault)
                   : kind == framing::lzma_5byte
                       ? (length < 5 ? -1 : decode_lzma_raw(in + 5, length - 5, out, room, expected, in[0], &fault))
                       : decode_lzma_raw(in, length, out, room, expected, RAW_PROPERTIES, &fault);
    *code = static_cast<int>(fault);
    return produced;
#else
    (void)expected;
    *code = static_cast<int>(lzma_fault::damaged);
    return -1;
#endif
}

void report(framing kind, int code) {
    if (kind == framing::zlib) {
        report_zlib_failure(code);
        return;
    }
#ifdef DEPACK_HAVE_LZMA
    report_lzma_fault(framing_name(kind), static_cast<lzma_fault>(code));
#else
    report_inflate_failure(framing_name(kind), "damaged block");
#endif
}

}  // namespace

bool framing_matches(framing kind, const unsigned char* in, int length) {
    switch (kind) {
    case framing::zlib: return zlib_header(in, length);
    case framing::lzma_alone: return lzma_built && lzma_alone_header(in, length);
    case framing::lzma_5byte: return lzma_built && lzma_5byte_header(in, length);
    case framing::lzma_raw: return lzma_built && lzma_raw_start(in, length);
    }
    return false;
}

framing first_matching(const framing_order& order, const unsigned char* in, int length) {
    for (int k = 0; k < order.count; k++)
        if (framing_matches(order.kinds[k], in, length)) return order.kinds[k];
    return order.kinds[0];
}

int inflate_framed(const framing_order& order, const unsigned char* in, int length, unsigned char* out,
                   int room, int expected) {
    int blamed = -1;  // the index of the failed trial to report
    int blamed_code = 0;
    for (int k = 0; k < order.count; k++) {
        if (!framing_matches(order.kinds[k], in, length)) continue;
        int code;
        int produced = decode(order.kinds[k], in, length, out, room, expected, &code);
        if (produced >= 0) return produced;
        if (blamed < 0 || blamed >= order.own) {
            blamed = k;
            blamed_code = code;
        }
    }
    if (blamed < 0) {
        // No test passed: decoded as the image's own first framing, so that
        // the block is reported as that compressor reports a damaged one.
        int produced = decode(order.kinds[0], in, length, out, room, expected, &blamed_code);
        if (produced >= 0) return produced;
        blamed = 0;
    }
    report(order.kinds[blamed], blamed_code);
    return -1;
}

}  // namespace depack
