// The bounded queues between depack's threads.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <set>
#include <thread>
#include <vector>

#include "depack/extract/pipeline/queue.h"

using namespace depack;

namespace {

// Tests the queue's order, its blocking at both ends and its delivery under several threads. Items
// are small integers cast to pointers and never dereferenced, so a test can tell them apart
// without allocating anything; 0 becomes the null pointer, which the queue must carry like any
// other item.
void* item(intptr_t n) { return reinterpret_cast<void*>(n); }

TEST(Queue, KeepsOrderAndCarriesNullItems)
{
    queue* q = queue_init(4);
    ASSERT_NE(q, nullptr);
    queue_put(q, item(1));
    queue_put(q, nullptr);
    queue_put(q, item(3));
    queue_put(q, item(4));  // full now: four items in a queue made for four
    EXPECT_EQ(queue_get(q), item(1));
    EXPECT_EQ(queue_get(q), nullptr);
    queue_put(q, item(5));  // wraps round the ring
    EXPECT_EQ(queue_get(q), item(3));
    EXPECT_EQ(queue_get(q), item(4));
    EXPECT_EQ(queue_get(q), item(5));
    delete q;
}

TEST(Queue, PutWaitsWhileFullAndGetWaitsWhileEmpty)
{
    queue* q = queue_init(1);
    queue_put(q, item(1));
    std::atomic<bool> second_put_done{false};
    std::thread putter([&] {
        queue_put(q, item(2));
        second_put_done = true;
    });
    // Gives the putter time to reach the full queue; a put that did not wait would have set the
    // flag by then.
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    EXPECT_FALSE(second_put_done);
    EXPECT_EQ(queue_get(q), item(1));
    putter.join();
    EXPECT_TRUE(second_put_done);

    // Null stands for nothing received yet, so the getter's result must be a different item.
    std::atomic<void*> got{item(0)};
    std::thread getter([&] {
        queue_get(q);  // item 2
        got = queue_get(q);
    });
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    EXPECT_EQ(got.load(), item(0));
    queue_put(q, item(7));
    getter.join();
    EXPECT_EQ(got.load(), item(7));
    delete q;
}

TEST(Queue, ManyProducersAndConsumersDeliverEveryItemOnce)
{
    constexpr int producers = 4, consumers = 3, per_producer = 5000;
    queue* q = queue_init(8);
    std::vector<std::thread> threads;
    std::vector<std::vector<intptr_t>> received(consumers);
    for (int p = 0; p < producers; p++)
        threads.emplace_back([=] {
            // Numbers start at 1 and each producer has its own range, 1 to 5000 for the first and
            // 5001 to 10000 for the second, so none repeats and none is the null that ends a
            // consumer.
            for (int i = 0; i < per_producer; i++)
                queue_put(q, item(1 + p * per_producer + i));
        });
    for (int c = 0; c < consumers; c++)
        threads.emplace_back([&, c] {
            for (;;) {
                intptr_t n = reinterpret_cast<intptr_t>(queue_get(q));
                if (n == 0)
                    return;
                // Each consumer appends only to its own vector, so no lock is needed.
                received[c].push_back(n);
            }
        });
    for (int p = 0; p < producers; p++)
        threads[p].join();
    // Sent only after the producers are joined, so the nulls queue up behind all items. Each
    // consumer stops at its first null, hence one apiece.
    for (int c = 0; c < consumers; c++)
        queue_put(q, nullptr);
    for (int c = 0; c < consumers; c++)
        threads[producers + c].join();

    std::set<intptr_t> all;
    size_t total = 0;
    for (const auto& r : received) {
        total += r.size();
        all.insert(r.begin(), r.end());
    }
    // A lost item lowers the total; one delivered twice leaves the set smaller than the total.
    EXPECT_EQ(total, size_t(producers * per_producer));
    EXPECT_EQ(all.size(), size_t(producers * per_producer));
    delete q;
}

}  // namespace
