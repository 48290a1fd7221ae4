// The one cache of inflated data and fragment blocks that every request of
// a mount shares: bounded in bytes, least recently used blocks dropped
// first. A block is read and inflated once however many requests want it
// at the same time: the first one loads it (or hands it to a worker) and
// the others wait for it. A block that cannot be read or inflated is
// cached as failed, so it is not tried (nor reported) again while cached.
#pragma once

#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <list>
#include <memory>
#include <mutex>
#include <unordered_map>
#include <vector>

namespace depack {
struct image;
}

namespace depackfs {

// A block as stored: its image position and size word (the same position
// with another size word is another block, as a damaged image may have).
struct block_key {
    uint64_t position = 0;
    uint32_t word = 0;
    bool operator==(const block_key&) const = default;
};

struct block_key_hash {
    size_t operator()(const block_key& k) const {
        return std::hash<uint64_t>()(k.position * 0x9E3779B97F4A7C15ull ^ k.word);
    }
};

// An inflated block, or the mark that it could not be had.
struct cached_block {
    std::vector<unsigned char> bytes;
    bool failed = false;
};

struct cache_figures {
    uint64_t budget = 0;      // bytes the cache may hold
    uint64_t peak = 0;        // most bytes it held, blocks being loaded included
    uint64_t hits = 0, misses = 0;
};

class block_cache {
public:
    block_cache(const depack::image& img, uint64_t budget);
    block_cache(const block_cache&) = delete;
    block_cache& operator=(const block_cache&) = delete;

    // The block, loaded on this thread when nobody is loading it yet, else
    // once its loader is done. `expected` is the block's inflated size when
    // known (data blocks), else 0.
    std::shared_ptr<const cached_block> get(const block_key& key, int expected);

    // Marks the block as being loaded by the caller when it is neither
    // cached nor being loaded, and the blocks being loaded take less than
    // a quarter of the budget: true when the caller must now fill() or
    // cancel() it. Room is made as for get().
    bool claim(const block_key& key);
    // Loads a claimed block and wakes whoever waits for it.
    void fill(const block_key& key, int expected);
    // Gives a claim up unloaded.
    void cancel(const block_key& key);

    cache_figures figures() const;

private:
    struct entry {
        std::shared_ptr<const cached_block> block;  // null while being loaded
        std::list<block_key>::iterator lru;         // valid once loaded
        uint64_t cost = 0;
    };
    std::shared_ptr<const cached_block> load(const block_key& key, int expected) const;
    void publish(const block_key& key, std::shared_ptr<const cached_block> block);
    void evict();

    const depack::image& img_;
    const uint64_t room_;  // the largest inflated block: the block size
    mutable std::mutex lock_;
    std::condition_variable loaded_;
    // All below: lock_.
    std::unordered_map<block_key, entry, block_key_hash> entries_;
    std::list<block_key> lru_;  // most recently used first; loaded entries only
    uint64_t bytes_ = 0;        // cost of every entry, loading ones at room_
    uint64_t loading_ = 0;      // entries being loaded
    cache_figures figures_;
};

}  // namespace depackfs
