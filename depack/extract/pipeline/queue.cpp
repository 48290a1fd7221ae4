/*
 * Passes pointers between threads through a ring under one lock: putters sleep while it is full,
 * getters while it is empty, and each side signals the other after moving its index.
 */
#include "depack/extract/pipeline/queue.h"

#include <new>

#include "depack/extract/pipeline/busy_mutex.h"

namespace depack {

queue* queue_init(int size)
{
    try {
        queue* q = new queue;
        q->slots = size + 1;
        q->head = q->tail = 0;
        q->items.assign(static_cast<size_t>(q->slots), nullptr);
        init_busy_mutex(&q->lock);
        pthread_cond_init(&q->not_empty, nullptr);
        pthread_cond_init(&q->not_full, nullptr);
        return q;
    } catch (const std::bad_alloc&) {
        return nullptr;
    }
}

void queue_destroy(queue* q)
{
    // Pointers still in the ring are dropped, not freed: the queue never owns its items.
    pthread_mutex_destroy(&q->lock);
    pthread_cond_destroy(&q->not_empty);
    pthread_cond_destroy(&q->not_full);
    delete q;
}

void queue_put(queue* q, void* item)
{
    pthread_mutex_lock(&q->lock);
    // For size 2 there are 3 slots: head 0 and tail 2 give (2 + 1) % 3 == 0, full with two items.
    // The test repeats after each wake-up, since another putter may have taken the slot.
    while ((q->tail + 1) % q->slots == q->head)
        pthread_cond_wait(&q->not_full, &q->lock);
    q->items[static_cast<size_t>(q->tail)] = item;
    q->tail = (q->tail + 1) % q->slots;
    pthread_cond_signal(&q->not_empty);
    pthread_mutex_unlock(&q->lock);
}

void* queue_get(queue* q)
{
    pthread_mutex_lock(&q->lock);
    while (q->head == q->tail)
        pthread_cond_wait(&q->not_empty, &q->lock);
    void* item = q->items[static_cast<size_t>(q->head)];
    q->head = (q->head + 1) % q->slots;
    pthread_cond_signal(&q->not_full);
    pthread_mutex_unlock(&q->lock);
    return item;
}

}  // namespace depack
