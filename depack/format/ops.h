// The version dispatch record: the five operations that differ between image
// versions. read_super fills an image's s_ops once with the readers of the
// version it found; everything above the format layer reaches them only
// through it, passing the image they read.
#pragma once

#include <cstdint>
#include <memory>

#include "depack/report/fatal.h"

namespace depack {

struct image;

struct inode_record;
struct dir_listing;

struct squashfs_operations {
    // Opens the directory whose inode is at (block, offset) of the inode
    // table; reads the inode into the caller's `inode` (which holds it also
    // when the listing then fails). Returns a new listing, the caller's, for
    // squashfs_readdir; or null after a message.
    std::unique_ptr<dir_listing> (*squashfs_opendir)(const image& img, uint32_t block, uint32_t offset,
                                                     inode_record& inode);

    // Looks fragment entry `fragment` up: its block's image position and
    // size word. Returns 1, or 0 after a message when the index is outside
    // the table, the entry failed to load or its block is longer than
    // block_size. Empty (null) for version 1, whose files have no fragments.
    int (*read_fragment)(const image& img, uint32_t fragment, uint64_t* start, int* size);

    // Loads the fragment table; fails only when it cannot be allocated.
    fatal (*read_fragment_table)(image& img);

    // Decodes `count` size words of an inode's block size list at `source`
    // (inode_record::block_list) into words. Returns 1, or 0 after a message
    // when a word's stored length is above block_size.
    int (*read_block_list)(const image& img, uint32_t* words, const unsigned char* source, int count);

    // Reads the inode at (block, offset) of the inode table into the
    // caller's `out`. Returns &out, or null.
    inode_record* (*read_inode)(const image& img, uint32_t block, uint32_t offset, inode_record& out);
};


// The columns of the record, one per version, defined by each version's
// readers.
extern const squashfs_operations squashfs_ops_4;
extern const squashfs_operations squashfs_ops_3;
extern const squashfs_operations squashfs_ops_2;
extern const squashfs_operations squashfs_ops_1;

}  // namespace depack
