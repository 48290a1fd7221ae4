// lzma (LZMA alone streams, LZMA streams behind a 5-byte header, raw LZMA
// streams) and xz (xz container streams), with liblzma.
#include <lzma.h>

#include <cstdint>
#include <cstring>

#include "common/bytes.h"
#include "depack/format/compressor.h"
#include "depack/format/compressors.h"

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

// Only a raw stream's properties come from the caller; a header's that the
// decoder refuses make a damaged block.
lzma_fault fault_of(lzma_ret ret, bool out_full, bool raw = false) {
    if (ret == LZMA_MEM_ERROR || ret == LZMA_MEMLIMIT_ERROR) return lzma_fault::no_memory;
    // liblzma refuses some properties (lc + lp above 4) as a programming error.
    if ((ret == LZMA_OPTIONS_ERROR || ret == LZMA_PROG_ERROR) && raw) return lzma_fault::properties;
    return out_full ? lzma_fault::no_room : lzma_fault::damaged;
}

int failed(lzma_fault* fault, lzma_fault what) {
    *fault = what;
    return -1;
}

// Nothing in a block refers further back than the block's own first byte:
// a dictionary of the block's limit (at least the 4096 bytes liblzma
// takes) always suffices, whatever size a header asks for, and a hostile
// header cannot make the reader allocate more.
uint32_t dictionary_for(int room) {
    uint32_t enough = 4096;
    while (enough < static_cast<uint32_t>(room)) enough <<= 1;
    return enough;
}

}  // namespace

int decode_lzma_alone(const unsigned char* in, int length, unsigned char* out, int room, lzma_fault* fault) {
    // 1 properties byte, 32-bit dictionary size, 64-bit uncompressed size
    // (all ones: unknown), then the data.
    constexpr int HEADER = 13;
    if (length < HEADER) return failed(fault, lzma_fault::damaged);
    unsigned char header[HEADER];
    memcpy(header, in, HEADER);
    uint64_t size = load_le64(header + 5);
    if (size != ~uint64_t{0} && size > static_cast<uint64_t>(room)) return failed(fault, lzma_fault::no_room);
    uint32_t dictionary = load_le32(header + 1);
    uint32_t enough = dictionary_for(room);
    if (dictionary > enough) {
        store_le32(header + 1, enough);
    }

    thread_local lzma_decoder decoder;
    lzma_stream& s = decoder.stream;
    lzma_ret ret = lzma_alone_decoder(&s, UINT64_MAX);
    if (ret != LZMA_OK) return failed(fault, fault_of(ret, false));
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
    return failed(fault, fault_of(ret, s.avail_out == 0));
}

int decode_lzma_raw(const unsigned char* in, int length, unsigned char* out, int room, int expected,
                    unsigned properties, lzma_fault* fault) {
    if (properties >= 225) return failed(fault, lzma_fault::properties);
    if (expected > room) return failed(fault, lzma_fault::no_room);
    lzma_options_lzma options{};
    options.dict_size = dictionary_for(room);
    options.lc = properties % 9;
    options.lp = properties / 9 % 5;
    options.pb = properties / 45;
    const lzma_filter filters[2] = {{LZMA_FILTER_LZMA1, &options}, {LZMA_VLI_UNKNOWN, nullptr}};

    thread_local lzma_decoder decoder;
    lzma_stream& s = decoder.stream;
    lzma_ret ret = lzma_raw_decoder(&s, filters);
    if (ret != LZMA_OK) return failed(fault, fault_of(ret, false, true));
    // With the size known the decoder stops there: a stream without an end
    // marker may decode a byte or so past its real end.
    int limit = expected > 0 ? expected : room;
    s.next_in = in;
    s.avail_in = static_cast<size_t>(length);
    s.next_out = out;
    s.avail_out = static_cast<size_t>(limit);
    do {
        ret = lzma_code(&s, LZMA_FINISH);
    } while (ret == LZMA_OK && s.avail_in > 0 && s.avail_out > 0);
    int produced = limit - static_cast<int>(s.avail_out);
    if (ret == LZMA_STREAM_END) {
        // The end marker, within the limit.
        if (produced < expected) return failed(fault, lzma_fault::damaged);
        return produced;
    }
    if (ret != LZMA_OK && ret != LZMA_BUF_ERROR) return failed(fault, fault_of(ret, false, true));
    if (s.avail_out == 0) {
        // Output full: the known size reached, or, with the size unknown,
        // the limit reached with stored bytes left: more than a block holds.
        if (expected > 0 || s.avail_in == 0) return produced;
        return failed(fault, lzma_fault::no_room);
    }
    // The stored bytes ran out before an end marker: a stream that simply
    // stops, good once it gave the known size (or anything, unknown).
    if (produced == 0 || produced < expected) return failed(fault, lzma_fault::damaged);
    return produced;
}

void report_lzma_fault(const char* name, lzma_fault fault) {
    switch (fault) {
    case lzma_fault::no_memory: report_inflate_failure(name, "not enough memory"); break;
    case lzma_fault::no_room: report_inflate_failure(name, "not enough room in output buffer"); break;
    case lzma_fault::properties: report_inflate_failure(name, "properties this decoder does not take"); break;
    case lzma_fault::damaged: report_inflate_failure(name, "damaged block"); break;
    }
}

int inflate_lzma(const unsigned char* in, int length, unsigned char* out, int room) {
    lzma_fault fault;
    int produced = decode_lzma_alone(in, length, out, room, &fault);
    if (produced < 0) report_lzma_fault("lzma", fault);
    return produced;
}

int inflate_xz(const unsigned char* in, int length, unsigned char* out, int room) {
    thread_local lzma_decoder decoder;
    lzma_stream& s = decoder.stream;
    lzma_ret ret = lzma_stream_decoder(&s, XZ_MEMORY_LIMIT, 0);
    if (ret != LZMA_OK) {
        report_lzma_fault("xz", fault_of(ret, false));
        return -1;
    }
    s.next_in = in;
    s.avail_in = static_cast<size_t>(length);
    s.next_out = out;
    s.avail_out = static_cast<size_t>(room);
    ret = lzma_code(&s, LZMA_FINISH);
    if (ret == LZMA_STREAM_END) return room - static_cast<int>(s.avail_out);
    report_lzma_fault("xz", fault_of(ret, s.avail_out == 0));
    return -1;
}

}  // namespace depack
