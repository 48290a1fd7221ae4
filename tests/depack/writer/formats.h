// Encoders of the on-disk directory runs and small table entries of each
// format version, and every version's structures (its inodes: inodes.h).
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "fields.h"
#include "inodes.h"

namespace testimg {

struct dir_entry_info {
    uint32_t offset = 0;  // inode offset in its metadata block
    uint32_t type = 0;    // 1..7
    std::string name;
    int32_t number_delta = 0;  // version 3 only
};

const structure& superblock_structure();

// Version 3.
std::string encode_dir_header_v3(uint32_t count, uint32_t start_block, uint32_t inode_number, byte_order order,
                                 const std::vector<field_value>& damage);
std::string encode_dir_entry_v3(const dir_entry_info& e, byte_order order, const std::vector<field_value>& damage);
std::string encode_fragment_entry_v3(uint64_t start, uint32_t size, byte_order order,
                                     const std::vector<field_value>& damage);

// Version 4.0.
const structure& superblock_structure_4();
std::string encode_dir_header_v4(uint32_t count, uint32_t start_block, uint32_t inode_number, byte_order order,
                                 const std::vector<field_value>& damage);
std::string encode_dir_entry_v4(const dir_entry_info& e, byte_order order, const std::vector<field_value>& damage);
std::string encode_fragment_entry_v4(uint64_t start, uint32_t size, byte_order order,
                                     const std::vector<field_value>& damage);
std::string encode_xattr_id_v4(uint64_t ref, uint32_t count, uint32_t size, byte_order order);
std::string encode_xattr_header_v4(uint64_t kv_start, uint32_t id_count, byte_order order);

// Version 2.
std::string encode_fragment_entry_v2(uint64_t start, uint32_t size, byte_order order,
                                     const std::vector<field_value>& damage);

// Directory runs of versions 1 and 2.
std::string encode_dir_header_v2(uint32_t count, uint32_t start_block, byte_order order,
                                 const std::vector<field_value>& damage);
std::string encode_dir_entry_v2(const dir_entry_info& e, byte_order order, const std::vector<field_value>& damage);

// The encoders the versions share, over their structures.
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
