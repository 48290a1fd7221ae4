// An inode as the mount presents it: the stored mode, owners, time, device
// number and size, the inode number (stored, or derived from its position
// for the versions that store none) and the link count of the shown tree.
#pragma once

#include <sys/stat.h>

#include <cstdint>
#include <optional>

namespace depack {
struct image;
struct inode_record;
}

namespace depackfs {

struct tree_index;

// uid= and gid=: owners shown in place of the stored ones.
struct owner_override {
    std::optional<uint32_t> uid, gid;
};

// The inode number shown for the inode at `key`: the stored number, or
// for versions 1 and 2 the key plus 1 (stable across mounts, unique within
// the image, never 0).
uint64_t shown_inode_number(const depack::inode_record& inode, uint64_t key);

// True for the directory types (basic and extended).
bool is_directory(const depack::inode_record& inode);

// The file type bits of the inode's type code (0 for an unknown code).
unsigned type_bits(const depack::inode_record& inode);

// Fills `st` for the inode read at `key`.
void fill_stat(struct stat& st, const depack::image& img, const tree_index& tree, const owner_override& owners,
               const depack::inode_record& inode, uint64_t key);

}  // namespace depackfs
