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
// Meanwhile the main thread puts each regular file on `to_writer` as one
// file_job (queue_file) and then hands over its block_job records one by one
// (queue_block) on the job's own queue. Several writer threads each take a
// whole file from `to_writer` and write its blocks in order, close it and
// set its attributes: no two threads write one file. queue_block waits
// while the writers are far enough behind, so that the blocks in flight,
// and with them the caches' memory, stay bounded. After the walk the main
// thread puts a null item on `to_writer` and takes one item from
// `from_writer`: the writer that takes the null item waits until every
// file taken before it is finished, then answers.
#pragma once

#include <atomic>
#include <cstdint>
#include <string>

#include "extract/cache.h"
#include "extract/queue.h"

namespace depack {

// One regular file for the writer. Allocated by the main thread (new), freed
// by the writer (delete), which also closes `fd`.
struct file_job {
    int fd;            // the output file, created and open for writing
    int blocks;        // block_job records that follow on to_writer
    int64_t file_size; // the file's length in bytes
    int mode;          // mode bits as stored in the image
    int uid;
    int gid;
    int time;          // modification time, seconds since 1970
    uint32_t xattr = 0xFFFFFFFF;  // the inode's xattr index (none)
    std::string path;  // the file's path name
    queue* block_jobs; // its `blocks` block_job records, in order (queue_file makes it)
};

// One block of a file. Allocated by the main thread (new), freed by the writer.
struct block_job {
    int offset;          // where the file's bytes begin in the entry's buffer
    int length;          // bytes of the file in this block
    cache_block* entry;  // the cached block, or null for a hole (sparse block)
};

// Created once by initialise_threads and kept until the process ends.
extern queue* to_reader;       // cache entries to read from the image
extern queue* to_deflate;      // cache entries to inflate
extern queue* to_writer;       // file_job and null items; main thread puts
extern queue* from_writer;     // the writer's end-of-run answer
extern cache* fragment_cache;
extern cache* data_cache;

// Set once, by a writer thread, when seeking past a hole fails; later holes
// are then written as zeros.
extern std::atomic<int> lseek_broken;

// Writer threads started by initialise_threads.
constexpr int WRITER_THREADS = 4;

// Items `to_writer` holds; 1000 unless the descriptor limit is too low for
// that many waiting output files (each queued file_job holds one open).
int writer_queue_size();

// Starts the reader, the writers, the progress thread and `processors`
// inflating threads (completing `processors` when it is -1), with SIGINT and
// SIGQUIT blocked in them, and prints the processor line. Fatal on failure.
void initialise_threads(int fragment_blocks, int data_blocks);

// Main thread: makes the job's block queue and puts the job on to_writer.
// Fatal when memory runs out.
void queue_file(file_job* job);

// Main thread: hands the next block of `job` to the writer that owns it,
// first waiting while `blocks_ahead` blocks are handed over and not yet
// written (no limit before initialise_threads sets one).
void queue_block(file_job* job, block_job* block);

// Thread bodies; each loops for the life of the process.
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
