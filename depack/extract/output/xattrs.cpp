// Extended attributes of extracted entries, set after their owner, mode and
// times (a change of owner clears security.capability).
#include "depack/extract/output/xattrs.h"

#include <fcntl.h>
#include <pthread.h>
#include <sys/stat.h>
#include <sys/xattr.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "depack/report/report.h"
#include "depack/extract/output/entry_context.h"
#include "depack/format/image.h"
#include "depack/format/xattr.h"

namespace depack {

namespace {

void report_once(entry_context& c, const xattr_pair& x, const char* path, int error) {
    bool first;
    {
        std::lock_guard<std::mutex> hold(c.reported_lock);
        first = c.reported.insert({x.type, error}).second;
    }
    if (first)
        report_error("set_xattrs: failed to set xattr %s on %s, because %s\n", x.name.c_str(), path,
                     strerror(error));
}

// Sets one attribute on the entry itself. Through /proc the parent's
// descriptor stands for the parent, and the l-form does not follow the
// last component; without /proc only a regular file or a directory can be
// reached, opened without following.
int set_one(const entry_parent& p, const xattr_pair& x) {
    if (p.destination) return lsetxattr(p.name.c_str(), x.name.c_str(), x.value.data(), x.value.size(), 0);
    char proc[64];
    snprintf(proc, sizeof proc, "/proc/self/fd/%d/", p.dirfd);
    static const bool have_proc = access("/proc/self/fd", X_OK) == 0;
    if (have_proc) {
        std::string at = proc + p.name;
        return lsetxattr(at.c_str(), x.name.c_str(), x.value.data(), x.value.size(), 0);
    }
    struct stat st;
    if (fstatat(p.dirfd, p.name.c_str(), &st, AT_SYMLINK_NOFOLLOW) == -1) return -1;
    if (!S_ISREG(st.st_mode) && !S_ISDIR(st.st_mode)) {
        errno = ENOTSUP;
        return -1;
    }
    int fd = openat(p.dirfd, p.name.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
    if (fd == -1) return -1;
    int result = fsetxattr(fd, x.name.c_str(), x.value.data(), x.value.size(), 0);
    int error = errno;
    close(fd);
    errno = error;
    return result;
}

}  // namespace

bool xattr_namespace_allowed(unsigned type, bool root) { return root || type == SQUASHFS_XATTR_USER; }

namespace {

// Sets each attribute of xattr index `xattr` that the run may set through
// `set` (0 or -1 with errno), reporting failures as set_xattrs does.
template <typename Set>
void set_each(entry_context& c, const char* path, uint32_t xattr, Set set) {
    if (c.no_xattrs || xattr == 0xFFFFFFFF) return;
    std::vector<xattr_pair> pairs;
    read_xattrs(c.source, xattr, pairs);
    for (const xattr_pair& x : pairs) {
        if (!xattr_namespace_allowed(x.type, c.root_process)) continue;
        // A name with a NUL byte would set another attribute than stored.
        if (x.name.find('\0') != std::string::npos) {
            report_once(c, x, path, EINVAL);
            continue;
        }
        if (set(x) == -1) report_once(c, x, path, errno);
    }
}

}  // namespace

void set_xattrs(entry_context& c, const entry_parent& p, const char* path, uint32_t xattr) {
    set_each(c, path, xattr, [&](const xattr_pair& x) { return set_one(p, x); });
}

void set_xattrs_fd(entry_context& c, int out, const char* path, uint32_t xattr) {
    set_each(c, path, xattr, [&](const xattr_pair& x) {
        return fsetxattr(out, x.name.c_str(), x.value.data(), x.value.size(), 0);
    });
}

}  // namespace depack
