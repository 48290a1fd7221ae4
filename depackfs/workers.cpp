/*
 * Threads running work() share one queue guarded by lock_. submit adds a job and wakes one thread;
 * the destructor sets stopping_, wakes them all and joins.
 */
#include "depackfs/workers.h"

namespace depackfs {

inflate_workers::inflate_workers(int threads, size_t queue_room) : room_(queue_room)
{
    for (int i = 0; i < threads; i++) threads_.emplace_back([this] { work(); });
}

inflate_workers::~inflate_workers()
{
    {
        std::lock_guard<std::mutex> hold(lock_);
        stopping_ = true;
    }
    wake_.notify_all();
    for (std::thread& t : threads_) t.join();
}

bool inflate_workers::submit(std::function<void()> job)
{
    {
        std::lock_guard<std::mutex> hold(lock_);
        if (stopping_ || jobs_.size() >= room_) return false;
        jobs_.push_back(std::move(job));
    }
    wake_.notify_one();
    return true;
}

void inflate_workers::work()
{
    std::unique_lock<std::mutex> hold(lock_);
    for (;;) {
        wake_.wait(hold, [this] { return stopping_ || !jobs_.empty(); });
        if (jobs_.empty()) return;  // stopping, and nothing left to do
        std::function<void()> job = std::move(jobs_.front());
        jobs_.pop_front();
        // Jobs run unlocked, so other threads can take work and submit need not wait for a job to
        // end. An exception leaving a job would terminate the process.
        hold.unlock();
        job();
        hold.lock();
    }
}

}  // namespace depackfs
