// gzip: zlib streams, and the blocks of versions 1 to 3, which are zlib
// streams or, in some firmware, "LZMA alone" streams.
#include <zlib.h>

#include <cstdint>

#include "format/compressor.h"
#include "format/compressors.h"
#include "format/inflate_zlib.h"

namespace depack {

namespace {

// The zlib header check (RFC 1950): deflate method, and the first two bytes
// as a big-endian number a multiple of 31.
bool zlib_header(const unsigned char* in, int length) {
    return length >= 2 && (in[0] & 0x0F) == 8 && ((in[0] << 8) | in[1]) % 31 == 0;
}

#ifdef DEPACK_HAVE_LZMA
// An LZMA alone header: properties byte below 9 * 5 * 5, and an
// uncompressed size that is unknown (all ones) or below 2^32.
bool lzma_alone_header(const unsigned char* in, int length) {
    if (length < 13 || in[0] >= 225) return false;
    uint64_t size = 0;
    for (int k = 12; k >= 5; k--) size = size << 8 | in[k];
    return size == ~uint64_t{0} || size >> 32 == 0;
}
#endif

}  // namespace

int inflate_gzip(const unsigned char* in, int length, unsigned char* out, int room) {
    size_t produced;
    int status = inflate_zlib(in, static_cast<size_t>(length), out, static_cast<size_t>(room), &produced);
    if (status == Z_OK) return static_cast<int>(produced);
    report_zlib_failure(status);
    return -1;
}

int inflate_legacy(const unsigned char* in, int length, unsigned char* out, int room) {
#ifdef DEPACK_HAVE_LZMA
    // Told apart block by block: whatever is neither is inflated as zlib, so
    // a damaged block is reported as it always was.
    if (!zlib_header(in, length) && lzma_alone_header(in, length)) return inflate_lzma(in, length, out, room);
#endif
    return inflate_gzip(in, length, out, room);
}

}  // namespace depack
