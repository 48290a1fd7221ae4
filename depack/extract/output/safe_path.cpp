// Reaching entries of the destination tree without following symbolic links.
#include "depack/extract/output/safe_path.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstring>

namespace depack {

namespace {

// Numbers the registrations of every destination of the process, so that a
// thread's cached parents never outlive the destination they lie below.
std::atomic<unsigned> last_generation{0};

// A few opened parent directories per thread, least recently used replaced
// first: the walk and the writer each handle many entries of the same
// directory in a row, and a hard link needs two parents at once.
struct parent_cache {
    static constexpr int SIZE = 4;
    struct slot {
        std::string dir;  // the directory below the destination, or "\1" + an outside path
        int fd = -1;
        unsigned long used = 0;
    };
    unsigned generation = 0;
    unsigned long clock = 0;
    slot slots[SIZE];
    void reset() {
        for (slot& s : slots) {
            if (s.fd >= 0) close(s.fd);
            s = slot();
        }
    }
    ~parent_cache() { reset(); }
};
thread_local parent_cache cached;

// Opens the directory `dir` below the destination one component at a time,
// from the already open directory `from` that stands for its first `skip`
// characters (the destination itself for 0), refusing symbolic links and
// unsafe names. Returns the descriptor or -1.
int open_below_destination(const std::string& dir, int from, size_t skip) {
    int cur = from;
    size_t pos = skip;
    while (pos <= dir.size()) {
        size_t slash = dir.find('/', pos);
        if (slash == std::string::npos) slash = dir.size();
        std::string component = dir.substr(pos, slash - pos);
        pos = slash + 1;
        int next = open_directory_at(cur, component.c_str());
        int saved = errno;
        if (cur != from) close(cur);
        if (next < 0) {
            errno = saved;
            return -1;
        }
        cur = next;
    }
    return cur;
}

// The cached descriptor of `key`, opening it with open(from, skip) on a
// miss: `from` is the cached descriptor of the longest key that is a
// directory above `key` (its first `skip` characters and a "/"), or -1 with
// skip 0 when none is cached.
template <typename Open>
int cached_dir(unsigned generation, const std::string& key, Open open) {
    if (cached.generation != generation) {
        cached.reset();
        cached.generation = generation;
    }
    parent_cache::slot* oldest = &cached.slots[0];
    const parent_cache::slot* above = nullptr;
    for (parent_cache::slot& s : cached.slots) {
        if (s.fd >= 0 && s.dir == key) {
            s.used = ++cached.clock;
            return s.fd;
        }
        if (s.fd >= 0 && s.dir.size() < key.size() && key[s.dir.size()] == '/' &&
            key.compare(0, s.dir.size(), s.dir) == 0 && (above == nullptr || s.dir.size() > above->dir.size()))
            above = &s;
        if (s.used < oldest->used) oldest = &s;
    }
    int fd = above ? open(above->fd, above->dir.size() + 1) : open(-1, 0);
    if (fd < 0) return -1;
    if (oldest->fd >= 0) close(oldest->fd);
    oldest->fd = fd;
    oldest->dir = key;
    oldest->used = ++cached.clock;
    return fd;
}

}  // namespace

bool safe_name(const char* name) {
    return name != nullptr && name[0] != '\0' && strcmp(name, ".") != 0 && strcmp(name, "..") != 0 &&
           strchr(name, '/') == nullptr;
}

int open_directory_at(int dirfd, const char* name) {
    if (!safe_name(name)) {
        errno = EINVAL;
        return -1;
    }
    int fd = openat(dirfd, name, O_PATH | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    if (fd >= 0) return fd;
    int saved = errno;
    struct stat st;
    if (saved == ENOTDIR && fstatat(dirfd, name, &st, AT_SYMLINK_NOFOLLOW) == 0 && S_ISLNK(st.st_mode))
        saved = ELOOP;
    errno = saved;
    return -1;
}

bool destination_is(const destination& d, const char* path) { return d.fd >= 0 && d.path == path; }

int set_destination(destination& d, const char* path) {
    int fd = open(path, O_PATH | O_DIRECTORY | O_CLOEXEC);
    if (fd < 0) return 0;
    clear_destination(d);
    d.path = path;
    d.fd = fd;
    return 1;
}

void clear_destination(destination& d) {
    if (d.fd >= 0) close(d.fd);
    d.fd = -1;
    d.path.clear();
    d.generation = ++last_generation;
}

destination::destination() : generation(++last_generation) {}

destination::~destination() {
    if (fd >= 0) close(fd);
}

int resolve_parent(const destination& d, const char* path, entry_parent& parent) {
    const std::string& dest_path = d.path;
    const int dest_fd = d.fd;
    parent.destination = false;
    size_t n = dest_path.size();
    // Only the destination "/" ends in a slash: the names follow it directly.
    bool slash_ends = n > 0 && dest_path[n - 1] == '/';
    bool below = dest_fd >= 0 && strncmp(path, dest_path.c_str(), n) == 0 &&
                 (path[n] == '\0' || path[n] == '/' || slash_ends);
    if (below && path[n] == '\0') {
        parent.dirfd = AT_FDCWD;
        parent.name = path;
        parent.destination = true;
        return 1;
    }

    // Below the destination the parent is taken relative to it; outside it
    // the parent is used as given. The last component is never followed.
    const char* rest = below ? path + n + (slash_ends ? 0 : 1) : path;
    const char* slash = strrchr(rest, '/');
    parent.name = slash == nullptr ? rest : slash + 1;
    if (!safe_name(parent.name.c_str())) {
        errno = EINVAL;
        return 0;
    }
    if (below) {
        std::string dir = slash == nullptr ? std::string() : std::string(rest, static_cast<size_t>(slash - rest));
        parent.dirfd = dir.empty() ? dest_fd : cached_dir(d.generation, dir, [&](int from, size_t skip) {
            return open_below_destination(dir, from < 0 ? dest_fd : from, skip);
        });
    } else {
        std::string dir = slash == nullptr ? "." : slash == path ? "/" : std::string(path, static_cast<size_t>(slash - path));
        parent.dirfd = cached_dir(d.generation, "\1" + dir, [&](int, size_t) {
            return open(dir.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC);
        });
    }
    return parent.dirfd >= 0;
}

int remove_entry(const destination& d, const char* path) {
    entry_parent parent;
    if (!resolve_parent(d, path, parent)) return -1;
    return unlinkat(parent.dirfd, parent.name.c_str(), 0);
}

int open_output(const entry_parent& p, int mode, bool force, bool* created) {
    if (created) *created = false;
    const char* name = p.name.c_str();
    int flags = O_WRONLY | O_CREAT | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC | (force ? O_TRUNC : 0);
    // Nothing in place (the common case): the new file is certainly a
    // regular file of our own, with no look at the name first.
    int fd = openat(p.dirfd, name, flags | O_EXCL, mode & 0777);
    if (fd >= 0 && created) *created = true;
    if (fd >= 0 || errno != EEXIST) return fd;
    struct stat st;
    if (fstatat(p.dirfd, name, &st, AT_SYMLINK_NOFOLLOW) == 0 && !S_ISREG(st.st_mode)) {
        if (!force || S_ISDIR(st.st_mode)) {
            errno = S_ISLNK(st.st_mode) ? ELOOP : S_ISDIR(st.st_mode) ? EISDIR : EEXIST;
            return -1;
        }
        unlinkat(p.dirfd, name, 0);
        flags |= O_EXCL;
    }
    fd = openat(p.dirfd, name, flags, mode & 0777);
    if (fd < 0) return -1;
    if (fstat(fd, &st) == -1 || !S_ISREG(st.st_mode)) {  // replaced meanwhile
        close(fd);
        errno = EEXIST;
        return -1;
    }
    return fd;
}

}  // namespace depack
