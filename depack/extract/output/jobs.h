// The records the walk hands the writer threads.
//
// The walk puts each regular file on one writer's queue as one file_job
// (queue_file) and then hands over its block_job records one by one
// (queue_block) on the job's own queue. Each writer takes whole files from
// its queue in order: it creates the file (when the walk hands it over
// uncreated), writes its blocks in order, sets its attributes and closes
// it; no two threads write one file.
#pragma once

#include <cstdint>
#include <string>

#include "depack/extract/pipeline/cache.h"
#include "depack/extract/pipeline/queue.h"

namespace depack {

// The files handed to the writers and not yet finished inside one directory
// of the walk. `files` is guarded by the writers' pending lock: the walk
// waits for it to reach 0 (wait_dir_files) before it sets the directory's
// own attributes or creates an entry whose name may be a queued file's, and
// a hard link waits on its target's directory. `writer` is the walk's.
struct dir_pending {
    int files = 0;   // queued, not yet closed or given up
    int fd = -1;     // while files > 0: a copy (dup) of the directory's descriptor for the writers
    int writer = 0;  // the writer its small files go to
    // The group a file created in it gets (the directory's own when it
    // passes it on, set-group-id, else the run's), when known.
    bool new_file_gid_known = false;
    uint32_t new_file_gid = 0;
};

// One regular file for one of the writers. Allocated by the walk (new),
// freed by its writer (delete), which also closes `fd`.
struct file_job {
    int fd = -1;       // the output file open for writing, or -1: the writer creates it
                       // in `pending`'s directory (through pending->fd)
    std::string name;  // with fd -1: the file's name in that directory
    dir_pending* pending = nullptr;  // counted in its directory until finished
    int writer = 0;    // the writer whose queue it goes on
    int blocks = 0;    // block_job records that follow on its own queue (block_jobs)
    int64_t file_size = 0; // the file's length in bytes
    bool preallocate = false;  // large and without holes: its space is reserved first
    int mode = 0;      // mode bits as stored in the image
    int uid = 0;
    int gid = 0;
    int time = 0;      // modification time, seconds since 1970
    uint32_t xattr = 0xFFFFFFFF;  // the inode's xattr index (none)
    std::string path;  // the file's path name
    queue* block_jobs = nullptr; // its `blocks` block_job records, in order (queue_file makes it)
};

// One block of a file. Allocated by the walk (new), freed by the writer of
// its file.
struct block_job {
    int offset;          // where the file's bytes begin in the entry's buffer
    int length;          // bytes of the file in this block
    cache_block* entry;  // the cached block, or null for a hole (sparse block)
};

}  // namespace depack
