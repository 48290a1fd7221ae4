// zstd: zstd frames, with libzstd.
#include <zstd.h>
#include <zstd_errors.h>

#include "depack/format/compressor.h"
#include "depack/format/compressors.h"

namespace depack {

namespace {

// One context per thread, kept for the thread's life.
struct zstd_context {
    // Null when the allocation fails; the thread then keeps that null, so each later block on it
    // is refused by the test in inflate_zstd. The destructor needs no test, as ZSTD_freeDCtx
    // accepts null.
    ZSTD_DCtx* context = ZSTD_createDCtx();
    ~zstd_context() { ZSTD_freeDCtx(context); }
};

}  // namespace

int inflate_zstd(const unsigned char* in, int length, unsigned char* out, int room) {
    thread_local zstd_context z;
    if (z.context == nullptr) {
        report_inflate_failure("zstd", "not enough memory");
        return -1;
    }
    size_t produced = ZSTD_decompressDCtx(z.context, out, static_cast<size_t>(room), in, static_cast<size_t>(length));
    // The one size_t carries either the length or an error code, so it is tested before the cast
    // to int.
    if (!ZSTD_isError(produced)) return static_cast<int>(produced);
    ZSTD_ErrorCode code = ZSTD_getErrorCode(produced);
    report_inflate_failure("zstd", code == ZSTD_error_dstSize_tooSmall      ? "not enough room in output buffer"
                                   : code == ZSTD_error_memory_allocation ? "not enough memory"
                                                                          : "damaged block");
    return -1;
}

}  // namespace depack
