#include "depack/extract/output/tree_output.h"

#include <fcntl.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

#include "depack/extract/output/attributes.h"
#include "depack/extract/output/create.h"
#include "depack/extract/output/safe_path.h"
#include "depack/format/dir.h"
#include "depack/format/image.h"
#include "depack/report/report.h"

namespace depack {

namespace {

// Directories left_dirs may hold before the walk waits for the oldest: each
// holds a descriptor.
constexpr size_t MOST_LEFT_DIRS = 16;

void close_fd(tree_output& out, tree_dir& d) {
    if (d.fd < 0) return;
    close(d.fd);
    d.fd = -1;
    out.open_fds--;
}

// Takes `fd` as the descriptor of directory `level`, closing the shallowest
// one held when the budget is spent.
void hold_fd(tree_output& out, size_t level, int fd) {
    out.dirs[level].fd = fd;
    out.open_fds++;
    while (out.open_fds > out.budget && out.shallowest < out.dirs.size()) {
        if (out.shallowest != level) close_fd(out, out.dirs[out.shallowest]);
        if (out.open_fds <= out.budget) break;
        out.shallowest++;
    }
    out.shallowest = std::min(out.shallowest, level);
}

// The descriptor of directory `level`, opened again from the nearest
// ancestor that holds one when the budget had closed it. On the way there
// the levels 1, 2, 4, 8, ... above `level` are held too, so that climbing
// back through levels the budget closed costs a logarithmic number of
// opens per level, not one per level above. -1 with errno.
int open_fd(tree_output& out, size_t level) {
    std::vector<tree_dir>& dirs = out.dirs;
    if (dirs[level].fd >= 0 || level == 0) return dirs[level].fd;
    size_t from = level;
    while (from > 0 && dirs[from].fd < 0) from--;
    int cur = dirs[from].fd;
    for (size_t k = from + 1; k <= level; k++) {
        int fd = open_directory_at(cur, dirs[k].name.c_str());
        int saved = errno;
        if (cur != dirs[k - 1].fd) close(cur);  // a step not held
        if (fd < 0) {
            errno = saved;
            return -1;
        }
        size_t distance = level - k;
        if ((distance & (distance - 1)) == 0) {  // 0 or a power of two
            hold_fd(out, k, fd);
            cur = dirs[k].fd;
        } else {
            cur = fd;
        }
    }
    return dirs[level].fd;
}

// Releases the deepest directory.
void drop_dir(tree_output& out) {
    if (out.dirs.size() > 1) close_fd(out, out.dirs.back());
    out.dirs.pop_back();
    out.shallowest = std::min(out.shallowest, std::max<size_t>(out.dirs.size(), 1));
}

// Creates the destination `path` with `mode` (with -force one already in
// place is taken, when it is a directory) and registers it. False with
// errno set.
bool create_destination(tree_output& out, const char* path, mode_t mode) {
    clear_destination(out.entries.dest);
    if (mkdir(path, mode) == -1 && !(errno == EEXIST && out.options.force)) return false;
    return set_destination(out.entries.dest, path) == 1;
}

// Gives `d` its attributes through `parent_fd`, which stays open.
void set_left_at(tree_output& out, const left_dir& d, int parent_fd) {
    if (d.root) {
        set_attributes(out.entries, d.path.c_str(), d.mode, d.uid, d.gid, d.mtime, out.options.force, d.xattr);
        return;
    }
    entry_parent p;
    p.dirfd = parent_fd;
    p.name = d.name;
    set_attributes_at(out.entries, p, d.path.c_str(), d.mode, d.uid, d.gid, d.mtime, out.options.force, d.xattr);
}

void set_left(tree_output& out, left_dir& d) {
    set_left_at(out, d, d.parent_fd);
    if (d.parent_fd >= 0) close(d.parent_fd);
}

// Gives the oldest left directories their attributes while their files are
// finished; with `wait`, waits for them until none is left.
void set_left_dirs(tree_output& out, bool wait) {
    while (!out.left_dirs.empty()) {
        left_dir& d = out.left_dirs.front();
        if (wait)
            wait_dir_files(out, d.pending.get());
        else if (!dir_files_done(out, d.pending.get()))
            return;
        set_left(out, d);
        out.left_dirs.pop_front();
    }
}

}  // namespace

size_t dir_budget() {
    constexpr long LEAST = 16, MOST = 65536, OTHERS = 64 + 2;
    struct rlimit limit;
    if (getrlimit(RLIMIT_NOFILE, &limit) != 0 || limit.rlim_cur == RLIM_INFINITY) return MOST;
    long room = (static_cast<long>(std::min<rlim_t>(limit.rlim_cur, 1 << 30)) - writer_queue_size() - OTHERS) / 2;
    return static_cast<size_t>(std::clamp(room, LEAST, MOST));
}

tree_output::tree_output(const image& img, const run_options& opts, run_stats& counters, failure_record& failed,
                         pipeline& reading)
    : source(img), options(opts), stats(counters), failure(failed), blocks(reading),
      entries(img, opts.root_process, opts.no_xattrs), budget(dir_budget()) {
    failure.wake.push_back({&writers.pending_lock, &writers.pending_cond});
    failure.wake.push_back({&writers.ahead_lock, &writers.ahead_cond});
}

tree_output::~tree_output() {
    cut_files(*this);
    stop_writers(*this);
    while (!dirs.empty()) drop_dir(*this);
    for (left_dir& d : left_dirs)
        if (d.parent_fd >= 0) close(d.parent_fd);
}

fatal start_output(tree_output& out, int inflaters, int writers) { return start_writers(out, inflaters, writers); }

bool tree_output::begin(const char* path, const dir_listing& root) {
    if (!create_destination(*this, path, root.mode & 07777)) {
        report_error("dir_scan: failed to open directory %s, because %s\n", path, strerror(errno));
        return false;
    }
    return true;
}

bool tree_output::enter_directory(const char* path, const char* name, const dir_listing& dir) {
    mode_t mode = dir.mode & 07777;
    if (dirs.empty()) {
        // Made before the walk (begin): taken as it is.
        if (!destination_is(entries.dest, path) && !create_destination(*this, path, mode)) return false;
        dirs.push_back({});
        dirs.back().fd = entries.dest.fd;
    } else {
        size_t parent_level = dirs.size() - 1;
        int parent = open_fd(*this, parent_level);
        if (parent < 0) return false;
        // With -force one already in place is used, but only when it really
        // is a directory and not a symbolic link.
        if (mkdirat(parent, name, mode) == -1 && !(errno == EEXIST && options.force)) return false;
        int fd = open_directory_at(parent, name);
        if (fd < 0) return false;
        dirs.push_back({});
        dirs.back().name = name;
        hold_fd(*this, dirs.size() - 1, fd);
    }
    auto pending = std::make_shared<dir_pending>();
    struct stat st;
    if (fstat(dirs.back().fd, &st) == 0) {
        pending->new_file_gid_known = true;
        pending->new_file_gid = (st.st_mode & S_ISGID) ? st.st_gid : entries.egid;
    }
    pending->writer = next_dir_writer;
    next_dir_writer = (next_dir_writer + 1) % writers.count;
    dirs.back().pending = std::move(pending);
    return true;
}

void tree_output::before_entry(const char* name) {
    tree_dir& d = dirs.back();
    if (!d.last_name.empty() && strcmp(name, d.last_name.c_str()) <= 0) {
        finish_files(*this);
        wait_dir_files(*this, d.pending.get());
    }
    d.last_name = name;
}

fatal tree_output::add_entry(const char* path, const char* name, inode_record& inode) {
    entry_parent p;
    p.dirfd = open_fd(*this, dirs.size() - 1);
    p.name = name;
    if (p.dirfd >= 0) return create_inode_at(*this, p, path, &inode, dirs.back().pending).error;
    settle_files(*this);
    return create_inode(*this, path, &inode).error;  // reports why the directory cannot be reached
}

// After all its entries the directory gets its attributes from the listing,
// at once or, while files inside it are unfinished, once they are.
void tree_output::leave_directory(const char* path, const dir_listing& dir) {
    size_t level = dirs.size() - 1;
    tree_dir& f = dirs[level];
    left_dir d{f.pending, static_cast<int>(dir.mode), static_cast<int>(dir.uid), static_cast<int>(dir.gid),
               static_cast<int>(dir.mtime), dir.xattr, level == 0, -1, f.name, path};
    int parent = level == 0 ? -1 : open_fd(*this, level - 1);
    if (level > 0 && parent < 0) {
        settle_files(*this);
        report_error("set_attributes: failed to set time on %s, because %s\n", path, strerror(errno));
    } else {
        set_left_dirs(*this, false);
        if (left_dirs.empty() && dir_files_done(*this, f.pending.get())) {
            set_left_at(*this, d, parent);
        } else if (left_dirs.size() < MOST_LEFT_DIRS &&
                   (level == 0 || (d.parent_fd = fcntl(parent, F_DUPFD_CLOEXEC, 0)) >= 0)) {
            left_dirs.push_back(std::move(d));
        } else {  // no room to hold it: wait
            finish_files(*this);
            set_left_dirs(*this, true);
            wait_dir_files(*this, f.pending.get());
            set_left_at(*this, d, parent);
        }
    }
    drop_dir(*this);
}

void tree_output::settle() { settle_files(*this); }

fatal tree_output::finish() {
    // A failed run leaves the tree as it was when it failed.
    if (!run_has_failed(failure)) set_left_directories(*this);
    finish_files(*this);
    // A block that could not be handed over keeps its writer from ever
    // answering: the run ends here.
    if (run_has_failed(failure)) return run_failure(failure);
    finish_writers(*this);
    return run_failure(failure);
}

void set_left_directories(tree_output& out) {
    if (out.left_dirs.empty()) return;
    int saved = errno;
    finish_files(out);
    set_left_dirs(out, true);
    errno = saved;
}

}  // namespace depack
