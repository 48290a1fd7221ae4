// A directory's listing, decoded whole, for every image version.
#pragma once

#include <cstdint>
#include <memory>
#include <vector>

#include "depack/format/fields.h"

namespace depack {

struct image;

struct inode_record;

struct dir_listing_entry {
    char name[257];        // 1 to 256 bytes and a NUL
    uint32_t start_block;  // the entry inode's block, from inode_table_start
    uint32_t offset;       // the entry inode's offset in that block
    uint32_t type;         // the entry's type code (1 to 7)
};

// Made by the opendir slot and owned by its caller (dir_listing_ptr).
struct dir_listing {
    int entry_count = 0;
    int next_entry = 0;
    uint32_t mode = 0;   // the directory inode's mode, uid, gid and time,
    uint32_t uid = 0;    // copied so that the listing needs no inode
    uint32_t gid = 0;    // record besides it
    uint32_t mtime = 0;
    uint32_t xattr = 0;  // the directory inode's xattr index (4.0)
    std::vector<dir_listing_entry> entries;  // in image order
};

using dir_listing_ptr = std::unique_ptr<dir_listing>;

// Version 3: the squashfs_opendir slot (see squashfs_operations).
dir_listing_ptr squashfs_opendir(const image& img, uint32_t block, uint32_t offset, inode_record& inode);

// 4.0: the same slot with 12-byte run headers and 8-byte entries.
dir_listing_ptr squashfs_opendir_4(const image& img, uint32_t block, uint32_t offset, inode_record& inode);

// Versions 1 and 2: the same slot with shorter run headers and entries, and
// a listing exactly as long as the size stored in the inode.
dir_listing_ptr squashfs_opendir_2(const image& img, uint32_t block, uint32_t offset, inode_record& inode);

// When entries remain: stores the next entry's name (valid while the
// listing lives), inode position and type, advances, returns 1.
// Returns 0 and stores nothing at the end.
int squashfs_readdir(dir_listing* dir, const char** name, uint32_t* start_block,
                     uint32_t* offset, uint32_t* type);

// Appends an entry, growing the array geometrically. Returns 1, or 0
// after "squashfs_opendir: realloc failed!\n". Shared by every version's
// directory reader.
int add_dir_entry(dir_listing* dir, const char* name, int name_length, uint32_t start_block,
                  uint32_t offset, uint32_t type);

// A new empty listing with the directory inode's attributes, or null after
// "squashfs_opendir: malloc failed!\n".
dir_listing_ptr new_dir_listing(const inode_record* inode);

// How one version stores a directory listing: a run header (an entry count
// less one and the inode block its entries share) before each run of
// entries (inode offset, type, name length less one, then the name), and
// how many bytes the inode's stored size counts beyond the listing.
struct listing_layout {
    field run_count, run_start_block;
    unsigned run_bytes;
    field entry_offset, entry_type, entry_size;
    unsigned entry_bytes;
    unsigned size_slack;
};

// The opendir slot over a listing stored as `layout` says: reads the
// directory inode at (block, offset) through s_ops.read_inode, finds its
// listing in directory_table and decodes it whole. Null after a message
// when the inode is not a directory, its listing block is not in the table,
// or the listing runs past the table or past its own end.
dir_listing_ptr read_dir_listing(const image& img, const listing_layout& layout, uint32_t block, uint32_t offset,
                              inode_record& inode);

}  // namespace depack
