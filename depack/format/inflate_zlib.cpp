// One-shot zlib inflation.
#include "format/inflate_zlib.h"

#include <zlib.h>

namespace depack {

int inflate_zlib(const unsigned char* source, size_t source_length, unsigned char* destination,
                 size_t capacity, size_t* produced) {
    uLongf out_length = static_cast<uLongf>(capacity);
    int status = uncompress(destination, &out_length, source, static_cast<uLong>(source_length));
    *produced = status == Z_OK ? static_cast<size_t>(out_length) : 0;
    return status;
}

}  // namespace depack
