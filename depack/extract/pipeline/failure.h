// The first fatal failure of a run that could not be returned where it
// happened: in a worker thread, or while blocks are handed over. The first
// one is kept; every later message is stopped (stop_messages) and every
// registered wait is woken, so that the main thread returns it at its next
// step and main reports it, as if the process had ended there.
#pragma once

#include <pthread.h>

#include <atomic>
#include <mutex>
#include <utility>
#include <vector>

#include "depack/report/fatal.h"

namespace depack {

struct failure_record {
    std::mutex lock;
    fatal first;                    // lock
    std::atomic<bool> failed{false};
    // Waits that must end once the run has failed: each condition is
    // broadcast under its mutex. Registered before any thread starts.
    std::vector<std::pair<pthread_mutex_t*, pthread_cond_t*>> wake;
};

void record_failure(failure_record& r, fatal f);

// Whether a failure is recorded, and which (nothing failed: an empty one).
inline bool run_has_failed(const failure_record& r) { return r.failed; }
fatal run_failure(failure_record& r);

}  // namespace depack
