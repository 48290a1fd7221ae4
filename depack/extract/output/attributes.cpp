// Times, owner and mode of an extracted entry, set on the entry itself and
// never on what a symbolic link points to.
#include "depack/extract/output/attributes.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "depack/extract/output/entry_context.h"
#include "depack/extract/output/xattrs.h"
#include "depack/report/report.h"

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

// The steps after the times: owner (superuser only; an ordinary user loses
// the set-user-id, set-group-id and sticky bits), then mode, through the
// calls given for the entry; each failure reported as its step.
template <typename Chown, typename Chmod>
int set_owner_and_mode(const entry_context& c, const char* path, int mode, int uid, int gid, int force_mode,
                       Chown chown_entry, Chmod chmod_entry) {
    if (c.root_process) {
        if (chown_entry(uid, gid) == -1) {
            report_error("set_attributes: failed to change uid and gids on %s, because %s\n", path,
                         strerror(errno));
            return 0;
        }
    } else {
        mode &= ~0xE00;
    }
    if ((force_mode || (mode & 0xE00)) && chmod_entry(static_cast<mode_t>(mode & 07777)) == -1) {
        report_error("set_attributes: failed to change mode %s, because %s\n", path, strerror(errno));
        return 0;
    }
    return 1;
}

}  // namespace

int set_attributes(entry_context& c, const char* path, int mode, int uid, int gid, int time, int force_mode,
                   uint32_t xattr) {
    entry_parent p;
    if (!resolve_parent(c.dest, path, p)) {
        report_error("set_attributes: failed to set time on %s, because %s\n", path, strerror(errno));
        return 0;
    }
    return set_attributes_at(c, p, path, mode, uid, gid, time, force_mode, xattr);
}

int set_attributes_at(entry_context& c, const entry_parent& p, const char* path, int mode, int uid, int gid, int time,
                      int force_mode, uint32_t xattr) {
    struct stat st;
    bool ok = true;
    // The entry itself must not be a symbolic link (the destination is the user's own path).
    int nofollow = p.destination ? 0 : AT_SYMLINK_NOFOLLOW;
    if (ok && !p.destination && fstatat(p.dirfd, p.name.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0 &&
        S_ISLNK(st.st_mode)) {
        errno = ELOOP;
        ok = false;
    }
    // Stored times are unsigned: up to 2106, none before 1970.
    time_t when = static_cast<time_t>(static_cast<uint32_t>(time));
    struct timespec times[2] = {{when, 0}, {when, 0}};
    if (!ok || utimensat(p.dirfd, p.name.c_str(), times, nofollow) == -1) {
        report_error("set_attributes: failed to set time on %s, because %s\n", path, strerror(errno));
        return 0;
    }

    if (!set_owner_and_mode(
            c, path, mode, uid, gid, force_mode,
            [&](int u, int g) { return fchownat(p.dirfd, p.name.c_str(), static_cast<uid_t>(u), static_cast<gid_t>(g), nofollow); },
            [&](mode_t m) { return set_mode(p, m); }))
        return 0;
    set_xattrs(c, p, path, xattr);
    return 1;
}

int set_symlink_time(const entry_parent& p, const char* path, unsigned int time) {
    time_t when = static_cast<time_t>(time);
    struct timespec times[2] = {{when, 0}, {when, 0}};
    if (utimensat(p.dirfd, p.name.c_str(), times, AT_SYMLINK_NOFOLLOW) == -1) {
        report_error("set_attributes: failed to set time on %s, because %s\n", path, strerror(errno));
        return 0;
    }
    return 1;
}

int set_attributes_fd(entry_context& c, int out, const char* path, int mode, int uid, int gid, int time, int force_mode,
                      uint32_t xattr, bool owned) {
    // Stored times are unsigned: up to 2106, none before 1970.
    time_t when = static_cast<time_t>(static_cast<uint32_t>(time));
    struct timespec times[2] = {{when, 0}, {when, 0}};
    if (futimens(out, times) == -1) {
        report_error("set_attributes: failed to set time on %s, because %s\n", path, strerror(errno));
        return 0;
    }
    if (!set_owner_and_mode(
            c, path, mode, uid, gid, force_mode,
            [&](int u, int g) { return owned ? 0 : fchown(out, static_cast<uid_t>(u), static_cast<gid_t>(g)); },
            [&](mode_t m) { return fchmod(out, m); }))
        return 0;
    set_xattrs_fd(c, out, path, xattr);
    return 1;
}

}  // namespace depack
