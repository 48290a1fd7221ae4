// gzip: zlib streams, and the blocks of versions 1 to 3, which are zlib
// streams or, in some firmware, LZMA streams in one of three framings.
#include <zlib.h>

#include "depack/format/compressor.h"
#include "depack/format/compressors.h"
#include "depack/format/framing.h"
#include "depack/format/inflate_zlib.h"

namespace depack {

int inflate_gzip(const unsigned char* in, int length, unsigned char* out, int room) {
    size_t produced;
    int status = inflate_zlib(in, static_cast<size_t>(length), out, static_cast<size_t>(room), &produced);
    if (status == Z_OK) return static_cast<int>(produced);
    report_zlib_failure(status);
    return -1;
}

int inflate_legacy(const unsigned char* in, int length, unsigned char* out, int room) {
    return inflate_framed(legacy_framings, in, length, out, room, 0);
}

}  // namespace depack
