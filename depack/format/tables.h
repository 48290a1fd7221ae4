// The uid/gid table and the fragment table, loaded whole at the start.
#pragma once

#include <cstdint>
#include <vector>

#include "depack/report/fatal.h"

namespace depack {

struct image;

// Loads uid_table and guid_table from uid_start (4.0: read_id_table_4).
// Fails with "read_uids_guids: failed to allocate uid/gid table\n" or
// "read_uids_guids: failed to read uid/gid table\n".
fatal read_uids_guids(image& img);

// 4.0: loads id_table_4 (an indexed table), then the xattr tables. Fails
// when the id table cannot be allocated or read (the words of
// read_uids_guids) or as read_xattr_table does.
fatal read_id_table_4(image& img);

// 4.0: reads an indexed table of `count` entries of `entry_bytes` bytes,
// whose index of 64-bit metadata block positions is at `index_start`, into
// `out` (count * entry_bytes bytes). Returns 1, or 0 after a message naming
// `what` when the index lies outside the image or a block fails to load or
// holds other than the bytes its entries need; -1 when `out` cannot be
// allocated (the caller's failure to name).
int load_indexed_table(const image& img, const char* what, uint64_t index_start, uint64_t count, unsigned entry_bytes,
                       std::vector<unsigned char>& out);

// One version-3 fragment entry, decoded.
struct fragment_entry {
    uint64_t start_block;  // image position of the fragment block
    uint32_t size;         // its data block size word
    uint32_t reserved;
};

constexpr int SQUASHFS_FRAGMENT_BYTES = 16;
constexpr int SQUASHFS_FRAGMENTS_PER_BLOCK = 8192 / SQUASHFS_FRAGMENT_BYTES;

// Version 3: loads fragment_table. The read_fragment_table slot.
fatal read_fragment_table(image& img);

// Version 3: the read_fragment slot (see squashfs_operations).
int read_fragment(const image& img, uint32_t fragment, uint64_t* start, int* size);

// One version-2 fragment entry, decoded.
struct fragment_entry_2 {
    uint32_t start_block;  // image position of the fragment block
    uint32_t size;         // its data block size word
};

constexpr int SQUASHFS_FRAGMENT_BYTES_2 = 8;
constexpr int SQUASHFS_FRAGMENTS_PER_BLOCK_2 = 8192 / SQUASHFS_FRAGMENT_BYTES_2;

// Version 2: loads fragment_table_2 (index of 32-bit positions, 1024 entries
// to a metadata block). The read_fragment_table slot.
fatal read_fragment_table_2(image& img);

// Version 2: the read_fragment slot; the position is widened to 64 bits.
int read_fragment_2(const image& img, uint32_t fragment, uint64_t* start, int* size);

// Version 1 has no fragment table: does nothing.
fatal read_fragment_table_1(image& img);

}  // namespace depack
