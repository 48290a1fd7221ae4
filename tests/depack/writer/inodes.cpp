// The one inode builder: a version's layout for the inode's type, each field
// from its source, the damage, then what follows the fixed part.
#include "inodes.h"

#include <stdexcept>

namespace testimg {

// s.fields and values grow in step: values[i] computes the field s.fields[i], a pairing
// encode_inode relies on.
inode_layout::inode_layout(const char* name, unsigned bytes, const std::vector<inode_field>& fields,
                           inode_tail tail_kind)
    : s{name, bytes, {}}, tail(tail_kind) {
    for (const inode_field& f : fields) {
        s.fields.push_back({f.name, f.bit, f.width});
        values.push_back(f.value);
    }
}

static std::string encode_tail(const inode_version& v, const inode_layout& l, const inode_info& in,
                               byte_order order) {
    std::string tail;
    switch (l.tail) {
    case inode_tail::none: break;
    case inode_tail::dir_index:
        for (const auto& r : in.index) {
            packed x(*v.dir_index);
            // The name length is stored less one, as in directory entries: a 3-byte name stores 2.
            x.set("index", r.index).set("start_block", r.start_block).set("size", r.name.size() - 1);
            tail += x.bytes(order) + r.name;
        }
        break;
    case inode_tail::words16:
        for (uint32_t w : in.words) put_u16(tail, static_cast<uint16_t>(w), order);
        break;
    case inode_tail::words32:
        for (uint32_t w : in.words) put_u32(tail, w, order);
        break;
    case inode_tail::target: tail = in.target; break;
    case inode_tail::target_xattr: {
        packed x(*v.symlink_xattr);
        x.set("xattr", in.xattr);
        // The index goes straight after the target's bytes, with no terminator or padding between
        // them.
        tail = in.target + x.bytes(order);
        break;
    }
    }
    return tail;
}

std::string encode_inode(const inode_version& v, const inode_info& in, byte_order order,
                         const std::vector<field_value>& damage) {
    // by_type has 15 slots, so a type of 15 or more is never used as an index; it takes `other`,
    // as a null slot does.
    const inode_layout* l = in.type < v.by_type.size() ? v.by_type[in.type] : nullptr;
    if (!l) l = v.other;
    if (!l) throw std::runtime_error(std::string("version ") + v.name + " has no inode of type " + std::to_string(in.type));
    packed p(l->s);
    for (size_t i = 0; i < l->values.size(); i++) p.set(l->s.fields[i].name, l->values[i](in));
    // Damage replaces computed fields. The tail is built from `in`, not from the packed fields, so
    // a damaged count or size leaves the bytes that follow as they were.
    p.apply(damage);
    return p.bytes(order) + encode_tail(v, *l, in, order);
}

}  // namespace testimg
