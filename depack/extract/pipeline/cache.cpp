#include "depack/extract/pipeline/cache.h"

#include <cstring>
#include <new>

#include "depack/extract/pipeline/busy_mutex.h"
#include "depack/format/blocks.h"

namespace depack {

cache* cache_init(queue* to_reader, int block_bytes, int max_blocks, int reserve)
{
    cache* c = new (std::nothrow) cache;
    if (c == nullptr)
        return nullptr;
    c->to_reader = to_reader;
    c->max_blocks = max_blocks;
    c->reserve = reserve < 0 ? max_blocks : reserve;
    c->free_count = 0;
    c->stored_in_image = 0;
    c->spare_buffers = nullptr;
    c->bare_list = nullptr;
    c->count = 0;
    c->block_bytes = block_bytes;
    c->free_waiters = 0;
    init_busy_mutex(&c->lock);
    pthread_cond_init(&c->free_cond, nullptr);
    c->free_list = nullptr;
    for (cache_block*& bucket : c->buckets)
        bucket = nullptr;
    return c;
}

void cache_destroy(cache* c)
{
    for (cache_block* head : c->buckets) {
        while (head != nullptr) {
            cache_block* next = head->hash_next;
            pthread_cond_destroy(&head->ready);
            delete head;
            head = next;
        }
    }
    while (c->spare_buffers != nullptr) {
        char* buffer = c->spare_buffers;
        memcpy(&c->spare_buffers, buffer, sizeof(char*));
        delete[] buffer;
    }
    pthread_mutex_destroy(&c->lock);
    pthread_cond_destroy(&c->free_cond);
    delete c;
}

static int bucket_of(int64_t start)
{
    return static_cast<int>(start & (CACHE_BUCKETS - 1));
}

void insert_hash_table(cache* c, cache_block* entry)
{
    cache_block*& head = c->buckets[bucket_of(entry->start)];
    entry->hash_next = head;
    entry->hash_prev = nullptr;
    if (head != nullptr)
        head->hash_prev = entry;
    head = entry;
}

void remove_hash_table(cache* c, cache_block* entry)
{
    if (entry->hash_prev != nullptr)
        entry->hash_prev->hash_next = entry->hash_next;
    else
        c->buckets[bucket_of(entry->start)] = entry->hash_next;
    if (entry->hash_next != nullptr)
        entry->hash_next->hash_prev = entry->hash_prev;
    entry->hash_next = entry->hash_prev = nullptr;
}

// The free list is circular; `free_list` names its oldest member, so a new
// member goes just before it and becomes the newest.
// The free list an entry joins: entries without a buffer (left in the
// image) have their own, so that blocks needing memory reuse entries that
// have some.
static cache_block*& list_of(cache* c, const cache_block* entry)
{
    return entry->buffer != nullptr ? c->free_list : c->bare_list;
}

void insert_free_list(cache* c, cache_block* entry)
{
    cache_block*& list = list_of(c, entry);
    if (entry->buffer != nullptr)
        c->free_count++;
    if (list == nullptr) {
        list = entry;
        entry->free_next = entry->free_prev = entry;
    } else {
        cache_block* oldest = list;
        entry->free_next = oldest;
        entry->free_prev = oldest->free_prev;
        oldest->free_prev->free_next = entry;
        oldest->free_prev = entry;
    }
}

void remove_free_list(cache* c, cache_block* entry)
{
    if (entry->free_next == nullptr && entry->free_prev == nullptr)
        return;
    cache_block*& list = list_of(c, entry);
    if (entry->buffer != nullptr)
        c->free_count--;
    if (entry->free_next == entry) {
        list = nullptr;
    } else {
        entry->free_next->free_prev = entry->free_prev;
        entry->free_prev->free_next = entry->free_next;
        if (list == entry)
            list = entry->free_next;
    }
    entry->free_next = entry->free_prev = nullptr;
}

// Gives the entry a buffer from the spare chain, or a new one. Lock held.
static bool take_buffer(cache* c, cache_block* entry)
{
    if (c->spare_buffers != nullptr) {
        char* buffer = c->spare_buffers;
        memcpy(&c->spare_buffers, buffer, sizeof(char*));
        entry->buffer.reset(buffer);
        return true;
    }
    entry->buffer.reset(new (std::nothrow) char[static_cast<size_t>(c->block_bytes)]);
    return entry->buffer != nullptr;
}

// Puts the entry's buffer on the spare chain. Lock held.
static void park_buffer(cache* c, cache_block* entry)
{
    char* buffer = entry->buffer.release();
    memcpy(buffer, &c->spare_buffers, sizeof(char*));
    c->spare_buffers = buffer;
}

cache_block* cache_get(cache* c, int64_t start, uint32_t size_word, int expected)
{
    pthread_mutex_lock(&c->lock);

    for (cache_block* entry = c->buckets[bucket_of(start)]; entry != nullptr;
         entry = entry->hash_next) {
        if (entry->start == start) {
            entry->refs++;
            remove_free_list(c, entry);
            pthread_mutex_unlock(&c->lock);
            return entry;
        }
    }

    // A block its cache leaves in the image needs no buffer; the buffers of
    // such entries wait on the spare chain for blocks that do.
    bool needs_buffer = !c->stored_in_image || data_block_compressed(size_word);
    // Which entry: for a block left in the image, the oldest free one
    // without a buffer; for one that needs memory, the oldest with a buffer
    // once more than the reserve wait; else a new one while the cache may
    // grow; else the oldest free one of either kind, waiting for one.
    cache_block* entry = nullptr;
    if (!needs_buffer && c->bare_list != nullptr)
        entry = c->bare_list;
    else if (needs_buffer && c->free_count > c->reserve)
        entry = c->free_list;
    bool fresh = entry == nullptr && c->count < c->max_blocks;
    if (fresh) {
        entry = new (std::nothrow) cache_block;
        if (entry == nullptr) {
            pthread_mutex_unlock(&c->lock);
            return nullptr;
        }
        entry->owner = c;
        entry->free_next = entry->free_prev = nullptr;
        entry->waiters = 0;
        entry->writer_refs = 0;
        pthread_cond_init(&entry->ready, nullptr);
    } else {
        while (entry == nullptr) {
            cache_block* first = needs_buffer ? c->free_list : c->bare_list;
            entry = first != nullptr ? first : needs_buffer ? c->bare_list : c->free_list;
            if (entry != nullptr)
                break;
            c->free_waiters = 1;
            pthread_cond_wait(&c->free_cond, &c->lock);
        }
        remove_free_list(c, entry);
    }
    if (needs_buffer && entry->buffer == nullptr && !take_buffer(c, entry)) {
        if (fresh) {
            pthread_cond_destroy(&entry->ready);
            delete entry;
        } else {
            insert_free_list(c, entry);  // back as the oldest, unchanged
            list_of(c, entry) = entry;
        }
        pthread_mutex_unlock(&c->lock);
        return nullptr;
    }
    if (!needs_buffer && entry->buffer != nullptr)
        park_buffer(c, entry);
    if (fresh)
        c->count++;
    else
        remove_hash_table(c, entry);

    entry->size_word = size_word;
    entry->expected = expected;
    entry->start = start;
    entry->refs = 1;
    entry->error = 0;
    entry->pending = 1;
    entry->in_image = 0;
    insert_hash_table(c, entry);
    pthread_mutex_unlock(&c->lock);

    // Queued after the cache lock is released: no thread holds a cache lock
    // and a queue lock together.
    queue_put(c->to_reader, entry);
    return entry;
}

// Marks the entry no longer pending; lock held. True when it has waiters,
// to be woken once the lock is released (woken under it, they would only
// wait for the lock next).
static bool mark_ready(cache_block* entry, int error)
{
    entry->pending = 0;
    entry->error = error;
    bool waiting = entry->waiters != 0;
    entry->waiters = 0;
    return waiting;
}

// Only the entry's own waiters wake: several writers wait for different
// blocks at once. An entry reused meanwhile only wakes its new waiters
// early, and they wait again.
static void wake_waiters(cache_block* entry, bool waiting)
{
    if (waiting)
        pthread_cond_broadcast(&entry->ready);
}

void cache_block_ready(cache_block* entry, int error)
{
    cache* c = entry->owner;
    pthread_mutex_lock(&c->lock);
    bool waiting = mark_ready(entry, error);
    pthread_mutex_unlock(&c->lock);
    wake_waiters(entry, waiting);
}

void cache_block_leave_in_image(cache_block* entry)
{
    cache* c = entry->owner;
    pthread_mutex_lock(&c->lock);
    entry->in_image = 1;
    bool waiting = mark_ready(entry, 0);
    pthread_mutex_unlock(&c->lock);
    wake_waiters(entry, waiting);
}

int cache_block_need_buffer(cache_block* entry)
{
    cache* c = entry->owner;
    pthread_mutex_lock(&c->lock);
    int ok = entry->buffer != nullptr || take_buffer(c, entry);
    pthread_mutex_unlock(&c->lock);
    return ok;
}

void cache_block_wait(cache_block* entry)
{
    cache* c = entry->owner;
    pthread_mutex_lock(&c->lock);
    while (entry->pending) {
        entry->waiters = 1;
        pthread_cond_wait(&entry->ready, &c->lock);
    }
    pthread_mutex_unlock(&c->lock);
}

void cache_block_put(cache_block* entry)
{
    cache* c = entry->owner;
    pthread_mutex_lock(&c->lock);
    bool waiting = false;
    if (--entry->refs == 0) {
        insert_free_list(c, entry);
        waiting = c->free_waiters != 0;
        c->free_waiters = 0;
    }
    pthread_mutex_unlock(&c->lock);
    if (waiting)
        pthread_cond_broadcast(&c->free_cond);
}

}  // namespace depack
