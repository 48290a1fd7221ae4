// On-disk structures as lists of bit fields, packed from bit 0 with no gaps,
// and their encoding for either byte order: a little-endian image stores a
// structure as one little-endian number (field bit 0 is its least
// significant bit); a big-endian image stores it as a bit string, byte 0
// first and most significant bit first, each field read as a big-endian
// number starting at its bit offset.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "testimg.h"

namespace testimg {

struct field_def {
    const char* name;
    unsigned bit;
    unsigned width;
};

struct structure {
    const char* name;
    unsigned bytes;
    std::vector<field_def> fields;
};

// Throws when the fields of `s` do not follow each other from bit 0 and
// fill exactly `s.bytes` bytes.
void check_structure(const structure& s);

// A structure being filled in; fields not set stay 0.
class packed {
public:
    explicit packed(const structure& s);
    packed& set(const char* field, uint64_t value);
    // Sets a field that only some versions' structures have; does nothing
    // when this one has no such field.
    packed& set_if_present(const char* field, uint64_t value);
    // Replaces fields by name (damage); throws on a name not in the structure.
    packed& apply(const std::vector<field_value>& overrides);
    std::string bytes(byte_order order) const;

private:
    const structure* s_;
    std::vector<uint64_t> values_;
    size_t index_of(const std::string& field) const;
    bool has(const char* field) const;
};

// Writes `width` bits of `value` at bit offset `bit` of `out` by the rule above.
void put_bits(std::string& out, unsigned bit, unsigned width, uint64_t value, byte_order order);

// Whole integers in the image's byte order.
void put_u16(std::string& out, uint16_t v, byte_order order);
void put_u32(std::string& out, uint32_t v, byte_order order);
void put_u64(std::string& out, uint64_t v, byte_order order);

}  // namespace testimg
