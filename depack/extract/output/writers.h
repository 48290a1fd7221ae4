// The writer threads of a run: they create and write the regular files the
// walk hands them, each file by one writer.
//
// The files of one directory go to one writer (dir_pending::writer), so that
// the writers do not contend on one directory's lock; files of several
// blocks go round the writers. queue_block waits while the writers are far
// enough behind, so that the blocks in flight, and with them the caches'
// memory, stay bounded. After the walk the main thread calls
// finish_writers: every writer answers a null item once every file queued
// on it before is finished.
#pragma once

#include <pthread.h>

#include <algorithm>
#include <atomic>
#include <cstdint>
#include <memory>

#include "depack/extract/output/jobs.h"
#include "depack/extract/pipeline/queue.h"
#include "depack/report/fatal.h"

namespace depack {

struct tree_output;

// The writer threads a run starts: one per usable processor, but no fewer
// than FEWEST_WRITERS (they spend their time waiting in the kernel) and no
// more than WRITER_THREADS (each holds up to 1000 files waiting, so memory
// grows with them: 100,000 small files peaked at 57 MiB with twelve, and
// once at 65 MiB with fifteen).
constexpr int WRITER_THREADS = 12;
constexpr int FEWEST_WRITERS = 8;

// The writers of a run on `processors` usable processors.
constexpr int writer_count_for(int processors) { return std::clamp(processors, FEWEST_WRITERS, WRITER_THREADS); }

struct writer_pool {
    writer_pool() = default;
    writer_pool(const writer_pool&) = delete;
    writer_pool& operator=(const writer_pool&) = delete;
    ~writer_pool();

    int count = WRITER_THREADS;        // writers of the run, 1 to WRITER_THREADS
    queue_ptr queues[WRITER_THREADS];  // each writer's file_job and null items
    queue_ptr from_writer;             // the writers' end-of-run answers
    pthread_t threads[WRITER_THREADS] = {};
    int started = 0;
    // What each writer thread is given: the output and its own queue's index.
    struct seat {
        tree_output* out;
        int index;
    } seats[WRITER_THREADS] = {};

    // Guards dir_pending::files; wakes the main thread in wait_dir_files.
    pthread_mutex_t pending_lock = PTHREAD_MUTEX_INITIALIZER;
    pthread_cond_t pending_cond = PTHREAD_COND_INITIALIZER;
    int files_pending = 0;  // pending_lock: the sum of every dir_pending::files
    int dir_copies = 0;     // pending_lock: directories whose dir_pending::fd is open
    // Queued files the main thread opened itself, each holding its
    // descriptor, and the most there may be (0: no limit).
    int open_jobs = 0;      // pending_lock
    int most_open_jobs = 0;

    // Cache entries handed to the writers that hold memory and are not yet
    // written (ahead_lock), and the most there may be (0: no limit). An
    // entry counts once however many block jobs hold it (a fragment block
    // serves many small files); holes and blocks left in the image hold
    // none and are not counted.
    pthread_mutex_t ahead_lock = PTHREAD_MUTEX_INITIALIZER;
    pthread_cond_t ahead_cond = PTHREAD_COND_INITIALIZER;
    int ahead = 0;
    int blocks_ahead = 0;

    // Set once, by a writer, when seeking past a hole fails; later holes
    // are then written as zeros, from `zero_data` (allocated once under
    // zero_lock before lseek_broken is set, only read afterwards).
    std::atomic<int> lseek_broken{0};
    std::unique_ptr<char[]> zero_data;
    pthread_mutex_t zero_lock = PTHREAD_MUTEX_INITIALIZER;
    // Set for good once copy_file_range cannot copy from the image to an
    // output file (another file system, an old kernel, a device or pipe):
    // stored blocks then go through memory.
    std::atomic<int> copy_range_broken{0};
};

// Waiting output files the main thread may hold open for the writers; 1000
// unless the descriptor limit is too low for that many. Raises the soft
// descriptor limit as far as allowed.
int writer_queue_size();

// Makes the queues of `writers` writers (1 to WRITER_THREADS) and starts
// them; they create files through `out`. `inflaters` sizes how far the walk
// may run ahead. Fails when a queue or a thread cannot be made; what was
// started is ended by stop_writers.
fatal start_writers(tree_output& out, int inflaters, int writers);

// What start_writers does before it starts the threads: makes the queues
// and sets the bounds. Tests that take the jobs themselves use it alone.
fatal make_writer_queues(tree_output& out, int inflaters, int writers = WRITER_THREADS);

// Ends and joins the writers: a file cut short by a failed run is closed
// where it stands. Called once, before the pipeline ends.
void stop_writers(tree_output& out);

// Main thread: makes the job's block queue and puts the job on its writer's
// queue. Fails when memory runs out.
fatal queue_file(tree_output& out, file_job* job);

// Main thread: hands the next block of `job` to the writer that owns it,
// first waiting while as many blocks as allowed are handed over and not
// yet written.
void queue_block(tree_output& out, file_job* job, block_job* block);

// Main thread: a run that failed hands no more blocks of `job` over; its
// writer closes the file where it stands.
void cut_file(file_job* job);

// Main thread: waits while as many files the main thread opened itself are
// queued as the descriptor limit allows (no limit before start_writers).
void wait_open_room(tree_output& out);

// Main thread: counts one more file in `dir`, whose descriptor is
// `dirfd`, for the writers; the first one takes a copy of the descriptor,
// which the writer that finishes the last one closes. 1 when counted, 0
// with errno when the copy failed, -1 when too many copies are held (wait
// for the writers with wait_all_files, then try again).
int count_dir_file(tree_output& out, dir_pending* dir, int dirfd);

// Main thread: waits until no file counted in `dir` is unfinished. Every
// block of those files must have been handed over (finish_files).
void wait_dir_files(tree_output& out, dir_pending* dir);
// The same for the files counted in any directory.
void wait_all_files(tree_output& out);
// Whether every file counted in `dir` is finished, without waiting.
bool dir_files_done(tree_output& out, dir_pending* dir);

// Main thread: puts the end marker on every writer's queue and takes every
// answer, so every file queued before is finished.
void finish_writers(tree_output& out);

// Skips `hole` bytes, then writes `length` bytes of `data` at the current
// position of `out_fd`. Returns 1 on success, 0 on failure.
int write_block(tree_output& out, int out_fd, const char* data, int length, int64_t hole);

// Closes `out_fd`, removes the unfinished output file `path` (reached like
// every entry, never through a symbolic link) and reports that it is
// skipped.
void abandon_file(tree_output& out, int out_fd, const char* path);

}  // namespace depack
