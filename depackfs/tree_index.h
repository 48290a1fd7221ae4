// What the mount knows of the image's directory graph before it serves
// anything: where each directory is shown, how many subdirectories it has,
// and the link count of every inode that more than one entry names.
//
// An image may name one directory inode from several entries, even from
// inside itself. The mount shows each directory once, under the entry
// that a depth-first walk in listing order meets first (the walk that
// extraction makes); every other entry that names it is left out of its
// directory's listing and not found by lookup. So the mounted tree is a
// tree, the same one extraction makes, and no walk of it can loop.
#pragma once

#include <cstdint>
#include <unordered_map>

#include "depack/report/fatal.h"

namespace depack {
struct image;
}

namespace depackfs {

// Where a directory is shown: the directory whose listing holds its entry,
// and that entry's index in the listing.
struct dir_place {
    uint64_t parent = 0;  // inode key of the parent (the root: itself)
    uint32_t entry = 0;   // index in the parent's listing (the root: 0)
    uint32_t subdirs = 0; // directories shown inside it
};

struct tree_index {
    uint64_t root_key = 0;
    std::unordered_map<uint64_t, dir_place> dirs;
    // Inodes that are not directories and that several entries name.
    std::unordered_map<uint64_t, uint32_t> links;
    uint64_t entries = 0;  // every entry shown, for the start-up note

    // The link count of the inode at `key`, directory or not.
    uint32_t link_count(uint64_t key, bool directory) const;
    // True when entry `index` of directory `parent`, which names the
    // directory inode `key`, is where that directory is shown.
    bool shows_dir(uint64_t key, uint64_t parent, uint32_t index) const;
};

// Walks every directory reachable from the root, reading each entry's
// inode once. A directory that cannot be read is shown empty (its message
// is written where the reading layer writes them); only a root that
// cannot be read fails, with "depackfs: cannot read the root directory of
// IMAGE\n".
depack::fallible<tree_index> index_tree(const depack::image& img, const char* name);

}  // namespace depackfs
