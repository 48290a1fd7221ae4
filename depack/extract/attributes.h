// Times, owner and mode of an extracted entry.
#pragma once

namespace depack {

// Gives `path` the modification (and access) time `time`, and, for the
// superuser, the owner `uid`/`gid`; sets the mode when `force_mode` is 1 or
// the mode carries set-user-id, set-group-id or sticky bits (which an
// ordinary user loses). A symbolic link at `path` is never touched. Returns
// 1, or 0 after reporting the first step that failed.
int set_attributes(const char* path, int mode, int uid, int gid, int time, int force_mode);

// The same for a regular file open as `out`, set on the descriptor (no path
// is looked up again); `path` names it in the messages.
int set_attributes_fd(int out, const char* path, int mode, int uid, int gid, int time, int force_mode);

}  // namespace depack
