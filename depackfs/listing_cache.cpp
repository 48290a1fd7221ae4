/*
 * Decodes a directory into a compact view and keeps such views in a cache bounded by their memory
 * cost. Decoding gathers names and entries in listing order and then sorts an index beside them,
 * so that one view serves both listing by position and lookup by name. The cache decodes without
 * its lock and checks again before storing. Views are const once built, so holders on several
 * threads share them without locking.
 */
#include "depackfs/listing_cache.h"

#include <algorithm>
#include <new>

#include "depack/format/dir.h"
#include "depack/format/image.h"
#include "depack/format/inode.h"
#include "depackfs/attributes.h"
#include "depackfs/nodes.h"
#include "depackfs/tree_index.h"

namespace depackfs {

// The binary search lands on the first name not less than the wanted one, so the name found must
// still be compared. Where a name occurs twice, the entry earlier in the listing is found, because
// the index was sorted stably.
const shown_entry* dir_view::find(std::string_view wanted) const
{
    auto at = std::lower_bound(by_name.begin(), by_name.end(), wanted,
                               [this](uint32_t i, std::string_view n) { return name(entries[i]) < n; });
    if (at == by_name.end() || name(entries[*at]) != wanted) return nullptr;
    return &entries[*at];
}

uint64_t dir_view::cost() const
{
    return sizeof(dir_view) + names.capacity() + entries.capacity() * sizeof(shown_entry) +
           by_name.capacity() * sizeof(uint32_t);
}

std::shared_ptr<const dir_view> read_dir_view(const depack::image& img, const tree_index& tree, uint64_t key)
{
    try {
        auto record = std::make_unique<depack::inode_record>();
        depack::dir_listing_ptr listing = img.s_ops.squashfs_opendir(img, key_block(key), key_offset(key), *record);
        if (listing == nullptr) return nullptr;
        auto view = std::make_shared<dir_view>();
        view->key = key;
        view->entries.reserve(listing->entries.size());
        for (uint32_t i = 0; i < listing->entries.size(); i++) {
            const depack::dir_listing_entry& e = listing->entries[i];
            // A key has 16 bits for the offset, and a larger one would spill into the block
            // number: block 1 with offset 0x10000 would get the same key as block 1 with offset 0.
            if (e.offset > 0xFFFF) continue;
            const uint64_t entry_key = inode_key(e.start_block, e.offset);
            record->type = 0;
            // The entry's own type is the fallback for an inode that cannot be read. The range
            // test guards the table lookup; other types become 0.
            uint32_t bits = e.type >= 1 && e.type <= 7 ? static_cast<uint32_t>(depack::lookup_type[e.type]) : 0;
            if (img.s_ops.read_inode(img, e.start_block, e.offset, *record) != nullptr) bits = type_bits(*record);
            // The index passed is the position in the decoded listing, which runs ahead of the
            // view's own once an entry has been left out.
            if (bits == S_IFDIR && !tree.shows_dir(entry_key, key, i)) continue;
            const std::string_view name(e.name);
            // Names are recorded as offsets, not pointers, because the string may move as it
            // grows. After "bin" and "etc" a third name begins at 6.
            view->entries.push_back({entry_key, bits, static_cast<uint32_t>(view->names.size()),
                                     static_cast<uint32_t>(name.size())});
            view->names += name;
        }
        view->by_name.resize(view->entries.size());
        for (uint32_t i = 0; i < view->by_name.size(); i++) view->by_name[i] = i;
        const dir_view& v = *view;
        std::stable_sort(view->by_name.begin(), view->by_name.end(),
                         [&v](uint32_t a, uint32_t b) { return v.name(v.entries[a]) < v.name(v.entries[b]); });
        return view;
    } catch (const std::bad_alloc&) {
        return nullptr;
    }
}

listing_cache::listing_cache(const depack::image& img, const tree_index& tree, uint64_t budget)
    : img_(img), tree_(tree), budget_(budget)
{
}

std::shared_ptr<const dir_view> listing_cache::get(uint64_t key)
{
    {
        std::lock_guard<std::mutex> hold(lock_);
        auto v = views_.find(key);
        if (v != views_.end()) {
            lru_.splice(lru_.begin(), lru_, v->second.lru);
            return v->second.view;
        }
    }
    std::shared_ptr<const dir_view> view = read_dir_view(img_, tree_, key);
    if (view == nullptr) return nullptr;
    std::lock_guard<std::mutex> hold(lock_);
    // The view stored first wins, so its cost is counted once and later callers share it.
    if (views_.count(key) != 0) return views_[key].view;  // read by another request meanwhile
    lru_.push_front(key);
    views_[key] = {view, lru_.begin()};
    bytes_ += view->cost();
    // Listings in use by open directories live on in their holders.
    while (bytes_ > budget_ && lru_.size() > 1) {
        auto old = views_.find(lru_.back());
        // This subtracts exactly what was added, since the capacities of a const view do not
        // change.
        bytes_ -= old->second.view->cost();
        views_.erase(old);
        lru_.pop_back();
    }
    peak_ = std::max(peak_, bytes_);
    return view;
}

uint64_t listing_cache::peak() const
{
    std::lock_guard<std::mutex> hold(lock_);
    return peak_;
}

}  // namespace depackfs
