// Version 2 inodes and fragment entries, and the directory runs that
// versions 1 and 2 share. Version 2 inodes carry no inode number, and only
// directories and regular files carry a modification time.
#include "formats.h"

namespace testimg {

// Describes the version 2 records as bit-field tables and hands them out through small functions.
// An inode layout pairs each field with the function that computes its value from the inode
// description, while the plain structures are filled through shared encode helpers. The tables are
// file-level statics, so the pointers that structures_v2() and inodes_v2() give out stay valid
// until the program ends. Fields must follow each other from bit 0 and fill the stated byte count,
// so widening one moves all those behind it.
#define BASE2 {"type", 0, 4, from::type}, {"mode", 4, 12, from::mode}, {"uid", 16, 8, from::uid}, \
              {"guid", 24, 8, from::guid}

static const inode_layout dir2("dir_inode_2", 15, {BASE2,
    {"file_size", 32, 19, from::listing_size}, {"offset", 51, 13, from::listing_offset},
    {"mtime", 64, 32, from::mtime}, {"start_block", 96, 24, from::listing_block}});
// The 27-bit size lets a listing go past the 524287 bytes that dir2's 19 bits can hold. Those 8
// extra bits move offset from bit 51 to 59 and put the later fields one byte further on.
static const inode_layout ldir2("ldir_inode_2", 18, {BASE2,
    {"file_size", 32, 27, from::listing_size}, {"offset", 59, 13, from::listing_offset},
    {"mtime", 72, 32, from::mtime}, {"start_block", 104, 24, from::listing_block},
    {"index_count", 128, 16, from::index_count}}, inode_tail::dir_index);
static const inode_layout reg2("reg_inode_2", 24, {BASE2,
    {"mtime", 32, 32, from::mtime}, {"start_block", 64, 32, from::start_block},
    {"fragment", 96, 32, from::fragment}, {"offset", 128, 32, from::frag_offset},
    {"file_size", 160, 32, from::file_size}}, inode_tail::words32);
static const inode_layout symlink2("symlink_inode_2", 6, {BASE2, {"symlink_size", 32, 16, from::target_size}},
                                   inode_tail::target);
static const inode_layout dev2("dev_inode_2", 6, {BASE2, {"rdev", 32, 16, from::rdev}});
static const inode_layout ipc2("ipc_inode_2", 4, {BASE2});
static const structure dir_index2 = {"dir_index_2", 8, {
    {"index", 0, 27}, {"start_block", 27, 29}, {"size", 56, 8}}};
static const structure fragment2 = {"fragment_entry_2", 8, {{"start_block", 0, 32}, {"size", 32, 32}}};
static const structure dir_header2 = {"dir_header_2", 4, {{"count", 0, 8}, {"start_block", 8, 24}}};
// Offset and type share two bytes, so the byte order changes how they are packed. With offset 32,
// type 2 and size 4, a little-endian image holds 20 40 04 (hex) and a big-endian one 01 02 04.
static const structure dir_entry2 = {"dir_entry_2", 3, {{"offset", 0, 13}, {"type", 13, 3}, {"size", 16, 8}}};

std::vector<const structure*> structures_v2() {
    return {&dir2.s, &ldir2.s, &reg2.s, &symlink2.s, &dev2.s, &ipc2.s, &dir_index2, &fragment2, &dir_header2,
            &dir_entry2};
}

// Any other type code (there is no large file) is written as an ipc inode.
const inode_version& inodes_v2() {
    // The position in the list is the type code: 4 and 5 share dev2, 6 and 7 share ipc2, and 8 is
    // the directory with an index.
    static const inode_version v = {
        "2", {nullptr, &dir2, &reg2, &symlink2, &dev2, &dev2, &ipc2, &ipc2, &ldir2}, &ipc2, &dir_index2, nullptr};
    return v;
}

// The start_block field has 32 bits, so only a start below 4294967296 can be stored whole.
std::string encode_fragment_entry_v2(uint64_t start, uint32_t size, byte_order order,
                                     const std::vector<field_value>& damage) {
    return encode_fragment_entry(fragment2, start, size, order, damage);
}

std::string encode_dir_header_v2(uint32_t count, uint32_t start_block, byte_order order,
                                 const std::vector<field_value>& damage) {
    // Version 2 headers have no inode_number field, so the shared helper gets 0 for it.
    return encode_dir_header(dir_header2, count, start_block, 0, order, damage);
}

std::string encode_dir_entry_v2(const dir_entry_info& e, byte_order order, const std::vector<field_value>& damage) {
    return encode_dir_entry(dir_entry2, e, order, damage);
}

}  // namespace testimg
