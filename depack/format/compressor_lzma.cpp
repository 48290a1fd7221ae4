// lzma ("LZMA alone" streams) and xz (xz container streams), with liblzma.
#include <lzma.h>

#include <cstdint>
#include <cstring>

#include "format/compressor.h"
#include "format/compressors.h"

namespace depack {

namespace {

// Memory one xz stream may take to inflate a block (its dictionary above
// all); a damaged header asking for more is refused.
constexpr uint64_t XZ_MEMORY_LIMIT = 64u << 20;

// One decoder per thread, reset for every block.
struct lzma_decoder {
    lzma_stream stream = LZMA_STREAM_INIT;
    ~lzma_decoder() { lzma_end(&stream); }
};

int failed(const char* name, lzma_ret ret, bool out_full) {
    if (ret == LZMA_MEM_ERROR || ret == LZMA_MEMLIMIT_ERROR)
        report_inflate_failure(name, "not enough memory");
    else if (out_full)
        report_inflate_failure(name, "not enough room in output buffer");
    else
        report_inflate_failure(name, "damaged block");
    return -1;
}

}  // namespace

int inflate_lzma(const unsigned char* in, int length, unsigned char* out, int room) {
    // 1 properties byte, 32-bit dictionary size, 64-bit uncompressed size
    // (all ones: unknown), then the data.
    constexpr int HEADER = 13;
    if (length < HEADER) return failed("lzma", LZMA_DATA_ERROR, false);
    unsigned char header[HEADER];
    memcpy(header, in, HEADER);
    uint64_t size = 0;
    for (int k = 12; k >= 5; k--) size = size << 8 | header[k];
    if (size != ~uint64_t{0} && size > static_cast<uint64_t>(room)) return failed("lzma", LZMA_OK, true);
    // Nothing refers further back than the output's start: a dictionary of
    // the block's limit suffices, whatever size the header asks for.
    uint32_t dictionary = header[1] | header[2] << 8 | header[3] << 16 | static_cast<uint32_t>(header[4]) << 24;
    uint32_t enough = 4096;
    while (enough < static_cast<uint32_t>(room)) enough <<= 1;
    if (dictionary > enough) {
        for (int k = 0; k < 4; k++) header[1 + k] = static_cast<unsigned char>(enough >> (8 * k));
    }

    thread_local lzma_decoder decoder;
    lzma_stream& s = decoder.stream;
    lzma_ret ret = lzma_alone_decoder(&s, UINT64_MAX);
    if (ret != LZMA_OK) return failed("lzma", ret, false);
    s.next_out = out;
    s.avail_out = static_cast<size_t>(room);
    s.next_in = header;
    s.avail_in = HEADER;
    ret = lzma_code(&s, LZMA_RUN);
    if (ret == LZMA_OK) {
        s.next_in = in + HEADER;
        s.avail_in = static_cast<size_t>(length - HEADER);
        ret = lzma_code(&s, LZMA_FINISH);
    }
    if (ret == LZMA_STREAM_END) return room - static_cast<int>(s.avail_out);
    return failed("lzma", ret, s.avail_out == 0);
}

int inflate_xz(const unsigned char* in, int length, unsigned char* out, int room) {
    thread_local lzma_decoder decoder;
    lzma_stream& s = decoder.stream;
    lzma_ret ret = lzma_stream_decoder(&s, XZ_MEMORY_LIMIT, 0);
    if (ret != LZMA_OK) return failed("xz", ret, false);
    s.next_in = in;
    s.avail_in = static_cast<size_t>(length);
    s.next_out = out;
    s.avail_out = static_cast<size_t>(room);
    ret = lzma_code(&s, LZMA_FINISH);
    if (ret == LZMA_STREAM_END) return room - static_cast<int>(s.avail_out);
    return failed("xz", ret, s.avail_out == 0);
}

}  // namespace depack
