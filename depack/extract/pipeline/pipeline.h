// The reading side of a run: how a stored block of the image reaches memory.
//
// The road of a data block: cache_get queues a missing block on the
// pipeline's `to_reader`; the reader reads it from the image and either
// marks it ready (stored uncompressed, or the read failed) or passes it on
// `to_deflate`, where an inflating thread inflates it and marks it ready.
// A block stored uncompressed in a cache that leaves such blocks in the
// image is not read at all: its holder copies it from the image itself.
#pragma once

#include <pthread.h>

#include <vector>

#include "depack/extract/pipeline/cache.h"
#include "depack/extract/pipeline/failure.h"
#include "depack/extract/pipeline/queue.h"
#include "depack/report/fatal.h"

namespace depack {

struct image;

struct pipeline {
    pipeline(const image& img, failure_record& failed) : source(img), failure(failed) {}
    // Ends and joins the threads, then frees the queues and the caches.
    ~pipeline();
    pipeline(const pipeline&) = delete;
    pipeline& operator=(const pipeline&) = delete;

    const image& source;
    failure_record& failure;
    queue_ptr to_reader;   // cache entries to read from the image
    queue_ptr to_deflate;  // cache entries to inflate
    cache_ptr fragment_cache;
    cache_ptr data_cache;
    int processors = 0;    // inflating threads started
    pthread_t reader_thread{};
    bool reader_started = false;
    std::vector<pthread_t> deflator_threads;
};

// Makes the queues and the two caches (`fragment_blocks` and `data_blocks`
// entries at most) and starts the reader and `processors` inflating
// threads. Fails when a thread, a queue or a cache cannot be made; what was
// started is ended by the destructor.
fatal start_pipeline(pipeline& p, int fragment_blocks, int data_blocks, int processors);

// Thread bodies; each loops until it takes a null item from its queue.
// `arg` is the pipeline.
void* reader(void* arg);
void* deflator(void* arg);

}  // namespace depack
