// lzo: raw LZO1X streams, with liblzo2.
#include <lzo/lzo1x.h>

#include "depack/format/compressor.h"
#include "depack/format/compressors.h"

namespace depack {

// Inflates one LZO block into `out`, initialising liblzo2 once for all threads, on the first call,
// and refusing every block if that failed.
int inflate_lzo(const unsigned char* in, int length, unsigned char* out, int room) {
    static const bool ready = lzo_init() == LZO_E_OK;
    if (!ready) {
        report_inflate_failure("lzo", "the library failed to initialise");
        return -1;
    }
    // In and out: the library takes the room from it as the limit and leaves the inflated length
    // in it.
    lzo_uint produced = static_cast<lzo_uint>(room);
    int status = lzo1x_decompress_safe(in, static_cast<lzo_uint>(length), out, &produced, nullptr);
    if (status == LZO_E_OK) return static_cast<int>(produced);
    report_inflate_failure("lzo", status == LZO_E_OUTPUT_OVERRUN ? "not enough room in output buffer"
                                                                 : "damaged block");
    return -1;
}

}  // namespace depack
