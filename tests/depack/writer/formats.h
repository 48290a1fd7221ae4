// Encoders of the on-disk inodes, directory runs and small table entries of
// each format version, from one version-neutral description of an inode.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "fields.h"

namespace testimg {

// Type codes stored in inodes (and, 1 to 7, in directory entries).
enum : uint32_t {
    type_dir = 1, type_file = 2, type_symlink = 3, type_block = 4, type_char = 5,
    type_fifo = 6, type_socket = 7, type_ldir = 8, type_lfile = 9,
};

struct dir_index_record {
    uint32_t index = 0;        // run's byte offset in the listing
    uint32_t start_block = 0;  // directory metadata block of the run header
    std::string name;          // the run's first name
};

struct inode_info {
    uint32_t type = 0;  // type code 1..9 (4.0: 1..14)
    uint32_t mode = 0;  // permission bits
    uint32_t uid_index = 0;
    uint32_t guid_index = 0;
    uint32_t mtime = 0;
    uint32_t number = 0;
    uint32_t nlink = 1;
    uint32_t xattr = 0xFFFFFFFF;  // 4.0: index into the xattr id table
    uint64_t sparse = 0;          // 4.0 extended files: bytes saved by holes
    // Regular files.
    uint64_t file_size = 0;
    uint64_t start_block = 0;
    uint32_t fragment = 0xFFFFFFFF;
    uint32_t frag_offset = 0;
    std::vector<uint32_t> words;  // block size list as stored (version 1: 16-bit words)
    // Directories.
    uint32_t listing_size = 0;  // as stored in the inode
    uint32_t listing_block = 0;
    uint32_t listing_offset = 0;
    uint32_t parent = 0;
    std::vector<dir_index_record> index;
    // Symbolic links and devices.
    std::string target;
    uint32_t rdev = 0;
};

struct dir_entry_info {
    uint32_t offset = 0;  // inode offset in its metadata block
    uint32_t type = 0;    // 1..7
    std::string name;
    int32_t number_delta = 0;  // version 3 only
};

const structure& superblock_structure();

// Version 3.
std::string encode_inode_v3(const inode_info& in, byte_order order, const std::vector<field_value>& damage);
std::string encode_dir_header_v3(uint32_t count, uint32_t start_block, uint32_t inode_number, byte_order order,
                                 const std::vector<field_value>& damage);
std::string encode_dir_entry_v3(const dir_entry_info& e, byte_order order, const std::vector<field_value>& damage);
std::string encode_fragment_entry_v3(uint64_t start, uint32_t size, byte_order order,
                                     const std::vector<field_value>& damage);

// Version 4.0.
const structure& superblock_structure_4();
std::string encode_inode_v4(const inode_info& in, byte_order order, const std::vector<field_value>& damage);
std::string encode_dir_header_v4(uint32_t count, uint32_t start_block, uint32_t inode_number, byte_order order,
                                 const std::vector<field_value>& damage);
std::string encode_dir_entry_v4(const dir_entry_info& e, byte_order order, const std::vector<field_value>& damage);
std::string encode_fragment_entry_v4(uint64_t start, uint32_t size, byte_order order,
                                     const std::vector<field_value>& damage);
std::string encode_xattr_id_v4(uint64_t ref, uint32_t count, uint32_t size, byte_order order);
std::string encode_xattr_header_v4(uint64_t kv_start, uint32_t id_count, byte_order order);

// Version 2.
std::string encode_inode_v2(const inode_info& in, byte_order order, const std::vector<field_value>& damage);
std::string encode_fragment_entry_v2(uint64_t start, uint32_t size, byte_order order,
                                     const std::vector<field_value>& damage);

// Version 1.
std::string encode_inode_v1(const inode_info& in, byte_order order, const std::vector<field_value>& damage);

// Directory runs of versions 1 and 2.
std::string encode_dir_header_v2(uint32_t count, uint32_t start_block, byte_order order,
                                 const std::vector<field_value>& damage);
std::string encode_dir_entry_v2(const dir_entry_info& e, byte_order order, const std::vector<field_value>& damage);

// The encoders that versions 2, 3 and 4.0 share: the versions differ only
// in their structures, so every inode_info field that the chosen structure
// has is set, and those it lacks are left out.
struct inode_structures {
    const structure *dir, *ldir, *file, *lfile, *symlink, *dev, *ipc, *dir_index;  // lfile: null in version 2
    // 4.0 only, null before: the extended device inode, and the xattr index
    // that follows an extended symbolic link's target.
    const structure *ldev, *symlink_xattr;
};
// Versions 2 and 3: a type code the version has no structure for is
// written as its ipc inode.
std::string encode_inode(const inode_structures& v, const inode_info& in, byte_order order,
                         const std::vector<field_value>& damage);
// `in` as structure s, one of v's, with `mode` as its stored mode, followed
// by what comes after it: a directory's index, a file's block size list, a
// symbolic link's target (and, type 10, its xattr index).
std::string encode_inode_as(const inode_structures& v, const structure& s, const inode_info& in, uint32_t mode,
                            byte_order order, const std::vector<field_value>& damage);
// inode_number goes only into a header that has one (version 3).
std::string encode_dir_header(const structure& s, uint32_t count, uint32_t start_block, uint32_t inode_number,
                              byte_order order, const std::vector<field_value>& damage);
std::string encode_dir_entry(const structure& s, const dir_entry_info& e, byte_order order,
                             const std::vector<field_value>& damage);
std::string encode_fragment_entry(const structure& s, uint64_t start, uint32_t size, byte_order order,
                                  const std::vector<field_value>& damage);

// Every structure of each version, for the self-check of their field lists.
std::vector<const structure*> structures_v1();
std::vector<const structure*> structures_v2();
std::vector<const structure*> structures_v3();
std::vector<const structure*> structures_v4();

// Field `field` of the structure named `structure` (superblock, reg_inode_3,
// dir_header_2, ...) in the tables of every version; throws when there is none.
const field_def& named_field(const std::string& structure_name, const std::string& field_name);

}  // namespace testimg
