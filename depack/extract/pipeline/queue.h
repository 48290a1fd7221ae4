// Bounded first-in-first-out queues of pointers between depack's threads.
//
// A queue made for N items holds at most N: it keeps one slot more than its
// capacity and is full when the slot after `tail` is `head`. A null pointer
// is a valid item (a writer's end-of-run marker).
#pragma once

#include <pthread.h>

#include <memory>
#include <vector>

namespace depack {

struct queue {
    int slots;                // capacity + 1; fixed at creation
    int head;                 // lock: next item to take
    int tail;                 // lock: next slot to fill
    pthread_mutex_t lock;     // guards head, tail and items
    pthread_cond_t not_empty; // signalled after each put; getters wait on it
    pthread_cond_t not_full;  // signalled after each get; putters wait on it
    std::vector<void*> items; // lock: the ring of `slots` pointers
};

// A new empty queue for `size` items, or null when memory runs out.
queue* queue_init(int size);

// Frees a queue nobody uses any more.
void queue_destroy(queue* q);

// Appends `item`, waiting while the queue is full.
void queue_put(queue* q, void* item);

// Removes and returns the oldest item, waiting while the queue is empty.
void* queue_get(queue* q);

struct queue_free {
    void operator()(queue* q) const { queue_destroy(q); }
};
// A queue owned by one holder, destroyed with it.
using queue_ptr = std::unique_ptr<queue, queue_free>;

}  // namespace depack
