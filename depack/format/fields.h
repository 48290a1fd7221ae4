// The field rule: how every on-disk structure of an image is decoded.
//
// A structure is a list of fields, each a bit offset and a width, packed
// from bit 0 with no gaps. A little-endian image stores the structure as one
// little-endian number (bit p is bit p of that number, byte 0 least
// significant). A big-endian image stores it as one bit string, byte 0
// first, each byte most significant bit first; a field is the bits at
// positions p .. p + width - 1 read as a big-endian number. Whole 16/32/64-bit
// integers are the byte-aligned special case. Decoded values are host-order
// numbers; nothing here depends on the host's own byte order.
//
// Image bytes are never cast to a structure: every structure is decoded
// field by field with get_field.
#pragma once

#include <cstddef>
#include <cstdint>
#include <initializer_list>

#include "common/bytes.h"

namespace depack {

// One field of an on-disk structure.
struct field {
    unsigned offset;  // bit offset from the structure's first byte
    unsigned width;   // 1 to 64 bits
};

// Decodes field f of the structure whose first byte is at p; big_endian is
// the image's `swap` flag.
uint64_t get_field(const unsigned char* p, field f, int big_endian);

// Stores value (its low f.width bits) as field f of the structure at p; the
// other bits are kept. The inverse of get_field, used to build structures.
void put_field(unsigned char* p, field f, uint64_t value, int big_endian);

// Whole integers in the image's byte order (arrays of size words, ids,
// fragment index positions, the metadata length word).
inline uint16_t get_u16(const unsigned char* p, int big_endian) {
    return big_endian ? load_be16(p) : load_le16(p);
}
inline uint32_t get_u32(const unsigned char* p, int big_endian) {
    return big_endian ? load_be32(p) : load_le32(p);
}
inline uint64_t get_u64(const unsigned char* p, int big_endian) {
    return big_endian ? load_be64(p) : load_le64(p);
}

// True when the fields follow each other from bit 0 without gaps and fill
// exactly `bytes` bytes: every structure layout is checked with it in a
// static_assert.
constexpr bool fields_packed(std::initializer_list<field> fields, unsigned bytes) {
    unsigned next = 0;
    for (field f : fields) {
        if (f.offset != next || f.width == 0 || f.width > 64) return false;
        next += f.width;
    }
    return next == bytes * 8;
}

// The checked slice: true when `length` bytes at `offset` lie inside a
// buffer of `size` bytes. Tests for overflow before adding.
constexpr bool slice_fits(uint64_t size, uint64_t offset, uint64_t length) {
    return offset <= size && length <= size - offset;
}

}  // namespace depack
