// Inodes as tables: each version lists its inode layouts as named bit
// fields, each with where its value comes from in the version-neutral
// inode_info, and what follows the fixed part (index records, block sizes,
// a link target). One builder encodes every version from its table, and
// damage names the same fields.
#pragma once

#include <array>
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

// Where one stored field's value comes from.
using inode_value = uint64_t (*)(const inode_info&);

struct inode_field {
    const char* name;
    unsigned bit;
    unsigned width;
    inode_value value;
};

// What follows an inode's fixed part.
enum class inode_tail {
    none,
    dir_index,     // one index record and the run's first name per index point
    words16,       // the block size list, 16-bit words (version 1)
    words32,       // the block size list, 32-bit words
    target,        // the symbolic link's target
    target_xattr,  // the target, then the xattr index (4.0 extended symbolic link)
};

struct inode_layout {
    inode_layout(const char* name, unsigned bytes, const std::vector<inode_field>& fields,
                 inode_tail tail = inode_tail::none);
    structure s;                      // its fields by name, for damage and the field checks
    std::vector<inode_value> values;  // one per field of s
    inode_tail tail;
};

// One version's inodes.
struct inode_version {
    const char* name;
    // The layout for each inode_info type code; null (or a code past the
    // end) takes `other`, and a version with no `other` has no such inode.
    std::array<const inode_layout*, 15> by_type;
    const inode_layout* other;
    const structure* dir_index;      // inode_tail::dir_index records
    const structure* symlink_xattr;  // inode_tail::target_xattr (4.0)
};

const inode_version& inodes_v1();
const inode_version& inodes_v2();
const inode_version& inodes_v3();
const inode_version& inodes_v4();

// `in` as its version stores it, with `damage` replacing fields by name.
std::string encode_inode(const inode_version& v, const inode_info& in, byte_order order,
                         const std::vector<field_value>& damage);

// The values most layouts store, shared by the versions' tables.
namespace from {
inline uint64_t type(const inode_info& in) { return in.type; }
inline uint64_t mode(const inode_info& in) { return in.mode; }
inline uint64_t uid(const inode_info& in) { return in.uid_index; }
inline uint64_t guid(const inode_info& in) { return in.guid_index; }
inline uint64_t mtime(const inode_info& in) { return in.mtime; }
inline uint64_t number(const inode_info& in) { return in.number; }
inline uint64_t nlink(const inode_info& in) { return in.nlink; }
inline uint64_t xattr(const inode_info& in) { return in.xattr; }
// Directories: where the listing lies, its stored size, the parent.
inline uint64_t listing_size(const inode_info& in) { return in.listing_size; }
inline uint64_t listing_offset(const inode_info& in) { return in.listing_offset; }
inline uint64_t listing_block(const inode_info& in) { return in.listing_block; }
inline uint64_t parent(const inode_info& in) { return in.parent; }
inline uint64_t index_count(const inode_info& in) { return in.index.size(); }
// Regular files.
inline uint64_t start_block(const inode_info& in) { return in.start_block; }
inline uint64_t fragment(const inode_info& in) { return in.fragment; }
inline uint64_t frag_offset(const inode_info& in) { return in.frag_offset; }
inline uint64_t file_size(const inode_info& in) { return in.file_size; }
inline uint64_t sparse(const inode_info& in) { return in.sparse; }
// Symbolic links and devices.
inline uint64_t target_size(const inode_info& in) { return in.target.size(); }
inline uint64_t rdev(const inode_info& in) { return in.rdev; }
}  // namespace from

}  // namespace testimg
