// Bit-field structures and their encoding in either byte order.
#include "fields.h"

#include <stdexcept>

namespace testimg {

// Turns named field values into the bytes of an on-disk structure. A packed object holds one value
// per field of its structure, filled by set and then optionally overwritten by apply, and bytes
// writes them out through put_bits in the chosen order. check_structure tests a layout separately;
// packed does not call it.
void check_structure(const structure& s) {
    unsigned bit = 0;
    for (const auto& f : s.fields) {
        // A width above 64 would make put_bits shift a 64-bit value too far.
        if (f.bit != bit || f.width == 0 || f.width > 64)
            throw std::logic_error(std::string("structure ") + s.name + ": field " + f.name +
                                   " is not where the previous field ends");
        bit += f.width;
    }
    if (bit != s.bytes * 8)
        throw std::logic_error(std::string("structure ") + s.name + " does not fill its bytes");
}

// values_ runs parallel to the fields. Only a pointer to the structure is kept, so the structure
// must outlive this object.
packed::packed(const structure& s) : s_(&s), values_(s.fields.size(), 0) {}

size_t packed::index_of(const std::string& field) const {
    for (size_t i = 0; i < s_->fields.size(); i++)
        if (field == s_->fields[i].name) return i;
    throw std::runtime_error("no field '" + field + "' in " + s_->name);
}

packed& packed::set(const char* field, uint64_t value) {
    values_[index_of(field)] = value;
    return *this;
}

bool packed::has(const char* field) const {
    for (const auto& f : s_->fields)
        if (std::string(field) == f.name) return true;
    return false;
}

packed& packed::set_if_present(const char* field, uint64_t value) {
    return has(field) ? set(field, value) : *this;
}

// Call it after set, or set would overwrite the damage. With a repeated name the last value wins.
packed& packed::apply(const std::vector<field_value>& overrides) {
    for (const auto& o : overrides) values_[index_of(o.field)] = o.value;
    return *this;
}

std::string packed::bytes(byte_order order) const {
    std::string out(s_->bytes, '\0');
    for (size_t i = 0; i < s_->fields.size(); i++)
        put_bits(out, s_->fields[i].bit, s_->fields[i].width, values_[i], order);
    return out;
}

// Only the low width bits of value are used. Value 1 in a 4-bit field at bit 0 gives the byte 0x01
// in little-endian and 0x10 in big-endian.
void put_bits(std::string& out, unsigned bit, unsigned width, uint64_t value, byte_order order) {
    for (unsigned i = 0; i < width; i++) {
        // Little-endian: value bit i goes to number bit (bit + i).
        // Big-endian: string position (bit + i) holds value bit (width - 1 - i).
        unsigned pos = bit + i;
        unsigned src = order == byte_order::little ? i : width - 1 - i;
        unsigned char mask = order == byte_order::little ? 1u << (pos % 8) : 0x80u >> (pos % 8);
        auto& byte = reinterpret_cast<unsigned char&>(out[pos / 8]);
        if ((value >> src) & 1)
            byte |= mask;
        else
            byte &= static_cast<unsigned char>(~mask);
    }
}

// Appends at the end: 0x1234 in two bytes gives 34 12 in little-endian and 12 34 in big-endian.
static void put_int(std::string& out, uint64_t v, int bytes, byte_order order) {
    for (int i = 0; i < bytes; i++) {
        int shift = order == byte_order::little ? 8 * i : 8 * (bytes - 1 - i);
        out.push_back(static_cast<char>((v >> shift) & 0xFF));
    }
}

void put_u16(std::string& out, uint16_t v, byte_order order) { put_int(out, v, 2, order); }
void put_u32(std::string& out, uint32_t v, byte_order order) { put_int(out, v, 4, order); }
void put_u64(std::string& out, uint64_t v, byte_order order) { put_int(out, v, 8, order); }

}  // namespace testimg
