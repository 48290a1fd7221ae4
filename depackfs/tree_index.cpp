/*
 * Walks the directories with an explicit stack instead of recursion, so depth costs heap, not call
 * stack. The first insertion of a key into dirs fixes where that directory is shown and stops any
 * second descent. Keys of other entries are collected during the walk and sorted after it to count
 * repeats. link_count and shows_dir then answer from the maps alone.
 */
#include "depackfs/tree_index.h"

#include <algorithm>
#include <memory>
#include <new>
#include <vector>

#include "depack/format/dir.h"
#include "depack/format/image.h"
#include "depack/format/inode.h"
#include "depackfs/nodes.h"

namespace depackfs {

uint32_t tree_index::link_count(uint64_t key, bool directory) const
{
    if (directory) {
        auto d = dirs.find(key);
        // A directory starts at 2, for its name in the parent and its own "."; each subdirectory
        // adds its "..", so three give 5.
        return 2 + (d == dirs.end() ? 0 : d->second.subdirs);
    }
    auto l = links.find(key);
    // Only counts above one are stored, so a missing key means one link.
    return l == links.end() ? 1 : l->second;
}

bool tree_index::shows_dir(uint64_t key, uint64_t parent, uint32_t index) const
{
    auto d = dirs.find(key);
    // The root needs its own test: its place is {root_key, 0, 0}, which entry 0 of the root would
    // match if it named the root.
    return d != dirs.end() && key != root_key && d->second.parent == parent && d->second.entry == index;
}

depack::fallible<tree_index> index_tree(const depack::image& img, const char* name)
{
    tree_index index;
    auto record = std::make_unique<depack::inode_record>();
    const uint32_t root_block = static_cast<uint32_t>(img.sBlk.root_inode >> 16);
    const uint32_t root_offset = static_cast<uint32_t>(img.sBlk.root_inode & 0xFFFF);
    index.root_key = inode_key(root_block, root_offset);
    // One frame per directory of the current path, each with its listing
    // and the next entry to look at: depth first, in listing order.
    struct frame {
        uint64_t key;
        depack::dir_listing_ptr listing;
        uint32_t next;
    };
    std::vector<frame> path;
    std::vector<uint64_t> others;  // keys of every entry that is not a directory
    try {
        // Entered before the walk, so an entry that leads back to the root finds it taken.
        index.dirs[index.root_key] = dir_place{index.root_key, 0, 0};
        depack::dir_listing_ptr root = img.s_ops.squashfs_opendir(img, root_block, root_offset, *record);
        if (root == nullptr)
            return {{}, depack::fatal::plain("depackfs: cannot read the root directory of %s\n", name)};
        path.push_back({index.root_key, std::move(root), 0});
        while (!path.empty()) {
            frame& f = path.back();
            if (f.next >= f.listing->entries.size()) {
                path.pop_back();
                continue;
            }
            // Advanced before any descent, so the parent resumes at the following entry.
            const uint32_t i = f.next++;
            const depack::dir_listing_entry& e = f.listing->entries[i];
            if (e.offset > 0xFFFF) continue;  // names no inode: never shown
            const uint64_t key = inode_key(e.start_block, e.offset);
            record->type = 0;
            // The listing's type serves only when the inode cannot be read; otherwise the inode's
            // own type decides.
            bool directory = e.type == depack::SQUASHFS_DIR_TYPE;
            if (img.s_ops.read_inode(img, e.start_block, e.offset, *record) != nullptr)
                directory = record->type == depack::SQUASHFS_DIR_TYPE || record->type == depack::SQUASHFS_LDIR_TYPE;
            if (!directory) {
                index.entries++;
                others.push_back(key);
                continue;
            }
            if (!index.dirs.try_emplace(key, dir_place{f.key, i, 0}).second) continue;  // met before: not shown
            index.entries++;
            index.dirs[f.key].subdirs++;
            depack::dir_listing_ptr listing = img.s_ops.squashfs_opendir(img, e.start_block, e.offset, *record);
            // This may reallocate path and leave f dangling, so f must not be used after it.
            if (listing != nullptr) path.push_back({key, std::move(listing), 0});  // else shown empty
        }
        std::sort(others.begin(), others.end());
        for (size_t i = 0; i < others.size();) {
            size_t j = i;
            while (j < others.size() && others[j] == others[i]) j++;
            // Sorting put equal keys side by side: 5, 7, 7, 7 stores 3 for key 7 and nothing for
            // 5.
            if (j - i > 1) index.links[others[i]] = static_cast<uint32_t>(j - i);
            i = j;
        }
    } catch (const std::bad_alloc&) {
        return {{}, depack::fatal::plain("depackfs: out of memory indexing the directories of %s\n", name)};
    }
    return {std::move(index), {}};
}

}  // namespace depackfs
