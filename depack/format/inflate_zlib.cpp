// zlib streams inflated with a whole-buffer inflater, about three times
// faster than zlib's own on file blocks; its results are mapped to zlib's
// statuses so that a damaged block is reported as it always was.
#include "depack/format/inflate_zlib.h"

#include <libdeflate.h>
#include <zlib.h>

#include <memory>

namespace depack {

namespace {

struct decompressor_free {
    void operator()(libdeflate_decompressor* d) const { libdeflate_free_decompressor(d); }
};

// One per thread, made on first use and kept for the thread's life.
libdeflate_decompressor* thread_decompressor() {
    thread_local std::unique_ptr<libdeflate_decompressor, decompressor_free> own;
    if (own == nullptr) own.reset(libdeflate_alloc_decompressor());
    return own.get();
}

}  // namespace

int inflate_zlib(const unsigned char* source, size_t source_length, unsigned char* destination,
                 size_t capacity, size_t* produced) {
    *produced = 0;
    libdeflate_decompressor* d = thread_decompressor();
    if (d == nullptr) return Z_MEM_ERROR;
    size_t out = 0;
    switch (libdeflate_zlib_decompress(d, source, source_length, destination, capacity, &out)) {
    case LIBDEFLATE_SUCCESS:
        *produced = out;
        return Z_OK;
    case LIBDEFLATE_INSUFFICIENT_SPACE:
        return Z_BUF_ERROR;
    default:  // damaged, incomplete, or with a preset dictionary
        return Z_DATA_ERROR;
    }
}

}  // namespace depack
