// Times, owner and mode of an extracted entry, set on the entry itself and
// never on what a symbolic link points to.
#include "extract/attributes.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "extract/globals.h"
#include "extract/progress.h"
#include "extract/safe_path.h"

namespace depack {

namespace {

// Sets the mode of an entry that is known not to be a symbolic link. The C
// library's no-follow form may be unavailable; the plain form is then safe.
int set_mode(const entry_parent& p, mode_t mode) {
    if (p.destination) return fchmodat(AT_FDCWD, p.name.c_str(), mode, 0);
    if (fchmodat(p.dirfd, p.name.c_str(), mode, AT_SYMLINK_NOFOLLOW) == 0) return 0;
    if (errno != ENOTSUP && errno != EOPNOTSUPP) return -1;
    return fchmodat(p.dirfd, p.name.c_str(), mode, 0);
}

}  // namespace

int set_attributes(const char* path, int mode, int uid, int gid, int time, int force_mode) {
    entry_parent p;
    struct stat st;
    bool ok = resolve_parent(path, p);
    // The entry itself must not be a symbolic link (the destination is the user's own path).
    int nofollow = p.destination ? 0 : AT_SYMLINK_NOFOLLOW;
    if (ok && !p.destination && fstatat(p.dirfd, p.name.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0 &&
        S_ISLNK(st.st_mode)) {
        errno = ELOOP;
        ok = false;
    }
    struct timespec times[2] = {{time, 0}, {time, 0}};
    if (!ok || utimensat(p.dirfd, p.name.c_str(), times, nofollow) == -1) {
        report_error("set_attributes: failed to set time on %s, because %s\n", path, strerror(errno));
        return 0;
    }

    if (root_process) {
        if (fchownat(p.dirfd, p.name.c_str(), uid, gid, nofollow) == -1) {
            report_error("set_attributes: failed to change uid and gids on %s, because %s\n", path,
                         strerror(errno));
            return 0;
        }
    } else {
        mode &= ~0xE00;
    }

    if ((force_mode || (mode & 0xE00)) && set_mode(p, mode & 07777) == -1) {
        report_error("set_attributes: failed to change mode %s, because %s\n", path, strerror(errno));
        return 0;
    }
    return 1;
}

int set_attributes_fd(int out, const char* path, int mode, int uid, int gid, int time, int force_mode) {
    struct timespec times[2] = {{time, 0}, {time, 0}};
    if (futimens(out, times) == -1) {
        report_error("set_attributes: failed to set time on %s, because %s\n", path, strerror(errno));
        return 0;
    }
    if (root_process) {
        if (fchown(out, uid, gid) == -1) {
            report_error("set_attributes: failed to change uid and gids on %s, because %s\n", path,
                         strerror(errno));
            return 0;
        }
    } else {
        mode &= ~0xE00;
    }
    if ((force_mode || (mode & 0xE00)) && fchmod(out, mode & 07777) == -1) {
        report_error("set_attributes: failed to change mode %s, because %s\n", path, strerror(errno));
        return 0;
    }
    return 1;
}

}  // namespace depack
