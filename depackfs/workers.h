// The threads that read and inflate blocks ahead of the requests that will
// want them: a bounded queue of jobs and one thread per processor. A job
// that finds the queue full is not taken; its caller does the work itself.
#pragma once

#include <condition_variable>
#include <deque>
#include <functional>
#include <mutex>
#include <thread>
#include <vector>

namespace depackfs {

class inflate_workers {
public:
    inflate_workers(int threads, size_t queue_room);
    // Runs the jobs still queued, then ends and joins the threads.
    ~inflate_workers();
    inflate_workers(const inflate_workers&) = delete;
    inflate_workers& operator=(const inflate_workers&) = delete;

    // Queues `job`; false when the queue is full.
    bool submit(std::function<void()> job);

private:
    void work();

    const size_t room_;
    std::mutex lock_;
    std::condition_variable wake_;
    std::deque<std::function<void()>> jobs_;  // lock_
    bool stopping_ = false;                   // lock_
    std::vector<std::thread> threads_;
};

}  // namespace depackfs
