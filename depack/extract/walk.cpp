// The counting pass and the walk that lists or extracts the tree.
//
// Both walk the image's directory graph depth first in listing order with
// an explicit stack, one frame per directory of the current path, so the
// depth of an image costs memory, not machine stack. The path is one string
// that grows by a component on the way down and is cut back on the way up.
// An image may name one directory inode from several entries, even from
// inside itself; a directory inode met a second time is reported and
// skipped, so every directory is visited once and the walk ends.
//
// While extracting, each frame holds its directory open (walk_frame::fd, an
// O_PATH descriptor opened from its parent's without following symbolic
// links), so an entry is created relative to its parent with a constant
// number of system calls. At most dir_budget() of them are open at once;
// beyond that the shallowest are closed and opened again, from the nearest
// ancestor still open, when the walk comes back up to them.
//
// Regular files are created by the writer threads from copies of the
// frame's descriptor, one directory's files by one writer, and counted in
// the frame's dir_pending until finished. The walk waits for that count to
// drop to 0 before it creates an entry whose name does not sort after the
// one before it (only such a name can be a queued file's): an image's names
// are in order and unique, so the wait costs nothing on a sound one. A
// directory the walk leaves while its files are unfinished gets its own
// attributes later, in the order the walk left them (so after everything
// inside it), once its files are finished: see left_dir.
#include "depack/extract/walk.h"

#include <fcntl.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <deque>
#include <cerrno>
#include <cstring>
#include <memory>
#include <new>
#include <string>
#include <unordered_set>
#include <vector>

#include "depack/extract/attributes.h"
#include "depack/extract/create.h"
#include "depack/extract/globals.h"
#include "depack/extract/listing.h"
#include "depack/extract/progress.h"
#include "depack/extract/safe_path.h"
#include "depack/extract/selection.h"
#include "depack/extract/threads.h"
#include "depack/format/inode.h"
#include "depack/format/image.h"
#include "depack/format/squashfs.h"

namespace depack {

namespace {

// One directory of the current path.
struct walk_frame {
    dir_listing_ptr dir;            // its listing, read entry by entry; released on the way up
    subdir_list* list = nullptr;    // the selection inside it; owned, except the root's
    size_t path_length = 0;         // its path is walk_state::path cut to this length
    size_t name_start = 0;          // where its own name begins in that path
    int fd = -1;                    // the directory, open for the *at calls; -1 when not held
    std::shared_ptr<dir_pending> pending;  // extracting: its files the writers have not finished
    std::string last_name;          // extracting: the name of its latest entry
};

// The state of one walk. `frames[0]` is the directory the walk started at;
// the descriptor of frames[0] is the destination's (owned by safe_path).
// The descriptor of every other frame is owned here and stays valid while
// the frame is on the stack, unless the budget closes it (open_fd gives it
// back on demand). Entries are created through the deepest frame's
// descriptor (create_inode_at); whatever keeps one beyond that call, such
// as work handed to another thread, must take its own copy (dup).
struct walk_state {
    const char* op;                    // "pre_scan" or "dir_scan", for messages
    bool counting;                     // pre_scan: count only; else list or extract
    std::string path;                  // the current path
    std::vector<walk_frame> frames;
    std::unordered_set<uint64_t> seen;  // directory inodes met, by inode position
    size_t open_fds = 0;               // descriptors held by frames other than frames[0]
    size_t shallowest = 1;             // no frame above this one holds a descriptor
    size_t budget = 0;
    // The inode read last (a directory's or an entry's); its fields are used
    // before the next read. Made when the walk starts.
    std::unique_ptr<inode_record> record;

    ~walk_state() {
        while (!frames.empty()) drop_frame();
    }

    // Releases the deepest frame.
    void drop_frame() {
        walk_frame& f = frames.back();
        if (frames.size() > 1) {
            close_fd(f);
            free_subdir(f.list);
        }
        frames.pop_back();
        shallowest = std::min(shallowest, std::max<size_t>(frames.size(), 1));
    }

    void close_fd(walk_frame& f) {
        if (f.fd < 0) return;
        close(f.fd);
        f.fd = -1;
        open_fds--;
    }

    // Takes `fd` as the descriptor of frame `level`, closing the shallowest
    // one held when the budget is spent.
    void hold_fd(size_t level, int fd) {
        frames[level].fd = fd;
        open_fds++;
        while (open_fds > budget && shallowest < frames.size()) {
            if (shallowest != level) close_fd(frames[shallowest]);
            if (open_fds <= budget) break;
            shallowest++;
        }
        shallowest = std::min(shallowest, level);
    }

    // The name of frame `level` (not the root) inside its parent.
    std::string name_of(size_t level) const {
        const walk_frame& f = frames[level];
        return path.substr(f.name_start, f.path_length - f.name_start);
    }

    // The descriptor of frame `level`, opened again from the nearest
    // ancestor that holds one when the budget had closed it. On the way
    // there the levels 1, 2, 4, 8, ... above `level` are held too, so that
    // climbing back through levels the budget closed costs a logarithmic
    // number of opens per level, not one per level above. -1 with errno.
    int open_fd(size_t level) {
        if (frames[level].fd >= 0 || level == 0) return frames[level].fd;
        size_t from = level;
        while (from > 0 && frames[from].fd < 0) from--;
        int cur = frames[from].fd;
        for (size_t k = from + 1; k <= level; k++) {
            int fd = open_directory_at(cur, name_of(k).c_str());
            int saved = errno;
            if (cur != frames[k - 1].fd) close(cur);  // a step not held
            if (fd < 0) {
                errno = saved;
                return -1;
            }
            size_t distance = level - k;
            if ((distance & (distance - 1)) == 0) {  // 0 or a power of two
                hold_fd(k, fd);
                cur = frames[k].fd;
            } else {
                cur = fd;
            }
        }
        return frames[level].fd;
    }
};

// How many directory descriptors one walk may hold: half of what the
// descriptor limit leaves beside the writer's waiting files and the
// descriptors the rest of the program keeps, and at least a few.
size_t dir_budget() {
    constexpr long LEAST = 16, MOST = 65536, OTHERS = 64 + 2;
    struct rlimit limit;
    if (getrlimit(RLIMIT_NOFILE, &limit) != 0 || limit.rlim_cur == RLIM_INFINITY) return MOST;
    long room = (static_cast<long>(std::min<rlim_t>(limit.rlim_cur, 1 << 30)) - writer_queue_size() - OTHERS) / 2;
    return static_cast<size_t>(std::clamp(room, LEAST, MOST));
}

uint64_t inode_key(uint32_t block, uint32_t offset) { return static_cast<uint64_t>(block) << 32 | offset; }

// Creates the destination `path` with `mode` (with -force one already in
// place is taken, when it is a directory) and registers it. False with
// errno set.
bool create_destination(const char* path, mode_t mode) {
    clear_destination();
    if (mkdir(path, mode) == -1 && !(errno == EEXIST && force)) return false;
    return set_destination(path) == 1;
}

// Creates the directory of the deepest frame (named `name` in its parent)
// and opens it; with -force one already in place is used, but only when it
// really is a directory and not a symbolic link. The root is the
// destination, which is then registered, so everything below it is reached
// from its descriptor. Returns false with errno set.
bool make_directory(walk_state& w, const char* name, mode_t mode) {
    size_t level = w.frames.size() - 1;
    if (level == 0) {
        // Made before the walk (make_destination): taken as it is.
        if (destination_is(w.path.c_str())) {
            w.frames[0].fd = destination_fd();
            return true;
        }
        if (!create_destination(w.path.c_str(), mode)) return false;
        w.frames[0].fd = destination_fd();
        return true;
    }
    int parent = w.open_fd(level - 1);
    if (parent < 0) return false;
    if (mkdirat(parent, name, mode) == -1 && !(errno == EEXIST && force)) return false;
    int fd = open_directory_at(parent, name);
    if (fd < 0) return false;
    w.hold_fd(level, fd);
    return true;
}

// Pushes a frame for the directory whose inode is at (block, offset), named
// `name` (null for the root) at the end of w.path, with the selection `list`
// (owned by the frame, except the root's). Reads its listing and, when
// extracting, lists, creates and opens it. False, with the frame released
// and the message given, when that fails.
bool enter(walk_state& w, const char* name, uint32_t block, uint32_t offset, subdir_list* list) {
    walk_frame f;
    f.list = list;
    f.path_length = w.path.size();
    f.name_start = name ? w.path.size() - strlen(name) : 0;
    w.frames.push_back(std::move(f));
    inode_record* inode = w.record.get();
    dir_listing_ptr dir = run_image->s_ops.squashfs_opendir(*run_image, block, offset, *inode);
    if (dir == nullptr) {
        settle_files();
        report_error("%s: Failed to read directory %s (%x:%x)\n", w.op, w.path.c_str(), block, offset);
        if (!w.counting) failed_count++;
        w.drop_frame();
        return false;
    }
    w.frames.back().dir = std::move(dir);
    if (w.counting) return true;
    if (lsonly || info) print_filename(w.path.c_str(), inode);
    if (lsonly) return true;
    if (!make_directory(w, name, w.frames.back().dir->mode & 07777)) {
        settle_files();
        report_error("dir_scan: failed to open directory %s, because %s\n", w.path.c_str(), strerror(errno));
        failed_count++;
        w.drop_frame();
        return false;
    }
    static int next_writer = 0;
    auto pending = std::make_shared<dir_pending>();
    pending->writer = next_writer;
    next_writer = (next_writer + 1) % WRITER_THREADS;
    w.frames.back().pending = std::move(pending);
    return true;
}

// Before an entry named `name` is created in the deepest frame: when the
// name does not sort after the one before it, waits until the writers have
// finished the frame's files, so that no queued file of the same name is
// created after it.
void before_entry(walk_state& w, const char* name) {
    walk_frame& f = w.frames.back();
    if (f.pending == nullptr) return;
    if (!f.last_name.empty() && strcmp(name, f.last_name.c_str()) <= 0) {
        finish_files();
        wait_dir_files(f.pending.get());
    }
    f.last_name = name;
}

// A directory the walk has left whose own attributes wait for its files.
struct left_dir {
    std::shared_ptr<dir_pending> pending;
    int mode, uid, gid, mtime;  // from its listing
    uint32_t xattr;
    bool root;               // the destination, given its attributes by path
    int parent_fd;           // else a copy (dup) of its parent's descriptor
    std::string name;        // its name there
    std::string path;
};

// Left directories in the order the walk left them, each after everything
// below it; the oldest is given its attributes first. Main thread only.
std::deque<left_dir> left_dirs;

// Directories left_dirs may hold before the walk waits for the oldest: each
// holds a descriptor.
constexpr size_t MOST_LEFT_DIRS = 16;

// Gives `d` its attributes through `parent_fd`, which stays open.
void set_left_at(const left_dir& d, int parent_fd) {
    if (d.root) {
        set_attributes(d.path.c_str(), d.mode, d.uid, d.gid, d.mtime, force, d.xattr);
        return;
    }
    entry_parent p;
    p.dirfd = parent_fd;
    p.name = d.name;
    set_attributes_at(p, d.path.c_str(), d.mode, d.uid, d.gid, d.mtime, force, d.xattr);
}

void set_left(left_dir& d) {
    set_left_at(d, d.parent_fd);
    if (d.parent_fd >= 0) close(d.parent_fd);
}

// Gives the oldest left directories their attributes while their files are
// finished; with `wait`, waits for them until none is left.
void set_left_dirs(bool wait) {
    while (!left_dirs.empty()) {
        left_dir& d = left_dirs.front();
        if (wait)
            wait_dir_files(d.pending.get());
        else if (!dir_files_done(d.pending.get()))
            return;
        set_left(d);
        left_dirs.pop_front();
    }
}

// Ends the deepest frame: after all its entries the directory gets its
// attributes from the listing, at once or, while files inside it are
// unfinished, once they are; then it is counted.
void leave(walk_state& w) {
    size_t level = w.frames.size() - 1;
    walk_frame& f = w.frames[level];
    w.path.resize(f.path_length);
    if (!w.counting) {
        if (!lsonly) {
            const dir_listing* dir = f.dir.get();
            left_dir d{f.pending, static_cast<int>(dir->mode), static_cast<int>(dir->uid), static_cast<int>(dir->gid),
                       static_cast<int>(dir->mtime), dir->xattr, level == 0, -1, {}, w.path};
            int parent = level == 0 ? -1 : w.open_fd(level - 1);
            if (level > 0 && parent < 0) {
                settle_files();
                report_error("set_attributes: failed to set time on %s, because %s\n", w.path.c_str(),
                             strerror(errno));
            } else {
                if (level > 0) d.name = w.name_of(level);
                set_left_dirs(false);
                if (left_dirs.empty() && dir_files_done(f.pending.get())) {
                    set_left_at(d, parent);
                } else if (left_dirs.size() < MOST_LEFT_DIRS &&
                           (level == 0 || (d.parent_fd = fcntl(parent, F_DUPFD_CLOEXEC, 0)) >= 0)) {
                    left_dirs.push_back(std::move(d));
                } else {  // no room to hold it: wait
                    finish_files();
                    set_left_dirs(true);
                    wait_dir_files(f.pending.get());
                    set_left_at(d, parent);
                }
            }
        }
        dir_count++;
    }
    w.drop_frame();
}

// Counts one selected non-directory entry.
void count_entry(walk_state& w, uint32_t block, uint32_t offset, uint32_t type) {
    if (type == SQUASHFS_FILE_TYPE) {
        inode_record* entry = run_image->s_ops.read_inode(*run_image, block, offset, *w.record);
        if (entry == nullptr) {
            settle_files();
            report_error("failed to read header\n");
            return;
        }
        // A file's blocks count once, under the first of its hard links; an
        // inode without a number has none.
        if (!entry->numbered || lookup_created_inode(entry->inode_number) == nullptr) {
            if (entry->numbered) record_created_inode(entry->inode_number, "");
            uint64_t data = entry->data > 0 ? static_cast<uint64_t>(entry->data) : 0;
            total_blocks += static_cast<int>(whole_blocks(*run_image, data));
        }
        total_files++;
    }
    total_inodes++;
}

// Lists or creates one selected non-directory entry, named `name` at the
// end of w.path, inside the deepest frame's directory. Fails only as
// create_inode does.
fatal make_entry(walk_state& w, const char* name, uint32_t block, uint32_t offset) {
    inode_record* entry = run_image->s_ops.read_inode(*run_image, block, offset, *w.record);
    if (entry == nullptr) {
        settle_files();
        report_error("failed to read header\n");
        failed_count++;
        return {};
    }
    if (lsonly || info) print_filename(w.path.c_str(), entry);
    if (lsonly) return {};
    entry_parent p;
    p.dirfd = w.open_fd(w.frames.size() - 1);
    p.name = name;
    if (p.dirfd >= 0) return create_inode_at(p, w.path.c_str(), entry, w.frames.back().pending).error;
    settle_files();
    return create_inode(w.path.c_str(), entry).error;  // reports why the directory cannot be reached
}

// Walks from the directory at `path` (the destination for the root). The
// run's recorded failure (record_failure) ends it at the next entry.
fallible<int> walk(walk_state& w, const char* path, uint32_t block, uint32_t offset, subdir_list* list) {
    try {
        w.record = std::make_unique<inode_record>();
        w.budget = dir_budget();
        w.path = path;
        w.seen.insert(inode_key(block, offset));
        if (!enter(w, nullptr, block, offset, list)) return {0, run_failure()};
        while (!w.frames.empty()) {
            if (run_has_failed()) return {0, run_failure()};
            walk_frame& f = w.frames.back();
            const char* name;
            uint32_t entry_block, entry_offset, type;
            if (!squashfs_readdir(f.dir.get(), &name, &entry_block, &entry_offset, &type)) {
                leave(w);
                continue;
            }
            subdir_list* below;
            int selected = matches(f.list, name, &below);
            if (selected < 0) return {0, fatal::aborting("failed to allocate paths\n")};
            if (selected == 0) continue;
            if (!safe_name(name)) {  // reported by dir_scan alone; neither counted nor extracted
                if (!w.counting) {
                    settle_files();
                    report_error("dir_scan: entry \"%s\" in directory %s has an unsafe name, skipping\n", name,
                                 w.path.substr(0, f.path_length).c_str());
                    failed_count++;
                }
                free_subdir(below);
                continue;
            }
            if (!w.counting) before_entry(w, name);
            w.path.resize(f.path_length);
            // A destination of "/" is followed by the names themselves.
            if (w.path.empty() || w.path.back() != '/') w.path += '/';
            w.path += name;
            if (type == SQUASHFS_DIR_TYPE) {
                if (!w.seen.insert(inode_key(entry_block, entry_offset)).second) {
                    settle_files();
                    report_error("%s: directory %s is reached a second time, skipping\n", w.op, w.path.c_str());
                    if (!w.counting) failed_count++;
                    free_subdir(below);
                    continue;
                }
                enter(w, name, entry_block, entry_offset, below);  // the frame owns `below`
                continue;
            }
            if (below == nullptr) {  // with a selection below it, only names inside it are selected
                if (w.counting) {
                    count_entry(w, entry_block, entry_offset, type);
                } else if (fatal failed = make_entry(w, name, entry_block, entry_offset); failed.failed()) {
                    free_subdir(below);
                    return {0, failed};
                }
            }
            free_subdir(below);
        }
        return {1, run_failure()};
    } catch (const std::bad_alloc&) {
        return {0, fatal::aborting_format("%s: out of memory for the directory walk\n", w.op)};
    }
}

}  // namespace

fallible<int> pre_scan(const char* path, unsigned int block, unsigned int offset, subdir_list* list) {
    walk_state w;
    w.op = "pre_scan";
    w.counting = true;
    return walk(w, path, block, offset, list);
}

fallible<int> dir_scan(const char* path, unsigned int block, unsigned int offset, subdir_list* list) {
    fallible<int> done;
    {
        walk_state w;
        w.op = "dir_scan";
        w.counting = false;
        done = walk(w, path, block, offset, list);
    }
    // A failed run leaves the tree as it was when it failed.
    if (!done.error.failed()) set_left_directories();
    return done;
}

int make_destination(const char* path, unsigned int block, unsigned int offset) {
    auto inode = std::make_unique<inode_record>();
    dir_listing_ptr dir = run_image->s_ops.squashfs_opendir(*run_image, block, offset, *inode);
    if (dir == nullptr) return 1;
    mode_t mode = dir->mode & 07777;
    dir.reset();
    if (!create_destination(path, mode)) {
        report_error("dir_scan: failed to open directory %s, because %s\n", path, strerror(errno));
        return 0;
    }
    return 1;
}

void set_left_directories() {
    if (left_dirs.empty()) return;
    int saved = errno;
    finish_files();
    set_left_dirs(true);
    errno = saved;
}

}  // namespace depack
