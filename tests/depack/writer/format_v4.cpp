// 4.0 inodes, directory runs, indexed tables and its superblock. Every
// field is a whole 16-, 32- or 64-bit integer.
#include "formats.h"

namespace testimg {

// Defines the 4.0 superblock, inodes, directory records, fragment entries and xattr tables, and
// encodes them in the requested byte order. Inode layouts share a 16-byte start from BASE4 and are
// chosen by type code in inodes_v4(), where codes 8 to 14 are the extended forms of 1 to 7.
// Directory and fragment records go through the shared encode helpers, while the two xattr records
// are filled here directly. Since fields are whole integers on byte boundaries, the byte order
// changes only the order of bytes inside a field, not where it lies.
static const structure superblock4 = {"superblock_4", 96, {
    {"magic", 0, 32}, {"inode_count", 32, 32}, {"mkfs_time", 64, 32}, {"block_size", 96, 32},
    {"fragment_count", 128, 32}, {"compression", 160, 16}, {"block_log", 176, 16}, {"flags", 192, 16},
    {"id_count", 208, 16}, {"major", 224, 16}, {"minor", 240, 16}, {"root_inode", 256, 64},
    {"bytes_used", 320, 64}, {"id_table_start", 384, 64}, {"xattr_id_table_start", 448, 64},
    {"inode_table_start", 512, 64}, {"directory_table_start", 576, 64}, {"fragment_table_start", 640, 64},
    {"export_table_start", 704, 64}}};

namespace {

// Writers store the file type bits with the permissions; a reader keeps
// only the low 12.
uint64_t mode_and_kind(const inode_info& in) {
    // Indexed by basic type code. An extended code is first brought down by 7: type 9 with mode
    // 0644 gives 9 - 7 = 2, so the result is 0100000 | 0644 = 0100644. The mask on the index keeps
    // an out-of-range code inside the table; 15 becomes 8, then slot 0, and adds no kind bits.
    static const uint32_t kind[8] = {0, 0040000, 0100000, 0120000, 0060000, 0020000, 0010000, 0140000};
    uint32_t basic = in.type > 7 ? in.type - 7 : in.type;
    return (in.mode & 07777) | kind[basic & 7];
}

}  // namespace

#define BASE4 {"type", 0, 16, from::type}, {"mode", 16, 16, mode_and_kind}, {"uid", 32, 16, from::uid}, \
              {"guid", 48, 16, from::guid}, {"mtime", 64, 32, from::mtime}, {"inode_number", 96, 32, from::number}
#define SYMLINK4 {BASE4, {"nlink", 128, 32, from::nlink}, {"symlink_size", 160, 32, from::target_size}}

// The 16-bit file_size holds at most 65535, so a longer listing needs ldir4. The two also order
// their fields differently: start_block comes before nlink here and after it there, so neither is
// a prefix of the other.
static const inode_layout dir4("dir_inode_4", 32, {BASE4,
    {"start_block", 128, 32, from::listing_block}, {"nlink", 160, 32, from::nlink},
    {"file_size", 192, 16, from::listing_size}, {"offset", 208, 16, from::listing_offset},
    {"parent_inode", 224, 32, from::parent}});
static const inode_layout ldir4("ldir_inode_4", 40, {BASE4,
    {"nlink", 128, 32, from::nlink}, {"file_size", 160, 32, from::listing_size},
    {"start_block", 192, 32, from::listing_block}, {"parent_inode", 224, 32, from::parent},
    {"index_count", 256, 16, from::index_count}, {"offset", 272, 16, from::listing_offset},
    {"xattr", 288, 32, from::xattr}}, inode_tail::dir_index);
// Unlike reg3, start_block has only 32 bits here, so data starting at or beyond 4 GiB needs lreg4,
// as does a file size that large, a link count or an xattr index.
static const inode_layout reg4("reg_inode_4", 32, {BASE4,
    {"start_block", 128, 32, from::start_block}, {"fragment", 160, 32, from::fragment},
    {"offset", 192, 32, from::frag_offset}, {"file_size", 224, 32, from::file_size}}, inode_tail::words32);
static const inode_layout lreg4("lreg_inode_4", 56, {BASE4,
    {"start_block", 128, 64, from::start_block}, {"file_size", 192, 64, from::file_size},
    {"sparse", 256, 64, from::sparse}, {"nlink", 320, 32, from::nlink}, {"fragment", 352, 32, from::fragment},
    {"offset", 384, 32, from::frag_offset}, {"xattr", 416, 32, from::xattr}}, inode_tail::words32);
// The extended symbolic link (type 10) is the basic one with the xattr
// index after its target.
static const inode_layout symlink4("symlink_inode_4", 24, SYMLINK4, inode_tail::target);
// Same name and fields as symlink4, differing only in the tail. The xattr index cannot be a field
// of the layout because the target before it varies in length.
static const inode_layout lsymlink4("symlink_inode_4", 24, SYMLINK4, inode_tail::target_xattr);
static const structure symlink_xattr4 = {"symlink_xattr_4", 4, {{"xattr", 0, 32}}};
static const inode_layout dev4("dev_inode_4", 24, {BASE4, {"nlink", 128, 32, from::nlink},
    {"rdev", 160, 32, from::rdev}});
static const inode_layout ldev4("ldev_inode_4", 28, {BASE4, {"nlink", 128, 32, from::nlink},
    {"rdev", 160, 32, from::rdev}, {"xattr", 192, 32, from::xattr}});
static const inode_layout ipc4("ipc_inode_4", 20, {BASE4, {"nlink", 128, 32, from::nlink}});
static const inode_layout lipc4("lipc_inode_4", 24, {BASE4, {"nlink", 128, 32, from::nlink},
    {"xattr", 160, 32, from::xattr}});
static const structure dir_index4 = {"dir_index_4", 12, {
    {"index", 0, 32}, {"start_block", 32, 32}, {"size", 64, 32}}};
static const structure dir_header4 = {"dir_header_4", 12, {
    {"count", 0, 32}, {"start_block", 32, 32}, {"inode_number", 64, 32}}};
// The order differs from dir_entry3: inode_number comes straight after offset, ahead of type and
// size.
static const structure dir_entry4 = {"dir_entry_4", 8, {
    {"offset", 0, 16}, {"inode_number", 16, 16}, {"type", 32, 16}, {"size", 48, 16}}};
static const structure fragment4 = {"fragment_entry_4", 16, {
    {"start_block", 0, 64}, {"size", 64, 32}, {"reserved", 96, 32}}};
static const structure xattr_id4 = {"xattr_id_4", 16, {{"ref", 0, 64}, {"count", 64, 32}, {"size", 96, 32}}};
static const structure xattr_header4 = {"xattr_header_4", 16, {
    {"kv_start", 0, 64}, {"id_count", 64, 32}, {"unused", 96, 32}}};

const structure& superblock_structure_4() { return superblock4; }

std::vector<const structure*> structures_v4() {
    // lsymlink4 is left out because symlink4 already lists the same structure under the same name;
    // its trailing part appears as symlink_xattr4.
    return {&superblock4, &dir4.s, &ldir4.s, &reg4.s, &lreg4.s, &symlink4.s, &symlink_xattr4, &dev4.s, &ldev4.s,
            &ipc4.s, &lipc4.s, &dir_index4, &dir_header4, &dir_entry4, &fragment4, &xattr_id4, &xattr_header4};
}

// Any other type code is written as a basic ipc inode.
const inode_version& inodes_v4() {
    // Slots 8 to 14 must mirror 1 to 7 in order, since mode_and_kind() relies on the same distance
    // of 7. For example, 11 and 12 are the extended forms of the device codes 4 and 5.
    static const inode_version v = {
        "4.0",
        {nullptr, &dir4, &reg4, &symlink4, &dev4, &dev4, &ipc4, &ipc4, &ldir4, &lreg4, &lsymlink4, &ldev4, &ldev4,
         &lipc4, &lipc4},
        &ipc4, &dir_index4, &symlink_xattr4};
    return v;
}

std::string encode_dir_header_v4(uint32_t count, uint32_t start_block, uint32_t inode_number, byte_order order,
                                 const std::vector<field_value>& damage) {
    return encode_dir_header(dir_header4, count, start_block, inode_number, order, damage);
}

std::string encode_dir_entry_v4(const dir_entry_info& e, byte_order order, const std::vector<field_value>& damage) {
    return encode_dir_entry(dir_entry4, e, order, damage);
}

std::string encode_fragment_entry_v4(uint64_t start, uint32_t size, byte_order order,
                                     const std::vector<field_value>& damage) {
    return encode_fragment_entry(fragment4, start, size, order, damage);
}

std::string encode_xattr_id_v4(uint64_t ref, uint32_t count, uint32_t size, byte_order order) {
    // The packed object keeps a pointer to its structure, which is fine for a file-level static
    // but would dangle with a temporary.
    packed p(xattr_id4);
    p.set("ref", ref).set("count", count).set("size", size);
    return p.bytes(order);
}

std::string encode_xattr_header_v4(uint64_t kv_start, uint32_t id_count, byte_order order) {
    packed p(xattr_header4);
    // The field named unused is not set, so its four bytes are written as 0.
    p.set("kv_start", kv_start).set("id_count", id_count);
    return p.bytes(order);
}

}  // namespace testimg
