// Reference-counted caches of image blocks.
//
// An entry is keyed by the block's position in the image. A miss takes an
// entry and queues it on the cache's reader queue, where the reader and inflating threads
// fill it. Holders wait for it to be filled and release it; released
// entries stay cached and keep answering hits until reused. A miss reuses
// the entry released longest ago once more than `reserve` released entries
// wait, and allocates a new one only while fewer are free and the cache
// owns less than `max_blocks`: memory follows the blocks in flight plus the
// reserve kept for hits, not the cache's size.
//
// Locking: each cache's `lock` guards the cache and every bookkeeping field
// of its entries. Buffer contents are written only while an entry is
// pending (by the reader, then by at most one inflating thread) and read
// only after cache_block_wait, so they need no lock. No function here holds
// the cache lock while it uses a queue.
#pragma once

#include <pthread.h>

#include <cstdint>
#include <memory>

#include "depack/extract/pipeline/queue.h"

namespace depack {

constexpr int CACHE_BUCKETS = 65536;

struct cache;

struct cache_block {
    cache* owner;          // fixed at allocation
    int64_t start;         // owner->lock: image position of the stored block; the key
    uint32_t size_word;    // owner->lock: stored size word (bit 24: stored uncompressed)
    int expected;          // owner->lock: the block's inflated size when known, else 0
    int refs;              // owner->lock: current holders
    int error;             // owner->lock: reading or inflating failed
    int pending;           // owner->lock: assigned and not yet filled
    int in_image;          // owner->lock: filled by leaving the stored bytes in the image
    int waiters;           // owner->lock: a thread waits for this entry to be filled
    int writer_refs;       // the writers' ahead lock: block jobs handed to the
                           // writers that hold this entry and are not yet written
    pthread_cond_t ready;  // broadcast when the entry is filled and `waiters` was set
    cache_block* hash_next; // owner->lock: hash chain links
    cache_block* hash_prev;
    cache_block* free_next; // owner->lock: free list links, null when not on it
    cache_block* free_prev;
    std::unique_ptr<char[]> buffer; // block_bytes bytes; contents see above
};

struct cache {
    queue* to_reader;      // fixed: where a miss queues its entry to be read
    int max_blocks;        // fixed: the most entries the cache may own
    int reserve;           // fixed: released entries kept for hits before reuse
    int free_count;        // lock: entries on free_list
    int stored_in_image;   // fixed once set: blocks stored uncompressed are not
                           // read but copied from the image by their holders
    char* spare_buffers;   // lock: buffers taken from entries reassigned to
                           // blocks left in the image, chained through their
                           // first bytes
    int count;             // lock: entries allocated so far
    int block_bytes;       // fixed: size of every entry's buffer
    int free_waiters;      // lock: a thread waits for a free entry
    pthread_mutex_t lock;
    pthread_cond_t free_cond;  // broadcast when an entry becomes free
    cache_block* free_list;    // lock: oldest unreferenced entry with a buffer, or null
    cache_block* bare_list;    // lock: the same for entries without one (left in the image)
    cache_block* buckets[CACHE_BUCKETS]; // lock: hash chain heads
};

// A new empty cache of `block_bytes`-byte entries, at most `max_blocks` of
// them, which keeps up to `reserve` released entries answering hits before
// it reuses them (all it may own: it allocates until full, when -1) and
// queues its misses on `to_reader`; null when memory runs out.
cache* cache_init(queue* to_reader, int block_bytes, int max_blocks, int reserve = -1);

// Frees a cache and every entry, once no thread holds or fills any.
void cache_destroy(cache* c);

struct cache_free {
    void operator()(cache* c) const { cache_destroy(c); }
};
using cache_ptr = std::unique_ptr<cache, cache_free>;

// The entry for the block at `start`, with one more reference held by the
// caller; null when a new entry cannot be allocated. A miss queues the entry
// on the cache's reader queue. The entry may still be pending: wait before reading it.
// `expected` is the block's inflated size when the caller knows it (a
// file's data block; 0 for a fragment block), which a raw LZMA stream
// without an end marker needs.
cache_block* cache_get(cache* c, int64_t start, uint32_t size_word, int expected = 0);

// Marks the entry filled (error 0) or failed (error 1) and wakes waiters.
void cache_block_ready(cache_block* entry, int error);

// Marks the pending entry filled by leaving its stored bytes in the image
// (in_image) and wakes waiters. Such an entry has no buffer: cache_get
// gives buffers only to blocks that pass through memory, so that memory
// follows them.
void cache_block_leave_in_image(cache_block* entry);

// Gives the pending entry a buffer when it has none (a block meant to be
// left in the image that must be read after all). Returns 0 when memory
// runs out.
int cache_block_need_buffer(cache_block* entry);

// Returns once the entry is no longer pending.
void cache_block_wait(cache_block* entry);

// Drops one reference; at 0 the entry joins the free list as its newest member.
void cache_block_put(cache_block* entry);

// Chain and free-list upkeep; called with the cache's lock held.
void insert_hash_table(cache* c, cache_block* entry);
void remove_hash_table(cache* c, cache_block* entry);
void insert_free_list(cache* c, cache_block* entry);
void remove_free_list(cache* c, cache_block* entry);

}  // namespace depack
