// Version 1 inodes. The 4-bit type field also carries the uid index above
// 15: for the five stored kinds t = (uid index / 16) * 5 + type code, and a
// fifo or socket has t = 0 with its kind and the uid index's high bits in an
// extra byte. Block size lists are 16-bit words (bit 15: stored uncompressed).
#include "formats.h"

#include <stdexcept>

namespace testimg {

#define BASE1 {"type", 0, 4}, {"mode", 4, 12}, {"uid", 16, 4}, {"guid", 20, 4}

static const structure ipc1 = {"ipc_inode_1", 4, {BASE1, {"ipc_type", 24, 4}, {"uid_high", 28, 4}}};
static const structure dir1 = {"dir_inode_1", 14, {BASE1,
    {"file_size", 24, 19}, {"offset", 43, 13}, {"mtime", 56, 32}, {"start_block", 88, 24}}};
static const structure reg1 = {"reg_inode_1", 15, {BASE1,
    {"mtime", 24, 32}, {"start_block", 56, 32}, {"file_size", 88, 32}}};
static const structure symlink1 = {"symlink_inode_1", 5, {BASE1, {"symlink_size", 24, 16}}};
static const structure dev1 = {"dev_inode_1", 5, {BASE1, {"rdev", 24, 16}}};

std::vector<const structure*> structures_v1() { return {&ipc1, &dir1, &reg1, &symlink1, &dev1}; }

std::string encode_inode_v1(const inode_info& in, byte_order order, const std::vector<field_value>& damage) {
    std::string tail;
    if (in.type == type_fifo || in.type == type_socket) {
        if (in.uid_index > 255) throw std::runtime_error("version 1 allows 256 uids");
        packed p(ipc1);
        p.set("type", 0).set("mode", in.mode).set("uid", in.uid_index & 15).set("guid", in.guid_index)
            .set("ipc_type", in.type == type_socket ? 7 : 6).set("uid_high", in.uid_index >> 4);
        return p.apply(damage).bytes(order);
    }
    if (in.uid_index > 47) throw std::runtime_error("version 1 allows 48 uids for this inode");
    const structure* s = nullptr;
    switch (in.type) {
    case type_dir: s = &dir1; break;
    case type_file: s = &reg1; break;
    case type_symlink: s = &symlink1; break;
    case type_block: case type_char: s = &dev1; break;
    default: throw std::runtime_error("version 1 has no inode of type " + std::to_string(in.type));
    }
    packed p(*s);
    p.set("type", (in.uid_index / 16) * 5 + in.type).set("mode", in.mode).set("uid", in.uid_index & 15)
        .set("guid", in.guid_index);
    switch (in.type) {
    case type_dir:
        p.set("file_size", in.listing_size).set("offset", in.listing_offset).set("mtime", in.mtime)
            .set("start_block", in.listing_block);
        break;
    case type_file:
        p.set("mtime", in.mtime).set("start_block", in.start_block).set("file_size", in.file_size);
        for (uint32_t w : in.words) put_u16(tail, static_cast<uint16_t>(w), order);
        break;
    case type_symlink:
        p.set("symlink_size", in.target.size());
        tail = in.target;
        break;
    default:
        p.set("rdev", in.rdev);
        break;
    }
    p.apply(damage);
    return p.bytes(order) + tail;
}

}  // namespace testimg
