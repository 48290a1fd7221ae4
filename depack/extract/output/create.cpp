// Creation of regular files, hard links, symbolic links, device nodes and
// fifos inside the destination, each relative to its parent directory's
// descriptor and never through a symbolic link.
#include "depack/extract/output/create.h"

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

#include "depack/extract/output/attributes.h"
#include "depack/extract/output/data_limits.h"
#include "depack/extract/output/safe_path.h"
#include "depack/extract/output/tree_output.h"
#include "depack/extract/output/writers.h"
#include "depack/extract/output/xattrs.h"
#include "depack/extract/pipeline/pipeline.h"
#include "depack/format/blocks.h"
#include "depack/format/image.h"
#include "depack/format/inode.h"
#include "depack/format/squashfs.h"
#include "depack/report/report.h"

namespace depack {

namespace {

// The next block job of a file, its entry fetched through cache `c` unless
// it is a hole (word 0). Null after the run's failure is recorded: feeding
// happens inside finish_files, which cannot return it.
block_job* new_block(tree_output& out, int offset, int length, cache* c, uint64_t start, uint32_t word,
                     int expected) {
    block_job* job = new (std::nothrow) block_job{offset, length, nullptr};
    if (job == nullptr) {
        record_failure(out.failure, fatal::aborting("write_file: unable to malloc file\n"));
        return nullptr;
    }
    if (word == 0) return job;
    job->entry = cache_get(c, static_cast<int64_t>(start), word, expected);
    if (job->entry == nullptr) {
        delete job;
        record_failure(out.failure, fatal::aborting("write_file: cache_get failed\n"));
        return nullptr;
    }
    return job;
}

// Hands the next block of `f` to its writer. Returns 0 once the file's last
// block has gone (the job may be freed from then on), else 1. A block
// that cannot be fetched fails the run: the file is cut where it stands.
int feed_block(tree_output& out, file_feed& f) {
    int blocks = static_cast<int>(f.words.size());
    if (f.next < blocks) {
        int i = f.next++;
        int length = i == f.last ? f.last_length : static_cast<int>(out.source.sBlk.block_size);
        block_job* block = new_block(out, 0, length, out.blocks.data_cache.get(), f.position,
                                     f.words[static_cast<size_t>(i)], length);
        if (block == nullptr) {
            cut_file(f.job);
            return 0;
        }
        f.position += data_block_length(f.words[static_cast<size_t>(i)]);
        bool more = f.next < blocks || f.fragment_bytes > 0;
        queue_block(out, f.job, block);
        return more;
    }
    if (f.fragment_bytes > 0) {
        block_job* block = new_block(out, f.fragment_offset, f.fragment_bytes, out.blocks.fragment_cache.get(),
                                     f.fragment_start, static_cast<uint32_t>(f.fragment_size), 0);
        f.fragment_bytes = 0;
        if (block == nullptr) {
            cut_file(f.job);
            return 0;
        }
        queue_block(out, f.job, block);
    }
    return 0;
}

// Hands blocks to the writers, one of each file being fed in turn, until
// at most `keep` files are left unfinished. Feeding several files at once
// keeps several writers busy while few blocks are in flight. Once the run
// has failed nothing more is handed over.
void feed_files(tree_output& out, size_t keep) {
    while (out.feeding.size() > keep && !run_has_failed(out.failure)) {
        for (auto f = out.feeding.begin(); f != out.feeding.end() && !run_has_failed(out.failure);)
            f = feed_block(out, *f) ? f + 1 : out.feeding.erase(f);
    }
    if (run_has_failed(out.failure)) cut_files(out);
}

// Hands over every block of the files queued on `writer`. Done before
// another file goes on its queue, so that a writer never waits on a file
// the main thread has not finished handing over while the main thread
// waits for room in that writer's queue or for blocks it has to write.
void feed_writer(tree_output& out, int writer) {
    for (auto f = out.feeding.begin(); f != out.feeding.end();) {
        if (f->writer != writer) {
            ++f;
            continue;
        }
        bool more = true;
        while (more && !run_has_failed(out.failure)) more = feed_block(out, *f);
        if (!more) f = out.feeding.erase(f);  // its job may be gone
        if (run_has_failed(out.failure)) {
            cut_files(out);
            return;
        }
    }
}

// The writer of a file of `blocks` block jobs in `dir`: its directory's for
// small files, in turn for larger ones (their creation is rare, their
// writing long).
int writer_for(tree_output& out, int blocks, const dir_pending* dir) {
    if (dir == nullptr) return 0;
    if (blocks <= 1) return dir->writer;
    out.next_file_writer = (out.next_file_writer + 1) % out.writers.count;
    return out.next_file_writer;
}

const char* device_kind(int type) { return type == SQUASHFS_BLKDEV_TYPE ? "block" : "character"; }

// Where a new entry goes: the parent the caller holds open (`at`), or else
// `path` resolved; with -force an entry in place is removed first (never
// followed). Removal errors are ignored, the creation then reports them.
// Returns 1, or 0 with errno set.
int resolve_for_create(tree_output& out, const char* path, const entry_parent* at, entry_parent& p) {
    if (at != nullptr)
        p = *at;
    else if (!resolve_parent(out.entries.dest, path, p))
        return 0;
    if (out.options.force) unlinkat(p.dirfd, p.name.c_str(), 0);
    return 1;
}

int set_entry_attributes(tree_output& out, const entry_parent& p, const char* path, const inode_record* inode) {
    return set_attributes_at(out.entries, p, path, inode->mode, static_cast<int>(inode->uid), static_cast<int>(inode->gid),
                             static_cast<int>(inode->time), 1, inode->xattr);
}

fallible<int> write_file_in(tree_output& out, const entry_parent* at, const std::shared_ptr<dir_pending>& dir,
                            inode_record* inode, const char* path);
fallible<int> create_inode_in(tree_output& out, const entry_parent* at, const std::shared_ptr<dir_pending>& dir,
                              const char* path, inode_record* inode);

}  // namespace

int init_created_inode(tree_output& out, unsigned int inode_count) {
    try {
        out.created_inode.clear();
        out.created_inode.reserve(inode_count < (1u << 16) ? inode_count : (1u << 16));
    } catch (const std::bad_alloc&) {
        return 0;
    }
    return 1;
}

void clear_created_inode(tree_output& out) { out.created_inode.clear(); }

const char* lookup_created_inode(const tree_output& out, long long number) {
    auto found = out.created_inode.find(number);
    return found == out.created_inode.end() ? nullptr : found->second.path.c_str();
}

void record_created_inode(tree_output& out, long long number, const char* path,
                          const std::shared_ptr<dir_pending>& dir) {
    try {
        created_entry& e = out.created_inode[number];
        e.path = path;
        e.dir = dir;
    } catch (const std::bad_alloc&) {
        // Without the record a later entry of this inode becomes a copy, not a link.
    }
}

fallible<int> write_file(tree_output& out, inode_record* inode, const char* path) {
    return write_file_in(out, nullptr, nullptr, inode, path);
}

fallible<int> write_file_at(tree_output& out, const entry_parent& parent, inode_record* inode, const char* path,
                            const std::shared_ptr<dir_pending>& dir) {
    return write_file_in(out, &parent, dir, inode, path);
}

fallible<int> create_inode(tree_output& out, const char* path, inode_record* inode) {
    return create_inode_in(out, nullptr, nullptr, path, inode);
}

void finish_files(tree_output& out) { feed_files(out, 0); }

void cut_files(tree_output& out) {
    for (file_feed& f : out.feeding) cut_file(f.job);
    out.feeding.clear();
}

void settle_files(tree_output& out) {
    int saved = errno;
    finish_files(out);
    wait_all_files(out);
    set_left_directories(out);
    errno = saved;
}

fallible<int> create_inode_at(tree_output& out, const entry_parent& parent, const char* path, inode_record* inode,
                              const std::shared_ptr<dir_pending>& dir) {
    return create_inode_in(out, &parent, dir, path, inode);
}

namespace {

// Reports that the file at `path` could not be created, with errno's text,
// once the writers' earlier files are finished; returns 0.
int creation_failed(tree_output& out, const char* path) {
    settle_files(out);
    report_error("write_file: failed to create file %s, because %s\n", path, strerror(errno));
    out.stats.failed_count++;
    return 0;
}

fallible<int> write_file_in(tree_output& out, const entry_parent* at, const std::shared_ptr<dir_pending>& dir,
                            inode_record* inode, const char* path) {
    const image& img = out.source;
    const int block_size = static_cast<int>(img.sBlk.block_size);
    int last = static_cast<int>(inode->data / block_size);
    // With the walk's directory the writer creates the file, through the
    // directory's copy of the descriptor (count_dir_file).
    bool deferred = at != nullptr && dir != nullptr;
    int fd = -1;
    entry_parent p;
    if (!deferred) {
        wait_open_room(out);
        fd = at ? open_output(*at, inode->mode, out.options.force)
                : resolve_parent(out.entries.dest, path, p) ? open_output(p, inode->mode, out.options.force) : -1;
    }
    if (!deferred && fd < 0) {
        return {creation_failed(out, path), {}};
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
    if ((blocks > 0 && !img.s_ops.read_block_list(img, words.data(), inode->block_list, blocks)) ||
        (inode->fragment_bytes > 0 &&
         (inode->offset < 0 || inode->fragment_bytes > block_size - inode->offset ||
          img.s_ops.read_fragment == nullptr ||
          !img.s_ops.read_fragment(img, inode->fragment, &frag_start, &frag_size)))) {
        if (deferred) {
            fd = open_output(*at, inode->mode, out.options.force);
            if (fd < 0) return {creation_failed(out, path), {}};
        }
        settle_files(out);
        abandon_file(out, fd, path);
        return {0, run_failure(out.failure)};
    }

    // When the directory's descriptor cannot be copied, or too many copies
    // are held, the writers first finish every file (which closes the
    // copies and the left directories' descriptors); a copy that fails
    // even then fails the file.
    int counted;
    bool settled = false;
    while (deferred && (counted = count_dir_file(out, dir.get(), at->dirfd)) != 1) {
        if (counted == 0 && settled) return {creation_failed(out, path), run_failure(out.failure)};
        settle_files(out);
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
    job->fd = fd;
    job->pending = deferred ? dir.get() : nullptr;
    job->blocks = blocks + (inode->fragment_bytes > 0 ? 1 : 0);
    job->writer = writer_for(out, job->blocks, job->pending);
    job->file_size = inode->data;
    job->preallocate = worth_reserving(inode->data, words);
    job->mode = inode->mode;
    job->uid = static_cast<int>(inode->uid);
    job->gid = static_cast<int>(inode->gid);
    job->time = static_cast<int>(inode->time);
    job->xattr = inode->xattr;
    if (!deferred) out.stats.file_count++;  // else counted by the writer once created
    int writer = job->writer;  // the job may be gone once queued (no blocks)
    feed_writer(out, writer);
    // After a failure nothing more goes on any queue.
    if (run_has_failed(out.failure)) return {0, run_failure(out.failure)};
    // Once queued the job is the writer's, which frees it.
    file_job* queued = job.release();
    const int job_blocks = queued->blocks;  // a job without blocks may be gone once queued
    if (fatal f = queue_file(out, queued); f.failed()) {
        delete queued;
        return {0, f};
    }

    try {
        out.feeding.push_back({queued, writer, std::move(words), 0, static_cast<uint64_t>(inode->start), last,
                               static_cast<int>(inode->data & (block_size - 1)), inode->fragment_bytes,
                               inode->offset, frag_start, frag_size});
    } catch (const std::bad_alloc&) {
        if (job_blocks > 0) cut_file(queued);  // none handed over yet: the writer waits for them
        return {0, fatal::aborting("write_file: unable to malloc file\n")};
    }
    feed_files(out, static_cast<size_t>(out.writers.count - 1));
    return {1, run_failure(out.failure)};
}

fallible<int> create_inode_in(tree_output& out, const entry_parent* at, const std::shared_ptr<dir_pending>& dir,
                              const char* path, inode_record* inode) {
    entry_parent p;
    // Only an inode that carries its number can be met again.
    auto found = inode->numbered ? out.created_inode.find(inode->inode_number) : out.created_inode.end();
    if (found != out.created_inode.end()) {
        // The first path may still be a file its writer has to create.
        if (found->second.dir != nullptr) {
            finish_files(out);
            wait_dir_files(out, found->second.dir.get());
        }
        const char* first = found->second.path.c_str();
        entry_parent target;
        // Flags 0: a symbolic link at the first path is linked itself, not followed.
        if (!resolve_parent(out.entries.dest, first, target) || !resolve_for_create(out, path, at, p) ||
            linkat(target.dirfd, target.name.c_str(), p.dirfd, p.name.c_str(), 0) == -1) {
            settle_files(out);
            report_error("create_inode: failed to create hardlink, because %s\n", strerror(errno));
            out.stats.failed_count++;
            return {0, {}};
        }
        return {1, {}};
    }

    switch (inode->type) {
    case SQUASHFS_FILE_TYPE:
    case SQUASHFS_LREG_TYPE:
        if (fatal f = write_file_in(out, at, dir, inode, path).error; f.failed()) return {0, f};
        if (inode->numbered) record_created_inode(out, inode->inode_number, path, at != nullptr ? dir : nullptr);
        return {1, {}};
    case SQUASHFS_SYMLINK_TYPE:
        if (!resolve_for_create(out, path, at, p) || symlinkat(inode->symlink, p.dirfd, p.name.c_str()) == -1) {
            settle_files(out);
            report_error("create_inode: failed to create symlink %s, because %s\n", path, strerror(errno));
            out.stats.failed_count++;
            break;
        }
        if (out.entries.root_process &&
            fchownat(p.dirfd, p.name.c_str(), inode->uid, inode->gid, AT_SYMLINK_NOFOLLOW) == -1) {
            settle_files(out);
            report_error("create_inode: failed to change uid and gids on %s, because %s\n", path,
                         strerror(errno));
        }
        set_symlink_time(p, path, inode->time);
        set_xattrs(out.entries, p, path, inode->xattr);
        out.stats.sym_count++;
        break;
    case SQUASHFS_BLKDEV_TYPE:
    case SQUASHFS_CHRDEV_TYPE: {
        if (!out.entries.root_process) {
            settle_files(out);
            report_error("create_inode: could not create %s device %s, because you're not superuser!\n",
                         device_kind(inode->type), path);
            out.stats.failed_count++;
            break;
        }
        mode_t kind = inode->type == SQUASHFS_BLKDEV_TYPE ? S_IFBLK : S_IFCHR;
        dev_t dev = makedev(device_major(inode->data), device_minor(inode->data));
        if (!resolve_for_create(out, path, at, p) || mknodat(p.dirfd, p.name.c_str(), kind, dev) == -1) {
            settle_files(out);
            report_error("create_inode: failed to create %s device %s, because %s\n",
                         device_kind(inode->type), path, strerror(errno));
            out.stats.failed_count++;
            break;
        }
        set_entry_attributes(out, p, path, inode);
        out.stats.dev_count++;
        break;
    }
    case SQUASHFS_FIFO_TYPE:
        if (!resolve_for_create(out, path, at, p) || mknodat(p.dirfd, p.name.c_str(), S_IFIFO, 0) == -1) {
            settle_files(out);
            report_error("create_inode: failed to create fifo %s, because %s\n", path, strerror(errno));
            out.stats.failed_count++;
            break;
        }
        set_entry_attributes(out, p, path, inode);
        out.stats.fifo_count++;
        break;
    case SQUASHFS_SOCKET_TYPE:
        settle_files(out);
        report_error("create_inode: socket %s ignored\n", path);
        break;
    default:
        settle_files(out);
        report_error("Unknown inode type %d in create_inode_table!\n", inode->type);
        out.stats.failed_count++;
        return {0, {}};
    }
    if (inode->numbered) record_created_inode(out, inode->inode_number, path);
    return {1, {}};
}

}  // namespace

}  // namespace depack
