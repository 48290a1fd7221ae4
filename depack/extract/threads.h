// The worker threads of depack and the records the main thread hands them.
//
// The road of a data block: cache_get on the main thread queues a missing
// block on `to_reader`; the reader reads it from the image and either marks
// it ready (stored uncompressed, or the read failed) or passes it on
// `to_deflate`, where an inflating thread inflates it and marks it ready.
// A block stored uncompressed in a cache that leaves such blocks in the
// image is not read at all: the writer copies it from the image to the
// output file inside the kernel.
//
// Meanwhile the main thread puts each regular file on one writer's queue as
// one file_job (queue_file) and then hands over its block_job records one
// by one (queue_block) on the job's own queue. Each writer thread has its
// own queue and takes whole files from it in order: it creates the file
// (when the walk hands it over uncreated), writes its blocks in order,
// sets its attributes and closes it; no two threads write one file. The
// files of one directory go to one writer (dir_pending::writer), so that
// the writers do not contend on one directory's lock; files of several
// blocks go round the writers. queue_block waits while the writers are far
// enough behind, so that the blocks in flight, and with them the caches'
// memory, stay bounded. After the walk the main thread calls
// finish_writers: every writer answers a null item once every file queued
// on it before is finished.
#pragma once

#include <atomic>
#include <cstdint>
#include <string>

#include "depack/extract/cache.h"
#include "depack/extract/queue.h"
#include "depack/report/fatal.h"

namespace depack {

// The files handed to the writers and not yet finished inside one directory
// of the walk. `files` is guarded by the writers' pending lock: the walk
// waits for it to reach 0 (wait_dir_files) before it sets the directory's
// own attributes or creates an entry whose name may be a queued file's, and
// a hard link waits on its target's directory. `writer` is the main
// thread's.
struct dir_pending {
    int files = 0;   // queued, not yet closed or given up
    int fd = -1;     // while files > 0: a copy (dup) of the directory's descriptor for the writers
    int writer = 0;  // the writer its small files go to
};

// One regular file for one of the writers. Allocated by the main thread
// (new), freed by its writer (delete), which also closes `fd` and `dirfd`.
struct file_job {
    int fd = -1;       // the output file open for writing, or -1: the writer creates it
                       // in `pending`'s directory (through pending->fd)
    std::string name;  // with fd -1: the file's name in that directory
    dir_pending* pending = nullptr;  // counted in its directory until finished
    int writer = 0;    // the writer whose queue it goes on (0: to_writer)
    int blocks;        // block_job records that follow on its own queue (block_jobs)
    int64_t file_size; // the file's length in bytes
    int mode;          // mode bits as stored in the image
    int uid;
    int gid;
    int time;          // modification time, seconds since 1970
    uint32_t xattr = 0xFFFFFFFF;  // the inode's xattr index (none)
    std::string path;  // the file's path name
    queue* block_jobs; // its `blocks` block_job records, in order (queue_file makes it)
};

// One block of a file. Allocated by the main thread (new), freed by the
// writer of its file.
struct block_job {
    int offset;          // where the file's bytes begin in the entry's buffer
    int length;          // bytes of the file in this block
    cache_block* entry;  // the cached block, or null for a hole (sparse block)
};

// Created once by initialise_threads and kept until the process ends.
extern queue* to_reader;       // cache entries to read from the image
extern queue* to_deflate;      // cache entries to inflate
extern queue* to_writer;       // the first writer's file_job and null items; main thread puts
extern queue* from_writer;     // the writers' end-of-run answers
extern cache* fragment_cache;
extern cache* data_cache;

// Set once, by a writer thread, when seeking past a hole fails; later holes
// are then written as zeros.
extern std::atomic<int> lseek_broken;

// Writer threads started by initialise_threads.
constexpr int WRITER_THREADS = 8;

// Waiting output files the main thread may hold open for the writers; 1000
// unless the descriptor limit is too low for that many. Raises the soft
// descriptor limit as far as allowed.
int writer_queue_size();

// Starts the reader, the writers, the progress thread and `processors`
// inflating threads (completing `processors` when it is -1), with SIGINT and
// SIGQUIT blocked in them, and prints the processor line. Fails when a
// thread, a queue or a cache cannot be made.
fatal initialise_threads(int fragment_blocks, int data_blocks);

// Main thread: makes the job's block queue and puts the job on its writer's
// queue. Fails when memory runs out.
fatal queue_file(file_job* job);

// The run's failure where it cannot be returned: in a worker thread, or
// while blocks are handed over (finish_files, which every later step of the
// walk calls). The first one is kept; every later message is stopped
// (stop_messages) and every wait of the main thread ends, so that the walk
// returns it at its next step and main reports it, as if the process had
// ended there.
void record_failure(fatal f);
// Whether a failure is recorded, and which (nothing failed: an empty one).
bool run_has_failed();
fatal run_failure();

// Main thread: waits while as many files the main thread opened itself are
// queued as the descriptor limit allows (no limit before initialise_threads).
void wait_open_room();

// Main thread: counts one more file in `dir`, whose descriptor is
// `dirfd`, for the writers; the first one takes a copy of the descriptor,
// which the writer that finishes the last one closes. 1 when counted, 0
// with errno when the copy failed, -1 when too many copies are held (wait
// for the writers with wait_all_files, then try again).
int count_dir_file(dir_pending* dir, int dirfd);

// Main thread: waits until no file counted in `dir` is unfinished. Every
// block of those files must have been handed over (finish_files).
void wait_dir_files(dir_pending* dir);
// The same for the files counted in any directory.
void wait_all_files();
// Whether every file counted in `dir` is finished, without waiting.
bool dir_files_done(dir_pending* dir);

// Main thread: puts the end marker on every writer's queue and takes every
// answer, so every file queued before is finished.
void finish_writers();

// Main thread: hands the next block of `job` to the writer that owns it,
// first waiting while `blocks_ahead` blocks are handed over and not yet
// written (no limit before initialise_threads sets one).
void queue_block(file_job* job, block_job* block);

// Thread bodies; each loops for the life of the process. A writer takes its
// files from the queue `arg`, or from to_writer when `arg` is null.
void* reader(void* arg);
void* deflator(void* arg);
void* writer(void* arg);

// Skips `hole` bytes, then writes `length` bytes of `data` at the current
// position of `out`. Returns 1 on success, 0 on failure.
int write_block(int out, const char* data, int length, int64_t hole);

// Closes `out`, removes the unfinished output file `path` (reached like every
// entry, never through a symbolic link) and reports that it is skipped.
void abandon_file(int out, const char* path);

}  // namespace depack
