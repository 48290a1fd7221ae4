// The inode, directory run and fragment entry encoders that versions 2 and 3
// share; each version's file holds its structures.
#include "formats.h"

#include <stdexcept>

namespace testimg {

// Every encoder here works the same way: a packed is made for one structure, its fields are set by
// name, the damage list is applied, and the bytes are produced in the requested order.
// encode_inode picks the structure from the version's table by type code and leaves the rest to
// encode_inode_as, which also builds the variable part that follows the fixed fields. Damage comes
// after the regular values so that a test can replace them, and it reaches only fixed fields.
std::string encode_inode(const inode_structures& v, const inode_info& in, byte_order order,
                         const std::vector<field_value>& damage) {
    const structure* s = nullptr;
    switch (in.type) {
    case type_dir: s = v.dir; break;
    case type_ldir: s = v.ldir; break;
    case type_file: s = v.file; break;
    case type_lfile: s = v.lfile; break;
    case type_symlink: s = v.symlink; break;
    case type_block: case type_char: s = v.dev; break;
    default: break;
    }
    // Fifo and socket codes arrive here, as does a null table entry such as version 2's lfile, so
    // ipc itself must never be null.
    if (!s) s = v.ipc;
    return encode_inode_as(v, *s, in, in.mode, order, damage);
}

// s has to be the object that v points to and not a copy, since the branches compare addresses. A
// structure that matches none of them, such as an ipc inode, gets only the fields set first and
// has no tail.
std::string encode_inode_as(const inode_structures& v, const structure& s, const inode_info& in, uint32_t mode,
                            byte_order order, const std::vector<field_value>& damage) {
    packed p(s);
    p.set("type", in.type).set("mode", mode).set("uid", in.uid_index).set("guid", in.guid_index)
        .set_if_present("mtime", in.mtime).set_if_present("inode_number", in.number)
        .set_if_present("nlink", in.nlink).set_if_present("xattr", in.xattr);
    std::string tail;
    if (&s == v.dir || &s == v.ldir) {
        p.set("file_size", in.listing_size).set("offset", in.listing_offset)
            .set("start_block", in.listing_block).set_if_present("parent_inode", in.parent);
        if (&s == v.ldir) {
            p.set("index_count", in.index.size());
            for (const auto& r : in.index) {
                packed x(*v.dir_index);
                // The size is the name's length less one, so "usr" is stored as 2, and the name
                // follows without a terminator. An empty name would wrap around, so it must not be
                // passed.
                x.set("index", r.index).set("start_block", r.start_block).set("size", r.name.size() - 1);
                tail += x.bytes(order) + r.name;
            }
        }
    } else if (&s == v.file || &s == v.lfile) {
        p.set("start_block", in.start_block).set("fragment", in.fragment).set("offset", in.frag_offset)
            .set("file_size", in.file_size).set_if_present("sparse", in.sparse);
        // The words go out as given; their number is not compared with file_size.
        for (uint32_t w : in.words) put_u32(tail, w, order);
    } else if (&s == v.symlink) {
        p.set("symlink_size", in.target.size());
        tail = in.target;
        // The extended link's structure has no xattr field, so the set_if_present above skipped
        // the index and it is written here, after the target.
        if (v.symlink_xattr && in.type == 10) {
            packed x(*v.symlink_xattr);
            x.set("xattr", in.xattr);
            tail += x.bytes(order);
        }
    } else if (&s == v.dev || &s == v.ldev) {
        p.set("rdev", in.rdev);
    }
    // The tail is already built, so a damaged index_count or symlink_size disagrees with the
    // records or target that follow, which stay intact.
    p.apply(damage);
    return p.bytes(order) + tail;
}

std::string encode_dir_header(const structure& s, uint32_t count, uint32_t start_block, uint32_t inode_number,
                              byte_order order, const std::vector<field_value>& damage) {
    packed p(s);
    // A run of one entry is stored as 0. count must be at least 1, because 0 would wrap around.
    p.set("count", count - 1).set("start_block", start_block).set_if_present("inode_number", inode_number)
        .apply(damage);
    return p.bytes(order);
}

std::string encode_dir_entry(const structure& s, const dir_entry_info& e, byte_order order,
                             const std::vector<field_value>& damage) {
    packed p(s);
    // The name must not be empty, as its length is stored less one. The signed number_delta keeps
    // its low 16 bits, so -1 becomes 0xFFFF.
    p.set("offset", e.offset).set("type", e.type).set("size", e.name.size() - 1)
        .set_if_present("inode_number", static_cast<uint16_t>(e.number_delta));
    p.apply(damage);
    return p.bytes(order) + e.name;
}

std::string encode_fragment_entry(const structure& s, uint64_t start, uint32_t size, byte_order order,
                                  const std::vector<field_value>& damage) {
    packed p(s);
    p.set("start_block", start).set("size", size).apply(damage);
    return p.bytes(order);
}

// The first match in version order wins. When a structure has the right name but lacks the field,
// the search goes on, so a later version's structure of the same name can still supply it.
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
