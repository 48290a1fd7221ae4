// The directory tree of an image description: every path split into nodes,
// missing parents added, hard links resolved to the node that owns their
// inode, listings ordered, and the order in which inodes are written.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "testimg.h"

namespace testimg {

struct tree_node {
    std::string name;            // "" for the root
    entry_type type = entry_type::directory;
    int entry_index = -1;        // index in image_spec::entries, -1 for a made-up directory
    int parent = -1;
    std::vector<int> children;   // in listing order
    int owner = -1;              // node holding the inode (itself unless a hard link)
    bool dir_link = false;       // a hard link to a directory: a listing entry only
    uint32_t nlink = 1;
    uint32_t number = 0;         // inode number, set for owners
};

struct image_tree {
    std::vector<tree_node> nodes;  // nodes[0] is the root
    std::vector<int> order;        // owners in inode writing order; the root is last
    std::vector<int> node_of_entry;  // image_spec::entries index -> node
};

image_tree build_tree(const image_spec& spec);

}  // namespace testimg
