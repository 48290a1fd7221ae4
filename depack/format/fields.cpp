// The field rule (see fields.h): one decoder and one encoder for both byte
// orders.
#include "format/fields.h"

namespace depack {

namespace {

using wide = unsigned __int128;  // a 64-bit field at an odd bit offset spans 9 bytes

uint64_t low_mask(unsigned width) { return width >= 64 ? ~uint64_t{0} : (uint64_t{1} << width) - 1; }

// Bytes first .. last covering field f, and where the field sits in them
// when they are read as one number in the image's order.
struct span {
    unsigned first, count, shift;
};

span field_span(field f, int big_endian) {
    unsigned first = f.offset / 8;
    unsigned last = (f.offset + f.width - 1) / 8;
    unsigned count = last - first + 1;
    // Little-endian: the field starts at bit offset % 8 of the number.
    // Big-endian: offset % 8 bits precede it from the top, so the bits
    // after it are at the bottom.
    unsigned shift = big_endian ? count * 8 - f.offset % 8 - f.width : f.offset % 8;
    return {first, count, shift};
}

wide load(const unsigned char* p, span s, int big_endian) {
    wide value = 0;
    for (unsigned k = 0; k < s.count; k++) {
        unsigned char b = p[s.first + k];
        if (big_endian)
            value = value << 8 | b;
        else
            value |= wide{b} << (8 * k);
    }
    return value;
}

void store(unsigned char* p, span s, wide value, int big_endian) {
    for (unsigned k = 0; k < s.count; k++) {
        unsigned byte = big_endian ? s.count - 1 - k : k;
        p[s.first + byte] = static_cast<unsigned char>(value >> (8 * k));
    }
}

}  // namespace

uint64_t get_field(const unsigned char* p, field f, int big_endian) {
    span s = field_span(f, big_endian);
    return static_cast<uint64_t>(load(p, s, big_endian) >> s.shift) & low_mask(f.width);
}

void put_field(unsigned char* p, field f, uint64_t value, int big_endian) {
    span s = field_span(f, big_endian);
    wide mask = wide{low_mask(f.width)} << s.shift;
    wide bits = (wide{value & low_mask(f.width)} << s.shift) & mask;
    store(p, s, (load(p, s, big_endian) & ~mask) | bits, big_endian);
}

}  // namespace depack
