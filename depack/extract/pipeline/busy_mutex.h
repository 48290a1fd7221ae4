// The mutex of a cache or queue that every block passes through.
#pragma once

#include <pthread.h>

namespace depack {

// These locks are held for a few instructions at a time by the reader, every
// inflating thread, the writers and the walk: a thread that finds one held
// spins briefly before it sleeps, where sleeping at once made one context
// switch per contended block (1 GiB of large files on fifteen processors:
// 0.151 s with plain mutexes, 0.112 s with these; on two, no change).
inline void init_busy_mutex(pthread_mutex_t* lock)
{
    pthread_mutexattr_t spinning;
    pthread_mutexattr_init(&spinning);
    pthread_mutexattr_settype(&spinning, PTHREAD_MUTEX_ADAPTIVE_NP);
    pthread_mutex_init(lock, &spinning);
    pthread_mutexattr_destroy(&spinning);
}

}  // namespace depack
