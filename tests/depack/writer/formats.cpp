// The directory run and fragment entry encoders that the versions share;
// each version's file holds its structures.
#include "formats.h"

#include <stdexcept>

namespace testimg {

std::string encode_dir_header(const structure& s, uint32_t count, uint32_t start_block, uint32_t inode_number,
                              byte_order order, const std::vector<field_value>& damage) {
    packed p(s);
    // The header stores one less than the number of entries, so a run of one entry stores 0 and
    // count has to be at least 1. apply comes last so that damage overrides the computed values.
    p.set("count", count - 1).set("start_block", start_block).set_if_present("inode_number", inode_number)
        .apply(damage);
    return p.bytes(order);
}

std::string encode_dir_entry(const structure& s, const dir_entry_info& e, byte_order order,
                             const std::vector<field_value>& damage) {
    packed p(s);
    // The name length is also stored less one: "ab" stores 1. A negative number_delta keeps its
    // low 16 bits, so -1 becomes 0xFFFF.
    p.set("offset", e.offset).set("type", e.type).set("size", e.name.size() - 1)
        .set_if_present("inode_number", static_cast<uint16_t>(e.number_delta));
    p.apply(damage);
    // The name is appended whole even when damage has changed the size field.
    return p.bytes(order) + e.name;
}

std::string encode_fragment_entry(const structure& s, uint64_t start, uint32_t size, byte_order order,
                                  const std::vector<field_value>& damage) {
    packed p(s);
    p.set("start_block", start).set("size", size).apply(damage);
    return p.bytes(order);
}

// The lists are temporaries but hold pointers, so the returned reference is to the field in the
// structure itself.
const field_def& named_field(const std::string& structure_name, const std::string& field_name) {
    for (const auto& list : {structures_v1(), structures_v2(), structures_v3()})
        for (const structure* s : list) {
            if (structure_name != s->name) continue;
            for (const field_def& f : s->fields)
                if (field_name == f.name) return f;
        }
    throw std::runtime_error("no field '" + field_name + "' in a structure named '" + structure_name + "'");
}

}  // namespace testimg
