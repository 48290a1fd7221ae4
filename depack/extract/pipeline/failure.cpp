#include "depack/extract/pipeline/failure.h"

#include "depack/report/report.h"

namespace depack {

void record_failure(failure_record& r, fatal f)
{
    {
        std::lock_guard<std::mutex> hold(r.lock);
        if (!r.failed) {
            r.first = std::move(f);
            r.failed = true;
        }
    }
    stop_messages();
    // Wake every wait of the main thread: it is to return the failure, not
    // to wait for work that will not be done.
    for (auto [mutex, cond] : r.wake) {
        pthread_mutex_lock(mutex);
        pthread_cond_broadcast(cond);
        pthread_mutex_unlock(mutex);
    }
}

fatal run_failure(failure_record& r)
{
    if (!r.failed)
        return {};
    std::lock_guard<std::mutex> hold(r.lock);
    return r.first;
}

}  // namespace depack
