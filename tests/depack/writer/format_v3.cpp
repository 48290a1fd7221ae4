// Version 3 inodes, directory runs and fragment entries, and the superblock
// that all versions share.
#include "formats.h"

namespace testimg {

// Lays out the superblock and the version 3 records as bit-field tables, then exposes them by
// reference, by pointer list and through encode functions. Inode layouts begin with the same 12
// bytes from BASE3 and are picked by type code in inodes_v3(); directory and fragment records go
// through helpers shared with the other versions. The superblock holds its table starts and byte
// count at both 32 and 64 bits, under separate names, so a writer has to fill the set that its
// version reads. Nothing is padded for alignment: mkfs_time, for example, starts at byte 39.
static const structure superblock = {"superblock", 119, {
    {"magic", 0, 32}, {"inode_count", 32, 32}, {"bytes_used_32", 64, 32}, {"uid_start_32", 96, 32},
    {"guid_start_32", 128, 32}, {"inode_table_start_32", 160, 32},
    {"directory_table_start_32", 192, 32}, {"major", 224, 16}, {"minor", 240, 16},
    {"block_size_16", 256, 16}, {"block_log", 272, 16}, {"flags", 288, 8}, {"uid_count", 296, 8},
    {"guid_count", 304, 8}, {"mkfs_time", 312, 32}, {"root_inode", 344, 64},
    {"block_size", 408, 32}, {"fragment_count", 440, 32}, {"fragment_table_start_32", 472, 32},
    {"bytes_used", 504, 64}, {"uid_start", 568, 64}, {"guid_start", 632, 64},
    {"inode_table_start", 696, 64}, {"directory_table_start", 760, 64},
    {"fragment_table_start", 824, 64}, {"lookup_table_start", 888, 64}}};

// The link count stays out of this common part because reg3 has none and puts start_block at bit
// 96, where the other layouts have nlink.
#define BASE3 {"type", 0, 4, from::type}, {"mode", 4, 12, from::mode}, {"uid", 16, 8, from::uid}, \
              {"guid", 24, 8, from::guid}, {"mtime", 32, 32, from::mtime}, {"inode_number", 64, 32, from::number}

static const inode_layout dir3("dir_inode_3", 28, {BASE3,
    {"nlink", 96, 32, from::nlink}, {"file_size", 128, 19, from::listing_size},
    {"offset", 147, 13, from::listing_offset}, {"start_block", 160, 32, from::listing_block},
    {"parent_inode", 192, 32, from::parent}});
// Compared with dir3, the wider size and the 16-bit index_count add three bytes, so parent_inode
// starts at byte 27 instead of 24.
static const inode_layout ldir3("ldir_inode_3", 31, {BASE3,
    {"nlink", 96, 32, from::nlink}, {"file_size", 128, 27, from::listing_size},
    {"offset", 155, 13, from::listing_offset}, {"start_block", 168, 32, from::listing_block},
    {"index_count", 200, 16, from::index_count}, {"parent_inode", 216, 32, from::parent}}, inode_tail::dir_index);
static const inode_layout reg3("reg_inode_3", 32, {BASE3,
    {"start_block", 96, 64, from::start_block}, {"fragment", 160, 32, from::fragment},
    {"offset", 192, 32, from::frag_offset}, {"file_size", 224, 32, from::file_size}}, inode_tail::words32);
// Needed for a file of 4294967296 bytes or more, which reg3's 32-bit file_size cannot hold, or for
// a regular file that must record its link count. The extra nlink moves start_block from bit 96 to
// 128.
static const inode_layout lreg3("lreg_inode_3", 40, {BASE3,
    {"nlink", 96, 32, from::nlink}, {"start_block", 128, 64, from::start_block},
    {"fragment", 192, 32, from::fragment}, {"offset", 224, 32, from::frag_offset},
    {"file_size", 256, 64, from::file_size}}, inode_tail::words32);
static const inode_layout symlink3("symlink_inode_3", 18, {BASE3,
    {"nlink", 96, 32, from::nlink}, {"symlink_size", 128, 16, from::target_size}}, inode_tail::target);
static const inode_layout dev3("dev_inode_3", 18, {BASE3, {"nlink", 96, 32, from::nlink},
    {"rdev", 128, 16, from::rdev}});
static const inode_layout ipc3("ipc_inode_3", 16, {BASE3, {"nlink", 96, 32, from::nlink}});
static const structure dir_header3 = {"dir_header_3", 9, {
    {"count", 0, 8}, {"start_block", 8, 32}, {"inode_number", 40, 32}}};
// The inode_number here has 16 bits against 32 in dir_header3, so an entry alone cannot hold every
// inode number. The 3-bit type holds codes up to 7, which leaves out the 8 and 9 of ldir3 and
// lreg3.
static const structure dir_entry3 = {"dir_entry_3", 5, {
    {"offset", 0, 13}, {"type", 13, 3}, {"size", 16, 8}, {"inode_number", 24, 16}}};
static const structure dir_index3 = {"dir_index_3", 9, {
    {"index", 0, 32}, {"start_block", 32, 32}, {"size", 64, 8}}};
static const structure fragment3 = {"fragment_entry_3", 16, {
    {"start_block", 0, 64}, {"size", 64, 32}, {"reserved", 96, 32}}};

const structure& superblock_structure() { return superblock; }

std::vector<const structure*> structures_v3() {
    return {&superblock, &dir3.s, &ldir3.s, &reg3.s, &lreg3.s, &symlink3.s, &dev3.s, &ipc3.s,
            &dir_header3, &dir_entry3, &dir_index3, &fragment3};
}

// Any other type code is written as an ipc inode.
const inode_version& inodes_v3() {
    // Indexed by type code, so the order matters: 8 must stay ldir3 and 9 lreg3. Slot 0 is null
    // because the codes start at 1.
    static const inode_version v = {
        "3", {nullptr, &dir3, &reg3, &symlink3, &dev3, &dev3, &ipc3, &ipc3, &ldir3, &lreg3}, &ipc3, &dir_index3,
        nullptr};
    return v;
}

std::string encode_dir_header_v3(uint32_t count, uint32_t start_block, uint32_t inode_number, byte_order order,
                                 const std::vector<field_value>& damage) {
    return encode_dir_header(dir_header3, count, start_block, inode_number, order, damage);
}

std::string encode_dir_entry_v3(const dir_entry_info& e, byte_order order, const std::vector<field_value>& damage) {
    return encode_dir_entry(dir_entry3, e, order, damage);
}

std::string encode_fragment_entry_v3(uint64_t start, uint32_t size, byte_order order,
                                     const std::vector<field_value>& damage) {
    // The reserved field has no argument of its own; only a damage entry can name it from here.
    return encode_fragment_entry(fragment3, start, size, order, damage);
}

}  // namespace testimg
