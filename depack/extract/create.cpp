// Creation of regular files, hard links, symbolic links, device nodes and
// fifos inside the destination, each relative to its parent directory's
// descriptor and never through a symbolic link.
#include "depack/extract/create.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <deque>
#include <new>
#include <string>
#include <unordered_map>
#include <vector>

#include "depack/extract/attributes.h"
#include "depack/extract/globals.h"
#include "depack/extract/progress.h"
#include "depack/extract/xattrs.h"
#include "depack/extract/safe_path.h"
#include "depack/extract/threads.h"
#include "depack/extract/walk.h"
#include "depack/format/image.h"
#include "depack/format/squashfs.h"

namespace depack {

namespace {

// created_inode: inode number -> first path, and the directory whose
// writers may still be creating it. A map holds only the numbers seen, so
// no inode number, however large or small, falls outside it. Used by the
// main thread only.
struct created_entry {
    std::string path;
    std::shared_ptr<dir_pending> dir;
};
std::unordered_map<long long, created_entry> created_inode;

}  // namespace

int open_output(const entry_parent& p, int mode) {
    const char* name = p.name.c_str();
    int flags = O_WRONLY | O_CREAT | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC | (force ? O_TRUNC : 0);
    // Nothing in place (the common case): the new file is certainly a
    // regular file of our own, with no look at the name first.
    int out = openat(p.dirfd, name, flags | O_EXCL, mode & 0777);
    if (out >= 0 || errno != EEXIST) return out;
    struct stat st;
    if (fstatat(p.dirfd, name, &st, AT_SYMLINK_NOFOLLOW) == 0 && !S_ISREG(st.st_mode)) {
        if (!force || S_ISDIR(st.st_mode)) {
            errno = S_ISLNK(st.st_mode) ? ELOOP : S_ISDIR(st.st_mode) ? EISDIR : EEXIST;
            return -1;
        }
        unlinkat(p.dirfd, name, 0);
        flags |= O_EXCL;
    }
    out = openat(p.dirfd, name, flags, mode & 0777);
    if (out < 0) return -1;
    if (fstat(out, &st) == -1 || !S_ISREG(st.st_mode)) {  // replaced meanwhile
        close(out);
        errno = EEXIST;
        return -1;
    }
    return out;
}

namespace {

// The next block job of a file, its entry fetched through cache `c` unless
// it is a hole (word 0). Null after the run's failure is recorded: feeding
// happens inside finish_files, which cannot return it.
block_job* new_block(int offset, int length, cache* c, uint64_t start, uint32_t word, int expected) {
    block_job* job = new (std::nothrow) block_job{offset, length, nullptr};
    if (job == nullptr) {
        record_failure(fatal::aborting("write_file: unable to malloc file\n"));
        return nullptr;
    }
    if (word == 0) return job;
    job->entry = cache_get(c, static_cast<int64_t>(start), word, expected);
    if (job->entry == nullptr) {
        delete job;
        record_failure(fatal::aborting("write_file: cache_get failed\n"));
        return nullptr;
    }
    return job;
}

// A regular file whose blocks are still being handed to its writer.
struct file_feed {
    file_job* job;  // freed by the writer once the last block is handed over
    int writer;     // the job's writer (the job may be gone)
    std::vector<uint32_t> words;
    int next;            // index of the next block to hand over
    uint64_t position;   // image position of that block's stored data
    int last;            // index of the file's last block
    int last_length;     // bytes of the file in that block
    int fragment_bytes;  // bytes of the tail in its fragment block; 0 once handed over
    int fragment_offset;
    uint64_t fragment_start;
    int fragment_size;
};

// Files being fed, oldest first. Main thread only.
std::deque<file_feed> feeding;

// Hands the next block of `f` to its writer. Returns 0 once the file's last
// block has gone (the job may be freed from then on), else 1.
int feed_block(file_feed& f) {
    int blocks = static_cast<int>(f.words.size());
    if (f.next < blocks) {
        int i = f.next++;
        int length = i == f.last ? f.last_length : run_block_size();
        block_job* block = new_block(0, length, data_cache, f.position, f.words[static_cast<size_t>(i)], length);
        if (block == nullptr) return 0;
        f.position += data_block_length(f.words[static_cast<size_t>(i)]);
        bool more = f.next < blocks || f.fragment_bytes > 0;
        queue_block(f.job, block);
        return more;
    }
    if (f.fragment_bytes > 0) {
        block_job* block = new_block(f.fragment_offset, f.fragment_bytes, fragment_cache, f.fragment_start,
                                     static_cast<uint32_t>(f.fragment_size), 0);
        f.fragment_bytes = 0;
        if (block == nullptr) return 0;
        queue_block(f.job, block);
    }
    return 0;
}

// Hands blocks to the writers, one of each file being fed in turn, until
// at most `keep` files are left unfinished. Feeding several files at once
// keeps several writers busy while few blocks are in flight. Once the run
// has failed nothing more is handed over.
void feed_files(size_t keep) {
    while (feeding.size() > keep && !run_has_failed()) {
        for (auto f = feeding.begin(); f != feeding.end();)
            f = feed_block(*f) ? f + 1 : feeding.erase(f);
    }
    if (run_has_failed()) feeding.clear();
}

// Hands over every block of the files queued on `writer`. Done before
// another file goes on its queue, so that a writer never waits on a file
// the main thread has not finished handing over while the main thread
// waits for room in that writer's queue or for blocks it has to write.
void feed_writer(int writer) {
    for (auto f = feeding.begin(); f != feeding.end();) {
        if (f->writer != writer) {
            ++f;
            continue;
        }
        while (feed_block(*f) && !run_has_failed()) {
        }
        f = feeding.erase(f);
    }
}

// The writer of a file of `blocks` block jobs in `dir`: its directory's for
// small files, in turn for larger ones (their creation is rare, their
// writing long).
int writer_for(int blocks, const dir_pending* dir) {
    static int next = 0;
    if (dir == nullptr) return 0;
    if (blocks <= 1) return dir->writer;
    next = (next + 1) % WRITER_THREADS;
    return next;
}

const char* device_kind(int type) { return type == SQUASHFS_BLKDEV_TYPE ? "block" : "character"; }

// Where a new entry goes: the parent the caller holds open (`at`), or else
// `path` resolved; with -force an entry in place is removed first (never
// followed). Removal errors are ignored, the creation then reports them.
// Returns 1, or 0 with errno set.
int resolve_for_create(const char* path, const entry_parent* at, entry_parent& p) {
    if (at != nullptr)
        p = *at;
    else if (!resolve_parent(path, p))
        return 0;
    if (force) unlinkat(p.dirfd, p.name.c_str(), 0);
    return 1;
}

int set_entry_attributes(const entry_parent& p, const char* path, const inode_record* inode) {
    return set_attributes_at(p, path, inode->mode, static_cast<int>(inode->uid), static_cast<int>(inode->gid),
                             static_cast<int>(inode->time), 1, inode->xattr);
}

fallible<int> write_file_in(const entry_parent* at, const std::shared_ptr<dir_pending>& dir,
                            inode_record* inode, const char* path);
fallible<int> create_inode_in(const entry_parent* at, const std::shared_ptr<dir_pending>& dir,
                              const char* path, inode_record* inode);

}  // namespace

int init_created_inode(unsigned int inode_count) {
    try {
        created_inode.clear();
        created_inode.reserve(inode_count < (1u << 16) ? inode_count : (1u << 16));
    } catch (const std::bad_alloc&) {
        return 0;
    }
    return 1;
}

void clear_created_inode() { created_inode.clear(); }

const char* lookup_created_inode(long long number) {
    auto found = created_inode.find(number);
    return found == created_inode.end() ? nullptr : found->second.path.c_str();
}

void record_created_inode(long long number, const char* path, const std::shared_ptr<dir_pending>& dir) {
    try {
        created_entry& e = created_inode[number];
        e.path = path;
        e.dir = dir;
    } catch (const std::bad_alloc&) {
        // Without the record a later entry of this inode becomes a copy, not a link.
    }
}

fallible<int> write_file(inode_record* inode, const char* path) {
    return write_file_in(nullptr, nullptr, inode, path);
}

fallible<int> write_file_at(const entry_parent& parent, inode_record* inode, const char* path,
                            const std::shared_ptr<dir_pending>& dir) {
    return write_file_in(&parent, dir, inode, path);
}

fallible<int> create_inode(const char* path, inode_record* inode) {
    return create_inode_in(nullptr, nullptr, path, inode);
}

void finish_files() { feed_files(0); }

void settle_files() {
    int saved = errno;
    finish_files();
    wait_all_files();
    set_left_directories();
    errno = saved;
}

fallible<int> create_inode_at(const entry_parent& parent, const char* path, inode_record* inode,
                              const std::shared_ptr<dir_pending>& dir) {
    return create_inode_in(&parent, dir, path, inode);
}

namespace {

// Reports that the file at `path` could not be created, with errno's text,
// once the writers' earlier files are finished; returns 0.
int creation_failed(const char* path) {
    settle_files();
    report_error("write_file: failed to create file %s, because %s\n", path, strerror(errno));
    failed_count++;
    return 0;
}

fallible<int> write_file_in(const entry_parent* at, const std::shared_ptr<dir_pending>& dir,
                            inode_record* inode, const char* path) {
    int last = static_cast<int>(inode->data / run_block_size());
    // With the walk's directory the writer creates the file, through the
    // directory's copy of the descriptor (count_dir_file).
    bool deferred = at != nullptr && dir != nullptr;
    int out = -1;
    entry_parent p;
    if (!deferred) {
        wait_open_room();
        out = at ? open_output(*at, inode->mode) : resolve_parent(path, p) ? open_output(p, inode->mode) : -1;
    }
    if (!deferred && out < 0) {
        return {creation_failed(path), {}};
    }

    int blocks = inode->blocks > 0 ? inode->blocks : 0;
    std::vector<uint32_t> words;
    try {
        words.resize(static_cast<size_t>(blocks));
    } catch (const std::bad_alloc&) {
        return {0, fatal::aborting("write_file: unable to malloc block list\n")};
    }
    // Look everything up before queueing, so that a bad block list or
    // fragment entry fails the file instead of writing a wrong one. A file
    // left to its writer is then created here after all, to be given up as
    // before.
    uint64_t frag_start = 0;
    int frag_size = 0;
    if ((blocks > 0 && !run_image->s_ops.read_block_list(*run_image, words.data(), inode->block_list, blocks)) ||
        (inode->fragment_bytes > 0 &&
         (inode->offset < 0 || inode->fragment_bytes > run_block_size() - inode->offset ||
          run_image->s_ops.read_fragment == nullptr ||
          !run_image->s_ops.read_fragment(*run_image, inode->fragment, &frag_start, &frag_size)))) {
        if (deferred) {
            out = open_output(*at, inode->mode);
            if (out < 0) return {creation_failed(path), {}};
        }
        settle_files();
        abandon_file(out, path);
        return {0, run_failure()};
    }

    // When the directory's descriptor cannot be copied, or too many copies
    // are held, the writers first finish every file (which closes the
    // copies and the left directories' descriptors); a copy that fails
    // even then fails the file.
    int counted;
    bool settled = false;
    while (deferred && (counted = count_dir_file(dir.get(), at->dirfd)) != 1) {
        if (counted == 0 && settled) return {creation_failed(path), run_failure()};
        settle_files();
        settled = true;
    }

    std::unique_ptr<file_job> job(new (std::nothrow) file_job);
    if (job == nullptr) return {0, fatal::aborting("write_file: unable to malloc file\n")};
    try {
        job->path = path;
        if (deferred) job->name = at->name;
    } catch (const std::bad_alloc&) {
        return {0, fatal::aborting("write_file: unable to malloc file\n")};
    }
    job->fd = out;
    job->pending = deferred ? dir.get() : nullptr;
    job->blocks = blocks + (inode->fragment_bytes > 0 ? 1 : 0);
    job->writer = writer_for(job->blocks, job->pending);
    job->file_size = inode->data;
    job->mode = inode->mode;
    job->uid = static_cast<int>(inode->uid);
    job->gid = static_cast<int>(inode->gid);
    job->time = static_cast<int>(inode->time);
    job->xattr = inode->xattr;
    if (!deferred) file_count++;  // else counted by the writer once created
    int writer = job->writer;  // the job may be gone once queued (no blocks)
    feed_writer(writer);
    // A block that could not be handed over leaves its writer waiting for
    // good: nothing more goes on any queue.
    if (run_has_failed()) return {0, run_failure()};
    // Once queued the job is the writer's, which frees it.
    file_job* queued = job.release();
    if (fatal f = queue_file(queued); f.failed()) {
        delete queued;
        return {0, f};
    }

    try {
        feeding.push_back({queued, writer, std::move(words), 0, static_cast<uint64_t>(inode->start), last,
                           static_cast<int>(inode->data & (run_block_size() - 1)), inode->fragment_bytes,
                           inode->offset, frag_start, frag_size});
    } catch (const std::bad_alloc&) {
        return {0, fatal::aborting("write_file: unable to malloc file\n")};
    }
    feed_files(WRITER_THREADS - 1);
    return {1, run_failure()};
}

fallible<int> create_inode_in(const entry_parent* at, const std::shared_ptr<dir_pending>& dir,
                              const char* path, inode_record* inode) {
    entry_parent p;
    // Only an inode that carries its number can be met again.
    auto found = inode->numbered ? created_inode.find(inode->inode_number) : created_inode.end();
    if (found != created_inode.end()) {
        // The first path may still be a file its writer has to create.
        if (found->second.dir != nullptr) {
            finish_files();
            wait_dir_files(found->second.dir.get());
        }
        const char* first = found->second.path.c_str();
        entry_parent target;
        // Flags 0: a symbolic link at the first path is linked itself, not followed.
        if (!resolve_parent(first, target) || !resolve_for_create(path, at, p) ||
            linkat(target.dirfd, target.name.c_str(), p.dirfd, p.name.c_str(), 0) == -1) {
            settle_files();
            report_error("create_inode: failed to create hardlink, because %s\n", strerror(errno));
            failed_count++;
            return {0, {}};
        }
        return {1, {}};
    }

    switch (inode->type) {
    case SQUASHFS_FILE_TYPE:
    case SQUASHFS_LREG_TYPE:
        if (fatal f = write_file_in(at, dir, inode, path).error; f.failed()) return {0, f};
        if (inode->numbered) record_created_inode(inode->inode_number, path, at != nullptr ? dir : nullptr);
        return {1, {}};
    case SQUASHFS_SYMLINK_TYPE:
        if (!resolve_for_create(path, at, p) || symlinkat(inode->symlink, p.dirfd, p.name.c_str()) == -1) {
            settle_files();
            report_error("create_inode: failed to create symlink %s, because %s\n", path, strerror(errno));
            failed_count++;
            break;
        }
        if (root_process &&
            fchownat(p.dirfd, p.name.c_str(), inode->uid, inode->gid, AT_SYMLINK_NOFOLLOW) == -1) {
            settle_files();
            report_error("create_inode: failed to change uid and gids on %s, because %s\n", path,
                         strerror(errno));
        }
        set_symlink_time(p, path, inode->time);
        set_xattrs(p, path, inode->xattr);
        sym_count++;
        break;
    case SQUASHFS_BLKDEV_TYPE:
    case SQUASHFS_CHRDEV_TYPE: {
        if (!root_process) {
            settle_files();
            report_error("create_inode: could not create %s device %s, because you're not superuser!\n",
                         device_kind(inode->type), path);
            failed_count++;
            break;
        }
        mode_t kind = inode->type == SQUASHFS_BLKDEV_TYPE ? S_IFBLK : S_IFCHR;
        dev_t dev = makedev(device_major(inode->data), device_minor(inode->data));
        if (!resolve_for_create(path, at, p) || mknodat(p.dirfd, p.name.c_str(), kind, dev) == -1) {
            settle_files();
            report_error("create_inode: failed to create %s device %s, because %s\n",
                         device_kind(inode->type), path, strerror(errno));
            failed_count++;
            break;
        }
        set_entry_attributes(p, path, inode);
        dev_count++;
        break;
    }
    case SQUASHFS_FIFO_TYPE:
        if (!resolve_for_create(path, at, p) || mknodat(p.dirfd, p.name.c_str(), S_IFIFO, 0) == -1) {
            settle_files();
            report_error("create_inode: failed to create fifo %s, because %s\n", path, strerror(errno));
            failed_count++;
            break;
        }
        set_entry_attributes(p, path, inode);
        fifo_count++;
        break;
    case SQUASHFS_SOCKET_TYPE:
        settle_files();
        report_error("create_inode: socket %s ignored\n", path);
        break;
    default:
        settle_files();
        report_error("Unknown inode type %d in create_inode_table!\n", inode->type);
        failed_count++;
        return {0, {}};
    }
    if (inode->numbered) record_created_inode(inode->inode_number, path);
    return {1, {}};
}

}  // namespace

}  // namespace depack
