// Times, owner and mode of an extracted entry.
#pragma once

#include <cstdint>

namespace depack {

struct entry_context;
struct entry_parent;

// Gives `path` the modification (and access) time `time`, and, for the
// superuser, the owner `uid`/`gid`; sets the mode when `force_mode` is 1 or
// the mode carries set-user-id, set-group-id or sticky bits (which an
// ordinary user loses). A symbolic link at `path` is never touched. Returns
// 1, or 0 after reporting the first step that failed.
// Last, unless the run leaves them alone, the entry gets the extended attributes of xattr
// index `xattr` (set_xattrs), since a change of owner clears some of them.
int set_attributes(entry_context& c, const char* path, int mode, int uid, int gid, int time, int force_mode,
                   uint32_t xattr = 0xFFFFFFFF);

// The same for an entry whose parent directory is already open: `parent`
// holds its descriptor and the entry's name; `path` is only reported.
int set_attributes_at(entry_context& c, const entry_parent& parent, const char* path, int mode, int uid, int gid, int time,
                      int force_mode, uint32_t xattr = 0xFFFFFFFF);

// Gives the symbolic link `parent` names (never what it points to) its
// stored modification time, as access and modification time. Returns 1, or
// 0 after "set_attributes: failed to set time on %s, because %s\n".
int set_symlink_time(const entry_parent& parent, const char* path, unsigned int time);

// The same for a regular file open as `out`, set on the descriptor (no path
// is looked up again); `path` names it in the messages. `owned`: the file
// was just created with the owner `uid`/`gid` already, so none is set.
int set_attributes_fd(entry_context& c, int out, const char* path, int mode, int uid, int gid, int time, int force_mode,
                      uint32_t xattr = 0xFFFFFFFF, bool owned = false);

}  // namespace depack
