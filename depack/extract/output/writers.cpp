#include "depack/extract/output/writers.h"

#include <fcntl.h>
#include <sys/resource.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <new>

#include "common/write_all.h"
#include "depack/extract/output/attributes.h"
#include "depack/extract/output/data_limits.h"
#include "depack/extract/output/safe_path.h"
#include "depack/extract/output/tree_output.h"
#include "depack/format/blocks.h"
#include "depack/format/image.h"
#include "depack/report/report.h"

namespace depack {

static constexpr int WRITER_QUEUE_ITEMS = 1000;

// How much nicer the writers are than the walk and the inflating threads,
// and the nicest a thread can be.
static constexpr int WRITER_NICENESS = 10;
static constexpr int WRITER_NICENESS_MOST = 19;

// Directory descriptors the writers may hold at once.
static constexpr int MOST_DIR_COPIES = 24;

// Descriptors kept free for the image, the standard streams and whatever the
// walk holds open besides the waiting output files.
static constexpr int RESERVED_DESCRIPTORS = 64;

// The item that ends a writer thread, and the block that ends a file a
// failed run hands no more blocks of: only their addresses are used.
static file_job stop_writer;
static block_job cut_short{0, 0, nullptr};

static int block_bytes(const tree_output& out)
{
    return static_cast<int>(out.source.sBlk.block_size);
}

writer_pool::~writer_pool()
{
    pthread_mutex_destroy(&pending_lock);
    pthread_cond_destroy(&pending_cond);
    pthread_mutex_destroy(&ahead_lock);
    pthread_cond_destroy(&ahead_cond);
    pthread_mutex_destroy(&zero_lock);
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

// Skips `hole` bytes of zeros at the current position of `fd`: a seek, or
// where seeking fails written zeros. Returns 1 on success, 0 on failure.
static int skip_hole(tree_output& out, int fd, int64_t hole)
{
    writer_pool& w = out.writers;
    if (hole <= 0)
        return 1;
    int room = block_bytes(out);
    if (!w.lseek_broken && lseek(fd, hole, SEEK_CUR) == -1) {
        pthread_mutex_lock(&w.zero_lock);
        if (w.zero_data == nullptr) {
            w.zero_data.reset(new (std::nothrow) char[static_cast<size_t>(room)]());
            if (w.zero_data == nullptr) {
                pthread_mutex_unlock(&w.zero_lock);
                record_failure(out.failure, fatal::aborting("write_block: failed to alloc zero data block\n"));
                return 0;
            }
        }
        w.lseek_broken = 1;
        pthread_mutex_unlock(&w.zero_lock);
    }
    if (w.lseek_broken) {
        for (int64_t left = hole; left > 0; left -= room) {
            int chunk = static_cast<int>(std::min<int64_t>(left, room));
            if (!write_all(fd, w.zero_data.get(), static_cast<size_t>(chunk)))
                return 0;
        }
    }
    return 1;
}

int write_block(tree_output& out, int fd, const char* data, int length, int64_t hole)
{
    return skip_hole(out, fd, hole) && (length <= 0 || write_all(fd, data, static_cast<size_t>(length)));
}

// Copies `length` bytes at image position `position` to the current
// position of `fd`: inside the kernel where it can, else read into this
// thread's staging buffer and written. Returns 1 on success, 0 when the
// image could not be read (reported as the reader reports it), -1 when
// writing failed.
static int copy_from_image(tree_output& out, int fd, uint64_t position, int length)
{
    const image& img = out.source;
    int64_t where = image_file_offset(img, position);
    while (length > 0 && where >= 0 && !out.writers.copy_range_broken) {
        loff_t in = where;
        ssize_t copied = copy_file_range(img.fd, &in, fd, nullptr, static_cast<size_t>(length), 0);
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
            out.writers.copy_range_broken = 1;
        // Anything else (the image ended, a failing device, a full disk)
        // takes the plain road below, which reports it as it always has.
        break;
    }
    if (length == 0)
        return 1;
    // Block sizes differ between images, so the buffer follows the image.
    thread_local std::unique_ptr<char[]> staging;
    thread_local int staging_bytes = 0;
    if (staging == nullptr || staging_bytes < block_bytes(out)) {
        staging.reset(new (std::nothrow) char[static_cast<size_t>(block_bytes(out))]);
        staging_bytes = staging != nullptr ? block_bytes(out) : 0;
        if (staging == nullptr) {
            record_failure(out.failure, fatal::aborting("writer: out of memory allocating its buffer\n"));
            return -1;
        }
    }
    if (!read_bytes(img, position, length, staging.get()))
        return 0;
    return write_all(fd, staging.get(), static_cast<size_t>(length)) ? 1 : -1;
}

void abandon_file(tree_output& out, int fd, const char* path)
{
    close(fd);
    remove_entry(out.entries.dest, path);
    report_error("Failed to write %s, skipping\n", path);
    out.stats.failed_count++;
}

fatal queue_file(tree_output& out, file_job* job)
{
    writer_pool& w = out.writers;
    job->block_jobs = queue_init(std::max(job->blocks, 1));
    if (job->block_jobs == nullptr)
        return fatal::aborting("write_file: unable to malloc file\n");
    if (job->pending == nullptr) {
        pthread_mutex_lock(&w.pending_lock);
        w.open_jobs++;
        pthread_mutex_unlock(&w.pending_lock);
    }
    queue_put(w.queues[job->writer].get(), job);
    return {};
}

void wait_open_room(tree_output& out)
{
    writer_pool& w = out.writers;
    pthread_mutex_lock(&w.pending_lock);
    while (w.most_open_jobs > 0 && w.open_jobs >= w.most_open_jobs && !run_has_failed(out.failure))
        pthread_cond_wait(&w.pending_cond, &w.pending_lock);
    pthread_mutex_unlock(&w.pending_lock);
}

int count_dir_file(tree_output& out, dir_pending* dir, int dirfd)
{
    writer_pool& w = out.writers;
    pthread_mutex_lock(&w.pending_lock);
    int counted = 1;
    if (dir->files == 0) {
        if (w.dir_copies >= MOST_DIR_COPIES) {
            counted = -1;
        } else {
            dir->fd = fcntl(dirfd, F_DUPFD_CLOEXEC, 0);
            counted = dir->fd >= 0;
            w.dir_copies += counted;
        }
    }
    if (counted == 1) {
        dir->files++;
        w.files_pending++;
    }
    pthread_mutex_unlock(&w.pending_lock);
    return counted;
}

void wait_dir_files(tree_output& out, dir_pending* dir)
{
    writer_pool& w = out.writers;
    pthread_mutex_lock(&w.pending_lock);
    while (dir->files > 0 && !run_has_failed(out.failure))
        pthread_cond_wait(&w.pending_cond, &w.pending_lock);
    pthread_mutex_unlock(&w.pending_lock);
}

bool dir_files_done(tree_output& out, dir_pending* dir)
{
    writer_pool& w = out.writers;
    pthread_mutex_lock(&w.pending_lock);
    bool done = dir->files == 0;
    pthread_mutex_unlock(&w.pending_lock);
    return done;
}

void wait_all_files(tree_output& out)
{
    writer_pool& w = out.writers;
    pthread_mutex_lock(&w.pending_lock);
    while (w.files_pending > 0 && !run_has_failed(out.failure))
        pthread_cond_wait(&w.pending_cond, &w.pending_lock);
    pthread_mutex_unlock(&w.pending_lock);
}

// A writer is done with `job`: its directory no longer waits for it.
static void file_finished(writer_pool& w, file_job* job)
{
    pthread_mutex_lock(&w.pending_lock);
    if (job->pending == nullptr) {
        w.open_jobs--;
        pthread_cond_broadcast(&w.pending_cond);
        pthread_mutex_unlock(&w.pending_lock);
        return;
    }
    w.files_pending--;
    if (--job->pending->files == 0) {
        close(job->pending->fd);
        job->pending->fd = -1;
        w.dir_copies--;
        pthread_cond_broadcast(&w.pending_cond);
    } else if (w.files_pending == 0) {
        pthread_cond_broadcast(&w.pending_cond);
    }
    pthread_mutex_unlock(&w.pending_lock);
}

void finish_writers(tree_output& out)
{
    writer_pool& w = out.writers;
    for (int i = 0; i < w.count; i++)
        queue_put(w.queues[i].get(), nullptr);
    for (int i = 0; i < w.count; i++)
        queue_get(w.from_writer.get());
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

void queue_block(tree_output& out, file_job* job, block_job* block)
{
    writer_pool& w = out.writers;
    if (holds_memory(block)) {
        pthread_mutex_lock(&w.ahead_lock);
        if (block->entry->writer_refs == 0) {
            while (w.blocks_ahead > 0 && w.ahead >= w.blocks_ahead && !run_has_failed(out.failure))
                pthread_cond_wait(&w.ahead_cond, &w.ahead_lock);
            w.ahead++;
        }
        block->entry->writer_refs++;
        pthread_mutex_unlock(&w.ahead_lock);
    }
    // The job's queue has room for all its blocks: this never waits. Once
    // the last block is put, the writer may finish and free the job.
    queue_put(job->block_jobs, block);
}

void cut_file(file_job* job)
{
    // At least one of the job's blocks was never handed over: its queue
    // has room for the marker.
    queue_put(job->block_jobs, &cut_short);
}

// A writer has written (or dropped) one block counted by queue_block; it
// still holds the entry.
static void block_written(writer_pool& w, cache_block* entry)
{
    pthread_mutex_lock(&w.ahead_lock);
    if (--entry->writer_refs == 0) {
        w.ahead--;
        pthread_cond_signal(&w.ahead_cond);
    }
    pthread_mutex_unlock(&w.ahead_lock);
}

// Takes the next block of a job and lets go of it unwritten. False at the
// marker of a file the failed run cut short.
static bool drop_block(writer_pool& w, file_job* job)
{
    block_job* block = static_cast<block_job*>(queue_get(job->block_jobs));
    if (block == &cut_short)
        return false;
    if (block->entry != nullptr) {
        cache_block_wait(block->entry);
        if (holds_memory(block))
            block_written(w, block->entry);
        cache_block_put(block->entry);
    }
    delete block;
    return true;
}

// Takes the blocks of a file that could not be created and releases them.
static void drop_blocks(writer_pool& w, file_job* job)
{
    for (int i = 0; i < job->blocks && drop_block(w, job); i++) {
    }
}

// Creates the file of a job the walk handed over uncreated, relative to the
// copy of its directory's descriptor. False, reported, when that fails.
static bool create_file(tree_output& out, file_job* job, bool& owned)
{
    // pending->fd stays open while this job is counted in its directory.
    entry_parent parent;
    parent.dirfd = job->pending->fd;
    parent.name = std::move(job->name);
    bool created;
    job->fd = open_output(parent, job->mode, out.options.force, &created);
    // A new file already has the owner the run would give it when that is
    // the run's user and the group its directory gives: no change is made.
    const dir_pending& dir = *job->pending;
    owned = created && dir.new_file_gid_known && static_cast<uid_t>(job->uid) == out.entries.euid &&
            static_cast<uint32_t>(job->gid) == dir.new_file_gid;
    int saved = errno;
    if (job->fd < 0) {
        report_error("write_file: failed to create file %s, because %s\n", job->path.c_str(), strerror(saved));
        out.stats.failed_count++;
        return false;
    }
    out.stats.file_count++;
    return true;
}

static void end_job(writer_pool& w, file_job* job)
{
    queue_destroy(job->block_jobs);
    file_finished(w, job);
    delete job;
}

// Writes one file from its job and its block jobs.
static void write_one_file(tree_output& out, file_job* job)
{
    writer_pool& w = out.writers;
    int64_t hole = 0;
    int failed = 0;

    bool owned = false;
    if (job->fd < 0 && !create_file(out, job, owned)) {
        drop_blocks(w, job);
        end_job(w, job);
        return;
    }
    // Reserving a large file's space at once spares the file system an
    // allocation per write; the length still grows with the data written,
    // and where it cannot be reserved the writes allocate as usual.
    if (job->preallocate)
        fallocate(job->fd, FALLOC_FL_KEEP_SIZE, 0, job->file_size);

    for (int i = 0; i < job->blocks; i++) {
        // A failed run writes nothing more: the file stays as it stands.
        if (run_has_failed(out.failure)) {
            while (i++ < job->blocks && drop_block(w, job)) {
            }
            close(job->fd);
            end_job(w, job);
            return;
        }
        block_job* block = static_cast<block_job*>(queue_get(job->block_jobs));
        if (block == &cut_short) {
            close(job->fd);
            end_job(w, job);
            return;
        }
        cache_block* entry = block->entry;
        bool counted = holds_memory(block);
        if (entry != nullptr) {
            cache_block_wait(entry);
            // error and in_image were set before the entry stopped pending
            // and cannot change while this job holds its reference.
            if (entry->error) {
                failed = 1;
            } else if (!failed && entry->in_image) {
                int copied = skip_hole(out, job->fd, hole)
                                 ? copy_from_image(out, job->fd,
                                                   static_cast<uint64_t>(entry->start) +
                                                       static_cast<uint64_t>(block->offset),
                                                   block->length)
                                 : -1;
                if (copied < 0)
                    report_error("writer: failed to write data block %d\n", i);
                failed = copied != 1;
            } else if (!failed &&
                       !write_block(out, job->fd, entry->buffer.get() + block->offset, block->length, hole)) {
                report_error("writer: failed to write data block %d\n", i);
                failed = 1;
            }
            if (counted)
                block_written(w, entry);
            cache_block_put(entry);
            hole = 0;
        } else {
            hole += block->length;
        }
        delete block;
        out.stats.cur_blocks++;
    }

    // A file that ends in a hole: seek past it and set the length; where
    // seeking fails, write zeros up to the last byte instead.
    if (hole > 0 && !run_has_failed(out.failure)) {
        int done;
        if (lseek(job->fd, hole, SEEK_CUR) == -1)
            done = write_block(out, job->fd, "", 1, hole - 1);
        else
            done = ftruncate(job->fd, job->file_size) == 0;
        if (!done) {
            report_error("writer: failed to write sparse data block\n");
            failed = 1;
        }
    }

    if (failed) {
        out.stats.file_count--;  // counted when it was created; it is removed now
        abandon_file(out, job->fd, job->path.c_str());
    } else {
        // On the open descriptor: the file itself, with no path to resolve.
        set_attributes_fd(out.entries, job->fd, job->path.c_str(), job->mode, job->uid, job->gid, job->time,
                          out.options.force, job->xattr, owned);
        close(job->fd);
    }
    end_job(w, job);
}

// A writer runs ten steps of niceness below the thread that started it:
// where processors are scarce they go to the inflating threads first, which
// the writers wait for anyway (two processors: 1 GiB of large files in 0.32
// s instead of 0.34 s, 0.36 s instead of 0.41 s with -p 1; five steps gained
// only half of that with -p 1); where they are not, nothing changes. Only
// this thread is changed, and never made less nice.
static void lower_priority()
{
    id_t self = static_cast<id_t>(gettid());
    errno = 0;
    int now = getpriority(PRIO_PROCESS, self);
    if (errno == 0 && now < WRITER_NICENESS_MOST)
        setpriority(PRIO_PROCESS, self, std::min(now + WRITER_NICENESS, WRITER_NICENESS_MOST));
}

static void* writer(void* arg)
{
    lower_priority();
    writer_pool::seat& seat = *static_cast<writer_pool::seat*>(arg);
    tree_output& out = *seat.out;
    queue* mine = out.writers.queues[seat.index].get();
    for (;;) {
        file_job* job = static_cast<file_job*>(queue_get(mine));
        if (job == &stop_writer)
            return nullptr;
        if (job == nullptr) {
            // This writer takes its files in order: every one before the
            // marker is finished.
            queue_put(out.writers.from_writer.get(), nullptr);
            continue;
        }
        write_one_file(out, job);
    }
}

fatal make_writer_queues(tree_output& out, int inflaters, int writers)
{
    writer_pool& w = out.writers;
    w.count = std::clamp(writers, 1, WRITER_THREADS);
    // Jobs the walk leaves to a writer to create hold no descriptor of
    // their own (their directory's copy is shared and bounded), so each
    // queue holds WRITER_QUEUE_ITEMS whatever the descriptor limit. A job
    // the main thread opened holds its file's descriptor: those are bounded
    // by what the limit leaves once each writer beyond the first holds one
    // more output file and each thread a few parent directories.
    w.most_open_jobs = std::max(1, writer_queue_size() - 6 * (w.count - 1));
    for (int i = 0; i < w.count; i++) {
        queue_ptr& q = w.queues[i];
        q.reset(queue_init(WRITER_QUEUE_ITEMS));
        if (q == nullptr)
            return fatal::aborting("initialise_threads: out of memory allocating the queues and caches\n");
    }
    w.from_writer.reset(queue_init(w.count));
    if (w.from_writer == nullptr)
        return fatal::aborting("initialise_threads: out of memory allocating the queues and caches\n");
    w.blocks_ahead = std::max(AHEAD_BYTES / block_bytes(out), 2 * (inflaters + w.count));
    return {};
}

fatal start_writers(tree_output& out, int inflaters, int writers)
{
    writer_pool& w = out.writers;
    if (fatal f = make_writer_queues(out, inflaters, writers); f.failed())
        return f;
    for (int i = 0; i < w.count; i++) {
        w.seats[i] = {&out, i};
        if (pthread_create(&w.threads[i], nullptr, writer, &w.seats[i]) != 0)
            return fatal::aborting("Failed to create thread\n");
        w.started++;
    }
    return {};
}

void stop_writers(tree_output& out)
{
    writer_pool& w = out.writers;
    // Every file queued before the marker is finished (or, after a failure,
    // closed where it stands) first.
    for (int i = 0; i < w.started; i++)
        queue_put(w.queues[i].get(), &stop_writer);
    for (int i = 0; i < w.started; i++)
        pthread_join(w.threads[i], nullptr);
    w.started = 0;
}

}  // namespace depack
