// The field rule (see fields.h): one decoder and one encoder for both byte
// orders.
#include "depack/format/fields.h"

namespace depack {

namespace {

uint64_t low_mask(unsigned width) { return width >= 64 ? ~uint64_t{0} : (uint64_t{1} << width) - 1; }

// Bytes first .. first + count - 1 cover field f. Read as one number in the
// image's order, they hold the field at bit `shift`; a 64-bit field at an
// odd bit offset spans 9 bytes, more than any integer type, so each byte is
// placed on its own.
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

// How far byte k of the span sits above the field's bit 0 in that number
// (negative: its low bits lie below the field). Every byte of the span holds
// at least one bit of the field, so the distance is below 64 and above -8.
int distance(span s, unsigned k, int big_endian) {
    unsigned position = 8 * (big_endian ? s.count - 1 - k : k);
    return int(position) - int(s.shift);
}

// x moved by d bits towards the top (d < 0: towards the bottom).
uint64_t move(uint64_t x, int d) { return d >= 0 ? x << d : x >> -d; }

}  // namespace

uint64_t get_field(const unsigned char* p, field f, int big_endian) {
    span s = field_span(f, big_endian);
    uint64_t value = 0;
    for (unsigned k = 0; k < s.count; k++) value |= move(p[s.first + k], distance(s, k, big_endian));
    return value & low_mask(f.width);
}

void put_field(unsigned char* p, field f, uint64_t value, int big_endian) {
    span s = field_span(f, big_endian);
    uint64_t mask = low_mask(f.width);
    value &= mask;
    for (unsigned k = 0; k < s.count; k++) {
        int d = distance(s, k, big_endian);
        auto byte_mask = static_cast<unsigned char>(move(mask, -d));
        auto bits = static_cast<unsigned char>(move(value, -d));
        unsigned char& b = p[s.first + k];
        b = static_cast<unsigned char>((b & ~byte_mask) | (bits & byte_mask));
    }
}

}  // namespace depack
