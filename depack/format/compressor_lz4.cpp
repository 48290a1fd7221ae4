// lz4: raw LZ4 blocks, with liblz4.
#include <lz4.h>

#include "depack/format/compressor.h"
#include "depack/format/compressors.h"

namespace depack {

int inflate_lz4(const unsigned char* in, int length, unsigned char* out, int room) {
    const char* src = reinterpret_cast<const char*>(in);
    char* dst = reinterpret_cast<char*>(out);
    int produced = LZ4_decompress_safe(src, dst, length, room);
    if (produced >= 0) return produced;
    // The library does not say why; a block that still decodes up to the
    // whole room wanted more than its limit.
    bool full = LZ4_decompress_safe_partial(src, dst, length, room, room) == room;
    report_inflate_failure("lz4", full ? "not enough room in output buffer" : "damaged block");
    return -1;
}

}  // namespace depack
