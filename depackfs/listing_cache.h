// Directory listings as the mount shows them, decoded once and kept in a
// bounded cache, least recently used dropped first: an open directory
// holds its listing, so that readdir resumes at any offset in constant
// time, and lookup finds a name by binary search, so that a directory of
// 100,000 entries is listed and looked up in time linear in its size.
#pragma once

#include <cstdint>
#include <list>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

namespace depack {
struct image;
}

namespace depackfs {

struct tree_index;

struct shown_entry {
    uint64_t key = 0;        // the inode's key (nodes.h)
    uint32_t type_bits = 0;  // S_IFDIR, S_IFREG, ... of the inode (or of the entry when it cannot be read)
    uint32_t name_at = 0;    // where its name begins in dir_view::names
    uint32_t name_length = 0;
};

struct dir_view {
    uint64_t key = 0;
    std::string names;                 // every name, one after the other
    std::vector<shown_entry> entries;  // in listing order
    std::vector<uint32_t> by_name;     // indexes into entries, sorted by name

    std::string_view name(const shown_entry& e) const { return {names.data() + e.name_at, e.name_length}; }
    // The entry called `name`, or null.
    const shown_entry* find(std::string_view name) const;
    uint64_t cost() const;
};

// Decodes the listing of the directory at `key`: null after a message
// when it cannot be read. Entries that name a directory shown elsewhere
// are left out (tree_index.h).
std::shared_ptr<const dir_view> read_dir_view(const depack::image& img, const tree_index& tree, uint64_t key);

class listing_cache {
public:
    listing_cache(const depack::image& img, const tree_index& tree, uint64_t budget);

    // The listing of the directory at `key`, null when it cannot be read.
    std::shared_ptr<const dir_view> get(uint64_t key);
    uint64_t peak() const;

private:
    const depack::image& img_;
    const tree_index& tree_;
    const uint64_t budget_;
    mutable std::mutex lock_;
    // All below: lock_.
    struct entry {
        std::shared_ptr<const dir_view> view;
        std::list<uint64_t>::iterator lru;
    };
    std::unordered_map<uint64_t, entry> views_;
    std::list<uint64_t> lru_;  // most recently used first
    uint64_t bytes_ = 0, peak_ = 0;
};

}  // namespace depackfs
