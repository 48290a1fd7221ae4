// The reference-counted block caches: hits, misses, waiting and reuse order.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <thread>

#include "depack/extract/pipeline/cache.h"
#include "depack/extract/pipeline/queue.h"

using namespace depack;

namespace {

// A fresh cache of `max_blocks` 16-byte entries, with its own reader queue
// so the test can see what a miss queues.
struct cache_fixture : ::testing::Test {
    queue_ptr to_reader;
    cache_ptr owned;
    cache* c = nullptr;
    void make(int max_blocks, int reserve = -1)
    {
        to_reader.reset(queue_init(64));
        owned.reset(cache_init(to_reader.get(), 16, max_blocks, reserve));
        c = owned.get();
        ASSERT_NE(c, nullptr);
    }
    // Takes everything queued for the reader so far.
    std::vector<cache_block*> queued()
    {
        std::vector<cache_block*> out;
        pthread_mutex_lock(&to_reader->lock);
        int n = (to_reader->tail - to_reader->head + to_reader->slots) % to_reader->slots;
        pthread_mutex_unlock(&to_reader->lock);
        for (int i = 0; i < n; i++)
            out.push_back(static_cast<cache_block*>(queue_get(to_reader.get())));
        return out;
    }
    // Requests, fills and releases the block at `start`.
    cache_block* cycle(int64_t start)
    {
        cache_block* e = cache_get(c, start, 16);
        if (e->pending)
            cache_block_ready(e, 0);
        cache_block_put(e);
        return e;
    }
};

TEST_F(cache_fixture, SecondRequestIsAHitOnTheSameEntry)
{
    make(4);
    cache_block* a = cache_get(c, 0x1000, 100);
    cache_block* b = cache_get(c, 0x1000, 200);  // size word is not part of the key
    EXPECT_EQ(a, b);
    EXPECT_EQ(a->refs, 2);
    EXPECT_EQ(a->size_word, 100u);
    EXPECT_EQ(a->pending, 1);
    EXPECT_EQ(queued(), std::vector<cache_block*>{a});
}

TEST_F(cache_fixture, ReleasedEntryAnswersHitsWithItsContentsAndError)
{
    make(4);
    cache_block* a = cache_get(c, 0x2000, 16);
    queued();
    memcpy(a->buffer.get(), "filled", 7);
    cache_block_ready(a, 0);
    cache_block_put(a);
    EXPECT_EQ(c->free_list, a);

    cache_block* again = cache_get(c, 0x2000, 16);
    EXPECT_EQ(again, a);
    EXPECT_EQ(a->pending, 0);
    EXPECT_STREQ(a->buffer.get(), "filled");
    EXPECT_EQ(c->free_list, nullptr);
    EXPECT_TRUE(queued().empty());

    cache_block* bad = cache_get(c, 0x3000, 16);
    cache_block_ready(bad, 1);
    cache_block_put(bad);
    EXPECT_EQ(cache_get(c, 0x3000, 16)->error, 1);  // a later holder sees the failure
}

TEST_F(cache_fixture, PositionsSharingABucketAreToldApart)
{
    make(4);
    cache_block* a = cache_get(c, 0x10000, 16);
    cache_block* b = cache_get(c, 0x20000, 16);
    EXPECT_NE(a, b);
    EXPECT_EQ(cache_get(c, 0x10000, 16), a);
    EXPECT_EQ(cache_get(c, 0x20000, 16), b);
    EXPECT_EQ(c->count, 2);
}

TEST_F(cache_fixture, FullCacheReusesTheEntryReleasedLongestAgo)
{
    make(3);
    cache_block* a = cycle(0x100);
    cache_block* b = cycle(0x200);
    cache_block* d = cycle(0x300);
    cycle(0x100);  // a is released again: now the newest
    queued();

    EXPECT_EQ(cache_get(c, 0x400, 16), b);
    EXPECT_EQ(cache_get(c, 0x500, 16), d);
    EXPECT_EQ(cache_get(c, 0x600, 16), a);
    EXPECT_EQ(c->count, 3);
    EXPECT_EQ(queued().size(), 3u);
    // The old positions are gone from the chains.
    EXPECT_EQ(b->start, 0x400);
    cache_block_ready(a, 0);
    cache_block_put(a);
    EXPECT_EQ(cache_get(c, 0x600, 16), a);
    EXPECT_EQ(queued().size(), 0u);
}

// Memory follows the blocks in flight: beyond the reserve, a miss reuses
// the entry released longest ago instead of allocating, while the entries
// released more recently still answer hits.
TEST_F(cache_fixture, ReleasedEntriesBeyondTheReserveAreReusedBeforeAllocating)
{
    make(100, 1);
    cache_block* a = cycle(0x100);
    cache_block* b = cycle(0x200);  // one released entry: within the reserve
    EXPECT_NE(a, b);
    EXPECT_EQ(c->count, 2);
    EXPECT_EQ(cycle(0x300), a);  // two released: the older is reused
    EXPECT_EQ(c->count, 2);
    EXPECT_EQ(c->free_count, 2);
    queued();
    EXPECT_EQ(cycle(0x200), b);  // still a hit, not read again
    EXPECT_TRUE(queued().empty());

    // The reserve keeps the newest released entry for hits: the next miss
    // takes the older one, the one after it a new entry.
    EXPECT_EQ(cache_get(c, 0x400, 16), a);
    cache_block* fresh = cache_get(c, 0x500, 16);
    EXPECT_NE(fresh, b);
    EXPECT_EQ(c->count, 3);
    EXPECT_EQ(c->free_count, 1);
}

TEST_F(cache_fixture, ReserveOfZeroReusesAnyReleasedEntry)
{
    make(100, 0);
    cache_block* first = cycle(0x100);
    EXPECT_EQ(cycle(0x200), first);
    EXPECT_EQ(c->count, 1);
}

// A cache that leaves blocks stored uncompressed in the image gives them no
// buffer: blocks that need memory reuse buffers, never ones left idle under
// such entries, so memory follows the blocks that pass through it.
TEST_F(cache_fixture, BlocksLeftInTheImageHoldNoBuffer)
{
    constexpr uint32_t STORED = 1u << 24;
    make(2, 0);
    c->stored_in_image = 1;
    cache_block* data = cache_get(c, 0x100, 16);
    char* buffer = data->buffer.get();
    ASSERT_NE(buffer, nullptr);
    cache_block_ready(data, 0);
    cache_block_put(data);

    cache_block* stored = cache_get(c, 0x200, STORED | 16);  // reuses no entry with a buffer
    EXPECT_NE(stored, data);
    EXPECT_EQ(stored->buffer, nullptr);
    cache_block_leave_in_image(stored);
    EXPECT_EQ(stored->in_image, 1);
    EXPECT_EQ(stored->pending, 0);
    cache_block_put(stored);
    EXPECT_EQ(cache_get(c, 0x300, STORED | 16), stored);  // the free entry without a buffer

    EXPECT_EQ(cache_get(c, 0x400, 16), data);  // the free entry with a buffer
    EXPECT_EQ(data->buffer.get(), buffer);
    EXPECT_EQ(data->in_image, 0);
    cache_block_ready(data, 0);
    cache_block_put(data);
    // In a full cache, reassigned to a block left in the image, the entry
    // parks its buffer, and the next block that needs one takes it back.
    EXPECT_EQ(cache_get(c, 0x500, STORED | 16), data);
    EXPECT_EQ(data->buffer, nullptr);
    cache_block_leave_in_image(data);
    cache_block_put(data);
    EXPECT_EQ(cache_get(c, 0x600, 16), data);
    EXPECT_EQ(data->buffer.get(), buffer);
    EXPECT_EQ(c->count, 2);
}

TEST_F(cache_fixture, MissOnAFullyHeldCacheWaitsForARelease)
{
    make(2);
    cache_block* a = cache_get(c, 0x100, 16);
    cache_block* b = cache_get(c, 0x200, 16);
    cache_block_ready(a, 0);
    cache_block_ready(b, 0);
    queued();

    std::atomic<cache_block*> got{nullptr};
    std::thread requester([&] { got = cache_get(c, 0x300, 16); });
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    EXPECT_EQ(got.load(), nullptr);
    cache_block_put(b);
    requester.join();
    EXPECT_EQ(got.load(), b);
    EXPECT_EQ(b->start, 0x300);
    EXPECT_EQ(b->pending, 1);
}

TEST_F(cache_fixture, WaitReturnsOnceAnotherThreadFillsTheEntry)
{
    make(2);
    cache_block* a = cache_get(c, 0x100, 16);
    std::thread filler([&] {
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
        memcpy(a->buffer.get(), "data", 5);
        cache_block_ready(a, 0);
    });
    cache_block_wait(a);
    EXPECT_STREQ(a->buffer.get(), "data");
    EXPECT_EQ(a->error, 0);
    filler.join();
}

}  // namespace
