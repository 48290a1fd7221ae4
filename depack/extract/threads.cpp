#include "depack/extract/threads.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/sysinfo.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <memory>
#include <new>
#include <vector>

#include "depack/extract/attributes.h"
#include "depack/extract/create.h"
#include "depack/extract/globals.h"
#include "depack/extract/progress.h"
#include "depack/extract/safe_path.h"
#include "depack/format/blocks.h"
#include "depack/format/image.h"
#include "depack/report/report.h"
#include "common/write_all.h"

namespace depack {

queue* to_reader;
queue* to_deflate;
queue* to_writer;
queue* from_writer;
cache* fragment_cache;
cache* data_cache;

std::atomic<int> lseek_broken{0};

// The run's first fatal failure that could not be returned where it
// happened (run_lock); `has_failed` tells it without the lock.
static pthread_mutex_t run_lock = PTHREAD_MUTEX_INITIALIZER;
static fatal run_failed;
static std::atomic<bool> has_failed{false};

// Allocated once under zero_lock by the writer that first finds seeking
// broken, before it sets lseek_broken; only read afterwards.
static std::unique_ptr<char[]> zero_data;
static pthread_mutex_t zero_lock = PTHREAD_MUTEX_INITIALIZER;

// Set for good once copy_file_range cannot copy from the image to an
// output file (another file system, an old kernel, a device or pipe):
// stored blocks then go through memory.
static std::atomic<int> copy_range_broken{0};

// Thread handles: the reader, the writers, the progress thread, then the
// inflating threads (deflator_thread).
static std::vector<pthread_t> thread;
static pthread_t* deflator_thread;

// The writers' queues; the first is to_writer.
static queue* writer_queue[WRITER_THREADS];

// Guards dir_pending::files; wakes the main thread in wait_dir_files.
static pthread_mutex_t pending_lock = PTHREAD_MUTEX_INITIALIZER;
static pthread_cond_t pending_cond = PTHREAD_COND_INITIALIZER;
static int files_pending = 0;  // the sum of every dir_pending::files
static int dir_copies = 0;     // directories whose dir_pending::fd is open
// Queued files the main thread opened itself, each holding its descriptor,
// and the most there may be (0: no limit).
static int open_jobs = 0;
static int most_open_jobs = 0;

// Directory descriptors the writers may hold at once.
static constexpr int MOST_DIR_COPIES = 24;

// Cache entries handed to the writers that hold memory and are not yet
// written (ahead_lock), and the most there may be (0: no limit). An entry
// counts once however many block jobs hold it (a fragment block serves many
// small files); holes and blocks left in the image hold none and are not
// counted.
static pthread_mutex_t ahead_lock = PTHREAD_MUTEX_INITIALIZER;
static pthread_cond_t ahead_cond = PTHREAD_COND_INITIALIZER;
static int ahead = 0;
static int blocks_ahead = 0;

// How far the main thread may run ahead of the writers, in bytes of blocks:
// enough to keep every inflating thread and writer busy.
static constexpr int AHEAD_BYTES = 32 << 20;

static constexpr int WRITER_QUEUE_ITEMS = 1000;

// Released blocks each cache keeps answering hits before it reuses them.
static constexpr int CACHE_RESERVE_BYTES = 8 << 20;

// Descriptors kept free for the image, the standard streams and whatever the
// walk holds open besides the waiting output files.
static constexpr int RESERVED_DESCRIPTORS = 64;

void record_failure(fatal f)
{
    pthread_mutex_lock(&run_lock);
    if (!has_failed) {
        run_failed = std::move(f);
        has_failed = true;
    }
    pthread_mutex_unlock(&run_lock);
    stop_messages();
    // Wake every wait of the main thread: it is to return the failure,
    // not to wait for work that will not be done.
    pthread_mutex_lock(&pending_lock);
    pthread_cond_broadcast(&pending_cond);
    pthread_mutex_unlock(&pending_lock);
    pthread_mutex_lock(&ahead_lock);
    pthread_cond_broadcast(&ahead_cond);
    pthread_mutex_unlock(&ahead_lock);
}

bool run_has_failed()
{
    return has_failed;
}

fatal run_failure()
{
    if (!has_failed)
        return {};
    pthread_mutex_lock(&run_lock);
    fatal f = run_failed;
    pthread_mutex_unlock(&run_lock);
    return f;
}

int writer_queue_size()
{
    struct rlimit limit;
    if (getrlimit(RLIMIT_NOFILE, &limit) != 0)
        return WRITER_QUEUE_ITEMS;
    // Raise the soft limit as far as allowed; a hard limit too low for 1000
    // waiting files shrinks the queue instead, so no file is lost for want
    // of a descriptor. Each waiting file_job holds one descriptor; the
    // writer's current file and the one being queued add two more.
    if (limit.rlim_cur < limit.rlim_max) {
        limit.rlim_cur = limit.rlim_max;
        setrlimit(RLIMIT_NOFILE, &limit);
        getrlimit(RLIMIT_NOFILE, &limit);
    }
    if (limit.rlim_cur == RLIM_INFINITY ||
        limit.rlim_cur >= static_cast<rlim_t>(WRITER_QUEUE_ITEMS + 2 + RESERVED_DESCRIPTORS))
        return WRITER_QUEUE_ITEMS;
    long room = static_cast<long>(limit.rlim_cur) - 2 - RESERVED_DESCRIPTORS;
    return static_cast<int>(std::max(room, 1L));
}

void* reader(void*)
{
    for (;;) {
        cache_block* entry = static_cast<cache_block*>(queue_get(to_reader));
        // start and size_word were set by cache_get before it queued the
        // entry and stay put while the entry is pending.
        uint32_t length = data_block_length(entry->size_word);
        int room = entry->owner->block_bytes;

        if (length > static_cast<uint32_t>(room)) {
            report_error("reader: block at %lld is %u bytes long, more than the block size %d\n",
                         static_cast<long long>(entry->start), length, room);
            cache_block_ready(entry, 1);
            continue;
        }
        if (!data_block_compressed(entry->size_word) && entry->owner->stored_in_image &&
            image_holds(*run_image, static_cast<uint64_t>(entry->start), length)) {
            // Left in the image: the writers copy it from there. A block
            // the image does not hold whole is read below, which reports it.
            cache_block_leave_in_image(entry);
            continue;
        }
        if (!cache_block_need_buffer(entry)) {
            record_failure(fatal::aborting("reader: out of memory allocating a block buffer\n"));
            cache_block_ready(entry, 1);
            continue;
        }
        if (!read_bytes(*run_image, static_cast<uint64_t>(entry->start), static_cast<int>(length), entry->buffer.get())) {
            cache_block_ready(entry, 1);
        } else if (!data_block_compressed(entry->size_word)) {
            cache_block_ready(entry, 0);
        } else {
            queue_put(to_deflate, entry);
        }
    }
    return nullptr;
}

void* deflator(void*)
{
    // The inflated block goes into this spare buffer, which is then handed
    // to the entry in exchange for the entry's buffer of stored bytes: no
    // copy. The entry is this thread's alone while it is pending.
    std::unique_ptr<char[]> spare(new (std::nothrow) char[static_cast<size_t>(run_block_size())]);
    if (spare == nullptr)
        record_failure(fatal::aborting("deflator: out of memory allocating its buffer\n"));

    for (;;) {
        cache_block* entry = static_cast<cache_block*>(queue_get(to_deflate));
        if (spare == nullptr) {  // the run is failing: nothing is inflated any more
            cache_block_ready(entry, 1);
            continue;
        }
        int length = static_cast<int>(data_block_length(entry->size_word));
        int produced = inflate_block(*run_image, reinterpret_cast<const unsigned char*>(entry->buffer.get()),
                                     length, reinterpret_cast<unsigned char*>(spare.get()), run_block_size(),
                                     entry->expected);
        if (produced >= 0) {
            entry->buffer.swap(spare);
            cache_block_ready(entry, 0);
            continue;
        }
        cache_block_ready(entry, 1);
    }
    return nullptr;
}

// Skips `hole` bytes of zeros at the current position of `out`: a seek, or
// where seeking fails written zeros. Returns 1 on success, 0 on failure.
static int skip_hole(int out, int64_t hole)
{
    if (hole <= 0)
        return 1;
    if (!lseek_broken && lseek(out, hole, SEEK_CUR) == -1) {
        pthread_mutex_lock(&zero_lock);
        if (zero_data == nullptr) {
            zero_data.reset(new (std::nothrow) char[static_cast<size_t>(run_block_size())]());
            if (zero_data == nullptr) {
                pthread_mutex_unlock(&zero_lock);
                record_failure(fatal::aborting("write_block: failed to alloc zero data block\n"));
                return 0;
            }
        }
        lseek_broken = 1;
        pthread_mutex_unlock(&zero_lock);
    }
    if (lseek_broken) {
        for (int64_t left = hole; left > 0; left -= run_block_size()) {
            int chunk = static_cast<int>(std::min<int64_t>(left, run_block_size()));
            if (!write_all(out, zero_data.get(), static_cast<size_t>(chunk)))
                return 0;
        }
    }
    return 1;
}

int write_block(int out, const char* data, int length, int64_t hole)
{
    return skip_hole(out, hole) && (length <= 0 || write_all(out, data, static_cast<size_t>(length)));
}

// Copies `length` bytes at image position `position` to the current
// position of `out`: inside the kernel where it can, else read into this
// thread's staging buffer and written. Returns 1 on success, 0 when the
// image could not be read (reported as the reader reports it), -1 when
// writing failed.
static int copy_from_image(int out, uint64_t position, int length)
{
    int64_t where = image_file_offset(*run_image, position);
    while (length > 0 && where >= 0 && !copy_range_broken) {
        loff_t in = where;
        ssize_t copied = copy_file_range(run_image->fd, &in, out, nullptr, static_cast<size_t>(length), 0);
        if (copied > 0) {
            where += copied;
            position += static_cast<uint64_t>(copied);
            length -= static_cast<int>(copied);
            continue;
        }
        if (copied < 0 && errno == EINTR)
            continue;
        if (copied < 0 && (errno == EXDEV || errno == ENOSYS || errno == EINVAL ||
                           errno == EOPNOTSUPP || errno == EBADF))
            copy_range_broken = 1;
        // Anything else (the image ended, a failing device, a full disk)
        // takes the plain road below, which reports it as it always has.
        break;
    }
    if (length == 0)
        return 1;
    thread_local std::unique_ptr<char[]> staging;
    if (staging == nullptr) {
        staging.reset(new (std::nothrow) char[static_cast<size_t>(run_block_size())]);
        if (staging == nullptr) {
            record_failure(fatal::aborting("writer: out of memory allocating its buffer\n"));
            return -1;
        }
    }
    if (!read_bytes(*run_image, position, length, staging.get()))
        return 0;
    return write_all(out, staging.get(), static_cast<size_t>(length)) ? 1 : -1;
}

void abandon_file(int out, const char* path)
{
    close(out);
    remove_entry(path);
    report_error("Failed to write %s, skipping\n", path);
    failed_count++;
}

fatal queue_file(file_job* job)
{
    job->block_jobs = queue_init(std::max(job->blocks, 1));
    if (job->block_jobs == nullptr)
        return fatal::aborting("write_file: unable to malloc file\n");
    if (job->pending == nullptr) {
        pthread_mutex_lock(&pending_lock);
        open_jobs++;
        pthread_mutex_unlock(&pending_lock);
    }
    queue_put(job->writer == 0 ? to_writer : writer_queue[job->writer], job);
    return {};
}

void wait_open_room()
{
    pthread_mutex_lock(&pending_lock);
    while (most_open_jobs > 0 && open_jobs >= most_open_jobs && !has_failed)
        pthread_cond_wait(&pending_cond, &pending_lock);
    pthread_mutex_unlock(&pending_lock);
}

int count_dir_file(dir_pending* dir, int dirfd)
{
    pthread_mutex_lock(&pending_lock);
    int counted = 1;
    if (dir->files == 0) {
        if (dir_copies >= MOST_DIR_COPIES) {
            counted = -1;
        } else {
            dir->fd = fcntl(dirfd, F_DUPFD_CLOEXEC, 0);
            counted = dir->fd >= 0;
            dir_copies += counted;
        }
    }
    if (counted == 1) {
        dir->files++;
        files_pending++;
    }
    pthread_mutex_unlock(&pending_lock);
    return counted;
}

void wait_dir_files(dir_pending* dir)
{
    pthread_mutex_lock(&pending_lock);
    while (dir->files > 0 && !has_failed)
        pthread_cond_wait(&pending_cond, &pending_lock);
    pthread_mutex_unlock(&pending_lock);
}

bool dir_files_done(dir_pending* dir)
{
    pthread_mutex_lock(&pending_lock);
    bool done = dir->files == 0;
    pthread_mutex_unlock(&pending_lock);
    return done;
}

void wait_all_files()
{
    pthread_mutex_lock(&pending_lock);
    while (files_pending > 0 && !has_failed)
        pthread_cond_wait(&pending_cond, &pending_lock);
    pthread_mutex_unlock(&pending_lock);
}

// A writer is done with `job`: its directory no longer waits for it.
static void file_finished(file_job* job)
{
    pthread_mutex_lock(&pending_lock);
    if (job->pending == nullptr) {
        open_jobs--;
        pthread_cond_broadcast(&pending_cond);
        pthread_mutex_unlock(&pending_lock);
        return;
    }
    files_pending--;
    if (--job->pending->files == 0) {
        close(job->pending->fd);
        job->pending->fd = -1;
        dir_copies--;
        pthread_cond_broadcast(&pending_cond);
    } else if (files_pending == 0) {
        pthread_cond_broadcast(&pending_cond);
    }
    pthread_mutex_unlock(&pending_lock);
}

void finish_writers()
{
    for (int i = 0; i < WRITER_THREADS; i++)
        queue_put(i == 0 ? to_writer : writer_queue[i], nullptr);
    for (int i = 0; i < WRITER_THREADS; i++)
        queue_get(from_writer);
}

// True when the block's data passes through memory: not a hole, and not a
// block stored uncompressed that its cache leaves in the image. The entry's
// size word is written only by cache_get on the main thread and stays put
// while the entry is held.
static bool holds_memory(const block_job* block)
{
    const cache_block* entry = block->entry;
    return entry != nullptr &&
           (!entry->owner->stored_in_image || data_block_compressed(entry->size_word));
}

void queue_block(file_job* job, block_job* block)
{
    if (holds_memory(block)) {
        pthread_mutex_lock(&ahead_lock);
        if (block->entry->writer_refs == 0) {
            while (blocks_ahead > 0 && ahead >= blocks_ahead && !has_failed)
                pthread_cond_wait(&ahead_cond, &ahead_lock);
            ahead++;
        }
        block->entry->writer_refs++;
        pthread_mutex_unlock(&ahead_lock);
    }
    // The job's queue has room for all its blocks: this never waits. Once
    // the last block is put, the writer may finish and free the job.
    queue_put(job->block_jobs, block);
}

// A writer has written (or dropped) one block counted by queue_block; it
// still holds the entry.
static void block_written(cache_block* entry)
{
    pthread_mutex_lock(&ahead_lock);
    if (--entry->writer_refs == 0) {
        ahead--;
        pthread_cond_signal(&ahead_cond);
    }
    pthread_mutex_unlock(&ahead_lock);
}

// Takes the blocks of a file that could not be created and releases them.
static void drop_blocks(file_job* job)
{
    for (int i = 0; i < job->blocks; i++) {
        block_job* block = static_cast<block_job*>(queue_get(job->block_jobs));
        if (block->entry != nullptr) {
            cache_block_wait(block->entry);
            if (holds_memory(block))
                block_written(block->entry);
            cache_block_put(block->entry);
        }
        delete block;
    }
}

// Creates the file of a job the walk handed over uncreated, relative to the
// copy of its directory's descriptor. False, reported, when that fails.
static bool create_file(file_job* job)
{
    // pending->fd stays open while this job is counted in its directory.
    entry_parent parent;
    parent.dirfd = job->pending->fd;
    parent.name = std::move(job->name);
    job->fd = open_output(parent, job->mode);
    int saved = errno;
    if (job->fd < 0) {
        report_error("write_file: failed to create file %s, because %s\n", job->path.c_str(), strerror(saved));
        failed_count++;
        return false;
    }
    file_count++;
    return true;
}

// Writes one file from its job and its block jobs.
static void write_one_file(file_job* job)
{
    int64_t hole = 0;
    int failed = 0;

    if (job->fd < 0 && !create_file(job)) {
        drop_blocks(job);
        queue_destroy(job->block_jobs);
        file_finished(job);
        delete job;
        return;
    }

    for (int i = 0; i < job->blocks; i++) {
        block_job* block = static_cast<block_job*>(queue_get(job->block_jobs));
        cache_block* entry = block->entry;
        bool counted = holds_memory(block);
        if (entry != nullptr) {
            cache_block_wait(entry);
            // error and in_image were set before the entry stopped pending
            // and cannot change while this job holds its reference.
            if (entry->error) {
                failed = 1;
            } else if (!failed && entry->in_image) {
                int copied = skip_hole(job->fd, hole)
                                 ? copy_from_image(job->fd, static_cast<uint64_t>(entry->start) +
                                                                static_cast<uint64_t>(block->offset),
                                                   block->length)
                                 : -1;
                if (copied < 0)
                    report_error("writer: failed to write data block %d\n", i);
                failed = copied != 1;
            } else if (!failed &&
                       !write_block(job->fd, entry->buffer.get() + block->offset, block->length, hole)) {
                report_error("writer: failed to write data block %d\n", i);
                failed = 1;
            }
            if (counted)
                block_written(entry);
            cache_block_put(entry);
            hole = 0;
        } else {
            hole += block->length;
        }
        delete block;
        cur_blocks++;
    }

    // A file that ends in a hole: seek past it and set the length; where
    // seeking fails, write zeros up to the last byte instead.
    if (hole > 0 && !has_failed) {
        int done;
        if (lseek(job->fd, hole, SEEK_CUR) == -1)
            done = write_block(job->fd, "", 1, hole - 1);
        else
            done = ftruncate(job->fd, job->file_size) == 0;
        if (!done) {
            report_error("writer: failed to write sparse data block\n");
            failed = 1;
        }
    }

    if (failed) {
        file_count--;  // counted when it was created; it is removed now
        abandon_file(job->fd, job->path.c_str());
    } else {
        // On the open descriptor: the file itself, with no path to resolve.
        set_attributes_fd(job->fd, job->path.c_str(), job->mode, job->uid, job->gid, job->time, force,
                          job->xattr);
        close(job->fd);
    }
    queue_destroy(job->block_jobs);
    file_finished(job);
    delete job;
}

void* writer(void* arg)
{
    queue* mine = arg != nullptr ? static_cast<queue*>(arg) : to_writer;
    for (;;) {
        file_job* job = static_cast<file_job*>(queue_get(mine));
        if (job == nullptr) {
            // This writer takes its files in order: every one before the
            // marker is finished.
            queue_put(from_writer, nullptr);
            continue;
        }
        write_one_file(job);
    }
    return nullptr;
}

static fatal start_thread(pthread_t* handle, void* (*body)(void*), void* arg = nullptr)
{
    if (pthread_create(handle, nullptr, body, arg) != 0)
        return fatal::aborting("Failed to create thread\n");
    return {};
}

fatal initialise_threads(int fragment_blocks, int data_blocks)
{
    sigset_t blocked, previous;
    sigemptyset(&blocked);
    sigaddset(&blocked, SIGINT);
    sigaddset(&blocked, SIGQUIT);
    if (pthread_sigmask(SIG_BLOCK, &blocked, &previous) != 0)
        return fatal::aborting("Failed to set signal mask in intialise_threads\n");

    if (processors == -1)
        processors = get_nprocs();

    try {
        thread.resize(static_cast<size_t>(processors) + 2 + WRITER_THREADS);
    } catch (const std::bad_alloc&) {
        return fatal::aborting("Out of memory allocating thread descriptors\n");
    }
    deflator_thread = &thread[2 + WRITER_THREADS];

    to_reader = queue_init(fragment_blocks + data_blocks);
    to_deflate = queue_init(fragment_blocks + data_blocks);
    // Jobs the walk leaves to a writer to create hold no descriptor of
    // their own (their directory's copy is shared and bounded), so each
    // queue holds WRITER_QUEUE_ITEMS whatever the descriptor limit. A job
    // the main thread opened holds its file's descriptor: those are bounded
    // by what the limit leaves once each writer beyond the first holds one
    // more output file and each thread a few parent directories.
    most_open_jobs = std::max(1, writer_queue_size() - 6 * (WRITER_THREADS - 1));
    for (int i = 0; i < WRITER_THREADS; i++) {
        writer_queue[i] = queue_init(WRITER_QUEUE_ITEMS);
        if (writer_queue[i] == nullptr)
            return fatal::aborting("initialise_threads: out of memory allocating the queues and caches\n");
    }
    to_writer = writer_queue[0];
    from_writer = queue_init(WRITER_THREADS);
    // Each cache keeps a few megabytes of released blocks for hits (a
    // fragment block serves many small files) and otherwise reuses them.
    int reserve = std::max(1, CACHE_RESERVE_BYTES / run_block_size());
    fragment_cache = cache_init(run_block_size(), fragment_blocks, std::min(reserve, fragment_blocks));
    data_cache = cache_init(run_block_size(), data_blocks, std::min(reserve, data_blocks));
    if (to_reader == nullptr || to_deflate == nullptr || to_writer == nullptr ||
        from_writer == nullptr || fragment_cache == nullptr || data_cache == nullptr)
        return fatal::aborting("initialise_threads: out of memory allocating the queues and caches\n");
    fragment_cache->stored_in_image = 1;
    data_cache->stored_in_image = 1;
    blocks_ahead = std::max(AHEAD_BYTES / run_block_size(), 2 * (processors + WRITER_THREADS));

    if (fatal f = start_thread(&thread[0], reader); f.failed())
        return f;
    for (int i = 0; i < WRITER_THREADS; i++)
        if (fatal f = start_thread(&thread[static_cast<size_t>(1 + i)], writer, writer_queue[i]); f.failed())
            return f;
    if (fatal f = start_thread(&thread[1 + WRITER_THREADS], progress_thread); f.failed())
        return f;
    wait_for_progress_thread();
    for (int i = 0; i < processors; i++)
        if (fatal f = start_thread(&deflator_thread[i], deflator); f.failed())
            return f;

    printf("Parallel depack: Using %d processor%s\n", processors, processors == 1 ? "" : "s");

    if (pthread_sigmask(SIG_SETMASK, &previous, nullptr) != 0)
        return fatal::aborting("Failed to set signal mask in intialise_threads\n");
    return {};
}

}  // namespace depack
