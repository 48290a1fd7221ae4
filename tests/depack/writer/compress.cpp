// Block compression with each compressor an image may name.
#include <zlib.h>

#include <algorithm>
#include <functional>
#include <stdexcept>

#include "blocks.h"

#ifdef TESTIMG_HAVE_LZMA
#include <lzma.h>
#endif
#ifdef TESTIMG_HAVE_LZO
#include <lzo/lzo1x.h>
#endif
#ifdef TESTIMG_HAVE_LZ4
#include <lz4.h>
#endif
#ifdef TESTIMG_HAVE_ZSTD
#include <zstd.h>
#endif

namespace testimg {

namespace {

// Compresses one block in memory with the library its compression setting names. compress_bytes
// picks the function, and each one sizes its output for the worst case, compresses in one call,
// trims to the length produced and throws on failure. Libraries other than zlib are optional:
// their functions exist only when the matching macro is defined, and asking for an absent one ends
// here with an exception.
[[noreturn]] void missing(const char* name) {
    throw std::runtime_error(std::string("this writer was built without ") + name);
}

// Despite the name, the result is a zlib stream, which is what compress2 writes, without a gzip
// header.
std::string gzip(const std::string& in, int level) {
    // Goes in as the capacity of out and comes back as the length written.
    uLongf room = compressBound(in.size());
    std::string out(room, '\0');
    int rc = compress2(reinterpret_cast<Bytef*>(out.data()), &room, reinterpret_cast<const Bytef*>(in.data()),
                       in.size(), level);
    if (rc != Z_OK) throw std::runtime_error("zlib compress2 failed with code " + std::to_string(rc));
    out.resize(room);
    return out;
}

#ifdef TESTIMG_HAVE_LZMA
// The dictionary: a power of two that covers the block, as small as that.
uint32_t dictionary_for(size_t size) {
    // 4096 is the smallest dictionary LZMA takes. A block of 5000 bytes gets 8192, one of 131072
    // gets exactly that.
    uint32_t d = 4096;
    while (d < size) d <<= 1;
    return d;
}

std::string lzma_alone(const std::string& in, int level) {
    lzma_options_lzma opt;
    lzma_lzma_preset(&opt, static_cast<uint32_t>(std::clamp(level, 0, 9)));
    // Must come after the preset, which sets a dictionary size of its own.
    opt.dict_size = dictionary_for(in.size());
    lzma_stream s = LZMA_STREAM_INIT;
    if (lzma_alone_encoder(&s, &opt) != LZMA_OK) throw std::runtime_error("lzma_alone_encoder failed");
    // Half as much again leaves room for data that does not compress, and the fixed 1024 covers
    // the header and very small inputs.
    std::string out(in.size() + in.size() / 2 + 1024, '\0');
    s.next_in = reinterpret_cast<const uint8_t*>(in.data());
    s.avail_in = in.size();
    s.next_out = reinterpret_cast<uint8_t*>(out.data());
    s.avail_out = out.size();
    // All input is present, so one finishing call does the work. Anything but LZMA_STREAM_END,
    // even LZMA_OK for a full output buffer, means the stream is incomplete.
    lzma_ret rc = lzma_code(&s, LZMA_FINISH);
    size_t produced = out.size() - s.avail_out;
    // Ends the encoder before the result is checked, so its memory is also released when the code
    // throws.
    lzma_end(&s);
    if (rc != LZMA_STREAM_END) throw std::runtime_error("lzma encoding failed");
    // The header holds one byte of properties and four of dictionary size, so the 8-byte
    // little-endian content size filled in below starts at byte 5.
    out.resize(produced);
    // Writers store the real size where the encoder leaves "unknown".
    for (int k = 0; k < 8; k++) out[5 + k] = static_cast<char>(static_cast<uint64_t>(in.size()) >> (8 * k));
    return out;
}

// LZMA1 options for a block of `size` bytes: the level's preset, the
// covering dictionary (for lzma_5byte at most the dictionary its header
// states, and at least the encoder's least, 4096), and the properties lc,
// lp and pb of the properties byte.
lzma_options_lzma lzma1_options(const compression& how, size_t size, uint8_t properties) {
    lzma_options_lzma opt;
    lzma_lzma_preset(&opt, static_cast<uint32_t>(std::clamp(how.level, 0, 9)));
    opt.dict_size = dictionary_for(size);
    if (how.kind == compressor::lzma_5byte && how.lzma_dictionary)
        opt.dict_size = std::min(opt.dict_size, std::max<uint32_t>(*how.lzma_dictionary, 4096));
    opt.lc = properties % 9;
    opt.lp = properties / 9 % 5;
    opt.pb = properties / 45;
    return opt;
}

// A raw LZMA1 stream, whose range coder always begins with the byte 0x00.
// With the end marker it comes from the raw encoder. Without, from the
// MicroLZMA encoder, which stops after the last byte's symbols and stores
// the complement of the properties byte in place of that leading 0x00,
// put back here.
std::string lzma1_raw(const std::string& in, lzma_options_lzma opt, bool end_marker) {
    lzma_stream s = LZMA_STREAM_INIT;
    lzma_filter filters[2] = {{LZMA_FILTER_LZMA1, &opt}, {LZMA_VLI_UNKNOWN, nullptr}};
    lzma_ret rc;
    if (end_marker) {
        rc = lzma_raw_encoder(&s, filters);
    } else {
#if LZMA_VERSION >= UINT32_C(50040000)
        rc = lzma_microlzma_encoder(&s, &opt);
#else
        missing("liblzma 5.4 (LZMA streams without an end marker)");
#endif
    }
    if (rc != LZMA_OK)
        throw std::runtime_error("the LZMA encoder refuses lc " + std::to_string(opt.lc) + ", lp " +
                                 std::to_string(opt.lp) + ", pb " + std::to_string(opt.pb));
    // Room for incompressible input: the encoder must take all of it.
    std::string out(in.size() + in.size() / 2 + 1024, '\0');
    s.next_in = reinterpret_cast<const uint8_t*>(in.data());
    s.avail_in = in.size();
    s.next_out = reinterpret_cast<uint8_t*>(out.data());
    s.avail_out = out.size();
    rc = lzma_code(&s, LZMA_FINISH);
    size_t produced = out.size() - s.avail_out, left = s.avail_in;
    lzma_end(&s);
    if (rc != LZMA_STREAM_END || left != 0 || produced == 0) throw std::runtime_error("raw LZMA encoding failed");
    out.resize(produced);
    if (!end_marker) out[0] = '\0';
    return out;
}

// The properties byte, the 32-bit little-endian dictionary size, then the
// raw stream with those properties.
std::string lzma_5byte(const std::string& in, const compression& how) {
    lzma_options_lzma opt = lzma1_options(how, in.size(), how.lzma_properties);
    uint32_t dictionary = how.lzma_dictionary.value_or(opt.dict_size);
    std::string out(1, static_cast<char>(how.lzma_properties));
    for (int k = 0; k < 4; k++) out.push_back(static_cast<char>(dictionary >> (8 * k)));
    return out + lzma1_raw(in, opt, how.end_marker);
}

std::string xz(const std::string& in, int level, bool bcj) {
    lzma_options_lzma opt;
    lzma_lzma_preset(&opt, static_cast<uint32_t>(std::clamp(level, 0, 9)));
    opt.dict_size = dictionary_for(in.size());
    // Room for the optional x86 filter, LZMA2, which must be the last real filter, and the entry
    // that ends the chain.
    lzma_filter filters[3];
    int n = 0;
    if (bcj) filters[n++] = {LZMA_FILTER_X86, nullptr};
    filters[n++] = {LZMA_FILTER_LZMA2, &opt};
    filters[n] = {LZMA_VLI_UNKNOWN, nullptr};
    std::string out(lzma_stream_buffer_bound(in.size()), '\0');
    size_t pos = 0;
    if (lzma_stream_buffer_encode(filters, LZMA_CHECK_CRC32, nullptr, reinterpret_cast<const uint8_t*>(in.data()),
                                  in.size(), reinterpret_cast<uint8_t*>(out.data()), &pos, out.size()) != LZMA_OK)
        throw std::runtime_error("xz encoding failed");
    out.resize(pos);
    return out;
}
#endif

#ifdef TESTIMG_HAVE_LZO
std::string lzo(const std::string& in) {
    // The library is set up once, on the first call, and later calls reuse the outcome.
    static const bool ready = lzo_init() == LZO_E_OK;
    if (!ready) throw std::runtime_error("lzo_init failed");
    // Scratch memory for the compressor; its contents mean nothing afterwards.
    std::string work(LZO1X_999_MEM_COMPRESS, '\0');
    // LZO can enlarge data it cannot compress, by up to a sixteenth plus 67 bytes: 131072 bytes
    // get room for 139331.
    std::string out(in.size() + in.size() / 16 + 64 + 3, '\0');
    lzo_uint length = out.size();
    if (lzo1x_999_compress(reinterpret_cast<const unsigned char*>(in.data()), in.size(),
                           reinterpret_cast<unsigned char*>(out.data()), &length, work.data()) != LZO_E_OK)
        throw std::runtime_error("lzo compression failed");
    out.resize(length);
    return out;
}
#endif

#ifdef TESTIMG_HAVE_LZ4
std::string lz4(const std::string& in) {
    std::string out(LZ4_compressBound(static_cast<int>(in.size())), '\0');
    int n = LZ4_compress_default(in.data(), out.data(), static_cast<int>(in.size()), static_cast<int>(out.size()));
    // LZ4 reports failure as 0, not as a separate code.
    if (n <= 0) throw std::runtime_error("lz4 compression failed");
    out.resize(n);
    return out;
}
#endif

#ifdef TESTIMG_HAVE_ZSTD
std::string zstd(const std::string& in, int level) {
    std::string out(ZSTD_compressBound(in.size()), '\0');
    // The clamp turns level 0, which zstd takes as its default, into 1. The return value is either
    // a length or an error code, so it must pass ZSTD_isError before use.
    size_t n = ZSTD_compress(out.data(), out.size(), in.data(), in.size(), std::clamp(level, 1, 19));
    if (ZSTD_isError(n)) throw std::runtime_error("zstd compression failed");
    out.resize(n);
    return out;
}
#endif

}  // namespace

bool compressor_built(compressor kind) {
    switch (kind) {
    case compressor::gzip: return true;
#ifdef TESTIMG_HAVE_LZMA
    case compressor::lzma: case compressor::xz: case compressor::mixed:
    case compressor::lzma_raw: case compressor::lzma_5byte: return true;
#endif
#ifdef TESTIMG_HAVE_LZO
    case compressor::lzo: return true;
#endif
#ifdef TESTIMG_HAVE_LZ4
    case compressor::lz4: return true;
#endif
#ifdef TESTIMG_HAVE_ZSTD
    case compressor::zstd: return true;
#endif
    default: return false;
    }
}

std::string compress_bytes(const std::string& in, const compression& how) {
    compressor kind = how.kind;
    // Mixed: each block zlib or LZMA alone, by its contents.
    if (kind == compressor::mixed) kind = std::hash<std::string>{}(in) % 2 ? compressor::gzip : compressor::lzma;
    switch (kind) {
    case compressor::gzip: return gzip(in, how.level);
#ifdef TESTIMG_HAVE_LZMA
    case compressor::lzma: return lzma_alone(in, how.level);
    case compressor::xz: return xz(in, how.level, how.bcj);
    case compressor::lzma_raw: return lzma1_raw(in, lzma1_options(how, in.size(), 0x5d), how.end_marker);
    case compressor::lzma_5byte: return lzma_5byte(in, how);
#else
    case compressor::lzma: missing("lzma");
    case compressor::xz: missing("xz");
    case compressor::lzma_raw: case compressor::lzma_5byte: missing("lzma");
#endif
#ifdef TESTIMG_HAVE_LZO
    case compressor::lzo: return lzo(in);
#else
    case compressor::lzo: missing("lzo");
#endif
#ifdef TESTIMG_HAVE_LZ4
    case compressor::lz4: return lz4(in);
#else
    case compressor::lz4: missing("lz4");
#endif
#ifdef TESTIMG_HAVE_ZSTD
    case compressor::zstd: return zstd(in, how.level);
#else
    case compressor::zstd: missing("zstd");
#endif
    default: missing("this compressor");
    }
}

bool compress_smaller(const std::string& in, const compression& how, std::string& out) {
    out = compress_bytes(in, how);
    // Equal size counts as no gain, and an empty input is always false, since nothing is smaller
    // than 0 bytes.
    return out.size() < in.size();
}

}  // namespace testimg
