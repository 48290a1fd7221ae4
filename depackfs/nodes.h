// Node ids of the mount. An inode is named by its position in the inode
// table, (metadata block << 16 | offset), which every version has and which
// hard links share; the node id is that key plus 2, and the root directory
// is FUSE's root id 1 whatever its position.
#pragma once

#include <cstdint>

namespace depackfs {

constexpr uint64_t ROOT_NODE = 1;

inline uint64_t inode_key(uint32_t block, uint32_t offset) { return static_cast<uint64_t>(block) << 16 | offset; }
inline uint32_t key_block(uint64_t key) { return static_cast<uint32_t>(key >> 16); }
inline uint32_t key_offset(uint64_t key) { return static_cast<uint32_t>(key & 0xFFFF); }

inline uint64_t node_of(uint64_t key, uint64_t root_key) { return key == root_key ? ROOT_NODE : key + 2; }
inline uint64_t key_of(uint64_t node, uint64_t root_key) { return node == ROOT_NODE ? root_key : node - 2; }

}  // namespace depackfs
