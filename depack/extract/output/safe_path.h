// Safe creation inside the destination tree.
//
// Every entry is created, linked, removed and given its attributes relative
// to an open descriptor of its parent directory, so that nothing an image
// contains can reach outside the destination: the parent is reached from
// the destination's own descriptor one component at a time with O_NOFOLLOW,
// and the entry itself is never followed when it is a symbolic link. The
// destination path itself is the user's and is used as given.
#pragma once

#include <string>

namespace depack {

// True when `name` can be one directory entry: not empty, not "." or "..",
// and without a "/".
bool safe_name(const char* name);

// Opens the directory `name` of the open directory `dirfd` for the *at
// calls (O_PATH), never through a symbolic link: ELOOP when it is one,
// ENOTDIR when it is no directory, EINVAL when `name` is not a safe name.
// Returns the new descriptor or -1 with errno set.
int open_directory_at(int dirfd, const char* name);

// The destination of one run, once registered: later paths that begin with
// it and "/" are reached from its descriptor without following any symbolic
// link.
struct destination {
    std::string path;
    int fd = -1;              // owned; -1 while none is registered
    unsigned generation;      // which destination, or registration of one, of the process this is
    destination();
    destination(const destination&) = delete;
    destination& operator=(const destination&) = delete;
    ~destination();
};

// Registers `path` (already created) as the destination. Returns 1, or 0
// with errno set when it cannot be opened.
int set_destination(destination& d, const char* path);

// Forgets the destination (and closes its descriptor).
void clear_destination(destination& d);

// True when `path` is the registered destination, as it was registered.
bool destination_is(const destination& d, const char* path);

// The parent directory of one entry, opened for the *at calls, and the
// entry's last component. For the destination itself `dirfd` is AT_FDCWD
// and `name` the whole path.
struct entry_parent {
    int dirfd = -1;            // borrowed from a per-thread cache: never close it;
                               // the two latest resolutions of a thread stay valid together
    std::string name;
    bool destination = false;  // the path is the destination itself
};

// Resolves `path` as above: a directory is opened from the nearest one above
// it that the thread holds open (at worst the destination `d`). Paths below
// the destination refuse any
// component that is a symbolic link (ELOOP), is not a directory (ENOTDIR)
// or is not a safe name (EINVAL). Paths outside a registered destination
// resolve their parent as given and still never follow their last
// component. Returns 1, or 0 with errno set.
int resolve_parent(const destination& d, const char* path, entry_parent& parent);

// Removes the entry `path` itself (never what a symbolic link points to);
// directories are not removed. Returns 0 or -1 with errno set, like unlink.
int remove_entry(const destination& d, const char* path);

// Opens the regular file `parent` for writing as write_file needs it. An
// entry already in place is written over only when it is a regular file;
// with `force` (-force) anything else but a directory (a symbolic link included) is
// removed first, never followed. Returns the descriptor or -1 with errno;
// `created` tells whether the file is a new one.
int open_output(const entry_parent& parent, int mode, bool force, bool* created = nullptr);

}  // namespace depack
